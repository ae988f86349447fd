/*
 * Swapping the callback out under the lock lets one caller take and run it.
 */
#include "platform/appmodel/background_task_deferral.h"

namespace platform::appmodel {

void BackgroundTaskDeferral::Complete() {
  std::function<void()> complete;
  {
    std::lock_guard guard(lock_);
    complete.swap(onComplete_);
  }
  if (complete) complete();
}

}  // namespace platform::appmodel
