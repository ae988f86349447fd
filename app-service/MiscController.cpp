/*
 * Brings the device from closed to open and back, and runs the timer calls in between. Opening
 * goes through OpenAsync, where one caller starts OpenOnceAsync and the rest wait on the shared
 * OpenAttempt; success leaves a Component in _misc and sets _isOpened. From then on each timer
 * call holds that Component through a TimerCallScope, and Close waits for those scopes before it
 * ends the session. A timer call before a successful open fails with MiscNotOpenedException. The
 * controller's state changes only under _lock, which is not held while the component's own methods
 * run.
 */
#include "app-service/MiscController.h"

#include <coroutine>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app-service/DeviceMetaDataNotFoundException.h"
#include "app-service/DeviceNotFoundException.h"
#include "app-service/MiscNotOpenedException.h"
#include "platform/core/exception.h"
#include "platform/runtime/activation.h"
#include "platform/runtime/thread_pool.h"
#include "platform/runtime/vector.h"

namespace GranitorSDK::Service {
namespace {

using Bytes = rt::com_ptr<rt::IVector<std::uint8_t>>;

constexpr std::uint8_t kStatusDeviceAbsent = 2;

// The member name, or the decimal value for one outside the enum.
std::string MiscErrorText(MiscError e) {
  // Indexed by the enum's value, so the order matters. With 14 names, 13 gives "MISC_ERROR_MAX",
  // while 14 and -1 come back as "14" and "-1".
  static constexpr const char* kNames[] = {
      "MISC_SUCCESS",          "MISC_NOT_CALLED",     "MISC_UNKNOWN",      "MISC_DRIVER_ACCESS_DENIED",
      "MISC_INVALID_PARAMETER", "MISC_INVALID_HANDLE", "MISC_NO_MEMORY",    "MISC_DRIVER_NOT_FOUND",
      "MISC_AUTHENTICATION_REQUIRED", "MISC_NOT_OPENED", "MISC_MORE_DATA",  "MISC_UNSUPPORTED",
      "MISC_CREATE_FAILED",    "MISC_ERROR_MAX",
  };
  const auto value = static_cast<std::int32_t>(e);
  if (value >= 0 && value < static_cast<std::int32_t>(std::size(kNames))) return kNames[value];
  return std::to_string(value);
}

// A one-byte buffer that the component fills in; the caller reads the result back from element 0.
Bytes OneElement() { return rt::single_threaded_vector<std::uint8_t>({0}); }

// Runs a timer call's body: DeviceNotFoundException passes, anything else
// becomes a general exception with its message and itself as the inner one.
template <class F>
auto TimerCall(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const DeviceNotFoundException&) {
    throw;
  } catch (...) {
    std::exception_ptr caught = std::current_exception();
    throw platform::Exception(platform::message_of(caught), caught);
  }
}

std::string TimerFailure(const char* method, MiscError ret, std::uint8_t status) {
  return std::string("Failed ") + method + "\n" + "    MiscError:" + MiscErrorText(ret) + "\n" +
         "    ErrorRet:" + std::to_string(status);
}

}  // namespace

// One open attempt, which overlapping OpenAsync calls share.
struct MiscController::OpenAttempt {
  std::mutex lock;
  bool done = false;
  std::exception_ptr failure;
  std::vector<std::coroutine_handle<>> waiters;
  bool closed = false;  // Close came while it ran; guarded by the controller's _lock

  void Finish(std::exception_ptr outcome) {
    std::vector<std::coroutine_handle<>> resume;
    {
      std::lock_guard guard(lock);
      done = true;
      failure = std::move(outcome);
      // Taken out under the lock but resumed after it is released, because a resumed waiter locks
      // the same mutex in await_resume.
      resume.swap(waiters);
    }
    // On the pool, so that the joined requests go on side by side.
    for (std::coroutine_handle<> h : resume) rt::thread_pool::submit([h] { h.resume(); });
  }

  // Waits for the attempt's outcome. It holds no reference: the joining
  // coroutine keeps the attempt alive.
  struct Join {
    OpenAttempt* attempt;
    bool await_ready() {
      std::lock_guard guard(attempt->lock);
      return attempt->done;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard guard(attempt->lock);
      // The attempt may have finished since await_ready. Finish has then already emptied the
      // waiter list, so a handle added now would never be resumed; false lets the coroutine go on
      // without suspending.
      if (attempt->done) return false;
      attempt->waiters.push_back(h);
      return true;
    }
    void await_resume() {
      // done is set, and failure with it, before any waiter is resumed.
      std::lock_guard guard(attempt->lock);
      if (attempt->failure) std::rethrow_exception(attempt->failure);
    }
  };
};

// Counts a timer call on the current component object for as long as it runs.
class MiscController::TimerCallScope {
 public:
  explicit TimerCallScope(MiscController& controller) : controller_(controller) {
    std::lock_guard guard(controller_._lock);
    // Checked under the same lock that Close takes, so the object cannot be taken away between
    // this check and the count. A throw here leaves nothing counted, and the destructor does not
    // run.
    if (!controller_.IsOpened()) throw MiscNotOpenedException();
    component_ = controller_._misc;
    ++component_->calls;
  }
  ~TimerCallScope() {
    std::lock_guard guard(controller_._lock);
    if (--component_->calls == 0) controller_._callsReturned.notify_all();
  }
  // A copy would lower the count a second time for one call and let Close go on too early.
  TimerCallScope(const TimerCallScope&) = delete;
  TimerCallScope& operator=(const TimerCallScope&) = delete;
  CMisc* operator->() const noexcept { return component_->object.get(); }

 private:
  MiscController& controller_;
  std::shared_ptr<Component> component_;
};

MiscController::MiscController() = default;

MiscController::~MiscController() {
  try {
    // An exception leaving a destructor would end the process, so a failing close is dropped here.
    Close();
  } catch (...) {
  }
}

rt::coroutine_task<void> MiscController::OpenAsync() {
  std::shared_ptr<OpenAttempt> attempt;
  bool starter = false;
  {
    std::lock_guard guard(_lock);
    if (!IsOpened()) {
      if (!_opening) {
        _opening = std::make_shared<OpenAttempt>();
        starter = true;
      }
      attempt = _opening;
    }
  }
  // No attempt was picked up, so the device is already open.
  if (!attempt) co_return;
  if (!starter) {
    OpenAttempt::Join join{attempt.get()};
    co_await join;
    co_return;
  }
  // The failure is caught and kept so that Finish runs on both outcomes; without it the joined
  // callers would stay suspended.
  std::exception_ptr failure;
  try {
    co_await OpenOnceAsync(attempt);
  } catch (...) {
    failure = std::current_exception();
  }
  attempt->Finish(failure);
  if (failure) std::rethrow_exception(failure);
}

rt::coroutine_task<void> MiscController::OpenOnceAsync(std::shared_ptr<OpenAttempt> attempt) {
  rt::com_ptr<CMisc> misc;
  std::exception_ptr failure;
  try {
    misc = rt::ActivateInstance<CMisc>(Veldaris::Devices::Misc::kCMiscClassName);
    {
      std::lock_guard guard(_lock);
      // Stored before the driver is open, but _isOpened is still false, so timer calls are refused
      // until OpenDriver succeeds.
      if (!attempt->closed) _misc = std::make_shared<Component>(Component{misc, 0});
    }
    const MiscError err = co_await misc->OpenDriver();
    switch (err) {
      case MISC_SUCCESS: {
        std::lock_guard guard(_lock);
        // The throw releases the guard on its way to the handler below, which matters because the
        // clean-up locks _lock again.
        if (attempt->closed) throw platform::Exception("The device controller was closed while it opened.");
        _isOpened.store(true, std::memory_order_release);
        // Cleared in the same locked step that sets _isOpened, so a later OpenAsync finds either
        // the running attempt or an open device, never a gap in which it would start a second
        // open.
        _opening.reset();
        co_return;
      }
      case MISC_DRIVER_ACCESS_DENIED: throw DeviceMetaDataNotFoundException();
      case MISC_DRIVER_NOT_FOUND: throw DeviceNotFoundException();
      default: throw platform::Exception("Failed OpenDriver.\n    ErrorCode:" + MiscErrorText(err));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // A failed attempt leaves the controller closed and its object's driver closed.
  {
    std::lock_guard guard(_lock);
    // After a Close these fields no longer belong to this attempt: a newer one may have filled
    // them, and resetting them would break it.
    if (!attempt->closed) {
      _misc = nullptr;
      _isOpened.store(false, std::memory_order_release);
      _opening.reset();
    }
  }
  // Null when the activation itself failed. A failing CloseDriver is ignored so that the caller
  // gets the original failure.
  if (misc) {
    try {
      misc->CloseDriver();
    } catch (...) {
    }
  }
  // Rethrown only to sort it by type: the two device exceptions keep their type, and anything else
  // is wrapped with its message and the original inside.
  try {
    std::rethrow_exception(failure);
  } catch (const DeviceNotFoundException&) {
    throw;
  } catch (const DeviceMetaDataNotFoundException&) {
    throw;
  } catch (...) {
    throw platform::Exception(platform::message_of(failure), failure);
  }
}

void MiscController::Close() {
  std::shared_ptr<Component> component;
  {
    std::unique_lock lock(_lock);
    component = std::move(_misc);
    _misc = nullptr;
    _isOpened.store(false, std::memory_order_release);
    if (_opening) {
      // Its OpenDriver is still running on the object: the attempt closes it itself.
      _opening->closed = true;
      _opening.reset();
      component = nullptr;
    }
    // The wait gives up _lock while it sleeps, which lets the ending timer calls lower the count.
    // The count can only fall, since _misc no longer leads to this object.
    if (component) _callsReturned.wait(lock, [&] { return component->calls == 0; });
  }
  if (component) component->object->CloseDriver();
}

std::uint8_t MiscController::GetUSBCameraLightAutoOffTime() {
  // Outside TimerCall, so that MiscNotOpenedException reaches the caller with its own type instead
  // of being wrapped.
  TimerCallScope misc(*this);
  return TimerCall([&] {
    Bytes bErrorRet = OneElement(), bTimerRet = OneElement();
    const MiscError ret = misc->GetUSBCameraLightAutoOffTime(bErrorRet, bTimerRet);
    const std::uint8_t status = bErrorRet->GetAt(0);
    // Tested before ret, so this status decides the exception whatever ret says. Otherwise both
    // must report success: MISC_SUCCESS with status 5 still fails, with "ErrorRet:5" in the text.
    if (status == kStatusDeviceAbsent) throw DeviceNotFoundException();
    if (ret != MISC_SUCCESS || status != 0)
      throw platform::Exception(TimerFailure("GetUSBCameraLightAutoOffTime", ret, status));
    return bTimerRet->GetAt(0);
  });
}

void MiscController::SetUSBCameraLightAutoOffTime(std::uint8_t sec) {
  TimerCallScope misc(*this);
  TimerCall([&] {
    Bytes bErrorRet = OneElement();
    const MiscError ret = misc->SetUSBCameraLightAutoOffTime(bErrorRet, sec);
    const std::uint8_t status = bErrorRet->GetAt(0);
    if (status == kStatusDeviceAbsent) throw DeviceNotFoundException();
    if (ret != MISC_SUCCESS || status != 0)
      throw platform::Exception(TimerFailure("SetUSBCameraLightAutoOffTime", ret, status));
  });
}

}  // namespace GranitorSDK::Service
