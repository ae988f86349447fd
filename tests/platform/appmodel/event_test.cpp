/*
 * Exercises event registration and the deferral count that decides when a request or background
 * task ends. The event tests add and remove handlers by token, first on one thread, then while
 * other threads raise. The deferral tests pass in end callbacks that only bump a counter, so both
 * a premature and a repeated end show up as a wrong number.
 */
#include "platform/appmodel/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/appmodel/app_service_request_received_event_args.h"
#include "platform/appmodel/background_task_instance.h"

namespace {

using namespace platform::appmodel;

TEST(Event, TokensAddAndRemoveHandlers) {
  event<int> e;
  int a = 0, b = 0;
  event_token ta = e.add([&](int v) { a += v; });
  event_token tb = e.add([&](int v) { b += v; });
  EXPECT_TRUE(ta);
  EXPECT_NE(ta, tb);
  e(2);
  e.remove(ta);
  e.remove(ta);              // twice: nothing more
  e.remove(event_token{});   // unknown: nothing
  // Only the second handler is left, so a stays at 2 while b goes from 2 to 5.
  e(3);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 5);
  EXPECT_THROW(e.add(nullptr), platform::hresult_error);
}

TEST(Event, AHandlerMayRemoveItselfWhileRaised) {
  event<> e;
  int calls = 0;
  // Captured by reference because the token exists only once add returns; the handler reads it
  // later, during the raise.
  event_token self;
  self = e.add([&] {
    ++calls;
    e.remove(self);
  });
  e();
  e();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(e.empty());
}

// Raising on many threads while others add and remove handlers: every raise
// reaches the handler that stays registered throughout.
TEST(Event, RaisedFromSeveralThreadsAtOnce) {
  event<int> e;
  std::atomic<int> kept{0}, churned{0};
  e.add([&](int v) { kept += v; });
  constexpr int kThreads = 8, kRaises = 2000;
  // Counts the 8 raising threads and the 2 churning ones, so none starts until all ten are waiting
  // and the calls overlap.
  std::latch start(kThreads + 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRaises; ++i) e(1);
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // How often these short-lived handlers run depends on timing, so churned is never asserted.
      for (int i = 0; i < kRaises; ++i) e.remove(e.add([&](int) { ++churned; }));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kept.load(), kThreads * kRaises);
}

// A request ends once: after the raise and every deferral, each completed
// once however often Complete is called.
TEST(Deferrals, EndOnceAfterTheRaiseAndEveryDeferral) {
  int ended = 0;
  auto request = rt::make<AppServiceRequest>(ValueSet(), [](const ValueSet&) {
    rt::async_completion_source<AppServiceResponseStatus> done;
    done.set_result(AppServiceResponseStatus::Success);
    return done.operation();
  });
  auto args = rt::make<AppServiceRequestReceivedEventArgs>(request, [&] { ++ended; });
  auto first = args->GetDeferral();
  auto second = args->GetDeferral();
  // Ends the raise with two deferrals open. The repeated Complete on the first must not stand in
  // for the second, hence ended is still 0 after it.
  args->EndRaise();
  first->Complete();
  first->Complete();
  EXPECT_EQ(ended, 0);
  second->Complete();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(request->SendResponseAsync(ValueSet()).get(), AppServiceResponseStatus::Success);
  // The request accepts one response; a later one reports Failure through its status and does not
  // throw.
  EXPECT_EQ(request->SendResponseAsync(ValueSet()).get(), AppServiceResponseStatus::Failure);

  int taskEnded = 0;
  auto task = rt::make<BackgroundTaskInstance>(nullptr, [&] { ++taskEnded; });
  // Keeps the deferral beyond Run, so Start returns with the task still open until Complete is
  // called.
  struct Holding final : rt::implements<Holding, IBackgroundTask> {
    rt::com_ptr<BackgroundTaskDeferral> deferral;
    void Run(const rt::com_ptr<IBackgroundTaskInstance>& instance) override { deferral = instance->GetDeferral(); }
  };
  auto holding = rt::make<Holding>();
  task->Start(holding);
  EXPECT_FALSE(task->Ended());
  holding->deferral->Complete();
  holding->deferral->Complete();
  EXPECT_TRUE(task->Ended());
  EXPECT_EQ(taskEnded, 1);
}

}  // namespace
