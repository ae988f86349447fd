#pragma once
// The driver's half of the Diffie-Hellman key agreement over P with generator 2, computed with
// GMP. Public and shared values travel as the wire's 132-byte little-endian numbers.
#include <cstddef>
#include <cstdint>

#include "device-access/protocol/HandshakeMessages.h"

namespace simulator {

// The driver's exponent: a positive number of full size (the top bit of its first byte set).
inline constexpr std::size_t kExponentBytes = 32;

// True when value lies in 2 .. P - 2, the range of a usable public value.
bool PublicValueInRange(const std::uint8_t value[MiscCommon::kNumberBytes]);

// out = 2^exponent mod P; exponent is big-endian.
void PublicValue(const std::uint8_t* exponent, std::size_t exponentBytes,
                 std::uint8_t out[MiscCommon::kNumberBytes]);

// out = base^exponent mod P.
void SharedValue(const std::uint8_t base[MiscCommon::kNumberBytes], const std::uint8_t* exponent,
                 std::size_t exponentBytes, std::uint8_t out[MiscCommon::kNumberBytes]);

}  // namespace simulator
