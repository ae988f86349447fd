#pragma once
// The process heap: zero-filling allocation and free, with hooks for tests.
#include <functional>

#include "platform/core/types.h"

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

HANDLE GetProcessHeap();
// Returns null when the block cannot be had; the thread's last error is left as it was.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

namespace platform::test {

// Makes the nth allocation from now fail (1 = the next one); 0 cancels.
void FailHeapAllocation(unsigned nth);
// Allocations that FailHeapAllocation has made fail so far.
long FailedHeapAllocations();
// Blocks allocated and not yet freed.
long LiveHeapBlocks();
// Called with a block's bytes just before it is released; empty to stop observing.
using HeapFreeObserver = std::function<void(const BYTE* data, SIZE_T size)>;
void SetHeapFreeObserver(HeapFreeObserver observer);

}  // namespace platform::test
