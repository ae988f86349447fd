/*
 * Ends a task by counting holds: the count starts at one for Run, GetDeferral adds one, and the
 * ReleaseHold that brings it to zero calls onEnded_.
 */
#include "platform/appmodel/background_task_instance.h"

namespace platform::appmodel {

rt::com_ptr<BackgroundTaskDeferral> BackgroundTaskInstance::GetDeferral() {
  holds_.fetch_add(1, std::memory_order_relaxed);
  // The callback's reference keeps this instance alive for its later ReleaseHold.
  auto self = rt::com_ptr<BackgroundTaskInstance>::copy_from(this);
  return rt::make<BackgroundTaskDeferral>([self] { self->ReleaseHold(); });
}

void BackgroundTaskInstance::Start(const rt::com_ptr<IBackgroundTask>& task) {
  // The destructor drops Run's hold on return and on exception.
  struct RunHold {
    BackgroundTaskInstance* instance;
    ~RunHold() { instance->ReleaseHold(); }
  } hold{this};
  task->Run(rt::com_ptr<IBackgroundTaskInstance>::copy_from(this));
}

void BackgroundTaskInstance::Cancel(BackgroundTaskCancellationReason reason) {
  canceled_(rt::com_ptr<IBackgroundTaskInstance>::copy_from(this), reason);
}

void BackgroundTaskInstance::ReleaseHold() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1 && onEnded_) onEnded_();
}

}  // namespace platform::appmodel
