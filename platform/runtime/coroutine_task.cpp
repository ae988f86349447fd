/*
 * Tallies and prints the failures of tasks that were freed before anyone took their result.
 */
#include "platform/runtime/coroutine_task.h"

#include <cstdio>

namespace rt {
namespace {
// Relaxed order is enough, as the count publishes no other data.
std::atomic<long> unobserved_failures{0};
}  // namespace

namespace impl {

void report_unobserved_failure(const std::exception_ptr& failure) noexcept {
  unobserved_failures.fetch_add(1, std::memory_order_relaxed);
  const unsigned code = static_cast<unsigned>(platform::to_hresult(failure));
  const char* text = "";
  try {
    // Rethrowing gives access to the text; a failure that is no std::exception prints its code
    // alone.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "rt::coroutine_task: failure nobody awaited: 0x%08X %s\n", code, text);
}

}  // namespace impl

namespace test {
long UnobservedTaskFailures() noexcept { return unobserved_failures.load(std::memory_order_relaxed); }
}  // namespace test

}  // namespace rt
