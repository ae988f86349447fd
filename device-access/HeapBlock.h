#pragma once
// A zero-filled block of the process heap that is wiped and freed when its owner goes out of
// scope, so every path of a request releases what it allocated and leaves no plaintext or key
// material behind in freed memory.
#include <cstdint>
#include <utility>

#include "platform/core/heap.h"
#include "platform/core/secure_wipe.h"

class HeapBlock {
 public:
  HeapBlock() = default;
  // get() is null when the block cannot be had.
  explicit HeapBlock(SIZE_T bytes)
      : p_(static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes))),
        size_(p_ ? bytes : 0) {}
  // Takes over a block of `bytes` bytes allocated from the process heap (or null).
  static HeapBlock Adopt(std::uint8_t* block, SIZE_T bytes) noexcept {
    HeapBlock b;
    b.p_ = block;
    b.size_ = block ? bytes : 0;
    return b;
  }
  HeapBlock(HeapBlock&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  HeapBlock& operator=(HeapBlock&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~HeapBlock() { reset(); }

  std::uint8_t* get() const noexcept { return p_; }
  SIZE_T size() const noexcept { return size_; }
  void reset() noexcept {
    if (p_ == nullptr) return;
    platform::SecureWipe(p_, size_);
    HeapFree(GetProcessHeap(), 0, std::exchange(p_, nullptr));
    size_ = 0;
  }

 private:
  std::uint8_t* p_ = nullptr;
  SIZE_T size_ = 0;
};
