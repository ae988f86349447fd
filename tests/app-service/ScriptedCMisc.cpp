/*
 * Keeps one script of queued outcomes and call records, and a fake device class whose objects hold
 * just an index and pass driver and timer calls to Script(). An open or timer call takes the front
 * outcome of its queue and is recorded against the calling object. One non-recursive mutex guards
 * all script state, so no method here calls another locking one while holding it. Activation runs
 * the constructor, which takes a scripted failure or registers a new object.
 */
#include "tests/app-service/ScriptedCMisc.h"

#include "platform/runtime/module.h"

namespace test_support {

// Call this only when no scripted object is alive: each keeps an index into objects_, which would
// then be out of range or name a newer object.
void ScriptedCMiscScript::Reset() {
  std::lock_guard guard(lock_);
  opens_.clear();
  timers_.clear();
  activationFailure_ = S_OK;
  pending_.clear();
  objects_.clear();
  timerCalls_.clear();
  onClosed_ = 0;
  time_ = 0;
}

void ScriptedCMiscScript::PushOpen(OpenOutcome outcome) {
  std::lock_guard guard(lock_);
  opens_.push_back(outcome);
}

void ScriptedCMiscScript::PushTimer(TimerOutcome outcome) {
  std::lock_guard guard(lock_);
  timers_.push_back(outcome);
}

// One slot, not a queue: a second call before the next activation replaces the first.
void ScriptedCMiscScript::FailNextActivation(HRESULT hr) {
  std::lock_guard guard(lock_);
  activationFailure_ = hr;
}

void ScriptedCMiscScript::CompletePendingOpens(MiscError result) {
  std::vector<rt::async_completion_source<MiscError>> pending;
  {
    std::lock_guard guard(lock_);
    // The list is emptied under the lock but results are set after its release, so a continuation
    // that runs inside set_result can call the script without deadlock.
    pending.swap(pending_);
  }
  for (auto& p : pending) p.set_result(result);
}

std::size_t ScriptedCMiscScript::PendingOpens() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

std::uint8_t ScriptedCMiscScript::Time() const {
  std::lock_guard guard(lock_);
  return time_;
}

std::size_t ScriptedCMiscScript::Activations() const {
  std::lock_guard guard(lock_);
  return objects_.size();
}

std::vector<std::size_t> ScriptedCMiscScript::OpenDriverCalls() const {
  std::lock_guard guard(lock_);
  std::vector<std::size_t> v;
  for (const Object& o : objects_) v.push_back(o.opens);
  return v;
}

std::vector<std::size_t> ScriptedCMiscScript::CloseDriverCalls() const {
  std::lock_guard guard(lock_);
  std::vector<std::size_t> v;
  for (const Object& o : objects_) v.push_back(o.closes);
  return v;
}

std::vector<TimerCall> ScriptedCMiscScript::TimerCalls() const {
  std::lock_guard guard(lock_);
  return timerCalls_;
}

std::size_t ScriptedCMiscScript::TimerCallsOnClosedObjects() const {
  std::lock_guard guard(lock_);
  return onClosed_;
}

HRESULT ScriptedCMiscScript::TakeActivationFailure() {
  std::lock_guard guard(lock_);
  // Reading clears the failure, so it hits a single activation.
  return std::exchange(activationFailure_, S_OK);
}

std::size_t ScriptedCMiscScript::NewObject() {
  std::lock_guard guard(lock_);
  objects_.emplace_back();
  return objects_.size() - 1;
}

rt::IAsyncOperation<MiscError> ScriptedCMiscScript::OpenDriver(std::size_t object) {
  rt::async_completion_source<MiscError> op;
  OpenOutcome outcome;
  {
    std::lock_guard guard(lock_);
    ++objects_[object].opens;
    if (!opens_.empty()) {
      outcome = opens_.front();
      opens_.pop_front();
    }
    // Pending wins over canceled and error. Joining pending_ under the lock that took the outcome
    // keeps PendingOpens in step with the queue.
    if (outcome.pending) {
      pending_.push_back(op);
      return op.operation();
    }
  }
  if (outcome.canceled) {
    op.operation().Cancel();
  } else if (outcome.error != S_OK) {
    op.set_error(outcome.error);
  } else {
    op.set_result(outcome.result);
  }
  return op.operation();
}

void ScriptedCMiscScript::CloseDriverStart(std::size_t object) {
  std::lock_guard guard(lock_);
  Object& o = objects_[object];
  ++o.closes;
  o.closing = true;
  // Counts a timer call that began before the close; TimerStart counts one that begins later. This
  // adds one per close, however many timer calls are in flight.
  if (o.timersInFlight > 0) ++onClosed_;
}

void ScriptedCMiscScript::CloseDriverEnd(std::size_t object) {
  std::lock_guard guard(lock_);
  objects_[object].closing = false;
}

TimerOutcome ScriptedCMiscScript::TimerStart(std::size_t object, bool set, std::uint8_t sec, std::uint8_t* time) {
  std::lock_guard guard(lock_);
  Object& o = objects_[object];
  if (o.closing || o.closes > 0) ++onClosed_;
  ++o.timersInFlight;
  timerCalls_.push_back({object, set, sec});
  TimerOutcome outcome;
  if (!timers_.empty()) {
    outcome = timers_.front();
    timers_.pop_front();
  }
  // An empty status does not equal 0, so it leaves the time alone, as a nonzero one does. With
  // nothing queued, a set with sec 9 stores 9 and the next get reports 9.
  if (outcome.result == MISC_SUCCESS && outcome.status == 0) {
    if (set) time_ = sec;
    *time = time_;
  }
  return outcome;
}

void ScriptedCMiscScript::TimerEnd(std::size_t object) {
  std::lock_guard guard(lock_);
  --objects_[object].timersInFlight;
}

ScriptedCMiscScript& Script() {
  static ScriptedCMiscScript script;
  return script;
}

namespace {

using Bytes = rt::com_ptr<rt::IVector<std::uint8_t>>;

class ScriptedCMisc final
    : public rt::module_implements<ScriptedCMisc, Veldaris::Devices::Misc::__ICMiscPublicNonVirtuals> {
 public:
  static const char16_t* RuntimeClassName() { return Veldaris::Devices::Misc::kCMiscClassName; }

  ScriptedCMisc() {
    // Taken before NewObject, so a failed activation is not counted by Activations().
    if (HRESULT hr = Script().TakeActivationFailure(); FAILED(hr)) throw platform::hresult_error(hr);
    index_ = Script().NewObject();
  }

  std::uint32_t GetInt() override { return 4; }
  rt::IAsyncOperation<MiscError> OpenDriver() override { return Script().OpenDriver(index_); }
  rt::IAsyncOperation<MiscError> OpenDeviceWithoutSessionAsync() override { return Script().OpenDriver(index_); }
  MiscError GetModelNumber(std::uint8_t, const rt::com_ptr<rt::IVector<rt::hstring>>&) override {
    return MISC_UNSUPPORTED;
  }
  void CloseDriver() override {
    Script().CloseDriverStart(index_);
    Script().CloseDriverEnd(index_);
  }
  rt::hstring GetErrorString() override { return {}; }
  MiscError GetUSBCameraLightAutoOffTime(const Bytes& bErrorRet, const Bytes& bTimerRet) override {
    return Timer(false, 0, bErrorRet, bTimerRet);
  }
  MiscError SetUSBCameraLightAutoOffTime(const Bytes& bErrorRet, std::uint8_t bTimer) override {
    return Timer(true, bTimer, bErrorRet, nullptr);
  }

 private:
  MiscError Timer(bool set, std::uint8_t sec, const Bytes& bErrorRet, const Bytes& bTimerRet) {
    std::uint8_t time = 0;
    TimerOutcome outcome = Script().TimerStart(index_, set, sec, &time);
    // Ends the in-flight span on every way out, including the throw below.
    struct End {
      std::size_t index;
      ~End() { Script().TimerEnd(index); }
    } end{index_};
    // Written before the throw, so the caller finds the status even when the call fails.
    if (outcome.status) bErrorRet->SetAt(0, *outcome.status);
    if (outcome.failure != S_OK) throw platform::hresult_error(outcome.failure);
    if (bTimerRet && outcome.result == MISC_SUCCESS && outcome.status == 0) bTimerRet->SetAt(0, time);
    return outcome.result;
  }

  std::size_t index_ = 0;
};

}  // namespace
}  // namespace test_support

extern "C" __attribute__((visibility("default"))) HRESULT DllGetActivationFactory(
    const rt::hstring& activatableClassId, rt::IActivationFactory** factory) {
  return rt::get_activation_factory<test_support::ScriptedCMisc>(activatableClassId, factory);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return rt::can_unload_now(); }
