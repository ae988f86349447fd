/*
 * Checks the BigNum routines against GMP, with hand-worked tables for the edge cases. A test takes
 * its operands as 32-bit words, lowest first, in two's complement, loads the same words into a
 * BigNum with Make and into a GMP integer with FromWords, runs both sides and compares them
 * through Holds. Gen draws the random operands from fixed seeds, so a failing iteration comes up
 * again on the next run. pow2mod and powmod write plain word arrays, so GMP's value is first laid
 * out by ToWords. The error tests install a structured exception handler or let a child process
 * die and check its exit code.
 */
#include "device-access/primitives/bignum.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/seh.h"
#include "tests/support/param_name.h"

namespace {

using Words = std::vector<std::uint32_t>;

// The 1024-bit MODP prime of the second Oakley group (RFC 2409, section 6.2).
constexpr const char* kOakley2 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
    "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
    "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";

// Owns one GMP integer from mpz_init to mpz_clear. Copying is deleted because a copied mpz_t would
// share its limb pointer and be cleared twice.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  // Takes bare hex digits: with base 16, GMP does not accept a 0x prefix.
  explicit Z(const char* hex) { mpz_init_set_str(v, hex, 16); }
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;
  ~Z() { mpz_clear(v); }
  std::string Hex() const {
    // With a null buffer GMP allocates the string through its own allocator, so it has to go back
    // through GMP's matching release function, which also wants the size: the digits plus the
    // terminating zero.
    char* s = mpz_get_str(nullptr, 16, v);
    std::string out(s);
    void (*release)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(s, out.size() + 1);
    return out;
  }
};

// Two's-complement word array -> GMP.
void FromWords(Z& out, const std::uint32_t* w, std::size_t n) {
  // Order -1 puts the least significant word first; each word has 4 bytes in host byte order and
  // no unused bits. mpz_import knows no sign, so the result here is never negative.
  mpz_import(out.v, n, -1, 4, 0, 0, w);
  // A set top bit means the words stand for a negative number, which is the unsigned value minus
  // 2^(32n). For {0xFFFFFFFE}: 4294967294 - 4294967296 = -2. With n = 0 the value stays 0 and no
  // word is read.
  if (n != 0 && (w[n - 1] & 0x80000000u)) {
    Z wrap;
    mpz_setbit(wrap.v, 32 * n);
    mpz_sub(out.v, out.v, wrap.v);
  }
}

// Reads all the held words, sign words above the value included, so a wrong word up there changes
// the result.
void FromBn(Z& out, const BigNum& a) { FromWords(out, a.words, a.count); }

// Unsigned GMP value -> exactly n words.
Words ToWords(const Z& v, std::size_t n) {
  // mpz_export writes as many words as the value needs, whatever n is, so the buffer has room for
  // two words per GMP limb on top of n. The words it leaves alone stay zero and resize cuts the
  // rest: 5 with n = 3 gives {5, 0, 0}. The sign is ignored.
  Words w(n + mpz_size(v.v) * 2 + 1, 0);
  std::size_t got = 0;
  mpz_export(w.data(), &got, -1, 4, 0, 0, v.v);
  w.resize(n);
  return w;
}

// The signed bit length, from GMP: significant bits of v, or minus the two's-complement width.
std::int32_t SignedBits(const Z& v) {
  const int s = mpz_sgn(v.v);
  if (s == 0) return 0;
  if (s > 0) return static_cast<std::int32_t>(mpz_sizeinbase(v.v, 2));
  // For a negative v the bits of -v - 1 are counted and one is added for the sign. For -4: 3 has 2
  // bits, so the result is -3; for -5: 4 has 3 bits, so it is -4.
  Z t;
  mpz_neg(t.v, v.v);
  mpz_sub_ui(t.v, t.v, 1);
  // mpz_sizeinbase returns 1 for zero, so v = -1 is handled apart to give -1 and not -2.
  const std::int32_t bits = mpz_sgn(t.v) == 0 ? 0 : static_cast<std::int32_t>(mpz_sizeinbase(t.v, 2));
  return -1 - bits;
}

// A record is well formed and holds exactly `want`; arithmetic gives zero as one word.
::testing::AssertionResult Holds(const BigNum& r, const Z& want, bool zeroInOneWord = true) {
  // Has to come first: FromBn reads count words, and a count out of range would take it past the
  // array.
  if (r.count < 1 || r.count > BN_MAX_WORDS) {
    return ::testing::AssertionFailure() << "count " << r.count;
  }
  Z got;
  FromBn(got, r);
  if (mpz_cmp(got.v, want.v) != 0) {
    return ::testing::AssertionFailure() << "value " << got.Hex() << ", want " << want.Hex();
  }
  // The bit length is stored in the record next to the words, so a routine can get the value right
  // and still leave this field stale.
  if (r.bits != SignedBits(want)) {
    return ::testing::AssertionFailure() << "bits " << r.bits << ", want " << SignedBits(want);
  }
  // The check after bn_resize is the one that passes false, because a zero that was grown keeps
  // the word count asked for.
  if (zeroInOneWord && mpz_sgn(want.v) == 0 && r.count != 1) {
    return ::testing::AssertionFailure() << "zero held in " << r.count << " words";
  }
  return ::testing::AssertionSuccess();
}

// The words are kept as given, with redundant sign words. An empty vector gives zero in one word,
// and more than BN_MAX_WORDS words is the capacity error of the death tests.
BigNum Make(const Words& w) {
  BigNum r;
  bn_set(r, w.data(), static_cast<std::uint32_t>(w.size()));
  return r;
}

// Seeded operands of edge-heavy shapes: random words mixed with all-ones, zero and the
// sign-bit patterns; the top word decides the sign.
class Gen {
 public:
  // The seed and the order of the draws fix the operands, so adding or removing a draw in a test
  // changes those that follow it.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap to 0xFFFFFFFF for 0.
  std::uint32_t Below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  // Half of the draws, 4 of 8, are fixed patterns that provoke carries and sign changes; the other
  // half are plain random words.
  std::uint32_t Word() {
    switch (Below(8)) {
      case 0: return 0xFFFFFFFFu;
      case 1: return 0;
      case 2: return 0x80000000u;
      case 3: return 0x7FFFFFFFu;
      default: return static_cast<std::uint32_t>(rng_());
    }
  }
  // The value may need fewer than n words: an all-ones result is -1 at any length, and a top word
  // of 0 above a clear high bit is redundant.
  Words Value(std::uint32_t n) {
    Words w(n);
    const bool ones = Below(6) == 0;  // now and then every word all ones
    for (auto& x : w) x = ones ? 0xFFFFFFFFu : Word();
    return w;
  }
  // A non-negative value of n words: the top word's high bit clear.
  Words Positive(std::uint32_t n) {
    Words w = Value(n);
    w.back() &= 0x7FFFFFFFu;
    return w;
  }

 private:
  std::mt19937 rng_;
};

// ---- bit lengths and the single-record operations ----

TEST(BigNum, BitLengthsFollowTheSignedRule) {
  // A non-zero value needs enough words for its bits and a sign bit. {0xFFFFFFFF, 0} is 2^32 - 1
  // with 32 bits, and it needs the second word because 0xFFFFFFFF alone reads as -1.
  struct Case {
    Words words;
    std::int32_t bits;
    std::uint32_t wordsNeeded;
  } cases[] = {
      {.words = {}, .bits = 0, .wordsNeeded = 0},
      {.words = {0}, .bits = 0, .wordsNeeded = 0},
      {.words = {1}, .bits = 1, .wordsNeeded = 1},
      {.words = {0xFFFFFFFF}, .bits = -1, .wordsNeeded = 1},
      {.words = {0xFFFFFFFF, 0}, .bits = 32, .wordsNeeded = 2},
      {.words = {0, 1}, .bits = 33, .wordsNeeded = 2},
      {.words = {0xFFFFFFFE}, .bits = -2, .wordsNeeded = 1},
      {.words = {0xFFFFFFFD}, .bits = -3, .wordsNeeded = 1},
      {.words = {0xFFFFFFFC}, .bits = -3, .wordsNeeded = 1},
      {.words = {0, 0xFFFFFFFF}, .bits = -33, .wordsNeeded = 2},
      {.words = {0x80000000}, .bits = -32, .wordsNeeded = 1},
      {.words = {0x7FFFFFFF}, .bits = 31, .wordsNeeded = 1},
      {.words = {0x80000000, 0}, .bits = 32, .wordsNeeded = 2},
      {.words = {5, 0, 0, 0}, .bits = 3, .wordsNeeded = 1},
      {.words = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, .bits = -1, .wordsNeeded = 1},
  };
  for (const auto& c : cases) {
    BigNum r = Make(c.words);
    EXPECT_EQ(r.bits, c.bits) << ::testing::PrintToString(c.words);
    EXPECT_EQ(bn_word_count(r), c.wordsNeeded) << ::testing::PrintToString(c.words);
    // bn_set does not trim: {5, 0, 0, 0} is held in 4 words though bn_word_count says 1. Zero
    // needs 0 words but is never held in fewer than one.
    EXPECT_EQ(r.count, c.words.empty() ? 1u : c.words.size());
  }
  BigNum r;
  // A null pointer gives zero in one word, whatever length comes with it.
  bn_set(r, nullptr, 3);
  EXPECT_EQ(r.bits, 0);
  EXPECT_EQ(r.count, 1u);
}

// {1, 0 x 65, 0x80000000}: a 67-word value that is not the most negative of its size, so its
// negation 2^2143 - 1 still fits the capacity.
Words FullWidthNegative() {
  Words w(BN_MAX_WORDS, 0);
  w.front() = 1;
  w.back() = 0x80000000;
  return w;
}

struct NegateCase {
  const char* name;
  Words in;
  Words out;  // exactly the held words afterwards
};

void PrintTo(const NegateCase& c, std::ostream* os) { *os << c.name; }

class Negate : public ::testing::TestWithParam<NegateCase> {};

TEST_P(Negate, GrowsOnlyTheMostNegativeValueOfItsSize) {
  const NegateCase& c = GetParam();
  BigNum r = Make(c.in);
  bn_negate(r);
  // Comparing the words themselves pins the held width too, which Holds leaves open for values
  // other than zero.
  EXPECT_EQ(Words(r.words, r.words + r.count), c.out);
  Z in, want;
  FromWords(in, c.in.data(), c.in.size());
  mpz_neg(want.v, in.v);
  EXPECT_TRUE(Holds(r, want));
}

// Gives n copies of word with the top words above them, n + top.size() in all. Repeat(0xFFFFFFFF,
// 66, {0x7FFFFFFF}) is 2^2143 - 1.
Words Repeat(std::uint32_t word, std::size_t n, std::initializer_list<std::uint32_t> top) {
  Words w(n, word);
  w.insert(w.end(), top);
  return w;
}

// {0x80000000} is -2^31. Its negation has the same low word, which would read as negative again,
// so a zero word is added. {0x80000000, 0} is +2^31 and already has two words, so the result stays
// in two, with 0xFFFFFFFF as its sign word.
INSTANTIATE_TEST_SUITE_P(
    BigNum, Negate,
    ::testing::Values(
        NegateCase{.name = "MostNegativeOneWordValue", .in = {0x80000000}, .out = {0x80000000, 0}},
        NegateCase{.name = "MostNegativeTwoWordValue", .in = {0, 0x80000000}, .out = {0, 0x80000000, 0}},
        NegateCase{.name = "TwoToThe31HeldInTwoWords", .in = {0x80000000, 0}, .out = {0x80000000, 0xFFFFFFFF}},
        NegateCase{.name = "MinusTwoToThe31WithASignWordAbove",
                   .in = {0x80000000, 0xFFFFFFFF},
                   .out = {0x80000000, 0}},
        NegateCase{.name = "TopWordA0000000", .in = {0xA0000000}, .out = {0x60000000}},
        NegateCase{.name = "TopWordBFFFFFFF", .in = {0xBFFFFFFF}, .out = {0x40000001}},
        NegateCase{.name = "TopWord80000000OverANonzeroWord",
                   .in = {1, 0x80000000},
                   .out = {0xFFFFFFFF, 0x7FFFFFFF}},
        NegateCase{.name = "TopWordC0000000", .in = {0, 0xC0000000}, .out = {0, 0x40000000}},
        NegateCase{.name = "FullWidthValueThatIsNotTheMostNegative",
                   .in = FullWidthNegative(),
                   .out = Repeat(0xFFFFFFFF, BN_MAX_WORDS - 1, {0x7FFFFFFF})},
        NegateCase{.name = "One", .in = {1}, .out = {0xFFFFFFFF}},
        NegateCase{.name = "MinusOne", .in = {0xFFFFFFFF}, .out = {1}},
        NegateCase{.name = "Zero", .in = {0}, .out = {0}}),
    test_support::RowName());

TEST(BigNum, NegateMatchesGmpAndKeepsTheWordCount) {
  Gen gen(12);
  for (int iter = 0; iter < 3000; ++iter) {
    Words w = gen.Value(1 + gen.Below(BN_MAX_WORDS));
    // Raises the share of negative operands. When Word gives 0 or 0x80000000 the top word is
    // exactly 0x80000000, the pattern in which the growing case can occur.
    if (gen.Below(4) == 0) w.back() = 0x80000000u | gen.Word();  // a negative top word
    Z v, want;
    FromWords(v, w.data(), w.size());
    mpz_neg(want.v, v.v);
    // Only -2^(32n - 1), the most negative value of n words, needs one word more.
    Z most;
    mpz_setbit(most.v, 32 * w.size() - 1);
    mpz_neg(most.v, most.v);
    const bool grows = mpz_cmp(v.v, most.v) == 0;
    // At full width the extra word does not exist; that case is a capacity error and belongs to
    // the death tests.
    if (grows && w.size() == BN_MAX_WORDS) continue;
    BigNum r = Make(w);
    bn_negate(r);
    ASSERT_TRUE(Holds(r, want)) << "-(" << v.Hex() << ")";
    EXPECT_EQ(r.count, w.size() + (grows ? 1 : 0)) << v.Hex();
  }
}

TEST(BigNum, FullWidthValueMultipliesAndDividesWithinTheCapacity) {
  const Words big = FullWidthNegative();
  Z zbig;
  FromWords(zbig, big.data(), big.size());
  // The factors are 1, -1 and 0. The operands' word counts add up to 68, one more than a record
  // holds, yet each product fits, so bn_mul must not refuse on the sum of the lengths alone. Both
  // operand orders are tried.
  const Words factors[] = {{1}, {0xFFFFFFFF}, {0}};
  for (const Words& f : factors) {
    Z zf, want;
    FromWords(zf, f.data(), f.size());
    mpz_mul(want.v, zbig.v, zf.v);
    BigNum r;
    bn_mul(Make(big), Make(f), r);
    EXPECT_TRUE(Holds(r, want)) << "times " << zf.Hex();
    bn_mul(Make(f), Make(big), r);
    EXPECT_TRUE(Holds(r, want)) << zf.Hex() << " times";
  }
  // The divisors run from one word, through 2^32, up to the dividend itself, which gives quotient
  // 1 and remainder 0. Dividing by -1 gives 2^2143 - 1, the largest value a record can hold.
  const Words divisors[] = {{1}, {0xFFFFFFFF}, {3}, {0, 1}, {5, 0, 0, 0x10}, big, Repeat(0xFFFFFFFF, 40, {0x7FFFFFFF})};
  for (const Words& d : divisors) {
    Z zd, wq, wr;
    FromWords(zd, d.data(), d.size());
    mpz_tdiv_qr(wq.v, wr.v, zbig.v, zd.v);
    BigNum q, r;
    bn_divmod(Make(big), Make(d), q, r);
    EXPECT_TRUE(Holds(q, wq)) << "over " << zd.Hex();
    EXPECT_TRUE(Holds(r, wr)) << "modulo " << zd.Hex();
  }
}

TEST(BigNum, ShiftsResizeAndCompareMatchGmp) {
  Gen gen(11);
  for (int iter = 0; iter < 2000; ++iter) {
    const std::uint32_t n = 1 + gen.Below(40);
    const Words w = gen.Value(n);
    Z v;
    FromWords(v, w.data(), w.size());

    BigNum a = Make(w);
    bn_shl1(a);
    Z want;
    mpz_mul_2exp(want.v, v.v, 1);
    EXPECT_TRUE(Holds(a, want)) << "shl1 " << v.Hex();

    // 40 words moved up by at most 20 make 60, which stays within the capacity.
    const std::uint32_t k = 1 + gen.Below(20);
    a = Make(w);
    bn_shl_words(a, k);
    mpz_mul_2exp(want.v, v.v, 32 * k);
    EXPECT_TRUE(Holds(a, want)) << "shl_words " << k << " " << v.Hex();

    // Growing keeps the value; shrinking keeps the low words.
    const std::uint32_t size = gen.Below(50);
    a = Make(w);
    bn_resize(a, size);
    EXPECT_EQ(a.count, size == 0 ? 1u : size);
    const std::uint32_t kept = size == 0 ? 1 : size;
    // What counts is the number of words the value needs, not the number it was given: {5, 0, 0,
    // 0} cut to one word is still 5.
    if (kept >= bn_word_count(Make(w))) {
      EXPECT_TRUE(Holds(a, v, false));
    } else {
      // A real cut: the low words are read again as a signed number, so even the sign may change.
      // {5, 0x80000000} is negative, and its low word alone is +5. bits must be worked out anew
      // for the shorter value.
      Words low(w.begin(), w.begin() + kept);
      FromWords(want, low.data(), low.size());
      EXPECT_EQ(Words(a.words, a.words + a.count), low);
      EXPECT_EQ(a.bits, SignedBits(want));
    }

    // Random operands would hardly ever be equal, so a quarter of the rounds compare a value with
    // itself.
    const Words w2 = gen.Below(4) == 0 ? w : gen.Value(1 + gen.Below(40));
    Z v2;
    FromWords(v2, w2.data(), w2.size());
    const int c = bn_cmp(Make(w), Make(w2));
    const int g = mpz_cmp(v.v, v2.v);
    // Just the signs are compared, because mpz_cmp promises no particular size for a non-zero
    // result.
    EXPECT_EQ((c > 0) - (c < 0), (g > 0) - (g < 0)) << v.Hex() << " vs " << v2.Hex();
  }
}

// ---- add, sub, mul, divmod against GMP ----

TEST(BigNum, AddAndSubMatchGmp) {
  Gen gen(1);
  for (int iter = 0; iter < 5000; ++iter) {
    const Words wa = gen.Value(1 + gen.Below(66));
    // Half of the second operands have at most 4 words, so that long and short ones meet and the
    // shorter one must be sign-extended.
    const Words wb = gen.Value(1 + gen.Below(gen.Below(2) ? 66 : 4));
    const BigNum a = Make(wa), b = Make(wb);
    Z za, zb, want;
    FromWords(za, wa.data(), wa.size());
    FromWords(zb, wb.data(), wb.size());
    // Operands that need 66 words are skipped, because some of them run out of capacity: 0 -
    // (-2^2111) is one of the overflows in the death tests. The next test adds two that fit.
    if (bn_word_count(a) >= BN_MAX_WORDS - 1 || bn_word_count(b) >= BN_MAX_WORDS - 1) continue;

    BigNum r;
    bn_add(a, b, r);
    mpz_add(want.v, za.v, zb.v);
    EXPECT_TRUE(Holds(r, want)) << za.Hex() << " + " << zb.Hex();
    // From here the result record is also an operand: first the left one, then the right one, then
    // both. No word may be overwritten before it has been read.
    BigNum alias = a;
    bn_add(alias, b, alias);
    EXPECT_TRUE(Holds(alias, want));

    bn_sub(a, b, r);
    mpz_sub(want.v, za.v, zb.v);
    EXPECT_TRUE(Holds(r, want)) << za.Hex() << " - " << zb.Hex();
    alias = b;
    bn_sub(a, alias, alias);
    EXPECT_TRUE(Holds(alias, want));
    alias = a;
    bn_sub(alias, alias, alias);
    EXPECT_TRUE(Holds(alias, Z()));
  }
}

TEST(BigNum, SumOfTwo66WordOperandsFitsWithItsWordOfHeadroom) {
  // Two operands that need 66 words: the sum still fits, with its word of headroom.
  Words w(66, 0xFFFFFFFF);
  w.back() = 0x7FFFFFFF;
  const BigNum a = Make(w);
  BigNum r;
  bn_add(a, a, r);
  Z za, want;
  FromWords(za, w.data(), w.size());
  mpz_add(want.v, za.v, za.v);
  EXPECT_TRUE(Holds(r, want));
  // 2 * (2^2111 - 1) = 2^2112 - 2 fills all 2112 bits of 66 words, so the sign bit needs word 67.
  EXPECT_EQ(r.count, 67u);
}

TEST(BigNum, MulMatchesGmpOnTheSplitPath) {
  Gen gen(2);
  for (int iter = 0; iter < 4000; ++iter) {
    // 1 to 33 words each, so very different sizes meet as often as equal ones.
    const Words wa = gen.Value(1 + gen.Below(33));
    const Words wb = gen.Value(1 + gen.Below(33));
    const BigNum a = Make(wa), b = Make(wb);
    Z za, zb, want;
    FromWords(za, wa.data(), wa.size());
    FromWords(zb, wb.data(), wb.size());
    mpz_mul(want.v, za.v, zb.v);

    BigNum r;
    bn_mul(a, b, r);
    ASSERT_TRUE(Holds(r, want)) << za.Hex() << " * " << zb.Hex();
    // The product goes over one operand and then, as a square, over both, so bn_mul must not write
    // into words it still has to read.
    BigNum alias = b;
    bn_mul(a, alias, alias);
    EXPECT_TRUE(Holds(alias, want));
    alias = a;
    bn_mul(alias, alias, alias);
    mpz_mul(want.v, za.v, za.v);
    EXPECT_TRUE(Holds(alias, want));
  }
}

TEST(BigNum, EdgeProductsMatchGmp) {
  Words ones(32, 0xFFFFFFFF);
  ones.push_back(0);  // 2^1024 - 1
  Words most(33, 0);
  most.back() = 0x80000000;  // -2^1055
  // The first row is (2^63 - 1) * 2 = 2^64 - 2: two words hold its bits, but the high bit is then
  // set and a zero word must follow. The row with 33 all-ones words on both sides is (-1) * (-1) =
  // 1, a one-word result from long operands.
  const std::pair<Words, Words> cases[] = {
      {{0xFFFFFFFF, 0x7FFFFFFF}, {2}},  // the top kept word of the product gets its high bit set
      {{0x7FFFFFFF}, {2}},
      {{0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}},
      {{0x80000000}, {0x80000000}},  // (-2^31)^2
      {{0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0}},
      {Words(33, 0xFFFFFFFF), Words(33, 0xFFFFFFFF)},
      {Words(32, 0xFFFFFFFF), Words(33, 0x80000000)},
      {Words(33, 0x80000000), Words(33, 0x80000000)},
      {ones, ones},
      {most, most},
      {ones, {0xFFFFFFFF, 0}},
      {{0, 0, 0, 0, 0, 0, 0, 1}, ones},
  };
  for (const auto& [wa, wb] : cases) {
    BigNum r;
    bn_mul(Make(wa), Make(wb), r);
    Z za, zb, want;
    FromWords(za, wa.data(), wa.size());
    FromWords(zb, wb.data(), wb.size());
    mpz_mul(want.v, za.v, zb.v);
    EXPECT_TRUE(Holds(r, want)) << za.Hex() << " * " << zb.Hex();
  }
}

TEST(BigNum, SmallDivisionsTruncateTowardZero) {
  // The quotient is cut toward zero and the remainder takes the sign of the dividend: -7 / 2 is -3
  // with -1 left, since -3 * 2 - 1 = -7. Rounding down would give -4 and 1.
  struct Case {
    std::int32_t a, d, q, r;
  } cases[] = {
      {7, 2, 3, 1},   {-7, -2, 3, -1}, {5, 9, 0, 5}, {0, 5, 0, 0},
      {-7, 2, -3, -1}, {7, -2, -3, 1},  {9, 9, 1, 0}, {-5, -9, 0, -5},
  };
  for (const auto& c : cases) {
    BigNum q, r;
    const BigNum a = Make({static_cast<std::uint32_t>(c.a)});
    const BigNum d = Make({static_cast<std::uint32_t>(c.d)});
    bn_divmod(a, d, q, r);
    Z zq, zr;
    mpz_set_si(zq.v, c.q);
    mpz_set_si(zr.v, c.r);
    EXPECT_TRUE(Holds(q, zq)) << c.a << " / " << c.d;
    EXPECT_TRUE(Holds(r, zr)) << c.a << " % " << c.d;
  }
}

TEST(BigNum, DivmodMatchesGmpTruncatedDivision) {
  Gen gen(3);
  for (int iter = 0; iter < 3000; ++iter) {
    const Words wa = gen.Value(1 + gen.Below(66));
    // One divisor in three has one or two words; the others have up to 34.
    const Words wd = gen.Value(1 + gen.Below(gen.Below(3) == 0 ? 2 : 34));
    const BigNum a = Make(wa);
    const BigNum d = Make(wd);
    // bits is 0 for zero and no other value. Division by zero raises an exception and has its own
    // tests.
    if (d.bits == 0) continue;
    Z za, zd, wq, wr;
    FromWords(za, wa.data(), wa.size());
    FromWords(zd, wd.data(), wd.size());
    mpz_tdiv_qr(wq.v, wr.v, za.v, zd.v);

    BigNum q, r;
    bn_divmod(a, d, q, r);
    ASSERT_TRUE(Holds(q, wq)) << za.Hex() << " / " << zd.Hex();
    ASSERT_TRUE(Holds(r, wr)) << za.Hex() << " % " << zd.Hex();

    // Results over the operands, and one record for both results (it gets the quotient).
    BigNum x = a;
    bn_divmod(x, d, q, x);
    EXPECT_TRUE(Holds(x, wr));
    x = a;
    BigNum y = d;
    bn_divmod(x, y, y, x);
    EXPECT_TRUE(Holds(y, wq));
    EXPECT_TRUE(Holds(x, wr));
    x = a;
    bn_divmod(a, d, x, x);
    EXPECT_TRUE(Holds(x, wq));
  }
}

TEST(BigNum, PowMatchesGmp) {
  Gen gen(4);
  for (int iter = 0; iter < 300; ++iter) {
    const Words wa = gen.Value(1 + gen.Below(3));
    const std::uint32_t e = gen.Below(gen.Below(2) ? 8 : 70);
    Z za, want;
    FromWords(za, wa.data(), wa.size());
    // Bits of the base times the exponent bounds the bits of the power. The limit of 2000 keeps it
    // well inside the 2144 bits of a record.
    if (mpz_sizeinbase(za.v, 2) * e > 2000) continue;
    mpz_pow_ui(want.v, za.v, e);
    BigNum r;
    bn_pow(Make(wa), Make({e}), r);
    EXPECT_TRUE(Holds(r, want)) << za.Hex() << " ^ " << e;
  }
  // A power that fits right below the capacity, with the exponent's top bit last.
  BigNum r;
  bn_pow(Make({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               0, 0, 0, 1}),
         Make({2}), r);
  Z want;
  // The base has just bit 31 * 32 = 992 set, so its square has just bit 1984.
  mpz_setbit(want.v, 2 * 31 * 32);
  EXPECT_TRUE(Holds(r, want));
  // A lone word 0x80000000 is the exponent -2^31, and a negative exponent gives 0.
  bn_pow(Make({5}), Make({0x80000000}), r);
  EXPECT_TRUE(Holds(r, Z()));
}

// ---- modular exponentiation ----

struct Modulus {
  const char* name;
  Words words;
};

// Gives moduli of different sizes, signs and parity, each with its name for the failure messages.
std::vector<Modulus> Moduli() {
  std::vector<Modulus> out;
  Z p(kOakley2);
  out.push_back({"oakley2", ToWords(p, 33)});
  Gen gen(5);
  for (int i = 0; i < 3; ++i) {
    Words w = gen.Positive(33);
    w[31] |= 0x80000000u;  // 1,024 bits, like the session's modulus
    w[32] = 0;
    // The first random modulus keeps its lowest bit as drawn and may be even; the other two are
    // made odd.
    w[0] |= i == 0 ? 0 : 1;
    out.push_back({"random1024", w});
  }
  // The same word appears twice: alone it is -5, and with a zero word above it, in the next row,
  // it is 4294967291.
  out.push_back({"negative -5", {0xFFFFFFFB}});
  out.push_back({"one word", {0xFFFFFFFB, 0}});
  out.push_back({"two-word", {0x12345679, 0x7}});
  return out;
}

TEST(PowMod, MatchesGmpWith96BitExponents) {
  Gen gen(6);
  for (const auto& m : Moduli()) {
    Z zm;
    FromWords(zm, m.words.data(), m.words.size());
    for (int iter = 0; iter < 12; ++iter) {
      // Three random words under a zero word: up to 96 bits and never negative. For a negative
      // exponent mpz_powm would need an inverse, which may not exist.
      const Words x = {gen.Word(), gen.Word(), gen.Word(), 0};
      Words b = gen.Value(33);
      if (iter % 3 == 0) b.back() = 0;  // a base at or above the modulus
      // Takes the size of the modulus and adds 1, 4, 7 or 10 to its lowest word, dropping a carry,
      // so the base lies close to the modulus. In the remaining third of the rounds the base stays
      // as drawn and is often negative.
      if (iter % 3 == 1) b = ToWords(zm, 33), b[0] += static_cast<std::uint32_t>(iter);
      Z zx, zb, want2, want;
      FromWords(zx, x.data(), x.size());
      FromWords(zb, b.data(), b.size());
      Z two;
      mpz_set_ui(two.v, 2);
      mpz_powm(want2.v, two.v, zx.v, zm.v);
      mpz_powm(want.v, zb.v, zx.v, zm.v);  // a negative base gives its least residue

      // Starts at zero because a call writes no more than the words its result needs; the
      // comparison covers all 33. For the same reason dst is cleared again before powmod.
      Words dst(33, 0);
      ASSERT_TRUE(pow2mod(dst.data(), 33, x.data(), 4, m.words.data(),
                          static_cast<std::uint32_t>(m.words.size())))
          << m.name;
      EXPECT_EQ(dst, ToWords(want2, 33)) << m.name << " 2^" << zx.Hex();

      std::fill(dst.begin(), dst.end(), 0);
      ASSERT_TRUE(powmod(dst.data(), 33, b.data(), 33, x.data(), 4, m.words.data(),
                         static_cast<std::uint32_t>(m.words.size())));
      EXPECT_EQ(dst, ToWords(want, 33)) << m.name << " " << zb.Hex() << "^" << zx.Hex();

      BigNum r;
      // The same power through the record interface must agree with the array one.
      bn_modexp(Make(b), Make(x), Make(m.words), r);
      EXPECT_TRUE(Holds(r, want));
    }
  }
}

// The prime fills 32 words with its highest bit set, so a zero word on top is needed to keep it
// positive.
Words OakleyWords() { return ToWords(Z(kOakley2), 33); }

constexpr std::uint32_t kFill = 0xA5A5A5A5;
// The zero on top keeps the base positive, as the high bit of 0x9ABCDEF0 is set.
const Words kBase = {0x12345678, 0x9ABCDEF0, 0};

struct PowModCase {
  const char* name;
  Words base;
  Words exponent;
  const char* want;    // hex of the result, or null: GMP's base^exponent mod P
  std::int32_t slack;  // destination length minus the words the result needs
};

void PrintTo(const PowModCase& c, std::ostream* os) { *os << c.name; }

class PowModEdge : public ::testing::TestWithParam<PowModCase> {};

// powmod with the Oakley modulus into a destination prefilled with kFill.
TEST_P(PowModEdge, WritesTheResultWordsOnlyWhenTheyFit) {
  const PowModCase& c = GetParam();
  const Z zp(kOakley2);
  const Words p = OakleyWords();
  Z base, exponent, want;
  FromWords(base, c.base.data(), c.base.size());
  FromWords(exponent, c.exponent.data(), c.exponent.size());
  if (c.want != nullptr) {
    mpz_set_str(want.v, c.want, 16);
  } else {
    mpz_powm(want.v, base.v, exponent.v, zp.v);
  }
  // The result's own words: its bits and a sign bit, at least one word.
  const std::size_t need = mpz_sizeinbase(want.v, 2) / 32 + 1;
  const std::uint32_t dstLength = static_cast<std::uint32_t>(static_cast<std::int32_t>(need) + c.slack);
  // Longer than any length passed to powmod in this table, so a write past dstLength shows up as
  // well.
  Words dst(40, kFill);
  const bool ok = powmod(dst.data(), dstLength, c.base.data(), static_cast<std::uint32_t>(c.base.size()),
                         c.exponent.data(), static_cast<std::uint32_t>(c.exponent.size()), p.data(), 33);
  EXPECT_EQ(ok, c.slack >= 0);
  // A refused call must leave the whole buffer alone. An accepted one writes the needed words and
  // does not clear the rest, even inside dstLength.
  const std::size_t written = ok ? need : 0;
  for (std::size_t i = written; i < dst.size(); ++i) EXPECT_EQ(dst[i], kFill) << "word " << i;
  if (ok) {
    EXPECT_EQ(Words(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(need)), ToWords(want, need));
  }
}

// Two rows differ by a zero word above the exponent 0x80000000: without it the exponent is -2^31
// and the result 0, with it the exponent is 2^31 and GMP's power is expected. A slack of 32 on a
// one-word result gives a destination of 33 words.
INSTANTIATE_TEST_SUITE_P(
    PowMod, PowModEdge,
    ::testing::Values(
        PowModCase{.name = "ExponentZeroGivesOne", .base = kBase, .exponent = {0}, .want = "1", .slack = 32},
        PowModCase{.name = "BaseZeroGivesZero", .base = {0}, .exponent = {5}, .want = "0", .slack = 32},
        PowModCase{.name = "NegativeOneWordExponentGivesZero",
                   .base = kBase,
                   .exponent = {0x80000000},
                   .want = "0",
                   .slack = 32},
        PowModCase{.name = "SameExponentWidenedGivesThePower",
                   .base = kBase,
                   .exponent = {0x80000000, 0},
                   .want = nullptr,
                   .slack = 0},
        PowModCase{.name = "ShortDestinationIsRefused", .base = kBase, .exponent = {3}, .want = nullptr, .slack = -1},
        PowModCase{.name = "ExactDestination", .base = kBase, .exponent = {3}, .want = nullptr, .slack = 0},
        PowModCase{.name = "TwoToThe1023NeedsExactly33Words",
                   .base = {2},
                   .exponent = {1023},
                   .want = nullptr,
                   .slack = 0},
        PowModCase{.name = "BaseEqualToTheModulus", .base = OakleyWords(), .exponent = {7}, .want = "0", .slack = 0},
        PowModCase{.name = "BaseAboveTheModulus",
                   .base = ToWords(Z("1" "0000000000000000000000000000000000000000000000000000000000000000"
                                         "0000000000000000000000000000000000000000000000000000000000000000"
                                         "0000000000000000000000000000000000000000000000000000000000000000"
                                         "0000000000000000000000000000000000000000000000000000000000000000"),
                                   33),
                   .exponent = {0x1234567, 0x89ABCDEF, 0xFFFF, 0},
                   .want = nullptr,
                   .slack = 0}),
    test_support::RowName());

TEST(PowMod, ZeroLengthExponentOrBaseReadsAsZero) {
  const Words p = OakleyWords();
  Words dst(33, kFill);
  const Words x = {3, 0, 0, 0};
  // The arrays hold non-zero words, but a length of 0 makes them count as zero: the power is 1 for
  // the exponent and 0 for the base.
  EXPECT_TRUE(powmod(dst.data(), 33, kBase.data(), 3, x.data(), 0, p.data(), 33));
  EXPECT_EQ(dst[0], 1u);
  EXPECT_TRUE(pow2mod(dst.data(), 33, x.data(), 0, p.data(), 33));
  EXPECT_EQ(dst[0], 1u);
  EXPECT_TRUE(powmod(dst.data(), 33, kBase.data(), 0, x.data(), 4, p.data(), 33));
  EXPECT_EQ(dst[0], 0u);
  // Each of the three results took one word, so the other 32 still hold the fill.
  EXPECT_EQ(Words(dst.begin() + 1, dst.end()), Words(32, kFill));
}

TEST(PowMod, NullArgumentsAndOverLongInputsReturnFalseAndWriteNothing) {
  const Words p = OakleyWords();
  const Words& b = kBase;
  const Words x = {3, 0, 0, 0};
  Words dst(33, kFill);
  // One word more than a record can hold. Here that gives false and not the capacity error bn_set
  // raises for the same length.
  const Words huge(68, 1);
  EXPECT_FALSE(powmod(nullptr, 33, b.data(), 3, x.data(), 4, p.data(), 33));
  EXPECT_FALSE(powmod(dst.data(), 33, nullptr, 3, x.data(), 4, p.data(), 33));
  EXPECT_FALSE(powmod(dst.data(), 33, b.data(), 3, nullptr, 4, p.data(), 33));
  EXPECT_FALSE(powmod(dst.data(), 33, b.data(), 3, x.data(), 4, nullptr, 33));
  EXPECT_FALSE(pow2mod(nullptr, 33, x.data(), 4, p.data(), 33));
  EXPECT_FALSE(pow2mod(dst.data(), 33, nullptr, 4, p.data(), 33));
  EXPECT_FALSE(pow2mod(dst.data(), 33, x.data(), 4, nullptr, 33));
  EXPECT_FALSE(powmod(dst.data(), 33, huge.data(), 68, x.data(), 4, p.data(), 33));
  EXPECT_FALSE(pow2mod(dst.data(), 33, huge.data(), 68, p.data(), 33));
  EXPECT_EQ(dst, Words(33, kFill));
}

// ---- word-array routines ----

TEST(WordArrays, IncCarriesAndStops) {
  // The array has a fixed length, so a carry out of the top word is lost: two all-ones words
  // become {0, 0}. In the last row the lowest word does not wrap, and the word above stays as it
  // is.
  struct Case {
    Words in, out;
  } cases[] = {
      {{0}, {1}},
      {{0xFFFFFFFF, 5}, {0, 6}},
      {{0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}},
      {{0xFFFFFFFE, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}},
  };
  for (auto c : cases) {
    bn_inc(static_cast<std::uint32_t>(c.in.size()), c.in.data());
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(WordArrays, DivAndModByOneWordMatchGmp) {
  Gen gen(7);
  for (int iter = 0; iter < 500; ++iter) {
    const Words w = gen.Value(1 + gen.Below(67));
    std::uint32_t d = gen.Word();
    if (d == 0) d = 1 + gen.Below(1000);
    Z zw, zq, want;
    // Imported without FromWords on purpose: bn_div_u32 and bn_mod_u32 take the array as unsigned,
    // even when its top bit is set.
    mpz_import(zw.v, w.size(), -1, 4, 0, 0, w.data());
    const unsigned long rem = mpz_tdiv_q_ui(zq.v, zw.v, d);
    Words q(w.size(), 0xDEAD);
    // The last argument goes in as the divisor and comes back as the remainder, so it has to be
    // set again before each call.
    std::uint32_t dr = d;
    bn_div_u32(static_cast<std::uint32_t>(w.size()), w.data(), q.data(), dr);
    EXPECT_EQ(q, ToWords(zq, w.size()));
    EXPECT_EQ(dr, rem);
    std::uint32_t mr = d;
    bn_mod_u32(static_cast<std::uint32_t>(w.size()), w.data(), mr);
    EXPECT_EQ(mr, rem);
    // The quotient may go over the dividend and must come out the same.
    Words inPlace = w;
    dr = d;
    bn_div_u32(static_cast<std::uint32_t>(w.size()), inPlace.data(), inPlace.data(), dr);
    EXPECT_EQ(inPlace, q);
  }
}

// ---- the two errors ----

int g_divideByZero = 0;
// True asks for execution to continue. That is granted for a division by zero with flags 0, a
// continuable exception; the count lets a test see how often it was raised.
bool ContinueDivideByZero(DWORD code, DWORD flags) {
  if (code != EXCEPTION_INT_DIVIDE_BY_ZERO || flags != 0) return false;
  ++g_divideByZero;
  return true;
}

bool ContinueAll(DWORD, DWORD) { return true; }

TEST(BigNumErrors, DivisionByZeroIsContinuableWithZeroResults) {
  platform::test::SetStructuredExceptionHandler(ContinueDivideByZero);
  g_divideByZero = 0;
  // The results start out non-zero, so the zeros found below must come from the call.
  BigNum q = Make({7, 7}), r = Make({9});
  bn_divmod(Make({12345}), Make({0}), q, r);
  EXPECT_EQ(g_divideByZero, 1);
  EXPECT_TRUE(Holds(q, Z()));
  EXPECT_TRUE(Holds(r, Z()));

  Words w = {1, 2, 3};
  Words quotient(3, 0xDEAD);
  std::uint32_t d = 0;
  bn_div_u32(3, w.data(), quotient.data(), d);
  EXPECT_EQ(g_divideByZero, 2);
  EXPECT_EQ(quotient, Words(3, 0));
  EXPECT_EQ(d, 0u);

  // A zero modulus: every reduction raises, and the continued result is 0.
  g_divideByZero = 0;
  Words dst(33, 0xA5A5A5A5);
  const Words x = {5, 0, 0, 0}, zero = {0};
  EXPECT_TRUE(pow2mod(dst.data(), 33, x.data(), 4, zero.data(), 1));
  // How many reductions a power takes is up to the implementation, so the exact count is left
  // open.
  EXPECT_GT(g_divideByZero, 0);
  EXPECT_EQ(dst[0], 0u);
  // Takes the handler out again for the tests that follow. The checks above use EXPECT and not
  // ASSERT, so a failure does not skip this line.
  platform::test::SetStructuredExceptionHandler(nullptr);
}

TEST(BigNumErrorsDeathTest, UnhandledDivisionByZeroEndsTheProcess) {
  // The process ends with the exception code as its status, of which 8 bits survive: 0xC0000094
  // becomes 0x94. The full code is looked for in the error output.
  EXPECT_EXIT(
      {
        BigNum q;
        bn_divmod(Make({1}), Make({0}), q, q);
      },
      ::testing::ExitedWithCode(0x94), "0xC0000094");
}

TEST(BigNumErrorsDeathTest, CapacityOverflowEndsTheProcess) {
  // Adding 1 to this value would still fit in 67 words, but bn_add and bn_sub want a spare word
  // above their operands and end the process all the same.
  Words full(67, 0x7FFFFFFF);  // needs 67 words, and doubling it needs one more
  Words most66(66, 0);
  most66.back() = 0x80000000;  // -2^2111: its negation needs 67 words
  // 34 + 34 words, about 1085 bits each: the product has more than the 2143 bits a record can
  // hold.
  Words half(34, 0x11111111);
  const std::function<void()> overflows[] = {
      [&] { BigNum r = Make(full); bn_add(r, Make({1}), r); },
      [&] { BigNum r = Make(full); bn_sub(Make({1}), r, r); },
      [&] { BigNum r = Make(most66); bn_sub(Make({0}), r, r); },
      [&] { BigNum r = Make({1}); bn_resize(r, 68); },
      [&] { BigNum r = Make(full); bn_shl1(r); },
      [&] { BigNum r = Make(Words(60, 1)); bn_shl_words(r, 8); },
      [&] { Words w(67, 0); w.back() = 0x80000000; BigNum r = Make(w); bn_negate(r); },
      [&] { BigNum r; bn_mul(Make(half), Make(half), r); },
      [&] { BigNum r; bn_set(r, Words(68, 0).data(), 68); },
  };
  // Even a handler that continues cannot resume a non-continuable error.
  for (const auto& f : overflows) {
    // Each lambda runs in a child process of its own, so the loop goes on after it. 0x95 is the
    // low byte of 0xC0000095.
    EXPECT_EXIT(f(), ::testing::ExitedWithCode(0x95), "0xC0000095");
  }
  // The handler is installed inside the child, so this process keeps its own setting. The exit
  // code differs from the loop's: asking to continue a non-continuable exception raises 0xC0000025
  // on Windows, and its low byte is 0x25.
  EXPECT_EXIT(
      {
        platform::test::SetStructuredExceptionHandler(ContinueAll);
        overflows[0]();
      },
      ::testing::ExitedWithCode(0x25), "");
}

}  // namespace
