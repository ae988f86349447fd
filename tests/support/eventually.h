#pragma once
// Waits for a condition another thread brings about: generous, so that a slow
// sanitizer build still passes, but bounded, so that a broken component fails
// the test instead of hanging it.
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 60'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace test_support
