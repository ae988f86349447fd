/*
 * Hands the first response to the responder and answers later calls itself with Failure.
 */
#include "platform/appmodel/app_service_request.h"

namespace platform::appmodel {

rt::IAsyncOperation<AppServiceResponseStatus> AppServiceRequest::SendResponseAsync(const ValueSet& message) {
  // The flag is set before sending, so of two racing calls exactly one sees false.
  if (sent_.exchange(true, std::memory_order_acq_rel)) {
    rt::async_completion_source<AppServiceResponseStatus> refused;
    refused.set_result(AppServiceResponseStatus::Failure);
    return refused.operation();
  }
  return responder_(message);
}

}  // namespace platform::appmodel
