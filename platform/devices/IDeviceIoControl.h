#pragma once
// The device-control interface of an opened device interface: one synchronous
// device-control call per request, with the driver's result as an HRESULT.
#include <cstdint>

#include "platform/core/hresult.h"
#include "platform/runtime/object.h"

namespace rt::devices {

class IDeviceIoControl : public virtual IInspectable {
 public:
  // Sends controlCode with inputSize bytes of input (input may be null when
  // inputSize is 0) and lets the driver write up to outputSize bytes into output.
  // bytesReturned, when given, receives how many bytes the driver wrote.
  // A negative HRESULT is a failed call.
  virtual HRESULT DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                                      std::uint32_t inputSize, std::uint8_t* output,
                                      std::uint32_t outputSize, std::uint32_t* bytesReturned) = 0;
};

}  // namespace rt::devices
