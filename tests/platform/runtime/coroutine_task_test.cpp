/*
 * Runs small coroutines that return rt::coroutine_task and checks when they start, finish, deliver
 * failures and free their frames. Most suspend on an operation taken from an
 * async_completion_source, so the test decides when they resume by calling set_result on its own
 * thread. Others finish without suspending and cover the path where the awaited task is already
 * done. Two tests use very long loops or chains to show that stack use does not grow with their
 * length. The last group counts failures that nobody observed, using the runtime's counter and
 * captured standard error.
 */
#include "platform/runtime/coroutine_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Has no co_await, so the returned task is already finished when the caller receives it. The throw
// is stored in that task and does not leave the call; checked(1) holds 2.
rt::coroutine_task<int> checked(int x) {
  if (x < 0) throw platform::hresult_error(E_INVALIDARG);  // before any suspension
  co_return x * 2;
}

// Sets the flag before the first co_await, so a caller that sees it set after the call knows the
// body began without being awaited.
rt::coroutine_task<int> wait_for(rt::IAsyncOperation<int> op, bool* started) {
  *started = true;
  co_return co_await op;
}

TEST(CoroutineTask, StartsAtOnceAndRunsToTheFirstSuspension) {
  rt::async_completion_source<int> source;
  bool started = false;
  rt::coroutine_task<int> t = wait_for(source.operation(), &started);
  EXPECT_TRUE(started);
  EXPECT_FALSE(t.is_ready());
  // Nothing waits between this call and the checks below, so the coroutine must have resumed and
  // finished by the time set_result returns.
  source.set_result(3);
  EXPECT_TRUE(t.is_ready());
  EXPECT_EQ(t.get(), 3);
}

rt::coroutine_task<HRESULT> await_checked(int x) {
  try {
    // The value is dropped, because only the rethrow of a stored failure matters here.
    co_await checked(x);
  } catch (const platform::hresult_error& e) {
    co_return e.code();
  }
  co_return S_OK;
}

TEST(CoroutineTask, FailureIsDeliveredThroughTheTask) {
  rt::coroutine_task<int> t;
  // A throw out of the call itself would fail here, which separates it from the failure that get()
  // must rethrow below.
  EXPECT_NO_THROW(t = checked(-1));
  EXPECT_TRUE(t.is_ready());
  try {
    t.get();
    FAIL();
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_INVALIDARG);
  }
  EXPECT_EQ(await_checked(-1).get(), E_INVALIDARG);
  EXPECT_EQ(await_checked(1).get(), S_OK);
}

rt::coroutine_task<void> nothing() { co_return; }

rt::coroutine_task<long> loop_over_finished_tasks(long n) {
  long sum = 0;
  // Each round adds 2, so a million rounds give 2,000,000. If awaiting a finished task left a
  // stack frame behind, this many rounds would overflow the stack.
  for (long i = 0; i < n; ++i) sum += co_await checked(1);
  co_await nothing();
  co_return sum;
}

TEST(CoroutineTask, LoopOfFinishedTasksDoesNotGrowTheStack) {
  EXPECT_EQ(loop_over_finished_tasks(1'000'000).get(), 2'000'000);
}

rt::coroutine_task<int> first(rt::IAsyncOperation<int> op) { co_return co_await op; }
// Takes the earlier task by value, so this frame owns it and the newest task keeps the whole chain
// alive.
rt::coroutine_task<int> next(rt::coroutine_task<int> previous) {
  int v = co_await previous;
  previous = {};  // frees the finished frame now, not as a recursive chain at the end
  co_return v + 1;
}

// Each task awaits the one before; one completion at the bottom finishes them
// all in a cascade, which must run by symmetric transfer, not nested resumes.
// With sanitizer instrumentation g++ does not compile the transfer as a tail
// call, so the cascade is only checked in a plain build.
TEST(CoroutineTask, CascadeOfSuspendedTasksDoesNotGrowTheStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "symmetric transfer is not a tail call under sanitizers";
#endif
  constexpr int kLength = 200'000;
  rt::async_completion_source<int> source;
  rt::coroutine_task<int> t = first(source.operation());
  // Each call moves the current task into a new frame, which starts at once and suspends on it.
  // Only then is t overwritten with the new outer task.
  for (int i = 0; i < kLength; ++i) t = next(std::move(t));
  EXPECT_FALSE(t.is_ready());
  // Completes the bottom with 0; each of the 200,000 levels adds 1, so the outermost task yields
  // kLength.
  source.set_result(0);
  EXPECT_EQ(t.get(), kLength);
}

// Reports its own destruction through a bool. Moving clears the source pointer, so the temporaries
// passed to holds() stay silent and only the copy in the coroutine frame sets the flag.
struct Flag {
  bool* set;
  explicit Flag(bool* s) : set(s) {}
  Flag(Flag&& o) noexcept : set(std::exchange(o.set, nullptr)) {}
  ~Flag() {
    if (set) *set = true;
  }
};
// The parameter lives in the coroutine frame, so it is destroyed with the frame and not when the
// body finishes.
rt::coroutine_task<void> holds(Flag flag, rt::IAsyncOperation<int> op) {
  co_await op;
  (void)flag;
}

TEST(CoroutineTask, FrameEndsWhenBothTheCoroutineAndTheTaskAreDone) {
  // Covers both orders: the task is dropped before the coroutine completes, or after. In each, the
  // frame must survive the first event and end with the second.
  for (bool drop_first : {true, false}) {
    bool freed = false;
    rt::async_completion_source<int> source;
    rt::coroutine_task<void> t = holds(Flag(&freed), source.operation());
    if (drop_first) {
      t = {};  // fire and forget
      EXPECT_FALSE(freed);
      source.set_result(0);
    } else {
      source.set_result(0);
      EXPECT_FALSE(freed);
      t = {};
    }
    EXPECT_TRUE(freed);
  }
}

// Fails only after a resume, so a case can choose whether the task is still held at that moment.
// The message is what the test looks for in the captured output.
rt::coroutine_task<int> fails_after(rt::IAsyncOperation<int> op) {
  co_await op;
  throw std::runtime_error("lost request");
}

// What is done with a failing task; whether its failure counts as unobserved.
struct Unobserved {
  const char* name;
  std::function<void(rt::async_completion_source<int>&)> use;
  bool reported;
};
void PrintTo(const Unobserved& c, std::ostream* os) { *os << c.name; }

class UnobservedFailures : public testing::TestWithParam<Unobserved> {};

// A failure that nobody awaited or got is written to standard error and counted
// when the task's frame is freed; one that was observed is not.
TEST_P(UnobservedFailures, AreReportedOnceAndOnlyWhenNobodyObservedThem) {
  // The count carries over from earlier cases, so only the difference is compared.
  const long before = rt::test::UnobservedTaskFailures();
  testing::internal::CaptureStderr();
  {
    // This scope destroys the source before the output is read, so that nothing still holds a
    // frame whose release would write the report.
    rt::async_completion_source<int> source;
    GetParam().use(source);
  }
  std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rt::test::UnobservedTaskFailures() - before, GetParam().reported ? 1 : 0);
  EXPECT_EQ(written.find("lost request") != std::string::npos, GetParam().reported) << written;
}

INSTANTIATE_TEST_SUITE_P(
    CoroutineTask, UnobservedFailures,
    testing::ValuesIn(std::vector<Unobserved>{
        {.name = "dropped_while_suspended_then_failing",
         .use = [](auto& s) { (void)fails_after(s.operation()); s.set_result(0); },
         .reported = true},
        {.name = "failing_then_dropped",
         .use =
             [](auto& s) {
               // The named task outlives the failure and is destroyed when the lambda returns,
               // which is when the report is due.
               rt::coroutine_task<int> task = fails_after(s.operation());
               s.set_result(0);
             },
         .reported = true},
        {.name = "got",
         .use =
             [](auto& s) {
               rt::coroutine_task<int> task = fails_after(s.operation());
               s.set_result(0);
               EXPECT_THROW(task.get(), std::runtime_error);
             },
         .reported = false},
        {.name = "awaited_by_a_task_that_handles_it",
         .use =
             [](auto& s) {
               // Takes the failing task by value, so the handler's frame owns it across the
               // suspension.
               auto handler = [](rt::coroutine_task<int> failing) -> rt::coroutine_task<void> {
                 try {
                   co_await failing;
                 } catch (const std::runtime_error&) {
                 }
               };
               rt::coroutine_task<void> h = handler(fails_after(s.operation()));
               s.set_result(0);
               h.get();
             },
         .reported = false},
        {.name = "succeeding_and_dropped",
         .use = [](auto& s) { (void)checked(1); s.set_result(0); },
         .reported = false},
    }),
    [](const testing::TestParamInfo<Unobserved>& row) { return std::string(row.param.name); });

}  // namespace
