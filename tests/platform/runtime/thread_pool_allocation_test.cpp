// Allocation failure while work is queued: every piece of work either runs or
// is reported failed to its caller, exactly once, and the process goes on. The
// test's own global operator new fails chosen allocations of the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/pool_task.h"
#include "platform/runtime/thread_pool.h"
#include "tests/support/eventually.h"

namespace {

// Allocations of this thread still to pass before the failing ones, and how many fail then.
thread_local unsigned pass_before_failing = 0;
thread_local unsigned failing = 0;

// Makes allocations nth .. nth+count-1 of this thread from now fail; FailAllocations(0) stops.
void FailAllocations(unsigned nth, unsigned count = 1) {
  pass_before_failing = nth == 0 ? 0 : nth - 1;
  failing = nth == 0 ? 0 : count;
}
bool FailuresPending() { return failing > 0; }

void* Allocate(std::size_t size) {
  if (failing > 0) {
    if (pass_before_failing > 0) {
      --pass_before_failing;
    } else {
      --failing;
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using test_support::Eventually;

// What became of each piece of work queued.
struct Outcomes {
  static constexpr int kMax = 256;
  std::atomic<int> ran[kMax] = {};
  std::atomic<int> failed[kMax] = {};
  int count = 0;

  bool accounted() const {
    for (int i = 0; i < count; ++i)
      if (ran[i] + failed[i] == 0) return false;
    return true;
  }
  void expect_each_exactly_once() const {
    for (int i = 0; i < count; ++i) EXPECT_EQ(ran[i] + failed[i], 1) << "work " << i;
  }
};

// Queues work through one of the runtime's entries; the work calls done() when it runs.
struct QueueRow {
  const char* name;
  std::function<void(std::function<void()> done)> queue;
};
void PrintTo(const QueueRow& row, std::ostream* os) { *os << row.name; }

class QueueingFails : public testing::TestWithParam<QueueRow> {};

// Fails each allocation the queuing makes in turn, until it makes none more.
TEST_P(QueueingFails, EachWorkItemRunsOrIsReportedFailedOnce) {
  Outcomes out;
  for (unsigned nth = 1;; ++nth) {
    const int i = out.count++;
    ASSERT_LT(out.count, Outcomes::kMax);
    std::function<void()> done = [&out, i] { ++out.ran[i]; };
    FailAllocations(nth);
    try {
      GetParam().queue(std::move(done));
    } catch (...) {
      ++out.failed[i];
    }
    const bool all_passed = FailuresPending();
    FailAllocations(0);
    if (all_passed) break;
  }
  EXPECT_TRUE(Eventually([&] { return out.accounted() && rt::test::ThreadPoolIdle(); }));
  out.expect_each_exactly_once();
  EXPECT_GT(out.count, 1);
}

INSTANTIATE_TEST_SUITE_P(
    ThreadPool, QueueingFails,
    testing::ValuesIn(std::vector<QueueRow>{
        {.name = "submit", .queue = [](std::function<void()> done) { rt::thread_pool::submit(std::move(done)); }},
        {.name = "create_task", .queue = [](std::function<void()> done) { rt::create_task(std::move(done)); }},
        {.name = "then_of_a_finished_task",
         .queue =
             [](std::function<void()> done) {
               static const rt::pool_task<void> finished = rt::create_task([] {});
               finished.wait();
               finished.then(std::move(done));
             }},
        {.name = "create_async", .queue = [](std::function<void()> done) { rt::create_async([done] {
                                                                      done();
                                                                      return 0;
                                                                    }); }},
    }),
    [](const testing::TestParamInfo<QueueRow>& row) { return std::string(row.param.name); });

// Each round takes one more thread away (its work blocks until the end), so that
// every submit has to start a thread and each of its allocations fails in turn;
// a thread that cannot be started is reported only when no other thread will
// take the work.
TEST(ThreadPoolAllocation, ThreadStartFailuresLoseNoWorkAndRunNoneTwice) {
  Outcomes out;
  std::latch release(1);
  for (std::size_t round = 0; round < rt::thread_pool::kMinThreads; ++round) {
    for (unsigned nth = 1;; ++nth) {
      const int i = out.count++;
      ASSERT_LT(out.count, Outcomes::kMax);
      std::function<void()> work = [&out, &release, i] {
        ++out.ran[i];
        release.wait();
      };
      FailAllocations(nth);
      try {
        rt::thread_pool::submit(std::move(work));
      } catch (...) {
        ++out.failed[i];
      }
      const bool all_passed = FailuresPending();
      FailAllocations(0);
      if (all_passed) break;
    }
  }
  release.count_down();
  EXPECT_TRUE(Eventually([&] { return out.accounted() && rt::test::ThreadPoolIdle(); }));
  out.expect_each_exactly_once();
}

// The continuations of a task are queued when it ends; when that fails they run
// at once on the ending thread, every one of them.
TEST(ThreadPoolAllocation, ContinuationsThatCannotBeQueuedRunAtOnce) {
  std::latch registered(1);
  auto task = rt::create_task([&] {
    registered.wait();
    FailAllocations(1, 1000);  // everything the ending of this task allocates fails
    return 1;
  });
  auto a = task.then([](int v) { return v + 1; });
  auto b = task.then([](rt::pool_task<int> t) { return t.get() + 2; });
  auto c = task.then([](int v) {
    FailAllocations(0);  // the last continuation: stop failing
    return v + 3;
  });
  registered.count_down();
  EXPECT_TRUE(Eventually([&] { return a.is_done() && b.is_done() && c.is_done(); }));
  if (a.is_done() && b.is_done() && c.is_done()) {
    EXPECT_EQ(a.get() + b.get() + c.get(), 2 + 3 + 4);
  }
}

}  // namespace
