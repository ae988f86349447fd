#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/coroutine_task.h"
#include "platform/runtime/pool_task.h"
#include "tests/support/eventually.h"

namespace {

using test_support::Eventually;

// Pool work that blocks on pool work, `depth` levels deep.
int nest_tasks(int depth) {
  if (depth == 0) return 0;
  return rt::create_task([depth] { return nest_tasks(depth - 1); }).get() + 1;
}
int nest_operations(int depth) {
  if (depth == 0) return 0;
  return rt::create_async([depth] { return nest_operations(depth - 1); }).get() + 1;
}

TEST(ThreadPool, BlockingWaitsNestDeeperThanTheThreadsItKeeps) {
  constexpr int kDepth = 4 * rt::thread_pool::kMinThreads;
  EXPECT_EQ(rt::create_task([] { return nest_tasks(kDepth); }).get(), kDepth);
  EXPECT_EQ(rt::create_async([] { return nest_operations(kDepth); }).get(), kDepth);
}

rt::coroutine_task<int> one_later() { co_return co_await rt::create_async([] { return 1; }); }

// A pool work item that blocks until a nested piece of pool work is done.
struct NestedWait {
  const char* name;
  std::function<int()> wait;
};
void PrintTo(const NestedWait& c, std::ostream* os) { *os << c.name; }

class NestedWaits : public testing::TestWithParam<NestedWait> {};

// Far more outer items than the pool has threads, each blocking a thread on an
// inner item queued after it: all complete, and the threads stay few because the
// pool only makes up for blocked threads and runs the inner items first.
TEST_P(NestedWaits, TenThousandAllCompleteOnBoundedThreadsThatFallBackAfterwards) {
  constexpr int kTasks = 10'000;
  const std::size_t bound = 16 * rt::thread_pool::target_threads();
  rt::test::ResetThreadPoolPeakThreads();
  std::vector<rt::pool_task<int>> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) tasks.push_back(rt::create_task(GetParam().wait));
  int sum = 0;
  for (auto& t : tasks) sum += t.get();
  EXPECT_EQ(sum, kTasks);
  EXPECT_LE(rt::test::ThreadPoolPeakThreads(), bound);

  rt::test::SetThreadPoolIdleTimeout(std::chrono::milliseconds(1));
  EXPECT_TRUE(Eventually([] { return rt::test::ThreadPoolThreads() <= rt::thread_pool::kMinThreads; }));
  rt::test::SetThreadPoolIdleTimeout(std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(
    ThreadPool, NestedWaits,
    testing::ValuesIn(std::vector<NestedWait>{
        {.name = "pool_task_get", .wait = [] { return rt::create_task([] { return 1; }).get(); }},
        {.name = "operation_get", .wait = [] { return rt::create_async([] { return 1; }).get(); }},
        {.name = "coroutine_task_get", .wait = [] { return one_later().get(); }},
    }),
    [](const testing::TestParamInfo<NestedWait>& row) { return std::string(row.param.name); });

TEST(ThreadPool, IdleThreadsRetireDownToTheMinimumAndGrowAgain) {
  EXPECT_EQ(rt::create_task([] { return nest_tasks(12); }).get(), 12);
  rt::test::SetThreadPoolIdleTimeout(std::chrono::milliseconds(1));
  EXPECT_TRUE(Eventually([] { return rt::test::ThreadPoolThreads() <= rt::thread_pool::kMinThreads; }));
  rt::test::SetThreadPoolIdleTimeout(std::chrono::seconds(30));
  EXPECT_EQ(rt::create_task([] { return nest_tasks(8); }).get(), 8);
}

// A thread that has finished work looks for more for a short while before it
// sleeps, and work queued meanwhile wakes no other thread. Work queued at any
// moment of that while, its end included, still runs: one or two items at a
// time, after gaps that sweep across the while.
TEST(ThreadPool, WorkQueuedWhileThreadsLookForMoreRuns) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 10'000; ++i) {
    const int items = 1 + i % 2;
    std::atomic<int> done{0};
    for (int k = 0; k < items; ++k) rt::thread_pool::submit([&done] { done.fetch_add(1); });
    const auto bound = Clock::now() + std::chrono::seconds(10);
    while (done.load() < items) ASSERT_LT(Clock::now(), bound) << "queued work did not run (item " << i << ")";
    const auto until = Clock::now() + std::chrono::microseconds(i % 120);
    while (Clock::now() < until) {
    }
  }
}

rt::IAsyncOperation<std::thread::id> background_thread() {
  co_await rt::resume_background();
  co_return std::this_thread::get_id();
}

TEST(ThreadPool, ResumeBackgroundContinuesOnAPoolThread) {
  EXPECT_NE(background_thread().get(), std::this_thread::get_id());
}

extern "C" char** environ;

// A program that returns from main while pool work is blocked for good exits,
// within a generous bound, with its own status.
TEST(ThreadPool, ProcessExitsWhileWorkIsBlockedForGood) {
  char path[] = THREAD_POOL_EXIT_CHILD;
  char* argv[] = {path, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  bool exited = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(exited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
