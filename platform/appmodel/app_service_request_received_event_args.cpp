#include "platform/appmodel/app_service_request_received_event_args.h"

namespace platform::appmodel {

rt::com_ptr<AppServiceDeferral> AppServiceRequestReceivedEventArgs::GetDeferral() {
  holds_.fetch_add(1, std::memory_order_relaxed);
  auto self = rt::com_ptr<AppServiceRequestReceivedEventArgs>::copy_from(this);
  return rt::make<AppServiceDeferral>([self] { self->ReleaseHold(); });
}

void AppServiceRequestReceivedEventArgs::ReleaseHold() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1 && onEnded_) onEnded_();
}

}  // namespace platform::appmodel
