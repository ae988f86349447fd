#pragma once
// A service that requests can be routed to by name. Disposable: Dispose
// releases it, once, when the registry that holds it is disposed.
#include <optional>

#include "app-service/ServiceParameter.h"
#include "app-service/ServiceResult.h"
#include "platform/runtime/coroutine_task.h"
#include "platform/runtime/disposable.h"
#include "platform/runtime/hstring.h"

namespace GranitorSDK::Service {

class IGranitorSDKService : public rt::IDisposable {
 public:
  // The name that a request's "service_name" is compared with.
  virtual rt::hstring ServiceName() const = 0;

  // Runs the action that param names; param may be absent. Every failure,
  // argument checks included, is delivered through the returned task.
  virtual rt::coroutine_task<ServiceResult> ExecuteAsync(std::optional<ServiceParameter> param) = 0;
};

}  // namespace GranitorSDK::Service
