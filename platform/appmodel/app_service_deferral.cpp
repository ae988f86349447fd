/*
 * Swapping the callback out under the lock lets only one call run it.
 */
#include "platform/appmodel/app_service_deferral.h"

namespace platform::appmodel {

void AppServiceDeferral::Complete() {
  std::function<void()> complete;
  {
    std::lock_guard guard(lock_);
    complete.swap(onComplete_);
  }
  // Runs unlocked, so the callback may call Complete again.
  if (complete) complete();
}

}  // namespace platform::appmodel
