#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/pool_task.h"

namespace {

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
  EXPECT_GT(rt::test::ThreadPoolThreads(), rt::thread_pool::kMinThreads);
}

TEST(ThreadPool, IdleThreadsRetireDownToTheMinimum) {
  EXPECT_EQ(rt::create_task([] { return nest_tasks(12); }).get(), 12);
  rt::test::SetThreadPoolIdleTimeout(std::chrono::milliseconds(1));
  rt::test::WaitForThreadPoolThreadsAtMost(rt::thread_pool::kMinThreads);
  rt::test::SetThreadPoolIdleTimeout(std::chrono::seconds(30));
  EXPECT_EQ(rt::create_task([] { return nest_tasks(8); }).get(), 8);  // and grows again
}

rt::IAsyncOperation<std::thread::id> background_thread() {
  co_await rt::resume_background();
  co_return std::this_thread::get_id();
}

TEST(ThreadPool, ResumeBackgroundContinuesOnAPoolThread) {
  EXPECT_NE(background_thread().get(), std::this_thread::get_id());
}

}  // namespace
