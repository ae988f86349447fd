#include "device-access/primitives/hdrand.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/core/clock.h"

namespace {

constexpr std::int64_t kCounter = 0x0123456789ABCDEF;
constexpr SYSTEMTIME kTime = {2024, 5, 3, 16, 13, 45, 7, 321};

// The seed for kCounter and kTime: the counter's 8 bytes, then the time's eight 16-bit fields,
// all little-endian.
constexpr std::uint8_t kSeed[24] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                                    0xE8, 0x07, 0x05, 0x00, 0x03, 0x00, 0x10, 0x00,
                                    0x0D, 0x00, 0x2D, 0x00, 0x07, 0x00, 0x41, 0x01};

// The first n words after seeding, computed with OpenSSL: word k is read at byte 4 * (k % 4)
// of the state, and the next state is SHA-1 of state bytes 2 to 17 and the position.
std::vector<std::uint32_t> ExpectedWords(std::size_t n) {
  std::uint8_t pool[SHA_DIGEST_LENGTH];
  SHA1(kSeed, sizeof kSeed, pool);
  std::vector<std::uint32_t> words;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = 4 * (k % 4);
    words.push_back(std::uint32_t(pool[i]) | std::uint32_t(pool[i + 1]) << 8 |
                    std::uint32_t(pool[i + 2]) << 16 | std::uint32_t(pool[i + 3]) << 24);
    std::uint8_t next[20];
    std::copy(pool + 2, pool + 18, next);
    next[16] = std::uint8_t(i);
    next[17] = next[18] = next[19] = 0;
    SHA1(next, sizeof next, pool);
  }
  return words;
}

class Hdrand : public testing::Test {
 protected:
  void SetUp() override {
    platform::test::SetSystemTime(kTime);
    platform::test::SetPerformanceCounter(kCounter);
  }
  void TearDown() override {
    platform::test::SetSystemTime(std::nullopt);
    platform::test::SetPerformanceCounter(std::nullopt);
  }
};

// First in the file, so that in a run of the whole program the pool is not yet seeded.
TEST_F(Hdrand, SelfTestPassesSeededOrNot) {
  EXPECT_EQ(hdrand_test(), 1);
  EXPECT_TRUE(hdrand_init());
  EXPECT_EQ(hdrand_test(), 1);
  hdrand();
  EXPECT_EQ(hdrand_test(), 1);
}

// Covers the first draw (digest bytes 0 to 3 of the seed's hash), the fifth (position 0 again,
// after four re-hashes) and that seeding again with the same values restarts the same sequence.
TEST_F(Hdrand, FixedClockAndCounterGiveTheHashChain) {
  const auto expected = ExpectedWords(9);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(hdrand_init());
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_EQ(hdrand(), expected[k]) << "round " << round << ", draw " << k;
  }
}

// Threads seeding and drawing at once. Between two seedings each thread draws at most
// kDraws words, so every word must be one of the first kThreads * kDraws of the chain; a
// torn state would give words outside it.
TEST_F(Hdrand, ConcurrentSeedingAndDrawingStayOnTheChain) {
  constexpr int kThreads = 8, kRounds = 200, kDraws = 3;
  const auto chain = ExpectedWords(kThreads * kDraws);
  std::atomic<int> offChain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        hdrand_init();
        for (int d = 0; d < kDraws; ++d) {
          if (std::find(chain.begin(), chain.end(), hdrand()) == chain.end()) ++offChain;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(offChain.load(), 0);
}

}  // namespace
