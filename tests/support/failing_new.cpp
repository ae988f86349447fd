/*
 * Replaces the global operator new and delete so that a test can make one chosen allocation fail:
 * the throwing forms then raise std::bad_alloc and the nothrow forms return null. Both kinds go
 * through Allocate or AllocateAligned, which consult a shared countdown before taking memory.
 * FailNthNew starts the countdown, and StopFailingNew ends it and tells whether it was reached.
 * The countdown is shared by all threads, so only one arming can be in use at a time.
 */
#include "tests/support/failing_new.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_countdown{0};
std::atomic<long> g_failed{0};
long g_failedBefore = 0;  // the arming thread's own
// A depth rather than a flag, so that nested NewNotCounted objects work.
thread_local int t_notCounted = 0;

bool FailThisAllocation() noexcept {
  // Tested before the countdown, so exempt allocations do not use up a count.
  if (!g_armed.load(std::memory_order_acquire) || t_notCounted > 0) return false;
  // fetch_sub returns the old value: armed with 3, calls see 3, 2, 1 and the third fails, while
  // later ones see 0 and below and succeed. Only one thread can see the 1.
  if (g_countdown.fetch_sub(1) != 1) return false;
  g_failed.fetch_add(1);
  return true;
}

void* Allocate(std::size_t n) noexcept {
  if (FailThisAllocation()) return nullptr;
  // malloc(0) may return null, which the callers would take for a failure.
  return std::malloc(n ? n : 1);
}

void* AllocateAligned(std::size_t n, std::align_val_t al) noexcept {
  if (FailThisAllocation()) return nullptr;
  // posix_memalign rejects alignments smaller than a pointer, so 4 becomes 8 on a 64-bit system.
  const std::size_t a = std::max(static_cast<std::size_t>(al), sizeof(void*));
  void* p = nullptr;
  return posix_memalign(&p, a, n ? n : 1) == 0 ? p : nullptr;
}

// Out of line, so that the compiler does not pair an inlined free with the operator new it saw.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }

}  // namespace

namespace test_support {

void FailNthNew(long n) noexcept {
  g_failedBefore = g_failed.load();
  g_countdown.store(n);
  // Stored last with release, so a thread that sees the flag also sees the new countdown.
  g_armed.store(true, std::memory_order_release);
}

bool StopFailingNew() noexcept {
  g_armed.store(false, std::memory_order_release);
  return g_failed.load() != g_failedBefore;
}

// The count is per thread, so the object must be destroyed on the thread that created it.
NewNotCounted::NewNotCounted() noexcept { ++t_notCounted; }
NewNotCounted::~NewNotCounted() { --t_notCounted; }

}  // namespace test_support

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  if (void* p = AllocateAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
  if (void* p = AllocateAligned(n, al)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, al);
}
// Memory from malloc and posix_memalign alike is released by free, so the delete forms ignore size
// and alignment.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
