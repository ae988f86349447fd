/*
 * Covers the base layer that stands in for system services: error codes and exceptions, the
 * per-thread last error, the heap, the clock and structured exceptions. Several tests install
 * process-wide hooks that force a failure, fix a value or watch a call. They take these hooks out
 * again before they end, since later tests share the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/exception.h"
#include "platform/core/heap.h"
#include "platform/core/hresult.h"
#include "platform/core/last_error.h"
#include "platform/core/seh.h"

namespace {

TEST(HResult, Win32CodesMapToTheirHResults) {
  // A nonzero code is placed in the low 16 bits under 0x80070000, so 5 becomes 0x80070005; zero
  // stays zero and means success.
  struct Case {
    DWORD err;
    std::uint32_t hr;
  } cases[] = {{0, 0},
               {ERROR_ACCESS_DENIED, 0x80070005},
               {ERROR_NOT_ENOUGH_MEMORY, 0x80070008},
               {ERROR_NOT_SUPPORTED, 0x80070032},
               {ERROR_INVALID_PARAMETER, 0x80070057},
               {ERROR_MORE_DATA, 0x800700EA},
               {ERROR_INTERNAL_ERROR, 0x8007054F}};
  for (auto c : cases) EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(c.err)), c.hr) << c.err;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
  EXPECT_TRUE(FAILED(E_BOUNDS));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(HResult, ExceptionsBecomeTheirCodesAndCodesBecomeExceptions) {
  EXPECT_EQ(platform::to_hresult(std::make_exception_ptr(platform::hresult_error(E_BOUNDS))), E_BOUNDS);
  EXPECT_EQ(platform::to_hresult(std::make_exception_ptr(std::bad_alloc())), E_OUTOFMEMORY);
  // A standard exception without a code of its own falls back to E_FAIL, while bad_alloc has its
  // own mapping.
  EXPECT_EQ(platform::to_hresult(std::make_exception_ptr(std::runtime_error("x"))), E_FAIL);
  EXPECT_THROW(platform::check_hresult(E_INVALIDARG), platform::hresult_error);
  // S_FALSE is a success code although it is not S_OK, so it must not throw.
  EXPECT_NO_THROW(platform::check_hresult(S_FALSE));
  platform::hresult_error e(E_ACCESSDENIED);
  EXPECT_STREQ(e.what(), "0x80070005");
  platform::Exception outer("outer", std::make_exception_ptr(e));
  EXPECT_TRUE(outer.InnerException());
}

TEST(LastError, IsPerThread) {
  SetLastError(87);
  // The new thread starts at 0 despite the 87 set here. It is joined before the last check, so its
  // 5 has been written by then and would show if the value were shared.
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), 87u);
}

TEST(Heap, ZeroFillsCountsAndObservesFree) {
  // Other code may hold heap blocks, so only the difference from this count is checked.
  long before = platform::test::LiveHeapBlocks();
  auto* p = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 264));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 264; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), before + 1);
  // The pattern shows that the observer sees the content as it was before the release. It copies
  // the bytes, as the block is gone once HeapFree returns.
  std::memset(p, 0xAB, 264);
  std::vector<BYTE> seen;
  platform::test::SetHeapFreeObserver([&](const BYTE* d, SIZE_T n) { seen.assign(d, d + n); });
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
  // The observer refers to the local seen, so it must be removed before this scope ends.
  platform::test::SetHeapFreeObserver(nullptr);
  EXPECT_EQ(seen, std::vector<BYTE>(264, 0xAB));
  EXPECT_EQ(platform::test::LiveHeapBlocks(), before);
}

TEST(Heap, OnlyTheNthAllocationFails) {
  // Counts from here: the first allocation works, the second returns null, and the third works
  // again.
  platform::test::FailHeapAllocation(2);
  void* a = HeapAlloc(GetProcessHeap(), 0, 8);
  void* b = HeapAlloc(GetProcessHeap(), 0, 8);
  void* c = HeapAlloc(GetProcessHeap(), 0, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  HeapFree(GetProcessHeap(), 0, a);
  HeapFree(GetProcessHeap(), 0, c);
}

TEST(Clock, TestOverridesReplaceTimeCounterAndSleep) {
  // The third field is the day of the week, so the 0 is a Sunday and the 27 is the day.
  SYSTEMTIME t{2026, 12, 0, 27, 14, 20, 54, 123};
  platform::test::SetSystemTime(t);
  platform::test::SetPerformanceCounter(0x0102030405060708);
  SYSTEMTIME got{};
  GetSystemTime(&got);
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  // Comparing bytes is sound because SYSTEMTIME is eight 16-bit fields without padding.
  EXPECT_EQ(std::memcmp(&got, &t, sizeof t), 0);
  EXPECT_EQ(c.QuadPart, 0x0102030405060708);
  platform::test::SetSystemTime(std::nullopt);
  platform::test::SetPerformanceCounter(std::nullopt);
  GetSystemTime(&got);
  EXPECT_GE(got.wYear, 2024);
  DWORD slept = 0;
  // The hook takes the place of the wait and records the requested time.
  platform::test::SetSleepHook([&](DWORD ms) { slept = ms; });
  Sleep(100);
  platform::test::SetSleepHook(nullptr);
  EXPECT_EQ(slept, 100u);
}

bool ContinueAll(DWORD, DWORD) { return true; }

TEST(Seh, ContinuableResumesUnderHandler) {
  platform::test::SetStructuredExceptionHandler(ContinueAll);
  // With flags 0 the exception may be continued, so returning from this call is what the test
  // checks.
  RaiseException(EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0, nullptr);
  platform::test::SetStructuredExceptionHandler(nullptr);
  SUCCEED();
}

TEST(SehDeathTest, UnhandledExceptionEndsTheProcessWithItsCode) {
  // An exit status keeps only the low eight bits, so 0xC0000095 arrives as 0x95; the full code is
  // matched in the error output.
  EXPECT_EXIT(RaiseException(EXCEPTION_INT_OVERFLOW, EXCEPTION_NONCONTINUABLE, 0, nullptr),
              testing::ExitedWithCode(0x95), "0xC0000095");
  // A handler that asks to continue a noncontinuable exception ends the process with a different
  // code, 0xC0000025. The handler is set only in the death test's child process, so it needs no
  // reset.
  EXPECT_EXIT(
      {
        platform::test::SetStructuredExceptionHandler(ContinueAll);
        RaiseException(EXCEPTION_INT_OVERFLOW, EXCEPTION_NONCONTINUABLE, 0, nullptr);
      },
      testing::ExitedWithCode(0x25), "0xC0000025");
}

}  // namespace
