/*
 * Checks the Blowfish primitive against OpenSSL, which serves as the reference for both the
 * expanded key and the enciphered blocks. The code under test treats key bytes as signed when it
 * builds key words, so a key with high bytes can't be handed to OpenSSL directly. The helpers
 * compute the sign-extended words, spell them out as a 72-byte key and let OpenSSL expand that
 * instead. Tests then compare the two contexts byte for byte and run blocks through both ciphers.
 * Further tests cover long, empty and null inputs and the round trip.
 */
#include "device-access/primitives/blowfish.h"

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// SameContext reads sizeof(BlowfishContext) bytes from both objects, so a size mismatch must stop
// the build before that comparison can overrun or miss part of a key.
static_assert(sizeof(BF_KEY) == sizeof(BlowfishContext), "same P then S layout");

// Takes two digits at a time, so "4EF9" gives 0x4E, 0xF9. An odd last digit is dropped, and a pair
// that doesn't start with a number makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::uint32_t BigEndianWord(const std::uint8_t* p) {
  // Each shifted byte is widened first: a plain uint8_t promotes to signed int, and 0x80 << 24
  // doesn't fit there. The caller must supply four readable bytes.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

BlowfishContext Keyed(const Bytes& key) {
  BlowfishContext context{};
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After a
  // failure the caller still gets a context and carries on.
  EXPECT_TRUE(BlowfishInitialize(&context, key.data(), static_cast<std::uint32_t>(key.size())));
  return context;
}

// Repeats a short key cyclically and reads at most 72 bytes, which is 18 words of four. The key
// must not be empty.
BF_KEY OpenSslKeyed(const Bytes& key) {
  BF_KEY k;
  BF_set_key(&k, static_cast<int>(key.size()), key.data());
  return k;
}

bool SameContext(const BlowfishContext& ours, const BF_KEY& theirs) {
  return std::memcmp(&ours, &theirs, sizeof ours) == 0;
}

// The 18 key words the driver's schedule merges into P, computed without
// shifting signed bytes: a byte of 0x80 or above at position k of a group
// (0 = most significant) sets every bit above its own byte.
std::array<std::uint32_t, 18> SignExtendedWords(const Bytes& key) {
  // Bytes past the sixteenth take no part. An empty key would make n zero and the modulo below
  // undefined, so callers pass at least one byte.
  const std::size_t n = key.size() < 16 ? key.size() : 16;
  std::array<std::uint32_t, 18> words{};
  for (std::size_t i = 0; i < 18; ++i) {
    std::uint8_t group[4];
    // The index runs on across words instead of restarting: with five bytes, word 0 takes bytes
    // 0-3 and word 1 takes bytes 4, 0, 1, 2.
    for (std::size_t k = 0; k < 4; ++k) group[k] = key[(4 * i + k) % n];
    std::uint32_t word = BigEndianWord(group);
    // Position 0 has no bits above it, and its shift of 32 would be undefined. A high byte at
    // position 3 sets 0xFFFFFF00 and so wipes out the three bytes before it: 12 34 56 80 becomes
    // 0xFFFFFF80.
    for (std::size_t k = 1; k < 4; ++k) {
      if (group[k] >= 0x80) word |= ~std::uint32_t{0} << (8 * (4 - k));
    }
    words[i] = word;
  }
  return words;
}

// The published schedule with a 72-byte key XORs P[i] with bytes 4i..4i+3
// taken as they are, so spelling the words out as bytes reproduces any set
// of key words with OpenSSL.
BF_KEY OpenSslKeyedWithWords(const std::array<std::uint32_t, 18>& words) {
  Bytes expanded;
  for (std::uint32_t w : words) {
    // The shift is signed so that the loop can end at -8. Most significant byte first matches the
    // order in which OpenSSL reassembles the words.
    for (int shift = 24; shift >= 0; shift -= 8)
      expanded.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return OpenSslKeyed(expanded);
}

// Draws from 0 to maxByte inclusive. The distribution uses unsigned because the standard doesn't
// allow it for 8-bit types.
Bytes RandomBytes(std::mt19937& rng, std::size_t n, unsigned maxByte) {
  std::uniform_int_distribution<unsigned> byte(0, maxByte);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

// Works on word halves, so byte order plays no part. The decipher step takes the enciphered values
// still held in both buffers. A failed ASSERT leaves this helper, not the test that called it.
void ExpectSameBlocks(const BlowfishContext& ours, const BF_KEY& theirs, std::mt19937& rng) {
  for (int i = 0; i < 8; ++i) {
    const auto l = static_cast<std::uint32_t>(rng());
    const auto r = static_cast<std::uint32_t>(rng());
    BF_LONG expected[2] = {l, r};
    BF_encrypt(expected, &theirs);
    std::uint32_t left = l;
    std::uint32_t right = r;
    ASSERT_TRUE(BlowfishEncipher(&ours, &left, &right));
    EXPECT_EQ(left, expected[0]);
    EXPECT_EQ(right, expected[1]);
    BF_decrypt(expected, &theirs);
    ASSERT_TRUE(BlowfishDecipher(&ours, &left, &right));
    EXPECT_EQ(left, expected[0]);
    EXPECT_EQ(right, expected[1]);
  }
}

// Eric Young's published ECB set: key, clear and cipher bytes; the halves are
// the big-endian numbers of bytes 0-3 and 4-7.
struct Vector {
  const char* key;
  const char* clear;
  const char* cipher;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output; without it the row would print as raw bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << "key " << v.key << " clear " << v.clear; }

const Vector kPublished[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

class PublishedVectorTest : public ::testing::TestWithParam<Vector> {};

// Three steps: confirm the row with OpenSSL, compare the driver's result with the published or
// sign-extended expectation, then decipher back to the clear block.
TEST_P(PublishedVectorTest, MatchesPublishedOrItsSignExtendedForm) {
  const Bytes key = FromHex(GetParam().key);
  const Bytes clear = FromHex(GetParam().clear);
  const Bytes cipher = FromHex(GetParam().cipher);
  const std::uint32_t clearL = BigEndianWord(&clear[0]), clearR = BigEndianWord(&clear[4]);
  const std::uint32_t cipherL = BigEndianWord(&cipher[0]), cipherR = BigEndianWord(&cipher[4]);

  // Guards the typed table itself.
  const BF_KEY published = OpenSslKeyed(key);
  BF_LONG check[2] = {clearL, clearR};
  BF_encrypt(check, &published);
  ASSERT_EQ(check[0], cipherL);
  ASSERT_EQ(check[1], cipherR);

  const BlowfishContext context = Keyed(key);
  std::uint32_t left = clearL;
  std::uint32_t right = clearR;
  ASSERT_TRUE(BlowfishEncipher(&context, &left, &right));

  std::array<std::uint32_t, 18> plainWords{};
  // The keys here are eight bytes, so the offset alternates between 0 and 4.
  for (std::size_t i = 0; i < 18; ++i) plainWords[i] = BigEndianWord(&key[(4 * i) % 8]);
  const std::array<std::uint32_t, 18> driverWords = SignExtendedWords(key);
  // Compares whole words, since a high byte need not change anything: FFFFFFFFFFFFFFFF extends to
  // itself and stays on the published branch. For 0123456789ABCDEF the second word turns from
  // 0x89ABCDEF into 0xFFFFFFEF, so the other branch applies.
  if (driverWords == plainWords) {
    EXPECT_EQ(left, cipherL);
    EXPECT_EQ(right, cipherR);
    EXPECT_TRUE(SameContext(context, published));
  } else {
    const BF_KEY expected = OpenSslKeyedWithWords(driverWords);
    BF_LONG block[2] = {clearL, clearR};
    BF_encrypt(block, &expected);
    EXPECT_EQ(left, block[0]);
    EXPECT_EQ(right, block[1]);
    EXPECT_TRUE(SameContext(context, expected));
    // Shows that the sign extension is visible in the ciphertext, so this row really tells the two
    // schedules apart.
    EXPECT_FALSE(left == cipherL && right == cipherR);
  }

  // Both branches leave the driver's own ciphertext in left and right, ready to be deciphered.
  ASSERT_TRUE(BlowfishDecipher(&context, &left, &right));
  EXPECT_EQ(left, clearL);
  EXPECT_EQ(right, clearR);
}

// Named by row, key and clear block: the published set holds one row twice.
INSTANTIATE_TEST_SUITE_P(EricYoungEcb, PublishedVectorTest, ::testing::ValuesIn(kPublished),
                         [](const ::testing::TestParamInfo<Vector>& row) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores. Hex strings qualify, and the index separates the
                           // repeated row.
                           return "Row" + std::to_string(row.index) + "Key" + row.param.key + "Clear" +
                                  row.param.clear;
                         });

// With no sign bit set, both schedules see the same words, so the raw key goes straight to
// OpenSSL. Lengths that aren't multiples of four also exercise the cyclic wrap.
TEST(BlowfishTest, KeysBelow0x80MatchOpenSsl) {
  std::mt19937 rng(1093);
  for (std::size_t length = 1; length <= 16; ++length) {
    for (int round = 0; round < 8; ++round) {
      const Bytes key = RandomBytes(rng, length, 0x7F);
      const BF_KEY theirs = OpenSslKeyed(key);
      const BlowfishContext ours = Keyed(key);
      ASSERT_TRUE(SameContext(ours, theirs)) << "length " << length;
      ExpectSameBlocks(ours, theirs, rng);
    }
  }
}

TEST(BlowfishTest, HighKeyBytesAreSignExtended) {
  // Keys repeated cyclically; words lists the key words of one period.
  struct Case {
    Bytes key;
    // A four-byte key repeats after one word, a five-byte key after five words, or 20 bytes.
    std::vector<std::uint32_t> words;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x80}, {0xFFFFFF80}},
      {{0x12, 0x34, 0x56, 0x80}, {0xFFFFFF80}},
      {{0x12, 0x34, 0x56, 0xFF}, {0xFFFFFFFF}},
      {{0x12, 0x34, 0x80, 0x56}, {0xFFFF8056}},
      {{0x12, 0x80, 0x34, 0x56}, {0xFF803456}},
      {{0x80, 0x12, 0x34, 0x56}, {0x80123456}},
      {{0x01, 0x02, 0x03, 0x04, 0x85},
       {0x01020304, 0x85010203, 0xFF850102, 0xFFFF8501, 0xFFFFFF85}},
  };
  std::mt19937 rng(2);
  for (const Case& c : cases) {
    std::array<std::uint32_t, 18> words{};
    for (std::size_t i = 0; i < 18; ++i) words[i] = c.words[i % c.words.size()];
    // Checks the helper against handwritten words first, because the random keys below have
    // nothing else to vouch for their expected values.
    ASSERT_EQ(SignExtendedWords(c.key), words);
    const BF_KEY expected = OpenSslKeyedWithWords(words);
    const BlowfishContext ours = Keyed(c.key);
    EXPECT_TRUE(SameContext(ours, expected)) << "key length " << c.key.size();
    ExpectSameBlocks(ours, expected, rng);
  }

  for (std::size_t length = 1; length <= 16; ++length) {
    for (int round = 0; round < 8; ++round) {
      const Bytes key = RandomBytes(rng, length, 0xFF);
      const BF_KEY expected = OpenSslKeyedWithWords(SignExtendedWords(key));
      const BlowfishContext ours = Keyed(key);
      ASSERT_TRUE(SameContext(ours, expected)) << "length " << length;
      ExpectSameBlocks(ours, expected, rng);
    }
  }
}

// Length 17 is the tightest case: word 4 would start with the seventeenth byte if the key weren't
// cut, but must start again at byte 0.
TEST(BlowfishTest, KeysLongerThan16BytesUseTheirFirst16) {
  std::mt19937 rng(17);
  for (std::size_t length : {17u, 20u, 56u, 72u, 200u}) {
    const Bytes key = RandomBytes(rng, length, 0xFF);
    const BlowfishContext full = Keyed(key);
    const BlowfishContext first16 = Keyed(Bytes(key.begin(), key.begin() + 16));
    EXPECT_EQ(std::memcmp(&full, &first16, sizeof full), 0) << "length " << length;
  }
}

TEST(BlowfishTest, EmptyKeyMixesNothingIntoTheSubkeys) {
  BlowfishContext ours{};
  ASSERT_TRUE(BlowfishInitialize(&ours, nullptr, 0));
  // Eighteen zero words leave P unchanged by the XOR. They are passed as 72 zero bytes because
  // neither SignExtendedWords nor OpenSSL can take an empty key.
  EXPECT_TRUE(SameContext(ours, OpenSslKeyedWithWords({})));
}

TEST(BlowfishTest, DecipherInvertsEncipher) {
  std::mt19937 rng(99);
  for (int k = 0; k < 16; ++k) {
    const BlowfishContext context = Keyed(RandomBytes(rng, 1 + rng() % 16, 0xFF));
    for (int i = 0; i < 64; ++i) {
      const auto l = static_cast<std::uint32_t>(rng());
      const auto r = static_cast<std::uint32_t>(rng());
      std::uint32_t left = l;
      std::uint32_t right = r;
      ASSERT_TRUE(BlowfishEncipher(&context, &left, &right));
      // Without this, a pair of functions that left the block alone would pass the round trip.
      EXPECT_FALSE(left == l && right == r);
      ASSERT_TRUE(BlowfishDecipher(&context, &left, &right));
      EXPECT_EQ(left, l);
      EXPECT_EQ(right, r);
    }
  }
}

TEST(BlowfishTest, NullArgumentsFailAndChangeNothing) {
  const Bytes key(16, 0x41);
  EXPECT_FALSE(BlowfishInitialize(nullptr, key.data(), 16));
  // BlowfishF has no status to return, so a null context yields zero.
  EXPECT_EQ(BlowfishF(nullptr, 0x01234567), 0u);

  const BlowfishContext context = Keyed(key);
  std::uint32_t left = 0x01234567;
  std::uint32_t right = 0x89ABCDEF;
  // Nulls one argument at a time. Checking both halves afterwards catches a cipher that writes
  // through the valid pointer before it notices the null one.
  for (auto cipher : {&BlowfishEncipher, &BlowfishDecipher}) {
    EXPECT_FALSE(cipher(nullptr, &left, &right));
    EXPECT_FALSE(cipher(&context, nullptr, &right));
    EXPECT_FALSE(cipher(&context, &left, nullptr));
    EXPECT_EQ(left, 0x01234567u);
    EXPECT_EQ(right, 0x89ABCDEFu);
  }
}

}  // namespace
