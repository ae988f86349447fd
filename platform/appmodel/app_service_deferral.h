#pragma once
// Holds an app-service request open for its response until Complete is called.
#include <functional>
#include <utility>

#include "platform/appmodel/complete_once.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

class AppServiceDeferral final : public rt::implements<AppServiceDeferral> {
 public:
  explicit AppServiceDeferral(std::function<void()> onComplete) : complete_(std::move(onComplete)) {}
  // The first call releases the request; later calls do nothing.
  void Complete() { complete_(); }

 private:
  CompleteOnce complete_;
};

}  // namespace platform::appmodel
