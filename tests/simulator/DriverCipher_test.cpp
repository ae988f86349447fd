// The driver's Blowfish (OpenSSL on a transformed key) against the component's sign-extending
// key schedule: the whole schedule and enciphered blocks agree, on keys whose bytes reach 0x80
// and more in every position of a key word.
#include "simulator/DriverCipher.h"

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <array>
#include <cstring>
#include <string>

#include "device-access/primitives/blowfish.h"

namespace {

using Key = std::array<std::uint8_t, 16>;

struct KeyCase {
  const char* name;
  Key key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

const KeyCase kKeys[] = {
    {.name = "AllBelow0x80", .key = {0x01, 0x23, 0x45, 0x67, 0x10, 0x32, 0x54, 0x76, 0x7F, 0x00,
                                     0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
    {.name = "HighLastByteOfEachWord", .key = {0x01, 0x02, 0x03, 0x80, 0x11, 0x12, 0x13, 0xFF,
                                               0x21, 0x22, 0x23, 0x9A, 0x31, 0x32, 0x33, 0xC0}},
    {.name = "HighFirstByteOfEachWord", .key = {0x80, 0x02, 0x03, 0x04, 0xFF, 0x12, 0x13, 0x14,
                                                0xA5, 0x22, 0x23, 0x24, 0xF0, 0x32, 0x33, 0x34}},
    {.name = "HighInTheMiddle", .key = {0x01, 0x81, 0x03, 0x04, 0x11, 0x12, 0xE2, 0x14, 0x21,
                                        0xB0, 0xC0, 0x24, 0x31, 0x32, 0x33, 0x34}},
    {.name = "AllHigh", .key = {0x80, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x89, 0x9A,
                                0xAB, 0xBC, 0xCD, 0xDE, 0xFF}},
    {.name = "Mixed", .key = {0x10, 0x92, 0x23, 0xB4, 0x45, 0xD6, 0x67, 0xF8, 0x09, 0x8A, 0x1B,
                              0x9C, 0x2D, 0xAE, 0x3F, 0xC0}},
};

class DriverCipherTest : public testing::TestWithParam<KeyCase> {};

TEST_P(DriverCipherTest, ScheduleOnTheTransformedKeyEqualsTheComponents) {
  const Key& key = GetParam().key;
  BlowfishContext component;
  ASSERT_TRUE(BlowfishInitialize(&component, key.data(), 16));

  Key transformed;
  // The 16 key bytes make four whole words that repeat through the schedule, so each byte keeps
  // its place in a word. That is why sign extension, which depends on that place, can be written
  // once into a key of the same length.
  simulator::SignExtendedKey(key.data(), key.size(), transformed.data());
  BF_KEY openssl;
  BF_set_key(&openssl, 16, transformed.data());
  EXPECT_EQ(std::memcmp(openssl.P, component.P, sizeof component.P), 0);
  // One comparison covers all four tables: it starts at S1 and runs over four times its size, so
  // the component's tables must lie one after another in the order of OpenSSL's single S array.
  EXPECT_EQ(std::memcmp(openssl.S, component.S1, 4 * sizeof component.S1), 0);

  simulator::DriverCipher cipher(key.data());
  for (std::uint32_t i = 0; i < 16; ++i) {
    // For i = 0 the halves are 0 and 0x7F7F7F7F, for i = 1 they are 0x01234567 and 0x7E5C3A18.
    std::uint32_t left = 0x01234567u * i, right = ~left ^ 0x80808080u;
    std::uint8_t block[8];
    for (int b = 0; b < 4; ++b) {
      // The driver's cipher takes bytes, the component two words. Each word goes in lowest byte
      // first, so 0x01234567 becomes 67 45 23 01.
      block[b] = std::uint8_t(left >> (8 * b));
      block[4 + b] = std::uint8_t(right >> (8 * b));
    }
    ASSERT_TRUE(BlowfishEncipher(&component, &left, &right));
    cipher.Encipher(block);
    std::uint8_t expected[8];
    for (int b = 0; b < 4; ++b) {
      expected[b] = std::uint8_t(left >> (8 * b));
      expected[4 + b] = std::uint8_t(right >> (8 * b));
    }
    EXPECT_EQ(std::memcmp(block, expected, 8), 0) << "block " << i;
    cipher.Decipher(block);
    ASSERT_TRUE(BlowfishDecipher(&component, &left, &right));
    EXPECT_EQ(block[0], std::uint8_t(left));
  }
}

// Without the transformation OpenSSL's schedule differs as soon as a byte of 0x80 or more follows
// another byte of its key word (a high first byte only fills bits that the shift drops).
TEST_P(DriverCipherTest, PlainKeyDiffersWhenAHighByteIsNotFirstInItsWord) {
  const Key& key = GetParam().key;
  BlowfishContext component;
  ASSERT_TRUE(BlowfishInitialize(&component, key.data(), 16));
  BF_KEY plain;
  BF_set_key(&plain, 16, key.data());
  bool high = false;
  // With HighFirstByteOfEachWord the high bytes are at 0, 4, 8 and 12, so high stays false and the
  // schedules must match; with HighLastByteOfEachWord byte 3 is 0x80 and they must differ.
  for (std::size_t i = 0; i < key.size(); ++i) high = high || (i % 4 != 0 && key[i] >= 0x80);
  EXPECT_EQ(std::memcmp(plain.P, component.P, sizeof component.P) != 0, high);
}

INSTANTIATE_TEST_SUITE_P(Keys, DriverCipherTest, testing::ValuesIn(kKeys),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SignExtendedKey, FillsTheBytesBeforeAHighByteOfTheSameWord) {
  // The schedule shifts the word left by 8 and ORs in the next byte, sign-extended. In the first
  // word 0x80 comes in as 0xFFFFFF80 and wipes out 01 02; after the shift and 04 the word is
  // 0xFFFF8004, hence FF FF 80 04. In the second word the last byte, 0xFF, fills everything.
  const std::uint8_t key[8] = {0x01, 0x02, 0x80, 0x04, 0x11, 0x12, 0x13, 0xFF};
  std::uint8_t out[8];
  simulator::SignExtendedKey(key, 8, out);
  const std::uint8_t expected[8] = {0xFF, 0xFF, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}

}  // namespace
