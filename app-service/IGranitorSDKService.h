#pragma once
// A service that requests can be routed to by name. Disposable: Dispose
// releases it, once, when the registry that holds it is disposed.
#include "app-service/ServiceParameter.h"
#include "app-service/ServiceResult.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/coroutine_task.h"

namespace GranitorSDK::Service {

class IGranitorSDKService {
 public:
  virtual ~IGranitorSDKService() = default;

  virtual void Dispose() = 0;

  // The name that a request's "service_name" is compared with.
  virtual rt::hstring ServiceName() const = 0;

  // Runs the action that param names. Every failure, argument checks
  // included, is delivered through the returned task.
  virtual rt::coroutine_task<ServiceResult> ExecuteAsync(ServiceParameter param) = 0;
};

}  // namespace GranitorSDK::Service
