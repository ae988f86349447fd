#pragma once
// The process-wide thread pool. Work may block waiting for other pool work, so
// the pool starts another thread whenever queued work finds no idle thread (up
// to kMaxThreads); threads idle for longer than the idle timeout retire down to
// kMinThreads. At process exit the pool runs what is queued, then joins every thread.
#include <chrono>
#include <cstddef>
#include <functional>

namespace rt {

class thread_pool {
 public:
  static constexpr std::size_t kMinThreads = 4;
  static constexpr std::size_t kMaxThreads = 128;

  // Queues work to run on a pool thread. Work should not throw; if it does,
  // the process ends (std::terminate), as for an unhandled failure on a pool thread.
  static void submit(std::function<void()> work);
};

namespace test {
// Threads the pool has now (busy and idle).
std::size_t ThreadPoolThreads();
// Blocks until the pool has at most n threads.
void WaitForThreadPoolThreadsAtMost(std::size_t n);
// How long a thread beyond kMinThreads stays idle before it retires (default 30 s).
void SetThreadPoolIdleTimeout(std::chrono::milliseconds timeout);
}  // namespace test

}  // namespace rt
