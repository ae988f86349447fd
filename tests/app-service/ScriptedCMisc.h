#pragma once
// A scripted stand-in for the component's runtime class, served by its own
// library under the class name "Veldaris.Devices.Misc.CMisc" (a test points the
// package manifest at it). The test scripts how each OpenDriver and timer call
// ends and reads back what the device controller did: objects activated,
// OpenDriver and CloseDriver calls per object, timer calls, and any timer call
// that overlapped CloseDriver or came after it on the same object. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "device-access/ICMisc.h"
#include "platform/runtime/activation.h"

namespace test_support {

// How one OpenDriver call ends: with result, in the error state with error, canceled, or
// pending until CompletePendingOpens.
struct OpenOutcome {
  MiscError result = MISC_SUCCESS;
  HRESULT error = S_OK;
  bool canceled = false;
  bool pending = false;
};

// How one timer call ends: its result, the status put into bErrorRet (none: left at what the
// caller put there), or a failure at the interface (after the status was written).
struct TimerOutcome {
  MiscError result = MISC_SUCCESS;
  std::optional<std::uint8_t> status = 0;
  HRESULT failure = S_OK;
};

struct TimerCall {
  std::size_t object;  // activation index, from 0
  bool set;
  std::uint8_t sec;    // the time set (set only)
};

class ScriptedCMiscScript {
 public:
  // Forgets every script entry and record; the device's time becomes 0.
  void Reset();
  // Queued in call order; a call with nothing queued succeeds.
  void PushOpen(OpenOutcome outcome);
  void PushTimer(TimerOutcome outcome);
  // Fails the next activation with hr.
  void FailNextActivation(HRESULT hr);
  // Ends every pending OpenDriver with result.
  void CompletePendingOpens(MiscError result);
  std::size_t PendingOpens() const;

  std::uint8_t Time() const;
  std::size_t Activations() const;
  std::vector<std::size_t> OpenDriverCalls() const;   // per object
  std::vector<std::size_t> CloseDriverCalls() const;  // per object
  std::vector<TimerCall> TimerCalls() const;
  // Timer calls that ran while CloseDriver ran on the same object, or after it.
  std::size_t TimerCallsOnClosedObjects() const;

  // For the scripted class.
  HRESULT TakeActivationFailure();
  std::size_t NewObject();
  rt::IAsyncOperation<MiscError> OpenDriver(std::size_t object);
  void CloseDriverStart(std::size_t object);
  void CloseDriverEnd(std::size_t object);
  TimerOutcome TimerStart(std::size_t object, bool set, std::uint8_t sec, std::uint8_t* time);
  void TimerEnd(std::size_t object);

 private:
  struct Object {
    std::size_t opens = 0, closes = 0;
    int timersInFlight = 0;
    bool closing = false;
  };
  mutable std::mutex lock_;
  std::deque<OpenOutcome> opens_;
  std::deque<TimerOutcome> timers_;
  HRESULT activationFailure_ = S_OK;
  std::vector<rt::async_completion_source<MiscError>> pending_;
  std::vector<Object> objects_;
  std::vector<TimerCall> timerCalls_;
  std::size_t onClosed_ = 0;
  std::uint8_t time_ = 0;
};

// The one script, shared by the test and the scripted class's library.
ScriptedCMiscScript& Script();

// While it lives, activation by class name serves the scripted stand-in (through its own
// package manifest beside the programs), with a fresh script.
class ScriptedComponentScope {
 public:
  ScriptedComponentScope() {
    Script().Reset();
    rt::test::SetPackageManifestPath(
        (std::filesystem::path(rt::package_manifest_path()).parent_path() / "scripted-cmisc-manifest.xml").string());
  }
  ~ScriptedComponentScope() { rt::test::SetPackageManifestPath(std::nullopt); }
  ScriptedComponentScope(const ScriptedComponentScope&) = delete;
  ScriptedComponentScope& operator=(const ScriptedComponentScope&) = delete;
};

}  // namespace test_support
