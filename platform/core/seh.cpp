/*
 * Hands a raised code to one process-wide handler, and ends the process when there is no handler,
 * when it declines, or when the exception cannot be continued.
 */
#include "platform/core/seh.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<platform::test::StructuredExceptionHandler> g_handler{nullptr};

[[noreturn]] void EndProcess(DWORD code) {
  std::fprintf(stderr, "unhandled exception 0x%08X\n", static_cast<unsigned>(code));
  std::fflush(stderr);
  // The exit status keeps the low byte only, with 0 turned into 1 so that it never reads as
  // success: 0xC0000094 exits with 0x94 (148).
  std::_Exit(static_cast<int>(code & 0xFF) == 0 ? 1 : static_cast<int>(code & 0xFF));
}

}  // namespace

void RaiseException(DWORD code, DWORD flags, DWORD, const ULONG_PTR*) {
  // Loaded once, so the null test and the call see the same handler even if another thread
  // replaces it.
  auto handler = g_handler.load();
  if (handler == nullptr || !handler(code, flags)) EndProcess(code);
  if (flags & EXCEPTION_NONCONTINUABLE) EndProcess(EXCEPTION_NONCONTINUABLE_EXCEPTION);
}

namespace platform::test {
void SetStructuredExceptionHandler(StructuredExceptionHandler handler) { g_handler.store(handler); }
}  // namespace platform::test
