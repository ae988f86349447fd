#pragma once
// The arguments of a connection's RequestReceived event. The request stays
// open until the raise has ended and every deferral taken is completed; then
// the carrier of the connection is told once (onEnded).
#include <atomic>
#include <functional>

#include "platform/appmodel/app_service_deferral.h"
#include "platform/appmodel/app_service_request.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

class AppServiceRequestReceivedEventArgs final : public rt::implements<AppServiceRequestReceivedEventArgs> {
 public:
  AppServiceRequestReceivedEventArgs(rt::com_ptr<AppServiceRequest> request, std::function<void()> onEnded)
      : request_(std::move(request)), onEnded_(std::move(onEnded)) {}

  const rt::com_ptr<AppServiceRequest>& Request() const noexcept { return request_; }
  // Keeps the request open after the handler returns, until Complete.
  rt::com_ptr<AppServiceDeferral> GetDeferral();

  // The raiser's side: every handler has returned.
  void EndRaise() { ReleaseHold(); }

 private:
  void ReleaseHold();

  const rt::com_ptr<AppServiceRequest> request_;
  const std::function<void()> onEnded_;
  std::atomic<int> holds_{1};  // the raise, and each open deferral
};

}  // namespace platform::appmodel
