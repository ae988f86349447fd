#pragma once
// The service side of one client's app-service connection: an event per
// message the client sends (RequestReceived, possibly on several threads at
// once) and one when the connection ends (ServiceClosed). Whoever carries the
// connection raises them.
#include "platform/appmodel/app_service_closed_event_args.h"
#include "platform/appmodel/app_service_request_received_event_args.h"
#include "platform/appmodel/event.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

class AppServiceConnection final : public rt::implements<AppServiceConnection> {
 public:
  using RequestReceivedHandler =
      TypedEventHandler<rt::com_ptr<AppServiceConnection>, rt::com_ptr<AppServiceRequestReceivedEventArgs>>;
  using ServiceClosedHandler = TypedEventHandler<rt::com_ptr<AppServiceConnection>, rt::com_ptr<AppServiceClosedEventArgs>>;

  explicit AppServiceConnection(rt::hstring appServiceName) : appServiceName_(std::move(appServiceName)) {}

  const rt::hstring& AppServiceName() const noexcept { return appServiceName_; }

  event_token RequestReceived(RequestReceivedHandler handler) { return requestReceived_.add(std::move(handler)); }
  void RequestReceived(event_token token) { requestReceived_.remove(token); }
  event_token ServiceClosed(ServiceClosedHandler handler) { return serviceClosed_.add(std::move(handler)); }
  void ServiceClosed(event_token token) { serviceClosed_.remove(token); }

  // The carrier's side. A handler's failure reaches the caller.
  void RaiseRequestReceived(const rt::com_ptr<AppServiceRequestReceivedEventArgs>& args) {
    requestReceived_(rt::com_ptr<AppServiceConnection>::copy_from(this), args);
  }
  void RaiseServiceClosed(const rt::com_ptr<AppServiceClosedEventArgs>& args) {
    serviceClosed_(rt::com_ptr<AppServiceConnection>::copy_from(this), args);
  }

 private:
  const rt::hstring appServiceName_;
  event<rt::com_ptr<AppServiceConnection>, rt::com_ptr<AppServiceRequestReceivedEventArgs>> requestReceived_;
  event<rt::com_ptr<AppServiceConnection>, rt::com_ptr<AppServiceClosedEventArgs>> serviceClosed_;
};

}  // namespace platform::appmodel
