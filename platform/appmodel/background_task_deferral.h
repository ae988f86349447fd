#pragma once
// Keeps a background task running until Complete is called.
#include <functional>
#include <mutex>

#include "platform/runtime/object.h"

namespace platform::appmodel {

class BackgroundTaskDeferral final : public rt::implements<BackgroundTaskDeferral> {
 public:
  explicit BackgroundTaskDeferral(std::function<void()> onComplete) : onComplete_(std::move(onComplete)) {}
  // The first call releases the task; later calls do nothing.
  void Complete();

 private:
  std::mutex lock_;
  std::function<void()> onComplete_;
};

}  // namespace platform::appmodel
