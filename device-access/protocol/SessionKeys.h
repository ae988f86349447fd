#pragma once
// Values that the component and the system-interface driver both hold: the key-agreement
// modulus P, the driver's fixed answer Z and the pre-shared HMAC key.
//
// The pre-shared key is not kept whole in static data: each user writes a table of 32 constant
// words (128 bytes, each word little-endian) into its own working memory, and the key is the 16
// bytes at byte kPskOffset of it. Static data holds the words masked and in another order, read
// through a volatile reference so that no build can fold the table back into a constant.
#include <cstdint>

#include "device-access/protocol/HandshakeMessages.h"

namespace MiscCommon {

inline constexpr std::uint32_t kModulusWords = kNumberWords;
inline constexpr std::uint32_t kPskTableBytes = 128;
inline constexpr std::uint32_t kPskOffset = 37;
inline constexpr std::uint32_t kPskLength = 16;

// The 1,024-bit MODP prime of the second Oakley group (generator 2), least significant word
// first, with a zero top word.
inline constexpr std::uint32_t P[kModulusWords] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xECE65381, 0x49286651, 0x7C4B1FE6, 0xAE9F2411, 0x5A899FA5,
    0xEE386BFB, 0xF406B7ED, 0x0BFF5CB6, 0xA637ED6B, 0xF44C42E9, 0x625E7EC6, 0xE485B576,
    0x6D51C245, 0x4FE1356D, 0xF25F1437, 0x302B0A6D, 0xCD3A431B, 0xEF9519B3, 0x8E3404DD,
    0x514A0879, 0x3B139B22, 0x020BBEA6, 0x8A67CC74, 0x29024E08, 0x80DC1CD1, 0xC4C6628B,
    0x2168C234, 0xC90FDAA2, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
};

// The driver's fixed answer, left half first.
inline constexpr std::uint32_t Z[2] = {0x3C5A9E17, 0xD2604B8F};

namespace psk_detail {

inline constexpr std::uint32_t kWords = kPskTableBytes / 4;

// Stored word i is table word (7 i mod 32) xor Mask(i).
constexpr std::uint32_t Mask(std::uint32_t i) { return 0x9E3779B9u * (i + 1); }
inline const volatile std::uint32_t kStored[kWords] = {
    0xCEAE84CC, 0x43C34ED5, 0x5EB1F2FE, 0xCBA11068, 0x102C0BB6, 0xCF8AAAC0, 0x3DA15077,
    0xACEA5BB5, 0xF7C0CEF6, 0xC857BB5F, 0xB70F96CE, 0xD8B4B9F0, 0xF284E926, 0x2589BD3A,
    0xBB583E44, 0x71432479, 0xDD9C9EB5, 0x94494D34, 0xEB5C0932, 0xD5001CED, 0xEB6D05E6,
    0xDA47B40D, 0x8BC546E9, 0xAEF6AF0D, 0x352D685B, 0xD23BB2CB, 0x20691FE0, 0xF6B85EEA,
    0xA9784EC2, 0xA6926CBB, 0x85440D9C, 0x58BCA659,
};

}  // namespace psk_detail

// Writes the key table into table and returns a pointer to the key inside it.
inline const std::uint8_t* WritePskTable(std::uint8_t table[kPskTableBytes]) {
  using namespace psk_detail;
  for (std::uint32_t i = 0; i < kWords; ++i) {
    const std::uint32_t word = kStored[i] ^ Mask(i);
    std::uint8_t* at = table + 4 * (7 * i % kWords);
    for (std::uint32_t b = 0; b < 4; ++b) at[b] = std::uint8_t(word >> (8 * b));
  }
  return table + kPskOffset;
}

}  // namespace MiscCommon
