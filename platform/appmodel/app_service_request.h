#pragma once
// One message that a client sent over an app-service connection, and the way
// back for its one response.
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/appmodel/value_set.h"
#include "platform/runtime/async_operation.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

enum class AppServiceResponseStatus : std::int32_t {
  Success = 0,
  Failure = 1,  // not delivered: the client has gone, or a response was sent already
  ResourceLimitsExceeded = 2,
  Unknown = 3,
  RemoteSystemUnavailable = 4,
  MessageSizeTooLarge = 5,
};

class AppServiceRequest final : public rt::implements<AppServiceRequest> {
 public:
  // Delivers a response; supplied by whoever carries the connection.
  using Responder = std::function<rt::IAsyncOperation<AppServiceResponseStatus>(const ValueSet& message)>;

  AppServiceRequest(ValueSet message, Responder responder)
      : message_(std::move(message)), responder_(std::move(responder)) {}

  const ValueSet& Message() const noexcept { return message_; }

  // Sends message as the response. Only the first call sends; a later one
  // yields Failure at once.
  rt::IAsyncOperation<AppServiceResponseStatus> SendResponseAsync(const ValueSet& message);

 private:
  const ValueSet message_;
  const Responder responder_;
  std::atomic<bool> sent_{false};
};

}  // namespace platform::appmodel
