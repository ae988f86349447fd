#pragma once
// Little-endian fields, read and written byte by byte so that neither
// alignment nor the host's byte order matters.
#include <cstdint>

namespace platform {

inline std::uint16_t LoadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
// Writes the low `bytes` bytes of v, least significant first.
inline void StoreLe(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) { StoreLe(p, v, 4); }

// A big number as `count` little-endian words, least significant word first.
inline void StoreWords(std::uint8_t* p, const std::uint32_t* words, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) StoreLe32(p + 4 * i, words[i]);
}
inline void LoadWords(std::uint32_t* words, const std::uint8_t* p, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) words[i] = LoadLe32(p + 4 * i);
}

}  // namespace platform
