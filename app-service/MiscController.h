#pragma once
// The device controller: activates the device-access component by its class
// name for every open and turns its results and the driver's status bytes into
// the application's device exceptions.
//
// Locking, which the callers do not do:
// - Opens are joined: an OpenAsync that finds an open already running waits for
//   that attempt's outcome instead of starting another, so a burst of first
//   requests makes one open and each sees its success or its failure.
// - A timer call counts itself on the component object it uses. Close takes the
//   object out of the controller (no new call can reach it), waits until the
//   calls counted on it have returned and only then calls CloseDriver, so no
//   timer call ever uses an object that Close is releasing, and calls on a newer
//   object never hold Close up.
// - Close while an open is running does not touch that attempt's object (its
//   OpenDriver is still running on it): it leaves the controller closed, and the
//   attempt, when OpenDriver completes, ends its own object's session and fails.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app-service/IMiscController.h"
#include "device-access/ICMisc.h"

namespace GranitorSDK::Service {

class MiscController final : public IMiscController {
 public:
  MiscController();
  // Ends a session still open (a request that reopened the device after Dispose).
  ~MiscController() override;
  MiscController(const MiscController&) = delete;
  MiscController& operator=(const MiscController&) = delete;

  bool IsOpened() const override { return _isOpened.load(std::memory_order_acquire); }
  rt::coroutine_task<void> OpenAsync() override;
  void Close() override;
  void Dispose() override { Close(); }
  std::uint8_t GetUSBCameraLightAutoOffTime() override;
  void SetUSBCameraLightAutoOffTime(std::uint8_t sec) override;

 private:
  using CMisc = Veldaris::Devices::Misc::__ICMiscPublicNonVirtuals;
  struct OpenAttempt;
  // A component object and the timer calls in flight on it (guarded by _lock).
  struct Component {
    rt::com_ptr<CMisc> object;
    std::size_t calls = 0;
  };
  class TimerCallScope;

  rt::coroutine_task<void> OpenOnceAsync(std::shared_ptr<OpenAttempt> attempt);

  std::mutex _lock;
  std::condition_variable _callsReturned;
  std::shared_ptr<Component> _misc;
  std::atomic<bool> _isOpened{false};
  std::shared_ptr<OpenAttempt> _opening;  // the attempt that later opens join
};

}  // namespace GranitorSDK::Service
