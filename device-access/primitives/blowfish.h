#pragma once
// Blowfish block cipher of the driver session: 64-bit blocks as two 32-bit
// halves, 16 rounds, the published round function and initial tables.
//
// The key schedule differs from the published one in two ways, both part of
// what the driver speaks: only the first 16 key bytes are used, and each key
// byte is sign-extended to 32 bits before it is merged into its key word, so a
// byte of 0x80 or above fills the bits above it with ones. For keys of at most
// 16 bytes that are all below 0x80 the result is the published Blowfish.
//
// The context is caller-owned and holds no pointers; the caller zeroes it when
// it gives it up. Enciphering and deciphering only read it.
#include <cstdint>

struct BlowfishContext {
  std::uint32_t P[18];
  std::uint32_t S1[256];
  std::uint32_t S2[256];
  std::uint32_t S3[256];
  std::uint32_t S4[256];
};
static_assert(sizeof(BlowfishContext) == 4168);

// Keys the context with the first min(length, 16) bytes of key. False only
// when context is null (nothing written). An empty key leaves the initial
// subkeys unmixed; key is not read then.
bool BlowfishInitialize(BlowfishContext* context, const std::uint8_t* key, std::uint32_t length);

// Enciphers / deciphers the block (left, right) in place. False when any
// argument is null; nothing changes then.
bool BlowfishEncipher(const BlowfishContext* context, std::uint32_t* left, std::uint32_t* right);
bool BlowfishDecipher(const BlowfishContext* context, std::uint32_t* left, std::uint32_t* right);

// The round function ((S1[a] + S2[b]) ^ S3[c]) + S4[d] over the bytes a..d of
// x, most significant first; 0 when context is null.
std::uint32_t BlowfishF(const BlowfishContext* context, std::uint32_t x);
