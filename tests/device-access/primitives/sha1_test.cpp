/*
 * Checks SHA-1 and HMAC-SHA1 against published digests and against OpenSSL as an independent
 * reference. The helpers give both implementations the same shape, byte vectors in and a digest
 * out, and comparing them as hex keeps a mismatch readable. The hash tests vary the message length
 * and how it is cut into updates; the HMAC tests vary key and data lengths around the 64-byte
 * block. A context goes through init, updates, final and get digest in that order, and init makes
 * it usable again, whereas hmac_sha1 does its own initialising on a context the caller lends it.
 */
#include "device-access/primitives/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, SHA1_DIGEST_SIZE>;

Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The same n and seed give the same bytes on every run, because the standard fixes the output of
// mt19937, so a failing length can be reproduced. Each byte is the low 8 bits of one 32-bit draw.
Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = std::uint8_t(gen());
  return out;
}

std::string Hex(const Digest& d) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    // High half first, so the byte 0xa9 becomes "a9".
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Feeds the message in pieces of the given sizes, cycling through them.
Digest OurSha1(const Bytes& msg, const std::vector<std::size_t>& pieces = {}) {
  Sha1Context ctx;
  sha1_init(&ctx);
  std::size_t at = 0;
  // An empty message skips the loop, so final follows init with no update at all. For other
  // messages at least one piece size must be above zero, or the position would not advance.
  for (std::size_t k = 0; at < msg.size(); ++k) {
    // The last piece is cut to what is left: a 56-byte message with pieces 1, 3, 67, 64 is fed as
    // 1, 3 and 52 bytes.
    std::size_t n = pieces.empty() ? msg.size() : std::min(pieces[k % pieces.size()], msg.size() - at);
    sha1_update(&ctx, msg.data() + at, std::uint32_t(n));
    at += n;
  }
  sha1_final(&ctx);
  Digest d;
  sha1_get_digest(&ctx, d.data());
  return d;
}

Digest OpensslSha1(const Bytes& msg) {
  Digest d;
  SHA1(msg.data(), msg.size(), d.data());
  return d;
}

// An empty vector's data() may be null, which hmac_sha1 refuses; empty inputs get a real pointer.
const std::uint8_t* NonNull(const Bytes& b) {
  static const std::uint8_t kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

// The caller owns the context so that it can look at the state hmac_sha1 leaves behind. The digest
// starts zeroed, so a call that writes nothing gives a plain mismatch instead of reading
// indeterminate bytes.
Digest OurHmac(const Bytes& key, const Bytes& data, Sha1Context* ctx) {
  Digest d{};
  hmac_sha1(ctx, NonNull(key), std::uint32_t(key.size()), NonNull(data),
            std::uint32_t(data.size()), d.data());
  return d;
}

Digest OpensslHmac(const Bytes& key, const Bytes& data) {
  Digest d{};
  unsigned len = 0;
  HMAC(EVP_sha1(), NonNull(key), int(key.size()), NonNull(data), data.size(), d.data(), &len);
  return d;
}

// The state a context has right after sha1_init: the five SHA-1 starting words and a zero length
// count. No part of the key or data may remain in these fields after hmac_sha1.
void ExpectInitialised(const Sha1Context& ctx) {
  const std::uint32_t initial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                    0xC3D2E1F0u};
  EXPECT_TRUE(std::equal(initial, initial + 5, ctx.state));
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 0u);
}

struct Vector {
  const char* name;
  Bytes message;
  const char* digest;
};

class Sha1Vectors : public testing::TestWithParam<Vector> {};

TEST_P(Sha1Vectors, WholeAndInPieces) {
  const auto& v = GetParam();
  EXPECT_EQ(Hex(OurSha1(v.message)), v.digest);
  // On the long message the pieces hit the buffer at shifting offsets: 1 and 3 leave 4 bytes
  // waiting, 67 completes a block with 60 and leaves 7, and 64 then straddles two blocks.
  EXPECT_EQ(Hex(OurSha1(v.message, {1, 3, 67, 64})), v.digest);
}

// The messages cover no data, less than a block, 56 bytes whose padding spills into a second
// block, and 1,000,000 bytes, which is exactly 15,625 blocks.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha1Vectors,
    testing::Values(
        Vector{"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        Vector{"abc", FromText("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        Vector{"bits448",
               FromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
               "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        Vector{"millionA", Bytes(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}),
    [](const auto& row) { return std::string(row.param.name); });

// Lengths around the padding boundary: the length field fits into the last block (55),
// or needs one more (56 to 63), and whole blocks with and without a tail.
TEST(Sha1, PaddingLengthsMatchOpenssl) {
  // Padding adds one marker byte and an 8-byte length: 55 + 9 = 64 just fits one block, while 56 +
  // 9 = 65 needs a second. 119 and 120 are the same edge one block later.
  for (std::size_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
    Bytes msg = RandomBytes(n, unsigned(n));
    EXPECT_EQ(Hex(OurSha1(msg)), Hex(OpensslSha1(msg))) << "length " << n;
  }
}

// Two pieces split at every point, so whole blocks are taken at every buffer offset.
TEST(Sha1, EverySplitPointGivesTheSameDigest) {
  const Bytes msg = RandomBytes(300, 7);
  const Digest expected = OpensslSha1(msg);
  // Both ends are included, so one of the two updates has length zero at split 0 and at split 300.
  // At split 70 the first update leaves 6 bytes buffered and the second must supply 58 to complete
  // that block.
  for (std::size_t split = 0; split <= msg.size(); ++split) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, msg.data(), std::uint32_t(split));
    sha1_update(&ctx, msg.data() + split, std::uint32_t(msg.size() - split));
    sha1_final(&ctx);
    Digest d;
    sha1_get_digest(&ctx, d.data());
    ASSERT_EQ(Hex(d), Hex(expected)) << "split at " << split;
  }
}

TEST(Sha1, FinalKeepsTheDigestAndClearsTheWorkingFields) {
  const Bytes msg = RandomBytes(100, 3);
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, msg.data(), std::uint32_t(msg.size()));
  sha1_final(&ctx);
  Digest d;
  // Copied straight from the field, to show that clearing the rest of the context does not touch
  // the digest.
  std::copy(std::begin(ctx.digest), std::end(ctx.digest), d.begin());
  EXPECT_EQ(Hex(d), Hex(OpensslSha1(msg)));
  // The 100-byte message leaves a 36-byte tail after its first block, so there is real message
  // data in the buffer for final to clear.
  EXPECT_TRUE(std::all_of(std::begin(ctx.buffer), std::end(ctx.buffer), [](auto b) { return b == 0; }));
  // The schedule of an all-zero block is all zero, so no message word survives.
  EXPECT_TRUE(std::all_of(std::begin(ctx.block), std::end(ctx.block), [](auto w) { return w == 0; }));
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 0u);

  // Re-initialised, the same context hashes afresh.
  sha1_init(&ctx);
  sha1_update(&ctx, "abc", 3);
  sha1_final(&ctx);
  sha1_get_digest(&ctx, d.data());
  EXPECT_EQ(Hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, NullContextIsIgnored) {
  const std::uint8_t data[3] = {'a', 'b', 'c'};
  Digest out{};
  // These calls pass by returning at all; only the last one has an output that could change, and
  // it must stay zero.
  sha1_init(nullptr);
  sha1_update(nullptr, data, 3);
  sha1_transform(nullptr, data);
  sha1_final(nullptr);
  sha1_get_digest(nullptr, out.data());
  EXPECT_EQ(out, Digest{});
}

struct HmacVector {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;
};

class HmacRfc2202 : public testing::TestWithParam<HmacVector> {};

TEST_P(HmacRfc2202, Matches) {
  const auto& v = GetParam();
  // No sha1_init here: hmac_sha1 has to set the context up itself.
  Sha1Context ctx;
  EXPECT_EQ(Hex(OurHmac(v.key, v.data, &ctx)), v.mac);
  ExpectInitialised(ctx);
}

Bytes Sequence(std::uint8_t from, std::uint8_t to) {
  Bytes out;
  // Both bounds are included, so 0x01 to 0x19 gives 25 bytes. The counter is wider than a byte
  // because a byte counter would wrap at 0xFF and never pass it.
  for (unsigned b = from; b <= to; ++b) out.push_back(std::uint8_t(b));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, HmacRfc2202,
    testing::Values(
        HmacVector{"case1", Bytes(20, 0x0b), FromText("Hi There"),
                   "b617318655057264e28bc0b6fb378c8ef146be00"},
        HmacVector{"case2", FromText("Jefe"), FromText("what do ya want for nothing?"),
                   "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        HmacVector{"case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
                   "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        HmacVector{"case4", Sequence(0x01, 0x19), Bytes(50, 0xcd),
                   "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        HmacVector{"case5", Bytes(20, 0x0c), FromText("Test With Truncation"),
                   "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        HmacVector{"case6", Bytes(80, 0xaa),
                   FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
                   "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        HmacVector{"case7", Bytes(80, 0xaa),
                   FromText("Test Using Larger Than Block-Size Key and Larger Than One "
                            "Block-Size Data"),
                   "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"}),
    [](const auto& row) { return std::string(row.param.name); });

// Keys up to 64 bytes are padded; 65 and 100 bytes are hashed first.
TEST(HmacSha1, KeyLengthsMatchOpenssl) {
  // One context serves all 30 combinations, so anything left over from one call would spoil the
  // next result.
  Sha1Context ctx;
  for (std::size_t keyLength : {0u, 16u, 20u, 64u, 65u, 100u}) {
    for (std::size_t dataLength : {0u, 1u, 55u, 64u, 200u}) {
      const Bytes key = RandomBytes(keyLength, unsigned(keyLength));
      const Bytes data = RandomBytes(dataLength, unsigned(1000 + dataLength));
      EXPECT_EQ(Hex(OurHmac(key, data, &ctx)), Hex(OpensslHmac(key, data)))
          << "key " << keyLength << ", data " << dataLength;
      ExpectInitialised(ctx);
    }
  }
}

TEST(HmacSha1, NullPointerLeavesOutUntouched) {
  const std::uint8_t key[4] = {1, 2, 3, 4};
  const std::uint8_t data[4] = {5, 6, 7, 8};
  Sha1Context ctx;
  sha1_init(&ctx);
  Digest out;
  // A fill that is not zero, so that clearing the output would be noticed as well as writing a
  // digest to it.
  out.fill(0xA5);
  const Digest untouched = out;
  hmac_sha1(nullptr, key, 4, data, 4, out.data());
  hmac_sha1(&ctx, nullptr, 4, data, 4, out.data());
  hmac_sha1(&ctx, key, 4, nullptr, 4, out.data());
  hmac_sha1(&ctx, key, 4, data, 4, nullptr);
  EXPECT_EQ(out, untouched);
}

}  // namespace
