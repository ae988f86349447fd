/*
 * Allocates blocks with malloc behind a size header and hands out the address just past it.
 * HeapFree steps back over the header to find the size for the observer and the address to free,
 * so it must be given a pointer that HeapAlloc returned. Atomic counters track live blocks and
 * forced failures.
 */
#include "platform/core/heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Each block carries its size in front of the caller's bytes, so that the
// free observer can see the whole block. The header keeps max alignment.
struct alignas(std::max_align_t) BlockHeader {
  SIZE_T size;
};

std::atomic<long> g_live{0};
std::atomic<long> g_failCountdown{0};
std::atomic<long> g_failed{0};
std::mutex g_observerLock;
platform::test::HeapFreeObserver g_observer;

int g_heapToken;

}  // namespace

HANDLE GetProcessHeap() { return &g_heapToken; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap == nullptr) return nullptr;
  long c = g_failCountdown.load();
  // A failed exchange reloads c, so each call takes its own step of the countdown. After
  // FailHeapAllocation(3) the calls see 3, 2 and 1, and the one that sees 1 fails.
  while (c > 0 && !g_failCountdown.compare_exchange_weak(c, c - 1)) {
  }
  if (c == 1) {
    g_failed.fetch_add(1);
    return nullptr;
  }
  // Without this check a huge size would wrap around and yield a tiny block.
  if (bytes > SIZE_T(-1) - sizeof(BlockHeader)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
  if (h == nullptr) return nullptr;
  h->size = bytes;
  if (flags & HEAP_ZERO_MEMORY) std::memset(h + 1, 0, bytes);
  g_live.fetch_add(1);
  return h + 1;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (heap == nullptr) return FALSE;
  if (block == nullptr) return TRUE;
  auto* h = static_cast<BlockHeader*>(block) - 1;
  {
    std::lock_guard lock(g_observerLock);
    // Called with the lock held, so an observer must not free heap blocks or replace itself.
    if (g_observer) g_observer(static_cast<const BYTE*>(block), h->size);
  }
  g_live.fetch_sub(1);
  std::free(h);
  return TRUE;
}

namespace platform::test {

void FailHeapAllocation(unsigned nth) { g_failCountdown.store(static_cast<long>(nth)); }
long FailedHeapAllocations() { return g_failed.load(); }
long LiveHeapBlocks() { return g_live.load(); }
void SetHeapFreeObserver(HeapFreeObserver observer) {
  std::lock_guard lock(g_observerLock);
  g_observer = std::move(observer);
}

}  // namespace platform::test
