#pragma once
// A zero-filled block of the process heap that is freed when its owner goes
// out of scope, so every path of a request releases what it allocated.
#include <cstdint>
#include <utility>

#include "platform/core/heap.h"

class HeapBlock {
 public:
  HeapBlock() = default;
  // get() is null when the block cannot be had.
  explicit HeapBlock(SIZE_T bytes)
      : p_(static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes))) {}
  // Takes over a block allocated from the process heap (or null).
  static HeapBlock Adopt(std::uint8_t* block) noexcept {
    HeapBlock b;
    b.p_ = block;
    return b;
  }
  HeapBlock(HeapBlock&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  HeapBlock& operator=(HeapBlock&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~HeapBlock() { reset(); }

  std::uint8_t* get() const noexcept { return p_; }
  void reset() noexcept {
    if (p_) HeapFree(GetProcessHeap(), 0, std::exchange(p_, nullptr));
  }

 private:
  std::uint8_t* p_ = nullptr;
};
