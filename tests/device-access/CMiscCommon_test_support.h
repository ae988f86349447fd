#pragma once
// What the session's two test files share: primitives that fail on demand, a record of the heap blocks freed, and small byte helpers.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/primitives/bignum.h"
#include "device-access/primitives/blowfish.h"
#include "device-access/primitives/hdrand.h"
#include "platform/core/heap.h"
#include "tests/device-access/CMiscCommonTestPeer.h"
#include "tests/support/scripted_device.h"


namespace session_test {

using Bytes = std::vector<std::uint8_t>;
using Peer = MiscCommon::CMiscCommonTestPeer;

inline std::vector<test_support::Exchange> WithCode(const std::vector<test_support::Exchange>& all,
                                                    std::uint32_t code) {
  std::vector<test_support::Exchange> out;
  for (const auto& e : all)
    if (e.controlCode == code) out.push_back(e);
  return out;
}

inline Bytes Slice(const Bytes& v, std::size_t at, std::size_t n) {
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(at),
               v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Every heap block freed while it lives: its size and whether it was all zeros.
class FreedBlocks {
 public:
  struct Block {
    SIZE_T size;
    bool zero;
  };
  FreedBlocks() {
    platform::test::SetHeapFreeObserver([this](const BYTE* data, SIZE_T size) {
      std::lock_guard guard(lock_);
      blocks_.push_back({size, std::all_of(data, data + size, [](BYTE b) { return b == 0; })});
    });
  }
  ~FreedBlocks() { platform::test::SetHeapFreeObserver(nullptr); }
  FreedBlocks(const FreedBlocks&) = delete;
  FreedBlocks& operator=(const FreedBlocks&) = delete;

  std::vector<Block> All() {
    std::lock_guard guard(lock_);
    return blocks_;
  }
  std::vector<Block> OfSize(SIZE_T size) {
    std::vector<Block> out;
    for (const Block& b : All())
      if (b.size == size) out.push_back(b);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<Block> blocks_;
};

// Primitives that fail on demand: each counts its calls and fails on the chosen one (0 = never).
// A failing key schedule first scribbles over the context, as a half-done one would, so that a
// release without the wipe shows. A deciphering may also change one half of its result.
struct Steer {
  static inline bool initFails, pow2Fails, powFails;
  static inline int testResult;
  static inline int testCalls;
  static inline int keyFailsOn, keyCalls, encFailsOn, encCalls, decFailsOn, decCalls;
  static inline std::uint32_t flipLeft, flipRight;  // xor-ed into a deciphered block
  static void Reset() {
    initFails = pow2Fails = powFails = false;
    testResult = 1;
    testCalls = keyFailsOn = keyCalls = encFailsOn = encCalls = decFailsOn = decCalls = 0;
    flipLeft = flipRight = 0;
  }
  static const MiscCommon::SessionPrimitives* Table() {
    static const MiscCommon::SessionPrimitives table = {
        [] { return !initFails && hdrand_init(); },
        [] {
          ++testCalls;
          return testResult == 1 ? hdrand_test() : std::int32_t(testResult);
        },
        hdrand,
        [](std::uint32_t* d, std::uint32_t dl, const std::uint32_t* e, std::uint32_t el,
           const std::uint32_t* m, std::uint32_t ml) { return !pow2Fails && pow2mod(d, dl, e, el, m, ml); },
        [](std::uint32_t* d, std::uint32_t dl, const std::uint32_t* b, std::uint32_t bl,
           const std::uint32_t* e, std::uint32_t el, const std::uint32_t* m, std::uint32_t ml) {
          return !powFails && powmod(d, dl, b, bl, e, el, m, ml);
        },
        [](BlowfishContext* c, const std::uint8_t* k, std::uint32_t n) {
          if (++keyCalls != keyFailsOn) return BlowfishInitialize(c, k, n);
          std::fill(std::begin(c->P), std::end(c->P), 0xA5A5A5A5u);
          return false;
        },
        [](const BlowfishContext* c, std::uint32_t* l, std::uint32_t* r) {
          return ++encCalls != encFailsOn && BlowfishEncipher(c, l, r);
        },
        [](const BlowfishContext* c, std::uint32_t* l, std::uint32_t* r) {
          if (++decCalls == decFailsOn || !BlowfishDecipher(c, l, r)) return false;
          *l ^= flipLeft;
          *r ^= flipRight;
          return true;
        },
    };
    return &table;
  }
};

}  // namespace session_test
