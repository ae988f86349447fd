/*
 * Computes SHA-1 over data arriving in pieces of any length, and HMAC-SHA1 on top of it. A digest
 * takes sha1_init, any number of sha1_update calls, then sha1_final, after which sha1_get_digest
 * copies it out. Updates collect bytes in the context's buffer and hand each full 64-byte block to
 * sha1_transform, which folds it into the state; finishing feeds the padding and the length
 * through the same path.
 */
#include "device-access/primitives/sha1.h"

#include <bit>
#include <cstring>

#include "platform/core/secure_wipe.h"

namespace {

std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// Step I of the compression. The first 16 steps read the message words into the ring w; later
// steps extend the schedule in place: w[t] = rotl(w[t-3] ^ w[t-8] ^ w[t-14] ^ w[t-16], 1).
template <int I>
[[gnu::always_inline]] inline void Step(std::uint32_t* w, const std::uint8_t* p, std::uint32_t a,
                                        std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                                        std::uint32_t& e) {
  std::uint32_t x;
  if constexpr (I < 16) {
    x = w[I] = LoadBe32(p + 4 * I);
  } else {
    // Adding 13, 8 and 2 modulo 16 is the same as going back 3, 8 and 14 words. Step 16 reads
    // w[13], w[8], w[2] and w[0], then overwrites w[0], whose old value no later step needs.
    x = w[I & 15] =
        std::rotl(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
  }
  if constexpr (I < 20) {
    // Takes each bit from c where b has a one and from d where b has a zero.
    e += ((b & (c ^ d)) ^ d) + 0x5A827999u;
  } else if constexpr (I < 40) {
    e += (b ^ c ^ d) + 0x6ED9EBA1u;
  } else if constexpr (I < 60) {
    e += ((b & c) | ((b | c) & d)) + 0x8F1BBCDCu;
  } else {
    e += (b ^ c ^ d) + 0xCA62C1D6u;
  }
  e += x + std::rotl(a, 5);
  b = std::rotl(b, 30);
}

// Five steps, after which the working variables are back in their places.
template <int I>
[[gnu::always_inline]] inline void Five(std::uint32_t* w, const std::uint8_t* p, std::uint32_t& a,
                                        std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                                        std::uint32_t& e) {
  // Only b and e change in a step, so the usual shift of the five variables is done by rotating
  // the argument order instead; the sequence must stay exact.
  Step<I + 0>(w, p, a, b, c, d, e);
  Step<I + 1>(w, p, e, a, b, c, d);
  Step<I + 2>(w, p, d, e, a, b, c);
  Step<I + 3>(w, p, c, d, e, a, b);
  Step<I + 4>(w, p, b, c, d, e, a);
}

}  // namespace

void sha1_transform(Sha1Context* ctx, const std::uint8_t block[SHA1_BLOCK_SIZE]) {
  if (ctx == nullptr) return;
  std::uint32_t* w = ctx->block;
  std::uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
                e = ctx->state[4];
  Five<0>(w, block, a, b, c, d, e);
  Five<5>(w, block, a, b, c, d, e);
  Five<10>(w, block, a, b, c, d, e);
  Five<15>(w, block, a, b, c, d, e);
  Five<20>(w, block, a, b, c, d, e);
  Five<25>(w, block, a, b, c, d, e);
  Five<30>(w, block, a, b, c, d, e);
  Five<35>(w, block, a, b, c, d, e);
  Five<40>(w, block, a, b, c, d, e);
  Five<45>(w, block, a, b, c, d, e);
  Five<50>(w, block, a, b, c, d, e);
  Five<55>(w, block, a, b, c, d, e);
  Five<60>(w, block, a, b, c, d, e);
  Five<65>(w, block, a, b, c, d, e);
  Five<70>(w, block, a, b, c, d, e);
  Five<75>(w, block, a, b, c, d, e);
  // The rounds ran on copies because the previous state is needed here: their result is added to
  // it, modulo 2^32.
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
}

void sha1_init(Sha1Context* ctx) {
  if (ctx == nullptr) return;
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
  ctx->state[4] = 0xC3D2E1F0u;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void sha1_update(Sha1Context* ctx, const void* data, std::uint32_t length) {
  if (ctx == nullptr || length == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t index = (ctx->count[0] >> 3) & 63;
  const std::uint32_t bits = length << 3;
  ctx->count[0] += bits;
  // A sum smaller than the addend means the low word wrapped: 0xFFFFFFF8 plus 8 gives 0, so one is
  // carried. The next line adds the three bits that the shift dropped from length.
  if (ctx->count[0] < bits) ++ctx->count[1];
  ctx->count[1] += length >> 29;

  std::uint32_t done = 0;
  // With 60 bytes buffered and 70 arriving, 4 fill the buffer, 64 are compressed directly and the
  // last 2 start the buffer afresh. A piece too short to fill the buffer is appended at index.
  if (length >= SHA1_BLOCK_SIZE - index) {
    done = SHA1_BLOCK_SIZE - index;
    std::memcpy(ctx->buffer + index, p, done);
    sha1_transform(ctx, ctx->buffer);
    // Further whole blocks straight from the caller's data.
    for (; length - done >= SHA1_BLOCK_SIZE; done += SHA1_BLOCK_SIZE) sha1_transform(ctx, p + done);
    index = 0;
  }
  std::memcpy(ctx->buffer + index, p + done, length - done);
}

void sha1_final(Sha1Context* ctx) {
  if (ctx == nullptr) return;
  std::uint8_t lengthField[8];
  // The bit count is saved first because feeding the padding through sha1_update advances it.
  StoreBe32(lengthField, ctx->count[1]);
  StoreBe32(lengthField + 4, ctx->count[0]);

  // 0x80, then zero bytes up to 56 bytes into a block, then the 64-bit bit count.
  static constexpr std::uint8_t kPadding[SHA1_BLOCK_SIZE] = {0x80};
  const std::uint32_t index = (ctx->count[0] >> 3) & 63;
  // The length needs 8 free bytes: index 55 gets 1 byte of padding, while 56 gets 64 and spills
  // into another block.
  const std::uint32_t padLength = index < 56 ? 56 - index : 120 - index;
  sha1_update(ctx, kPadding, padLength);
  sha1_update(ctx, lengthField, sizeof lengthField);

  // State words leave most significant byte first; byte 5 is bits 16 to 23 of state[1].
  for (int i = 0; i < 20; ++i) ctx->digest[i] = std::uint8_t(ctx->state[i / 4] >> (24 - 8 * (i % 4)));

  // Compressing the zeroed buffer into the zeroed state overwrites the schedule block too.
  platform::SecureWipeObject(ctx->buffer);
  platform::SecureWipeObject(ctx->state);
  platform::SecureWipeObject(ctx->count);
  sha1_transform(ctx, ctx->buffer);
}

void sha1_get_digest(const Sha1Context* ctx, std::uint8_t out[SHA1_DIGEST_SIZE]) {
  if (ctx == nullptr) return;
  std::memcpy(out, ctx->digest, SHA1_DIGEST_SIZE);
}

void hmac_sha1(Sha1Context* ctx, const void* key, std::uint32_t keyLength, const void* data,
               std::uint32_t dataLength, std::uint8_t out[SHA1_DIGEST_SIZE]) {
  if (ctx == nullptr || key == nullptr || data == nullptr || out == nullptr) return;
  std::uint8_t innerPad[SHA1_BLOCK_SIZE] = {};
  std::uint8_t outerPad[SHA1_BLOCK_SIZE] = {};
  // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its 20-byte digest, and
  // the zeros already in the pads fill the rest.
  if (keyLength <= SHA1_BLOCK_SIZE) {
    std::memcpy(innerPad, key, keyLength);
    std::memcpy(outerPad, key, keyLength);
  } else {
    sha1_init(ctx);
    sha1_update(ctx, key, keyLength);
    sha1_final(ctx);
    std::memcpy(innerPad, ctx->digest, SHA1_DIGEST_SIZE);
    std::memcpy(outerPad, ctx->digest, SHA1_DIGEST_SIZE);
  }
  for (std::uint32_t i = 0; i < SHA1_BLOCK_SIZE; ++i) {
    innerPad[i] ^= 0x36;
    outerPad[i] ^= 0x5c;
  }

  std::uint8_t innerDigest[SHA1_DIGEST_SIZE];
  sha1_init(ctx);
  sha1_update(ctx, innerPad, sizeof innerPad);
  sha1_update(ctx, data, dataLength);
  sha1_final(ctx);
  // Copied out because the outer pass overwrites ctx->digest.
  std::memcpy(innerDigest, ctx->digest, SHA1_DIGEST_SIZE);

  sha1_init(ctx);
  sha1_update(ctx, outerPad, sizeof outerPad);
  sha1_update(ctx, innerDigest, sizeof innerDigest);
  sha1_final(ctx);
  std::memcpy(out, ctx->digest, SHA1_DIGEST_SIZE);

  sha1_init(ctx);
  platform::SecureWipeObject(innerPad);
  platform::SecureWipeObject(outerPad);
  platform::SecureWipeObject(innerDigest);
}
