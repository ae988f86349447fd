#include "platform/ui/suspending_event_args.h"

#include <utility>

namespace platform::ui {

void SuspendingDeferral::Complete() {
  rt::com_ptr<SuspendingOperation> operation;
  {
    std::lock_guard lock(lock_);
    operation = std::exchange(operation_, nullptr);
  }
  if (operation) operation->DeferralCompleted();
}

rt::com_ptr<SuspendingDeferral> SuspendingOperation::GetDeferral() {
  auto deferral = rt::make<SuspendingDeferral>(rt::com_ptr<SuspendingOperation>::copy_from(this));
  std::lock_guard lock(lock_);
  ++outstanding_;
  return deferral;
}

void SuspendingOperation::DeferralCompleted() {
  std::lock_guard lock(lock_);
  if (--outstanding_ == 0) completed_.notify_all();
}

bool SuspendingOperation::WaitForDeferrals(std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return completed_.wait_for(lock, timeout, [&] { return outstanding_ == 0; });
}

}  // namespace platform::ui
