/*
 * Tests the asynchronous operation type from its three sides: the completion source that ends it,
 * the consumers that poll, await or attach a handler, and coroutines that return it. An operation
 * leaves the Started state once, as completed, failed or canceled, and later attempts to end it
 * have no effect. Most tests end the operation on the same thread, so its outcome can be checked
 * directly after the call that ended it. The last one ends a long chain from another thread.
 */
#include "platform/runtime/async_operation.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/coroutine_task.h"
#include "tests/support/failure_code.h"

namespace {

using rt::AsyncStatus;

// What an awaiting coroutine sees: the value, or the code that what it caught stands for.
struct Seen {
  int value = 0;
  HRESULT code = S_OK;
  bool canceled = false;
};
// The operation is taken by value so that the coroutine frame holds its own reference while
// suspended.
rt::coroutine_task<Seen> await_op(rt::IAsyncOperation<int> op) {
  Seen seen;
  try {
    seen.value = co_await op;
  } catch (const rt::operation_canceled& e) {
    seen.canceled = true;
    seen.code = e.code();
  } catch (...) {
    seen.code = platform::to_hresult(std::current_exception());
  }
  co_return seen;
}

// One way to end an operation, with the outcome expected from it. The error code and the thrown
// code are separate fields because they are read through different calls.
struct EndCase {
  const char* name;
  std::function<void(const rt::async_completion_source<int>&)> end;
  AsyncStatus status;
  HRESULT error_code;   // ErrorCode()
  HRESULT thrown;       // by GetResults (S_OK: returns 7)
};

TEST(AsyncOperation, StateMachine) {
  const std::vector<EndCase> cases = {
      {"completed", [](auto& s) { s.set_result(7); }, AsyncStatus::Completed, S_OK, S_OK},
      {"error", [](auto& s) { s.set_error(E_ACCESSDENIED); }, AsyncStatus::Error, E_ACCESSDENIED, E_ACCESSDENIED},
      {"std exception",
       [](auto& s) { s.set_exception(std::make_exception_ptr(std::runtime_error("boom"))); },
       AsyncStatus::Error, E_FAIL, E_FAIL},
      {"canceled", [](auto& s) { s.operation().Cancel(); }, AsyncStatus::Canceled,
       HRESULT_FROM_WIN32(ERROR_CANCELLED), HRESULT_FROM_WIN32(ERROR_CANCELLED)},
      {"canceled by failure", [](auto& s) { s.set_exception(std::make_exception_ptr(rt::operation_canceled())); },
       AsyncStatus::Canceled, HRESULT_FROM_WIN32(ERROR_CANCELLED), HRESULT_FROM_WIN32(ERROR_CANCELLED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::async_completion_source<int> source;
    rt::IAsyncOperation<int> op = source.operation();
    EXPECT_EQ(op.Status(), AsyncStatus::Started);
    EXPECT_EQ(op.ErrorCode(), S_OK);
    // Asking for results before the end is an error of its own and must not disturb the operation.
    EXPECT_EQ(test_support::FailureCode([&] { op.GetResults(); }), E_ILLEGAL_METHOD_CALL);
    rt::coroutine_task<Seen> early = await_op(op);  // suspends until the end
    c.end(source);
    rt::coroutine_task<Seen> late = await_op(op);   // finds it ended
    EXPECT_EQ(op.Status(), c.status);
    EXPECT_EQ(op.ErrorCode(), c.error_code);
    // The inner comparison with 7 runs only if GetResults returns; in the other cases the
    // exception leaves the lambda first and its code is compared.
    EXPECT_EQ(test_support::FailureCode([&] { EXPECT_EQ(op.GetResults(), 7); }), c.thrown);
    // The coroutine that was suspended and the one that started after the end must see the same
    // outcome.
    for (Seen seen : {early.get(), late.get()}) {
      EXPECT_EQ(seen.code, c.thrown);
      EXPECT_EQ(seen.canceled, c.status == AsyncStatus::Canceled);
      if (c.thrown == S_OK) {
        EXPECT_EQ(seen.value, 7);
      }
    }
    // The first end is final.
    EXPECT_FALSE(source.set_result(8));
    // A second end is reported by a false result, whereas Cancel on an ended operation is silently
    // ignored, so the status is checked once more afterwards.
    EXPECT_FALSE(source.set_error(E_FAIL));
    op.Cancel();
    EXPECT_EQ(op.Status(), c.status);
  }
}

TEST(AsyncOperation, GetResultsTurnsAnyFailureIntoAnHresultErrorWithItsText) {
  rt::async_completion_source<int> source;
  // The exception is not a platform error, so it has to be converted: the code becomes the general
  // E_FAIL while the message is kept.
  source.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
  try {
    source.operation().GetResults();
    FAIL();
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_FAIL);
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(AsyncOperation, CompletedHandlerSetEarlyOrLateRunsOnceOutsideTheLock) {
  for (bool early : {true, false}) {
    rt::async_completion_source<int> source;
    rt::IAsyncOperation<int> op = source.operation();
    std::vector<std::pair<AsyncStatus, int>> calls;
    auto handler = [&](const rt::IAsyncOperation<int>& done, AsyncStatus status) {
      calls.emplace_back(status, done.GetResults());  // takes the lock: would deadlock if it were held
    };
    if (early) op.Completed(handler);
    // Attaching a handler to a running operation must not call it.
    EXPECT_TRUE(calls.empty());
    source.set_result(5);
    // The operation has already ended, so the handler is called from within Completed itself.
    if (!early) op.Completed(handler);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(AsyncStatus::Completed, 5));
  }
}

TEST(AsyncOperation, CompletedHandlerTwiceFails) {
  rt::async_completion_source<int> source;
  rt::IAsyncOperation<int> op = source.operation();
  int calls = 0;
  // The two handlers add 1 and 10, so the final count tells which of them ran. A result of 1 means
  // that the refused assignment neither replaced the first handler nor ran the second.
  op.Completed([&](auto&, AsyncStatus) { ++calls; });
  EXPECT_EQ(test_support::FailureCode([&] { op.Completed([&](auto&, AsyncStatus) { calls += 10; }); }),
            E_ILLEGAL_DELEGATE_ASSIGNMENT);
  op.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(AsyncOperation, HandlerMayDropTheLastReference) {
  rt::async_completion_source<int> source;
  auto op = std::make_unique<rt::IAsyncOperation<int>>(source.operation());
  // Lets go of the source's reference, which leaves the one inside op as the last.
  source = {};
  op->Completed([&](auto&, AsyncStatus) { op.reset(); });
  // The operation is destroyed from inside its own Cancel call, so the code that ends it must keep
  // alive whatever it still uses after the handler.
  op->Cancel();  // the handler releases the only reference while the operation ends
  EXPECT_FALSE(op);
}

// A coroutine returning IAsyncOperation starts at once and ends with its body.
rt::IAsyncOperation<int> add_one(rt::IAsyncOperation<int> input, bool* started) {
  *started = true;
  // The input decides how the operation ends: 4 completes with 5, -1 throws and gives Error with
  // E_INVALIDARG, and 0 gives Canceled because operation_canceled is treated as a cancellation,
  // not a failure.
  int v = co_await input;
  if (v < 0) throw platform::hresult_error(E_INVALIDARG);
  if (v == 0) throw rt::operation_canceled();
  co_return v + 1;
}

TEST(AsyncOperation, CoroutineOperation) {
  struct Case {
    int input;
    AsyncStatus status;
    HRESULT code;
  };
  for (Case c : {Case{4, AsyncStatus::Completed, S_OK}, Case{-1, AsyncStatus::Error, E_INVALIDARG},
                 Case{0, AsyncStatus::Canceled, HRESULT_FROM_WIN32(ERROR_CANCELLED)}}) {
    rt::async_completion_source<int> source;
    bool started = false;
    rt::IAsyncOperation<int> op = add_one(source.operation(), &started);
    // The body has already run as far as its first await when the call returns.
    EXPECT_TRUE(started);
    EXPECT_EQ(op.Status(), AsyncStatus::Started);
    // Resumes the waiting coroutine within this call, so the status below is final without any
    // waiting.
    source.set_result(c.input);
    EXPECT_EQ(op.Status(), c.status);
    EXPECT_EQ(op.ErrorCode(), c.code);
    if (c.status == AsyncStatus::Completed) {
      EXPECT_EQ(op.get(), 5);
    }
  }
}

// The parameter is a copy held in the coroutine frame, which keeps the previous operation alive
// after the caller overwrites its own variable.
rt::IAsyncOperation<int> one_more(rt::IAsyncOperation<int> previous) { co_return co_await previous + 1; }

// Each operation's coroutine awaits the one before; one completion at the
// bottom, from another thread, ends them all in a cascade that must run by
// symmetric transfer, not nested resumes. With sanitizer instrumentation g++
// does not compile the transfer as a tail call, so the cascade is only checked
// in a plain build.
TEST(AsyncOperation, CascadeOfSuspendedOperationsDoesNotGrowTheStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "symmetric transfer is not a tail call under sanitizers";
#endif
  // Long enough that one nested stack frame or more per operation would be likely to overflow a
  // thread's stack.
  constexpr int kLength = 50'000;
  rt::async_completion_source<int> source;
  rt::IAsyncOperation<int> op = source.operation();
  // Every round wraps the current operation in a new one, so op ends up as the top of the chain
  // and the source stays at the bottom.
  for (int i = 0; i < kLength; ++i) op = one_more(op);
  EXPECT_EQ(op.Status(), AsyncStatus::Started);
  std::thread([source] { source.set_result(0); }).join();
  // The chain starts from 0 and each link adds 1, so the total proves that every coroutine ran
  // exactly once.
  EXPECT_EQ(op.get(), kLength);
}

}  // namespace
