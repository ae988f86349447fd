#pragma once
// A cipher block on the driver's wire: 8 bytes taken as two little-endian 32-bit
// halves, the left half first.
#include <cstdint>

#include "platform/core/byte_order.h"

namespace MiscCommon {

// Runs one cipher step over an 8-byte block of the wire: two little-endian
// 32-bit halves, the left one first, changed in place. step(left*, right*)
// returns false to refuse; the block is then left as it was.
template <class Step>
bool CipherBlock(std::uint8_t* block, Step step) {
  std::uint32_t left = platform::LoadLe32(block), right = platform::LoadLe32(block + 4);
  if (!step(&left, &right)) return false;
  platform::StoreLe32(block, left);
  platform::StoreLe32(block + 4, right);
  return true;
}

}  // namespace MiscCommon
