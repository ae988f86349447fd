/*
 * Holds constants for the driver handshake and lays out the pre-shared key table in memory the
 * caller supplies. The key inside it is the built-in one unless an environment setting replaces
 * it; callers must check for a null result, which means that the setting is malformed.
 */
#include "device-access/protocol/SessionKeys.h"

#include <cstdlib>
#include <cstring>

namespace MiscCommon {

const std::uint32_t P[kModulusWords] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xECE65381, 0x49286651, 0x7C4B1FE6, 0xAE9F2411, 0x5A899FA5,
    0xEE386BFB, 0xF406B7ED, 0x0BFF5CB6, 0xA637ED6B, 0xF44C42E9, 0x625E7EC6, 0xE485B576,
    0x6D51C245, 0x4FE1356D, 0xF25F1437, 0x302B0A6D, 0xCD3A431B, 0xEF9519B3, 0x8E3404DD,
    0x514A0879, 0x3B139B22, 0x020BBEA6, 0x8A67CC74, 0x29024E08, 0x80DC1CD1, 0xC4C6628B,
    0x2168C234, 0xC90FDAA2, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
};

const std::uint32_t Z[2] = {0x3C5A9E17, 0xD2604B8F};

namespace {

constexpr std::uint32_t kPskTable[kPskTableBytes / 4] = {
    0x5099FD75, 0x7BC5C655, 0xFE181F93, 0x7AC67096, 0x45308737, 0x89559E99, 0x7B6DAC3D,
    0x7FADBDA7, 0x46478B4A, 0x9234BFE9, 0x6E250478, 0x2C122F15, 0x11E1F9CB, 0xB22D0D5C,
    0x84179FD5, 0xC399EE01, 0x5C338BFC, 0x5D51967D, 0xADF3B0FB, 0x4283C1EB, 0xFA55C743,
    0xB37CF68C, 0x8FB0C963, 0x8BAFC236, 0x78338977, 0x9E539179, 0xBD3EA976, 0x82811524,
    0x07396B2B, 0xB8A90ED6, 0x55420189, 0xE67D7A65,
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::uint8_t* WritePskTable(std::uint8_t table[kPskTableBytes]) {
  // Bytes go out low first whatever the host's byte order, so the key, bytes 37 to 52, starts at
  // the second byte of word 9.
  for (std::uint32_t i = 0; i < kPskTableBytes / 4; ++i)
    for (std::uint32_t b = 0; b < 4; ++b) table[4 * i + b] = std::uint8_t(kPskTable[i] >> (8 * b));

  const char* setting = std::getenv(kPskSetting);
  if (setting == nullptr) return table + kPskOffset;
  // A setting must be exactly 32 hex digits, in either case; an empty one is refused, not treated
  // as unset.
  if (std::strlen(setting) != 2 * kPskLength) return nullptr;
  // Decoded aside first, so a bad digit leaves the built-in key bytes in the table unchanged.
  std::uint8_t key[kPskLength];
  for (std::uint32_t i = 0; i < kPskLength; ++i) {
    const int hi = HexDigit(setting[2 * i]), lo = HexDigit(setting[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    key[i] = std::uint8_t(hi << 4 | lo);
  }
  std::memcpy(table + kPskOffset, key, kPskLength);
  return table + kPskOffset;
}

}  // namespace MiscCommon
