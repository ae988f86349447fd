#pragma once
// Values that the component and the system-interface driver both hold: the key-agreement
// modulus P, the driver's fixed answer Z and the pre-shared HMAC key.
//
// The pre-shared key is not kept whole in static data: each user writes a table of 32 constant
// words (128 bytes, each word little-endian) into its own working memory, and the key is the 16
// bytes at byte kPskOffset of it. The setting MISC_SESSION_PSK (environment), when present,
// replaces those 16 bytes: it must hold exactly 32 hexadecimal digits; any other value is
// refused rather than silently falling back to the built-in key.
#include <cstdint>

namespace MiscCommon {

inline constexpr std::uint32_t kModulusWords = 33;
inline constexpr std::uint32_t kPskTableBytes = 128;
inline constexpr std::uint32_t kPskOffset = 37;
inline constexpr std::uint32_t kPskLength = 16;
inline constexpr const char* kPskSetting = "MISC_SESSION_PSK";

// The 1,024-bit MODP prime of the second Oakley group (generator 2), least significant word
// first, with a zero top word.
extern const std::uint32_t P[kModulusWords];
// The driver's fixed answer, left half first.
extern const std::uint32_t Z[2];

// Writes the key table into table and returns a pointer to the key inside it, or null when the
// setting is present but malformed (table then holds the built-in table only).
const std::uint8_t* WritePskTable(std::uint8_t table[kPskTableBytes]);

}  // namespace MiscCommon
