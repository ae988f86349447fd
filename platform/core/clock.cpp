/*
 * Reads the monotonic clock, the UTC calendar time and sleeps, with each call first checking for a
 * test override under one shared lock. The lock is released before the real clock is read or the
 * thread waits.
 */
#include "platform/core/clock.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
std::optional<std::int64_t> g_counter;
std::optional<SYSTEMTIME> g_time;
std::function<void(DWORD)> g_sleepHook;

constexpr std::int64_t kFrequency = 1'000'000'000;  // nanosecond ticks

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return FALSE;
  {
    std::lock_guard lock(g_lock);
    if (g_counter) {
      count->QuadPart = *g_counter;
      return TRUE;
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds are scaled to ticks before the nanoseconds are added: 2 s and 5 ns give
  // 2,000,000,005.
  count->QuadPart = std::int64_t(ts.tv_sec) * kFrequency + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return FALSE;
  frequency->QuadPart = kFrequency;
  return TRUE;
}

void GetSystemTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  {
    std::lock_guard lock(g_lock);
    if (g_time) {
      *time = *g_time;
      return;
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  time->wYear = WORD(tm.tm_year + 1900);
  time->wMonth = WORD(tm.tm_mon + 1);
  time->wDayOfWeek = WORD(tm.tm_wday);
  time->wDay = WORD(tm.tm_mday);
  time->wHour = WORD(tm.tm_hour);
  time->wMinute = WORD(tm.tm_min);
  time->wSecond = WORD(tm.tm_sec);
  // Division truncates, so 999,999,999 ns gives 999 and the field never reaches 1000.
  time->wMilliseconds = WORD(ts.tv_nsec / 1'000'000);
}

void Sleep(DWORD milliseconds) {
  // The hook is copied and called outside the lock, so it may itself move the test clock or
  // replace the hook without deadlocking.
  std::function<void(DWORD)> hook;
  {
    std::lock_guard lock(g_lock);
    hook = g_sleepHook;
  }
  if (hook) {
    hook(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace platform::test {

void SetPerformanceCounter(std::optional<std::int64_t> value) {
  std::lock_guard lock(g_lock);
  g_counter = value;
}
void SetSystemTime(std::optional<SYSTEMTIME> value) {
  std::lock_guard lock(g_lock);
  g_time = value;
}
void SetSleepHook(std::function<void(DWORD)> hook) {
  std::lock_guard lock(g_lock);
  g_sleepHook = std::move(hook);
}

}  // namespace platform::test
