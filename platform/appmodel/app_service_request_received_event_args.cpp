#include "platform/appmodel/app_service_request_received_event_args.h"

namespace platform::appmodel {

rt::com_ptr<AppServiceDeferral> AppServiceRequestReceivedEventArgs::GetDeferral() {
  auto self = rt::com_ptr<AppServiceRequestReceivedEventArgs>::copy_from(this);
  auto deferral = rt::make<AppServiceDeferral>([self] { self->ReleaseHold(); });
  // Counted only once made: a deferral that could not be made holds nothing open.
  holds_.fetch_add(1, std::memory_order_relaxed);
  return deferral;
}

void AppServiceRequestReceivedEventArgs::ReleaseHold() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1 && onEnded_) onEnded_();
}

}  // namespace platform::appmodel
