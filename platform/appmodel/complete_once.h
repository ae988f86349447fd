#pragma once
// A completion that runs once: the first call runs it (outside the lock, so it may reenter), later
// calls do nothing. What a deferral's Complete does.
#include <functional>
#include <mutex>
#include <utility>

namespace platform::appmodel {

class CompleteOnce {
 public:
  explicit CompleteOnce(std::function<void()> onComplete) : onComplete_(std::move(onComplete)) {}
  void operator()() {
    std::function<void()> complete;
    {
      std::lock_guard guard(lock_);
      complete.swap(onComplete_);
    }
    if (complete) complete();
  }

 private:
  std::mutex lock_;
  std::function<void()> onComplete_;
};

}  // namespace platform::appmodel
