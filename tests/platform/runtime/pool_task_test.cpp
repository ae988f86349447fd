/*
 * Checks pool tasks, their continuations, and the operations made from or wrapped in them. A
 * continuation that takes a value runs only if its antecedent succeeded, while one that takes the
 * task itself runs in any case and finds the outcome by calling get(). Cancellation and failure
 * travel down the chain to wait() and get(). The second half crosses ways of making a failing
 * operation with ways of observing it, and expects the thrown exception to arrive with its type
 * intact.
 */
#include "platform/runtime/pool_task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/runtime/coroutine_task.h"
#include "tests/support/failure_code.h"

namespace {

TEST(PoolTask, ContinuationsRunInChainOrderWithValues) {
  // The steps run on pool threads, so the shared vector is guarded while they add to it.
  std::mutex lock;
  std::vector<int> order;
  auto note = [&](int step) {
    std::lock_guard guard(lock);
    order.push_back(step);
  };
  // The values go 20, then 21, then 42, and the last step records the 42 it receives.
  auto t = rt::create_task([&] {
             note(1);
             return 20;
           })
               .then([&](int v) {
                 note(2);
                 return v + 1;
               })
               .then([&](rt::pool_task<int> antecedent) {
                 note(3);
                 return antecedent.get() * 2;
               })
               .then([&](int v) { note(v); });
  // Waiting on the last task means every step has ended, so order can be read without the lock. It
  // also keeps the captured locals alive for as long as the steps use them.
  EXPECT_EQ(t.wait(), rt::task_status::completed);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 42}));
}

TEST(PoolTask, CancelSkipsValueContinuationsButRunsTaskBasedOnes) {
  rt::async_completion_source<int> canceled_op;
  // Canceled before a task wraps it, so the second entry below starts from an operation that has
  // already ended.
  canceled_op.operation().Cancel();
  std::vector<rt::pool_task<int>> canceled = {
      rt::create_task([]() -> int { rt::cancel_current_task(); }),
      rt::create_task(canceled_op.operation()),
  };
  for (auto& t : canceled) {
    bool value_ran = false;
    // The first continuation returns void, so the second takes no argument. Neither may run,
    // because the cancellation passes through both.
    auto skipped = t.then([&](int) { value_ran = true; }).then([&] { value_ran = true; });
    // wait() reports cancellation as a status, whereas get() has no value to return and throws.
    EXPECT_EQ(skipped.wait(), rt::task_status::canceled);
    EXPECT_THROW(skipped.get(), rt::task_canceled);
    EXPECT_FALSE(value_ran);
    // Takes the task itself, so it runs despite the cancellation. It handles the exception and
    // ends normally with a bool.
    bool saw_cancel = t.then([](rt::pool_task<int> a) {
                         try {
                           a.get();
                         } catch (const rt::task_canceled&) {
                           return true;
                         }
                         return false;
                       }).get();
    EXPECT_TRUE(saw_cancel);
  }
}

TEST(PoolTask, FailurePassesValueContinuationsToWaitAndGet) {
  bool value_ran = false;
  auto t = rt::create_task([]() -> int { throw platform::hresult_error(E_ACCESSDENIED); })
               .then([&](int v) {
                 value_ran = true;
                 return v;
               });
  // A failure is thrown by wait() as well as by get(), unlike a cancellation, which wait() only
  // returns.
  EXPECT_EQ(test_support::FailureCode([&] { t.wait(); }), E_ACCESSDENIED);
  EXPECT_EQ(test_support::FailureCode([&] { t.get(); }), E_ACCESSDENIED);
  EXPECT_FALSE(value_ran);
}

TEST(PoolTask, TaskOfAnOperation) {
  rt::async_completion_source<int> ok, failed;
  // Both tasks are made while their operations are still pending, so the results set below must
  // reach tasks that already exist. A result of 1 becomes 2 through the continuation.
  auto t1 = rt::create_task(ok.operation()).then([](int v) { return v + 1; });
  auto t2 = rt::create_task(failed.operation());
  ok.set_result(1);
  failed.set_error(E_BOUNDS);
  EXPECT_EQ(t1.get(), 2);
  EXPECT_EQ(test_support::FailureCode([&] { t2.get(); }), E_BOUNDS);
}

TEST(PoolTask, CreateAsyncEndsAsItsCallable) {
  EXPECT_EQ(rt::create_async([] { return 5; }).get(), 5);
  // A callable that returns a task is unwrapped: the operation yields the inner task's 6, not the
  // task.
  EXPECT_EQ(rt::create_async([] { return rt::create_task([] { return 6; }); }).get(), 6);

  auto failed = rt::create_async([]() -> int { throw platform::hresult_error(E_INVALIDARG); });
  // get() blocks until the operation has ended, so the status and error code read next are final.
  EXPECT_EQ(test_support::FailureCode([&] { failed.get(); }), E_INVALIDARG);
  EXPECT_EQ(failed.Status(), rt::AsyncStatus::Error);
  EXPECT_EQ(failed.ErrorCode(), E_INVALIDARG);

  auto canceled = rt::create_async([]() -> int { rt::cancel_current_task(); });
  EXPECT_THROW(canceled.get(), rt::operation_canceled);
  EXPECT_EQ(canceled.Status(), rt::AsyncStatus::Canceled);
}

// A coroutine_task coroutine awaiting an operation that completes on another thread.
rt::coroutine_task<int> sum_on_pool() {
  // The second operation is created only after the first has delivered its value, so the coroutine
  // waits twice in sequence.
  int a = co_await rt::create_async([] { return 1; });
  int b = co_await rt::create_async([] { return 2; });
  co_return a + b;
}

TEST(PoolTask, TaskCoroutineAcrossThreads) {
  // Whether an operation finishes before or after the coroutine begins to wait is up to thread
  // timing; repeating gives both orders a chance to occur.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sum_on_pool().get(), 3);
}

// A failure of the application's own kind: no hresult_error, a code of its own.
struct ServiceFailure : std::runtime_error {
  explicit ServiceFailure(int c) : std::runtime_error("service failure"), code(c) {}
  int code;
};

// An operation that fails with ServiceFailure(7), made in one of the ways operations are made.
struct Producer {
  const char* name;
  std::function<rt::IAsyncOperation<int>()> make;
};
void PrintTo(const Producer& p, std::ostream* os) { *os << p.name; }
// Moves to a pool thread first, so the throw does not happen on the thread that called the
// function.
rt::IAsyncOperation<int> failing_coroutine() {
  co_await rt::resume_background();
  throw ServiceFailure(7);
}
rt::IAsyncOperation<int> awaiting_a_failing_one() { co_return co_await rt::create_async([]() -> int { throw ServiceFailure(7); }); }

// How the process observes the operation; returns the ServiceFailure's code it catches.
struct Observer {
  const char* name;
  std::function<int(rt::IAsyncOperation<int>)> observe;
};
void PrintTo(const Observer& o, std::ostream* os) { *os << o.name; }
// Gives 0 both when nothing is thrown and when the exception is of another type, so a result of 7
// proves that the original ServiceFailure arrived.
template <class F>
int code_caught(F f) {
  try {
    f();
  } catch (const ServiceFailure& e) {
    return e.code;
  } catch (...) {
  }
  return 0;
}
// The awaiting counterpart of code_caught. Here an exception of another type is not swallowed; it
// ends up in the task and leaves through its get().
rt::coroutine_task<int> await_it(rt::IAsyncOperation<int> op) {
  try {
    co_await op;
  } catch (const ServiceFailure& e) {
    co_return e.code;
  }
  co_return 0;
}

class FailureKinds : public testing::TestWithParam<std::tuple<Producer, Observer>> {};

// Inside the process the failure arrives as it was thrown; only the boundary
// accessors turn it into a code.
TEST_P(FailureKinds, TheOriginalFailureReachesWhoeverAwaitsTheOperation) {
  const auto& [producer, observer] = GetParam();
  rt::IAsyncOperation<int> op = producer.make();
  // Observing comes first because it blocks until the operation has ended; the accessors below
  // then read a settled state. They also show that observing the failure does not use it up.
  EXPECT_EQ(observer.observe(op), 7);
  EXPECT_EQ(op.Status(), rt::AsyncStatus::Error);
  // ServiceFailure carries no HRESULT, so its own code 7 does not show here and the general E_FAIL
  // stands in. The message still comes through GetResults.
  EXPECT_EQ(op.ErrorCode(), E_FAIL);
  try {
    op.GetResults();
    FAIL() << "GetResults returned";
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_FAIL);
    EXPECT_STREQ(e.what(), "service failure");
  }
}

INSTANTIATE_TEST_SUITE_P(
    PoolTask, FailureKinds,
    testing::Combine(
        testing::ValuesIn(std::vector<Producer>{
            {.name = "coroutine", .make = failing_coroutine},
            {.name = "create_async", .make = [] { return rt::create_async([]() -> int { throw ServiceFailure(7); }); }},
            {.name = "create_async_of_a_task",
             .make = [] { return rt::create_async([] { return rt::create_task([]() -> int { throw ServiceFailure(7); }); }); }},
            {.name = "completion_source",
             .make =
                 [] {
                   // The pool work captures a copy, since this local is gone once the lambda
                   // returns. Copies refer to the same operation, so failing the copy fails the
                   // one returned.
                   rt::async_completion_source<int> source;
                   rt::thread_pool::submit([source] { source.set_exception(std::make_exception_ptr(ServiceFailure(7))); });
                   return source.operation();
                 }},
            {.name = "coroutine_awaiting_another", .make = awaiting_a_failing_one},
        }),
        testing::ValuesIn(std::vector<Observer>{
            {.name = "co_await", .observe = [](rt::IAsyncOperation<int> op) { return await_it(op).get(); }},
            {.name = "get", .observe = [](rt::IAsyncOperation<int> op) { return code_caught([&] { op.get(); }); }},
            {.name = "pool_task_get",
             .observe = [](rt::IAsyncOperation<int> op) { return code_caught([&] { rt::create_task(op).get(); }); }},
            {.name = "pool_task_wait",
             .observe = [](rt::IAsyncOperation<int> op) { return code_caught([&] { rt::create_task(op).wait(); }); }},
            {.name = "continuation",
             .observe =
                 [](rt::IAsyncOperation<int> op) {
                   // The continuation takes a value and is therefore skipped; the failure has to
                   // pass through it to the final get().
                   return code_caught([&] { rt::create_task(op).then([](int v) { return v; }).get(); });
                 }},
        })),
    [](const testing::TestParamInfo<std::tuple<Producer, Observer>>& row) {
      // Five producers and five observers give 25 cases, with names such as coroutine_then_get.
      // Test names allow only letters, digits and underscores, so the name fields must keep to
      // those.
      return std::string(std::get<0>(row.param).name) + "_then_" + std::get<1>(row.param).name;
    });

}  // namespace
