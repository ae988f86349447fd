/*
 * Checks that a process-wide start-up runs its module step exactly once, even when threads race
 * into it, and that a failure of that step reaches every later entry too. The races are staged
 * with latches and the outcome is read from a run counter and the start-up's state. The remaining
 * tests call the real module step on fresh threads, and once with a substitute for RoInitialize,
 * to pin which results count as success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "app-service/ProcessStartup.h"
#include "platform/core/exception.h"
#include "tests/support/failure_code.h"

namespace {

using GranitorSDK::Service::EntryApp::ModuleStartup;
using GranitorSDK::Service::EntryApp::ProcessStartup;
using test_support::FailureCode;

TEST(ProcessStartup, TwoThreadsRacingRunTheModuleStartupOnce) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  ProcessStartup startup([&] {
    runs.fetch_add(1);
    finished.store(true);
  });
  // Holds both threads until each has arrived, so that their calls to Run overlap as closely as
  // possible.
  std::latch go(2);
  auto enter = [&] {
    go.arrive_and_wait();
    startup.Run();
    // Whichever thread lost the race goes on only after the module start-up.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(startup.State(), ProcessStartup::Done);
  };
  std::thread a(enter), b(enter);
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1);
  startup.Run();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ProcessStartup, AFailedModuleStartupFailsEveryEntryAndStaysRunning) {
  std::atomic<int> runs{0};
  std::latch failing(1), waiterEntered(1);
  ProcessStartup startup([&] {
    runs.fetch_add(1);
    failing.count_down();
    // Keeps the start-up unfinished until thread b is about to call Run. Whether b then waits or
    // arrives after the throw, it must get the same code, and the count of 1 shows that it did not
    // retry.
    waiterEntered.wait();
    throw platform::hresult_error(E_OUTOFMEMORY, "RoInitialize");
  });
  HRESULT first = S_OK, waiter = S_OK;
  std::thread a([&] { first = FailureCode([&] { startup.Run(); }); });
  failing.wait();
  std::thread b([&] {
    waiterEntered.count_down();
    waiter = FailureCode([&] { startup.Run(); });
  });
  a.join();
  b.join();
  EXPECT_EQ(first, E_OUTOFMEMORY);
  EXPECT_EQ(waiter, E_OUTOFMEMORY);
  EXPECT_EQ(FailureCode([&] { startup.Run(); }), E_OUTOFMEMORY);  // a later entry
  EXPECT_EQ(startup.State(), ProcessStartup::Running);
  EXPECT_EQ(runs.load(), 1);
}

TEST(ModuleStartup, AcceptsAThreadInTheOtherApartmentMode) {
  // Apartment mode belongs to a thread, so a new one is used and the test runner's own stays as it
  // was.
  std::thread([] {
    ASSERT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK);
    EXPECT_NO_THROW(ModuleStartup());
    // The thread stays in its single-threaded apartment.
    EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_FALSE);
  }).join();
}

TEST(ModuleStartup, JoinsTheMultithreadedApartment) {
  std::thread([] {
    EXPECT_NO_THROW(ModuleStartup());
    // S_FALSE means the thread was already in this mode, which only ModuleStartup can have set.
    EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_FALSE);
    EXPECT_NO_THROW(ModuleStartup());  // already initialised in the same mode
  }).join();
}

TEST(ModuleStartup, AnotherFailureCarriesRoInitializeAndItsCode) {
  try {
    ModuleStartup([](RO_INIT_TYPE) { return E_OUTOFMEMORY; });
    FAIL() << "no failure";
  } catch (const platform::hresult_error& e) {
    EXPECT_EQ(e.code(), E_OUTOFMEMORY);
    EXPECT_STREQ(e.what(), "RoInitialize");
  }
}

}  // namespace
