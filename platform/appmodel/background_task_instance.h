#pragma once
// The system's side of one background task: it runs the task, counts its
// deferrals, raises Canceled and tells the system once when the task has
// ended (Run returned, every deferral completed).
#include <atomic>
#include <functional>

#include "platform/appmodel/background_task.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

class BackgroundTaskInstance final : public rt::implements<BackgroundTaskInstance, IBackgroundTaskInstance> {
 public:
  BackgroundTaskInstance(rt::com_ptr<rt::IInspectable> triggerDetails, std::function<void()> onEnded)
      : triggerDetails_(std::move(triggerDetails)), onEnded_(std::move(onEnded)) {}

  rt::com_ptr<BackgroundTaskDeferral> GetDeferral() override;
  event_token Canceled(BackgroundTaskCanceledEventHandler handler) override { return canceled_.add(std::move(handler)); }
  void Canceled(event_token token) override { canceled_.remove(token); }
  rt::com_ptr<rt::IInspectable> TriggerDetails() const override { return triggerDetails_; }

  // The system's side. Start calls task's Run once; Run's failure reaches the
  // caller, and the task's own hold ends either way.
  void Start(const rt::com_ptr<IBackgroundTask>& task);
  // Raises Canceled; a handler's failure reaches the caller.
  void Cancel(BackgroundTaskCancellationReason reason);
  bool Ended() const noexcept { return holds_.load(std::memory_order_acquire) == 0; }

 private:
  void ReleaseHold();

  const rt::com_ptr<rt::IInspectable> triggerDetails_;
  const std::function<void()> onEnded_;
  event<rt::com_ptr<IBackgroundTaskInstance>, BackgroundTaskCancellationReason> canceled_;
  std::atomic<int> holds_{1};  // Run, and each open deferral
};

}  // namespace platform::appmodel
