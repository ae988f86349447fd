#pragma once
// The process-wide thread pool. Work may block waiting for other pool work:
// a pool thread that blocks in a wait says so (blocking_region, which every
// wait of the runtime opens), and the pool then wakes or starts another thread,
// so that up to target_threads() threads keep running work while work is queued.
// A thread whose wait ends while the target is already met finishes its work and
// then waits idle, so threads beyond the target are those blocked in waits (at
// most kMaxThreads threads in all). Work queued from a pool thread runs before
// work queued from outside: it is most likely what that thread is about to wait
// for, so nested waits do not take a thread per outer work item. Threads idle for
// longer than the idle timeout retire down to kMinThreads. At process exit the
// pool drops the work still queued and waits for the running work up to a
// deadline (2 s); threads still blocked then are left to the exiting process.
#include <chrono>
#include <cstddef>
#include <functional>

namespace rt {

class thread_pool {
 public:
  static constexpr std::size_t kMinThreads = 4;
  // A safety limit on all threads, blocked ones included.
  static constexpr std::size_t kMaxThreads = 2048;

  // Threads that run work at once while work is queued: the hardware threads, at least kMinThreads.
  static std::size_t target_threads() noexcept;

  // Queues work to run on a pool thread. Either the work runs once, or submit
  // throws (out of memory, no thread can be started and none is free to take it,
  // the process is exiting) and the work never runs. Work should not throw; if it
  // does, the process ends (std::terminate), as for an unhandled failure on a pool thread.
  static void submit(std::function<void()> work);
  // As submit, but false instead of a failure; work is moved from only when it has been queued.
  static bool try_submit(std::function<void()>& work) noexcept;

  // Open while the calling thread blocks in a wait: on a pool thread the pool may
  // start another thread so that queued work, perhaps the awaited one, still runs.
  // Does nothing on other threads. Waits outside the runtime that can block a pool
  // thread on pool work open one too.
  class blocking_region {
   public:
    blocking_region() noexcept;
    ~blocking_region();
    blocking_region(const blocking_region&) = delete;
    blocking_region& operator=(const blocking_region&) = delete;

   private:
    bool counted_;
  };
};

namespace test {
// Threads the pool has now (busy, blocked and idle).
std::size_t ThreadPoolThreads();
// The most threads the pool has had since the last reset.
std::size_t ThreadPoolPeakThreads();
void ResetThreadPoolPeakThreads();
// True when no work is queued and every thread is idle.
bool ThreadPoolIdle();
// Blocks until the pool has at most n threads.
void WaitForThreadPoolThreadsAtMost(std::size_t n);
// How long a thread beyond kMinThreads stays idle before it retires (default 30 s).
void SetThreadPoolIdleTimeout(std::chrono::milliseconds timeout);
// How long the pool waits at process exit for running work (default 2 s).
void SetThreadPoolShutdownDeadline(std::chrono::milliseconds deadline);
}  // namespace test

}  // namespace rt
