#pragma once
// Keeps a background task running until Complete is called.
#include <functional>
#include <utility>

#include "platform/appmodel/complete_once.h"
#include "platform/runtime/object.h"

namespace platform::appmodel {

class BackgroundTaskDeferral final : public rt::implements<BackgroundTaskDeferral> {
 public:
  explicit BackgroundTaskDeferral(std::function<void()> onComplete) : complete_(std::move(onComplete)) {}
  // The first call releases the task; later calls do nothing.
  void Complete() { complete_(); }

 private:
  CompleteOnce complete_;
};

}  // namespace platform::appmodel
