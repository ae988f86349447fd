#include "device-access/primitives/bignum.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/core/secure_wipe.h"
#include "platform/core/seh.h"

namespace {

using std::int32_t;
using std::uint32_t;
using std::uint64_t;

constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

[[noreturn]] void RaiseOverflow() {
  RaiseException(EXCEPTION_INT_OVERFLOW, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();  // a non-continuable exception never comes back
}

void RaiseDivideByZero() { RaiseException(EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0, nullptr); }

// Words of the shortest two's-complement form, sign bit included.
uint32_t WordsFor(int32_t bits) {
  if (bits == 0) return 0;
  if (bits > 0) return static_cast<uint32_t>(bits) / 32 + 1;
  return static_cast<uint32_t>(-bits - 1) / 32 + 1;
}

uint32_t SignWord(const BigNum& a) { return a.bits < 0 ? kAllOnes : 0; }

void SetZero(BigNum& r) {
  r.count = 1;
  r.bits = 0;
  r.words[0] = 0;
}

// r = w read as an unsigned number.
void SetUnsigned(BigNum& r, uint32_t w) {
  r.words[0] = w;
  r.count = 1;
  if (w & kHighBit) r.words[r.count++] = 0;
  bn_normalize(r);
}

// The most negative value of the held size, -2^(32 count - 1): top word 0x80000000 and every
// other word zero. Its negation is the one that needs a word more.
bool IsMostNegative(const BigNum& r) {
  if (r.words[r.count - 1] != kHighBit) return false;
  for (uint32_t i = 0; i + 1 < r.count; ++i) {
    if (r.words[i] != 0) return false;
  }
  return true;
}

bool Bit(const BigNum& a, uint32_t i) { return (a.words[i / 32] >> (i % 32)) & 1; }

// ---- natural numbers as word arrays, least significant word first ----

// Length without the leading zero words.
uint32_t Trim(const uint32_t* w, uint32_t n) {
  while (n > 0 && w[n - 1] == 0) --n;
  return n;
}

// Words of the two's-complement form of a trimmed natural number: one more when the top bit
// is set.
uint32_t SignedWords(const uint32_t* w, uint32_t n) { return n == 0 ? 0 : n + (w[n - 1] >> 31); }

// out[0, n) = x * w; returns the carry word.
uint32_t MulWord(const uint32_t* x, uint32_t n, uint32_t w, uint32_t* out) {
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t p = uint64_t{x[i]} * w + carry;
    out[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  return static_cast<uint32_t>(carry);
}

// out = a + b; returns the trimmed length. out holds max(an, bn) + 1 words.
uint32_t AddWords(const uint32_t* a, uint32_t an, const uint32_t* b, uint32_t bn, uint32_t* out) {
  if (an < bn) {
    std::swap(a, b);
    std::swap(an, bn);
  }
  uint64_t carry = 0;
  uint32_t i = 0;
  for (; i < bn; ++i) {
    carry += uint64_t{a[i]} + b[i];
    out[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  for (; i < an; ++i) {
    carry += a[i];
    out[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  out[an] = static_cast<uint32_t>(carry);
  return Trim(out, an + 1);
}

// a -= b for a >= b.
void SubWordsFrom(uint32_t* a, const uint32_t* b, uint32_t bn) {
  bn = Trim(b, bn);
  uint64_t borrow = 0;
  uint32_t i = 0;
  for (; i < bn; ++i) {
    const uint64_t d = uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = d >> 63;
  }
  for (; borrow != 0; ++i) borrow = a[i]-- == 0;
}

// a += b where the sum fits a's words.
void AddWordsInto(uint32_t* a, const uint32_t* b, uint32_t bn) {
  uint64_t carry = 0;
  uint32_t i = 0;
  for (; i < bn; ++i) {
    carry += uint64_t{a[i]} + b[i];
    a[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  for (; carry != 0; ++i) carry = ++a[i] == 0;
}

// a = 2a + bit over n >= 1 words.
void ShiftInBit(uint32_t* a, uint32_t n, uint32_t bit) {
  for (uint32_t i = n - 1; i > 0; --i) a[i] = (a[i] << 1) | (a[i - 1] >> 31);
  a[0] = (a[0] << 1) | bit;
}

// Half-sums of operands of up to BN_MAX_WORDS + 1 words need at most this many words.
constexpr uint32_t kHalfSumWords = (BN_MAX_WORDS + 2) / 2 + 1;

// out[0, xn + yn) = x * y for trimmed natural numbers. Karatsuba: the operand X that needs
// more words (the second on a tie) splits at h = n / 2 of its n words, Y at the same place
// (or not at all when it needs fewer than h words); then with S = (XH + XL)(YH + YL),
// H = XH * YH and L = XL * YL the product is H * 2^(64h) + (S - H - L) * 2^(32h) + L. Operands
// of one word take one pass of word products.
void MulWords(const uint32_t* x, uint32_t xn, const uint32_t* y, uint32_t yn, uint32_t* out) {
  if (xn == 0 || yn == 0) {
    std::memset(out, 0, (xn + yn) * sizeof(uint32_t));
    return;
  }
  if (yn == 1) {
    out[xn] = MulWord(x, xn, y[0], out);
    return;
  }
  if (xn == 1) {
    out[yn] = MulWord(y, yn, x[0], out);
    return;
  }
  const uint32_t wx = SignedWords(x, xn);
  const uint32_t wy = SignedWords(y, yn);
  const bool xLonger = wx > wy;
  const uint32_t* X = xLonger ? x : y;
  const uint32_t* Y = xLonger ? y : x;
  const uint32_t Xn = xLonger ? xn : yn;
  const uint32_t Yn = xLonger ? yn : xn;
  const uint32_t h = (xLonger ? wx : wy) / 2;  // 1 <= h <= Xn
  const uint32_t total = xn + yn;

  const uint32_t xln = Trim(X, h);
  const uint32_t xhn = Xn > h ? Trim(X + h, Xn - h) : 0;
  uint32_t yln = Yn;
  uint32_t yhn = 0;
  if ((xLonger ? wy : wx) >= h) {
    yln = Trim(Y, Yn < h ? Yn : h);
    yhn = Yn > h ? Trim(Y + h, Yn - h) : 0;
  }

  uint32_t sx[kHalfSumWords], sy[kHalfSumWords], s[2 * kHalfSumWords];
  const uint32_t sxn = AddWords(X + h, xhn, X, xln, sx);
  const uint32_t syn = AddWords(Y + h, yhn, Y, yln, sy);
  MulWords(sx, sxn, sy, syn, s);
  const uint32_t sn = sxn + syn;

  // L in the low 2h words, H from word 2h up, M = S - H - L added at word h.
  const uint32_t ln = xln + yln;
  MulWords(X, xln, Y, yln, out);
  std::memset(out + ln, 0, (total - ln) * sizeof(uint32_t));
  const uint32_t hn = xhn + yhn;
  if (xhn != 0 && yhn != 0) {
    MulWords(X + h, xhn, Y + h, yhn, out + 2 * h);
    SubWordsFrom(s, out + 2 * h, hn);
  }
  SubWordsFrom(s, out, ln);
  AddWordsInto(out + h, s, Trim(s, sn));
}

// out = other * w for other > 0 and w > 0: one pass of word products.
void MulOneWord(const BigNum& other, uint32_t w, BigNum& out) {
  const uint32_t n = WordsFor(other.bits);
  uint32_t product[BN_MAX_WORDS + 2];
  product[n] = MulWord(other.words, n, w, product);
  product[n + 1] = 0;
  // A nonzero carry becomes the next word; a zero word follows whichever word ends up on top
  // with its high bit set, keeping the product non-negative.
  const uint32_t count = SignedWords(product, Trim(product, n + 1));
  if (count > BN_MAX_WORDS) RaiseOverflow();
  std::memcpy(out.words, product, count * sizeof(uint32_t));
  out.count = count;
  bn_normalize(out);
}

// out = x * y for x, y >= 0; out is neither operand. A split product is held with one word of
// headroom above the words it needs, the word its last addition reserves.
void MulNonNegative(const BigNum& x, const BigNum& y, BigNum& out) {
  if (x.bits == 0 || y.bits == 0) {
    SetZero(out);
    return;
  }
  if (y.bits <= 32) {
    MulOneWord(x, y.words[0], out);
    return;
  }
  if (x.bits <= 32) {
    MulOneWord(y, x.words[0], out);
    return;
  }
  const uint32_t xn = Trim(x.words, WordsFor(x.bits));
  const uint32_t yn = Trim(y.words, WordsFor(y.bits));
  uint32_t product[2 * BN_MAX_WORDS + 1];
  MulWords(x.words, xn, y.words, yn, product);
  product[xn + yn] = 0;
  const uint32_t need = SignedWords(product, Trim(product, xn + yn));
  if (need + 1 > BN_MAX_WORDS) RaiseOverflow();
  std::memcpy(out.words, product, need * sizeof(uint32_t));
  out.words[need] = 0;
  out.count = need + 1;
  bn_normalize(out);
}

// The long division works in 64-bit limbs; the type is the one the borrow intrinsic takes.
using Limb = unsigned long long;
static_assert(sizeof(Limb) == 8);

// a -= b over n limbs, a >= b.
void SubLimbs(Limb* a, const Limb* b, uint32_t n) {
#if defined(__x86_64__)
  unsigned char borrow = 0;
  for (uint32_t i = 0; i < n; ++i) borrow = _subborrow_u64(borrow, a[i], b[i], &a[i]);
#else
  Limb borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned __int128 t = static_cast<unsigned __int128>(a[i]) - b[i] - borrow;
    a[i] = static_cast<Limb>(t);
    borrow = static_cast<Limb>(t >> 64) & 1;
  }
#endif
}

// Limbs of a record's words.
constexpr uint32_t kLimbs = (BN_MAX_WORDS + 1) / 2;

// The natural number of n words as limbs, zero-padded to `limbs`.
void ToLimbs(const uint32_t* w, uint32_t n, Limb* out, uint32_t limbs) {
  for (uint32_t i = 0; i < limbs; ++i) {
    const Limb lo = 2 * i < n ? w[2 * i] : 0;
    const Limb hi = 2 * i + 1 < n ? w[2 * i + 1] : 0;
    out[i] = lo | hi << 32;
  }
}

// q, r = a / d for a >= d > 0 with d above 32 bits; q and r are neither operand. Restoring
// binary long division, one quotient bit per step from the top: where the remainder (a at
// first) reaches d * 2^k, that is subtracted and bit k of q set. The remainder stays below
// d * 2^(k+1), so a step compares and subtracts only the limbs d * 2^k covers. The divisor is
// shifted once to each of the 64 bit offsets of a limb beforehand.
void LongDivide(const BigNum& a, const BigNum& d, BigNum& q, BigNum& r) {
  const uint32_t na = WordsFor(a.bits);
  const uint32_t nd = WordsFor(d.bits);
  const uint32_t limbs = (static_cast<uint32_t>(d.bits) + 63) / 64;  // d < 2^(64 limbs)
  const uint32_t window = limbs + 1;                                  // d * 2^j, j < 64

  Limb shifted[64][kLimbs + 1];
  ToLimbs(d.words, nd, shifted[0], window);
  for (uint32_t j = 1; j < 64; ++j) {
    for (uint32_t i = window - 1; i > 0; --i) {
      shifted[j][i] = (shifted[0][i] << j) | (shifted[0][i - 1] >> (64 - j));
    }
    shifted[j][0] = shifted[0][0] << j;
  }

  // a's limbs and two zero limbs, enough for the window at every k.
  Limb rem[kLimbs + 2];
  const uint32_t remLimbs = (na + 1) / 2 + 2;
  ToLimbs(a.words, na, rem, remLimbs);

  std::memset(q.words, 0, na * sizeof(uint32_t));
  q.count = na;
  for (uint32_t k = static_cast<uint32_t>(a.bits - d.bits) + 1; k-- > 0;) {
    const Limb* sub = shifted[k % 64];
    Limb* win = rem + k / 64;
    uint32_t i = window;
    while (i > 0 && win[i - 1] == sub[i - 1]) --i;
    if (i == 0 || win[i - 1] > sub[i - 1]) {
      SubLimbs(win, sub, window);
      q.words[k / 32] |= 1u << (k % 32);
    }
  }
  bn_normalize(q);

  for (uint32_t i = 0; i < nd; ++i) {
    r.words[i] = static_cast<uint32_t>(rem[i / 2] >> (32 * (i % 2)));
  }
  r.count = nd;
  bn_normalize(r);
  if (r.bits == 0) SetZero(r);
}

// q, r = a / d for a > 0 and d > 0; q and r are neither operand.
void DivideNonNegative(const BigNum& a, const BigNum& d, BigNum& q, BigNum& r) {
  if (bn_cmp(d, a) > 0) {
    SetZero(q);
    bn_copy(r, a);
    return;
  }
  if (d.bits <= 32) {
    uint32_t rem = d.words[0];
    bn_div_u32(a.count, a.words, q.words, rem);
    q.count = a.count;
    bn_normalize(q);
    SetUnsigned(r, rem);
    return;
  }
  LongDivide(a, d, q, r);
}

}  // namespace

BigNum& bn_set(BigNum& r, const uint32_t* words, uint32_t n) {
  if (n == 0 || words == nullptr) {
    SetZero(r);
    return r;
  }
  if (n > BN_MAX_WORDS) RaiseOverflow();
  std::memmove(r.words, words, n * sizeof(uint32_t));
  r.count = n;
  bn_normalize(r);
  return r;
}

BigNum& bn_copy(BigNum& r, const BigNum& a) {
  if (&r == &a) return r;
  r.count = a.count;
  r.bits = a.bits;
  std::memcpy(r.words, a.words, a.count * sizeof(uint32_t));
  return r;
}

void bn_normalize(BigNum& r) {
  int32_t j = static_cast<int32_t>(r.count) - 1;
  if (!(r.words[j] & kHighBit)) {
    while (j >= 0 && r.words[j] == 0) --j;
    if (j < 0) {
      r.bits = 0;
      return;
    }
    const int32_t p = 31 - __builtin_clz(r.words[j]);
    r.bits = 32 * j + p + 1;
  } else {
    while (j >= 0 && r.words[j] == kAllOnes) --j;
    if (j < 0) {
      r.bits = -1;
      return;
    }
    const int32_t p = 31 - __builtin_clz(~r.words[j]);
    r.bits = -(32 * j + p + 2);
  }
}

uint32_t bn_word_count(const BigNum& a) { return WordsFor(a.bits); }

void bn_resize(BigNum& r, uint32_t n) {
  if (n == 0) n = 1;
  if (n > BN_MAX_WORDS) RaiseOverflow();
  const uint32_t need = WordsFor(r.bits);
  const uint32_t sign = SignWord(r);
  for (uint32_t i = r.count; i < n; ++i) r.words[i] = sign;
  r.count = n;
  if (n < need) bn_normalize(r);
}

void bn_negate(BigNum& r) {
  if (r.bits == 0) return;
  if (IsMostNegative(r)) bn_resize(r, r.count + 1);
  for (uint32_t i = 0; i < r.count; ++i) r.words[i] = ~r.words[i];
  bn_inc(r.count, r.words);
  bn_normalize(r);
}

void bn_shl1(BigNum& r) {
  if (r.bits == 0) return;
  const int32_t bits = r.bits > 0 ? r.bits + 1 : r.bits - 1;
  if (WordsFor(bits) > r.count) bn_resize(r, r.count + 1);
  ShiftInBit(r.words, r.count, 0);
  r.bits = bits;
}

void bn_shl_words(BigNum& r, uint32_t k) {
  if (k == 0 || r.bits == 0) return;
  const uint64_t need = uint64_t{WordsFor(r.bits)} + k;
  if (need > BN_MAX_WORDS) RaiseOverflow();
  if (r.count < need) bn_resize(r, static_cast<uint32_t>(need));
  std::memmove(r.words + k, r.words, (r.count - k) * sizeof(uint32_t));
  std::memset(r.words, 0, k * sizeof(uint32_t));
  const int32_t shift = 32 * static_cast<int32_t>(k);
  r.bits += r.bits > 0 ? shift : -shift;
}

int32_t bn_cmp(const BigNum& a, const BigNum& b) {
  if (a.bits != b.bits) return a.bits - b.bits;
  if (a.bits == 0 || a.bits == -1) return 0;
  const int32_t top = a.bits > 0 ? (a.bits - 1) / 32 : (-a.bits - 2) / 32;
  for (int32_t i = top; i >= 0; --i) {
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i] ? -1 : 1;
  }
  return 0;
}

void bn_add(const BigNum& a, const BigNum& b, BigNum& r) {
  const uint32_t wa = WordsFor(a.bits);
  const uint32_t wb = WordsFor(b.bits);
  const uint32_t m = wa > wb ? wa : wb;
  if (m >= BN_MAX_WORDS) RaiseOverflow();  // the sum reserves one word above
  const uint32_t sa = SignWord(a);
  const uint32_t sb = SignWord(b);
  // Word i of both operands is read before word i of r is written, so r may be either.
  uint64_t carry = 0;
  for (uint32_t i = 0; i < m; ++i) {
    const uint64_t s = uint64_t{i < wa ? a.words[i] : sa} + (i < wb ? b.words[i] : sb) + carry;
    r.words[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  r.words[m] = static_cast<uint32_t>(sa + sb + carry);
  r.count = m + 1;
  bn_normalize(r);
  if (r.bits == 0) SetZero(r);
}

void bn_sub(const BigNum& a, const BigNum& b, BigNum& r) {
  BigNum negated;
  bn_copy(negated, b);
  bn_negate(negated);
  bn_add(a, negated, r);
}

void bn_mul(const BigNum& a, const BigNum& b, BigNum& r) {
  if (a.bits == 0 || b.bits == 0) {
    SetZero(r);
    return;
  }
  BigNum absA, absB, product;
  const BigNum* x = &a;
  const BigNum* y = &b;
  if (a.bits < 0) {
    bn_negate(bn_copy(absA, a));
    x = &absA;
  }
  if (b.bits < 0) {
    bn_negate(bn_copy(absB, b));
    y = &absB;
  }
  MulNonNegative(*x, *y, product);
  if ((a.bits < 0) != (b.bits < 0)) bn_negate(product);
  bn_copy(r, product);
}

void bn_divmod(const BigNum& a, const BigNum& d, BigNum& q, BigNum& r) {
  if (d.bits == 0) {
    RaiseDivideByZero();
    SetZero(q);
    SetZero(r);
    return;
  }
  if (a.bits == 0) {
    SetZero(q);
    SetZero(r);
    return;
  }
  const bool negA = a.bits < 0;
  const bool negD = d.bits < 0;
  BigNum absA, absD, quotient, remainder;
  const BigNum* x = &a;
  const BigNum* y = &d;
  if (negA) {
    bn_negate(bn_copy(absA, a));
    x = &absA;
  }
  if (negD) {
    bn_negate(bn_copy(absD, d));
    y = &absD;
  }
  DivideNonNegative(*x, *y, quotient, remainder);
  // Truncated toward zero: the remainder takes the dividend's sign.
  if (negA != negD) bn_negate(quotient);
  if (negA) bn_negate(remainder);
  bn_copy(q, quotient);
  if (&r != &q) bn_copy(r, remainder);
}

void bn_pow(const BigNum& a, const BigNum& e, BigNum& r) {
  if (e.bits == 0) {
    SetUnsigned(r, 1);
    return;
  }
  if (e.bits < 0 || a.bits == 0) {
    SetZero(r);
    return;
  }
  BigNum exponent, power, result;
  bn_copy(exponent, e);
  bn_copy(power, a);
  SetUnsigned(result, 1);
  const uint32_t n = static_cast<uint32_t>(exponent.bits);
  for (uint32_t i = 0; i < n; ++i) {
    if (Bit(exponent, i)) bn_mul(result, power, result);
    // No squaring after the top bit: it is not used and could exceed the capacity.
    if (i + 1 < n) bn_mul(power, power, power);
  }
  bn_copy(r, result);
}

void bn_modexp(const BigNum& a, const BigNum& e, const BigNum& m, BigNum& r) {
  if (e.bits == 0) {
    SetUnsigned(r, 1);
    return;
  }
  if (e.bits < 0 || a.bits == 0) {
    SetZero(r);
    return;
  }
  BigNum exponent, modulus, power, result, quotient;
  bn_copy(exponent, e);
  bn_copy(modulus, m);
  bn_divmod(a, modulus, quotient, power);
  // A negative base leaves a negative remainder; bring it into 0 .. |m| - 1.
  if (power.bits < 0) {
    if (modulus.bits > 0) {
      bn_add(power, modulus, power);
    } else {
      bn_sub(power, modulus, power);
    }
  }
  SetUnsigned(result, 1);
  const uint32_t n = static_cast<uint32_t>(exponent.bits);
  for (uint32_t i = 0; i < n; ++i) {
    if (Bit(exponent, i)) {
      bn_mul(result, power, result);
      bn_divmod(result, modulus, quotient, result);
    }
    bn_mul(power, power, power);
    bn_divmod(power, modulus, quotient, power);
  }
  bn_copy(r, result);
  platform::SecureWipeObject(exponent);
  platform::SecureWipeObject(power);
  platform::SecureWipeObject(result);
  platform::SecureWipeObject(quotient);
}

bool powmod(uint32_t* dst, uint32_t dstLength, const uint32_t* base, uint32_t baseLength,
            const uint32_t* exponent, uint32_t exponentLength, const uint32_t* modulus,
            uint32_t modulusLength) {
  if (dst == nullptr || base == nullptr || exponent == nullptr || modulus == nullptr) return false;
  if (baseLength > BN_MAX_WORDS || exponentLength > BN_MAX_WORDS || modulusLength > BN_MAX_WORDS) {
    return false;
  }
  BigNum b, e, m, result;
  bn_set(b, base, baseLength);
  bn_set(e, exponent, exponentLength);
  bn_set(m, modulus, modulusLength);
  bn_modexp(b, e, m, result);
  // The result is non-negative; it fits when the words its value needs fit.
  uint32_t need = bn_word_count(result);
  if (need == 0) need = 1;
  const bool fits = need <= dstLength;
  if (fits) std::memcpy(dst, result.words, need * sizeof(uint32_t));
  platform::SecureWipeObject(b);
  platform::SecureWipeObject(e);
  platform::SecureWipeObject(result);
  return fits;
}

bool pow2mod(uint32_t* dst, uint32_t dstLength, const uint32_t* exponent, uint32_t exponentLength,
             const uint32_t* modulus, uint32_t modulusLength) {
  const uint32_t two = 2;
  return powmod(dst, dstLength, &two, 1, exponent, exponentLength, modulus, modulusLength);
}

void bn_inc(uint32_t n, uint32_t* words) {
  for (uint32_t i = 0; i < n; ++i) {
    if (++words[i] != 0) return;
  }
}

void bn_div_u32(uint32_t n, const uint32_t* words, uint32_t* quotient, uint32_t& divisor) {
  if (divisor == 0) {
    RaiseDivideByZero();
    std::memset(quotient, 0, n * sizeof(uint32_t));
    return;
  }
  uint64_t rem = 0;
  for (uint32_t i = n; i-- > 0;) {
    const uint64_t cur = (rem << 32) | words[i];
    quotient[i] = static_cast<uint32_t>(cur / divisor);
    rem = cur % divisor;
  }
  divisor = static_cast<uint32_t>(rem);
}

void bn_mod_u32(uint32_t n, const uint32_t* words, uint32_t& divisor) {
  if (divisor == 0) {
    RaiseDivideByZero();
    return;
  }
  uint64_t rem = 0;
  for (uint32_t i = n; i-- > 0;) rem = ((rem << 32) | words[i]) % divisor;
  divisor = static_cast<uint32_t>(rem);
}
