#pragma once
// Holds an app-service request open for its response until Complete is called.
#include <functional>
#include <mutex>

#include "platform/runtime/object.h"

namespace platform::appmodel {

class AppServiceDeferral final : public rt::implements<AppServiceDeferral> {
 public:
  explicit AppServiceDeferral(std::function<void()> onComplete) : onComplete_(std::move(onComplete)) {}
  // The first call releases the request; later calls do nothing.
  void Complete();

 private:
  std::mutex lock_;
  std::function<void()> onComplete_;
};

}  // namespace platform::appmodel
