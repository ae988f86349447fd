#pragma once
// Signed multi-word integers of fixed capacity, and the modular exponentiation of the
// driver session's key agreement.
//
// Representation. A BigNum holds `count` 32-bit words, least significant first, read as one
// two's-complement number: the value is negative exactly when the top held word has its high
// bit set, and words above `count` read as copies of the sign (all zeros or all ones). Word
// arrays handed in from outside are read the same way; an unsigned value whose top bit is set
// needs a zero word appended.
//
// `bits` is the signed bit length: 0 for zero; for v > 0 the number of significant bits; for
// v < 0 minus the width of the shortest two's-complement form with its sign bit (-1 for -1,
// -3 for -3 and -4). The words a value needs, wc, follow from `bits` alone and include the
// sign bit, so 2^31 needs two words. Always 1 <= count <= BN_MAX_WORDS, count >= wc, the words
// between wc and count are sign words, and `bits` agrees with the words. Arithmetic returns
// zero as one word; bn_set and bn_resize keep the count they are given.
//
// Capacity. No record holds more than BN_MAX_WORDS words. A result that would need more raises
// the non-continuable EXCEPTION_INT_OVERFLOW, which ends the process: bn_set or bn_resize past
// the capacity, bn_shl1, bn_negate or bn_shl_words growing past it, bn_add and bn_sub when
// their larger operand needs BN_MAX_WORDS words (the sum reserves one word above it), and
// bn_mul when a product of operands above 32 bits needs BN_MAX_WORDS words (it keeps the same
// word of headroom) or a one-word product needs more. The Karatsuba split of an n-word operand
// at h = n / 2 words makes half-sums of at most n - h + 1 words, so every partial product is
// smaller than the whole; the product of two 33-word values below 2^1024 is held in at most 66
// words. Division by zero raises the continuable EXCEPTION_INT_DIVIDE_BY_ZERO; when a handler
// continues, the quotient and remainder are 0.
//
// Records are plain values on the caller's stack (a copy is the number); nothing uses the heap
// and there is no shared state. A result record may be one of the operands: every operation
// works from the operands' values as they were on entry.
#include <cstdint>

inline constexpr std::uint32_t BN_MAX_WORDS = 67;

struct BigNum {
  std::uint32_t count;
  std::int32_t bits;
  std::uint32_t words[BN_MAX_WORDS];
};

// r = the n words read as a two's-complement number, held in n words; 0 when n is 0 or words
// is null. More than BN_MAX_WORDS words is the capacity error.
BigNum& bn_set(BigNum& r, const std::uint32_t* words, std::uint32_t n);
// r = a; nothing happens when they are the same record.
BigNum& bn_copy(BigNum& r, const BigNum& a);
// Recomputes `bits` from the held words; `count` is unchanged.
void bn_normalize(BigNum& r);
// The words the value needs, sign bit included (0 for zero).
std::uint32_t bn_word_count(const BigNum& a);
// Holds n words (0 is taken as 1): growing adds sign words, shrinking drops the top words.
void bn_resize(BigNum& r, std::uint32_t n);
// r = -r; the most negative value of its size grows by one word first.
void bn_negate(BigNum& r);
// r = 2r, growing by one sign word when the held words are too few.
void bn_shl1(BigNum& r);
// r = r * 2^(32k), growing to wc + k words when it holds fewer.
void bn_shl_words(BigNum& r, std::uint32_t k);
// A number with the sign of a - b.
std::int32_t bn_cmp(const BigNum& a, const BigNum& b);
void bn_add(const BigNum& a, const BigNum& b, BigNum& r);
void bn_sub(const BigNum& a, const BigNum& b, BigNum& r);
// Karatsuba down to operands of at most 32 bits, which take one pass of word products.
void bn_mul(const BigNum& a, const BigNum& b, BigNum& r);
// Division truncated toward zero: the remainder takes the dividend's sign. Restoring binary
// long division, one quotient bit per step, unless the divisor fits one word. When q and r
// are the same record it receives the quotient.
void bn_divmod(const BigNum& a, const BigNum& d, BigNum& q, BigNum& r);
// r = a^e; 1 for e = 0, 0 for e < 0.
void bn_pow(const BigNum& a, const BigNum& e, BigNum& r);
// r = a^e mod m by square-and-multiply from the low exponent bit, reducing after every product:
// 1 for e = 0 (not reduced), 0 for e < 0 or a = 0, otherwise in 0 .. |m| - 1 (a negative base
// is first reduced to that range).
void bn_modexp(const BigNum& a, const BigNum& e, const BigNum& m, BigNum& r);

// dst = base^exponent mod modulus over word arrays (least significant word first, lengths in
// words). False, with nothing written, when a pointer is null, an input is longer than
// BN_MAX_WORDS words, or the result needs more than dstLength words; otherwise the result's
// own words (at least one) are written, and words of dst above them keep their contents.
bool powmod(std::uint32_t* dst, std::uint32_t dstLength, const std::uint32_t* base,
            std::uint32_t baseLength, const std::uint32_t* exponent, std::uint32_t exponentLength,
            const std::uint32_t* modulus, std::uint32_t modulusLength);
// powmod with the one-word base 2.
bool pow2mod(std::uint32_t* dst, std::uint32_t dstLength, const std::uint32_t* exponent,
             std::uint32_t exponentLength, const std::uint32_t* modulus, std::uint32_t modulusLength);

// Word-array routines over unsigned n-word arrays, least significant word first, n >= 1.
// Adds 1 in place, stopping at the first word that does not wrap to 0.
void bn_inc(std::uint32_t n, std::uint32_t* words);
// quotient = words / divisor, from the top word down; divisor is replaced by the remainder.
// quotient may be words. A zero divisor raises the division-by-zero error; when a handler
// continues, the quotient and remainder are 0.
void bn_div_u32(std::uint32_t n, const std::uint32_t* words, std::uint32_t* quotient,
                std::uint32_t& divisor);
// The same without the quotient.
void bn_mod_u32(std::uint32_t n, const std::uint32_t* words, std::uint32_t& divisor);
