#pragma once
// Performance counter, UTC system time and sleeping, each with a test override.
#include <functional>
#include <optional>

#include "platform/core/types.h"

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  std::int64_t QuadPart;
};

// The platform's 16-byte calendar time: eight 16-bit fields.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTime(SYSTEMTIME* time);
void Sleep(DWORD milliseconds);

namespace platform::test {

void SetPerformanceCounter(std::optional<std::int64_t> value);
void SetSystemTime(std::optional<SYSTEMTIME> value);
// Replaces Sleep (the hook sees the requested milliseconds); empty restores waiting.
void SetSleepHook(std::function<void(DWORD)> hook);

}  // namespace platform::test
