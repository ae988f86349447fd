#pragma once
// The device controller as the services see it: open the device, read and set
// the camera light's switch-off time, close it again.
#include <cstdint>

#include "platform/runtime/coroutine_task.h"
#include "platform/runtime/disposable.h"

namespace GranitorSDK::Service {

class IMiscController : public rt::IDisposable {
 public:
  virtual bool IsOpened() const = 0;
  // Opens the device unless it is open; every failure comes through the task.
  virtual rt::coroutine_task<void> OpenAsync() = 0;
  virtual void Close() = 0;
  virtual std::uint8_t GetUSBCameraLightAutoOffTime() = 0;
  virtual void SetUSBCameraLightAutoOffTime(std::uint8_t sec) = 0;
};

}  // namespace GranitorSDK::Service
