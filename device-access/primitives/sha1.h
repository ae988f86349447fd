#pragma once
// SHA-1 (FIPS 180) and HMAC-SHA1 (RFC 2104, 64-byte block).
//
// Sha1Context is a plain record owned by the caller: no heap and no pointers into itself, so a
// copy is a snapshot. The bit count is kept modulo 2^64 as two words, low word first; the buffer
// holds the (count[0] / 8) % 64 bytes not yet compressed. The digest field keeps the result of the
// last sha1_final until the next one. The schedule block is the compression's work space: the
// message schedule runs in it as a ring of 16 words.
//
// Every function that takes a context does nothing when it is null; data pointers are not checked.
#include <cstdint>

inline constexpr std::uint32_t SHA1_DIGEST_SIZE = 20;
inline constexpr std::uint32_t SHA1_BLOCK_SIZE = 64;

struct Sha1Context {
  std::uint32_t state[5];
  std::uint32_t count[2];
  std::uint8_t buffer[SHA1_BLOCK_SIZE];
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  std::uint32_t block[16];
};

// Standard initial state, zero bit count; buffer, digest and schedule block are left as they are.
void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, std::uint32_t length);
// Writes the digest into ctx->digest and wipes the working fields; the context must be
// initialised again before it hashes anything else.
void sha1_final(Sha1Context* ctx);
void sha1_get_digest(const Sha1Context* ctx, std::uint8_t out[SHA1_DIGEST_SIZE]);
// Compresses one block into ctx->state. Used by sha1_update and sha1_final only.
void sha1_transform(Sha1Context* ctx, const std::uint8_t block[SHA1_BLOCK_SIZE]);

// HMAC-SHA1 of data under key into out, using ctx as scratch; ctx is left initialised. With a
// null ctx, key, data or out nothing is computed and out is untouched. A key of length 0 is the
// empty key.
void hmac_sha1(Sha1Context* ctx, const void* key, std::uint32_t keyLength, const void* data,
               std::uint32_t dataLength, std::uint8_t out[SHA1_DIGEST_SIZE]);
