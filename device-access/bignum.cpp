#include "device-access/bignum.h"

#include <cstdlib>
#include <cstring>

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

bool Bit(const BigNum& a, uint32_t i) { return (a.words[i / 32] >> (i % 32)) & 1; }

// Wipes a record that held key material; the compiler cannot drop it.
void Wipe(BigNum& r) { explicit_bzero(&r, sizeof r); }

// out = src's words [from, to) read as a non-negative number.
void Slice(const BigNum& src, uint32_t from, uint32_t to, BigNum& out) {
  if (to <= from) {
    SetZero(out);
    return;
  }
  uint32_t n = to - from;
  std::memcpy(out.words, src.words + from, n * sizeof(uint32_t));
  if (out.words[n - 1] & kHighBit) out.words[n++] = 0;
  out.count = n;
  bn_normalize(out);
  if (out.bits == 0) SetZero(out);
}

// a -= b for a >= b >= 0.
void SubInPlace(BigNum& a, const BigNum& b) {
  const uint32_t nb = WordsFor(b.bits);
  const uint32_t na = WordsFor(a.bits);
  uint32_t borrow = 0;
  uint32_t i = 0;
  for (; i < nb; ++i) {
    const uint64_t d = uint64_t{a.words[i]} - b.words[i] - borrow;
    a.words[i] = static_cast<uint32_t>(d);
    borrow = static_cast<uint32_t>(d >> 63);
  }
  for (; borrow != 0 && i < na; ++i) borrow = a.words[i]-- == 0;
  bn_normalize(a);
  if (a.bits == 0) SetZero(a);
}

// out = other * w for other > 0 and w > 0: one pass of word products.
void MulOneWord(const BigNum& other, uint32_t w, BigNum& out) {
  const uint32_t n = WordsFor(other.bits);
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t p = uint64_t{other.words[i]} * w + carry;
    out.words[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  uint32_t count = n;
  if (carry != 0) {
    if (count == BN_MAX_WORDS) RaiseOverflow();
    out.words[count++] = static_cast<uint32_t>(carry);
  }
  // Keep the product non-negative whichever word ended up on top.
  if (out.words[count - 1] & kHighBit) {
    if (count == BN_MAX_WORDS) RaiseOverflow();
    out.words[count++] = 0;
  }
  out.count = count;
  bn_normalize(out);
}

// out = x * y for x, y >= 0; out is neither operand.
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
  // Three-product split of the longer operand X (the second on a tie) at h words.
  const uint32_t wx = WordsFor(x.bits);
  const uint32_t wy = WordsFor(y.bits);
  const BigNum& X = wx > wy ? x : y;
  const BigNum& Y = wx > wy ? y : x;
  const uint32_t n = wx > wy ? wx : wy;
  const uint32_t m = wx > wy ? wy : wx;
  const uint32_t h = n / 2;

  BigNum xh, xl, yh, yl;
  Slice(X, h, n, xh);
  Slice(X, 0, h, xl);
  if (m < h) {
    SetZero(yh);
    bn_copy(yl, Y);
  } else {
    Slice(Y, h, m, yh);
    Slice(Y, 0, h, yl);
  }

  BigNum sx, sy, s, hi, lo;
  bn_add(xh, xl, sx);
  bn_add(yh, yl, sy);
  MulNonNegative(sx, sy, s);
  MulNonNegative(xh, yh, hi);
  MulNonNegative(xl, yl, lo);

  // s becomes M = S - H - L = XH * YL + XL * YH.
  SubInPlace(s, hi);
  SubInPlace(s, lo);

  bn_shl_words(hi, 2 * h);
  bn_shl_words(s, h);
  bn_add(hi, s, hi);
  bn_add(hi, lo, out);
}

// Unsigned n-word helpers for the long division.
bool LessThan(const uint32_t* a, const uint32_t* b, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

void SubWords(uint32_t* a, const uint32_t* b, uint32_t n) {
  uint32_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t d = uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = static_cast<uint32_t>(d >> 63);
  }
}

// a = 2a + bit.
void ShiftInBit(uint32_t* a, uint32_t n, uint32_t bit) {
  for (uint32_t i = n - 1; i > 0; --i) a[i] = (a[i] << 1) | (a[i - 1] >> 31);
  a[0] = (a[0] << 1) | bit;
}

// q, r = a / d for a >= d > 0 with d above 32 bits: restoring binary long division, one
// quotient bit per step. q and r are neither operand.
void LongDivide(const BigNum& a, const BigNum& d, BigNum& q, BigNum& r) {
  const uint32_t na = WordsFor(a.bits);
  const uint32_t nd = WordsFor(d.bits);
  std::memset(q.words, 0, na * sizeof(uint32_t));
  q.count = na;

  // The running remainder stays below 2d, which fits nd unsigned words.
  uint32_t rem[BN_MAX_WORDS];
  // Bringing in a's top bits one by one leaves the remainder below d until it has bits(d)
  // bits, so those bits come in at once; one more follows when they are still below d.
  uint32_t pos = static_cast<uint32_t>(a.bits - d.bits);  // index of the last bit brought in
  const uint32_t wordShift = pos / 32;
  const uint32_t bitShift = pos % 32;
  for (uint32_t i = 0; i < nd; ++i) {
    const uint32_t j = i + wordShift;
    const uint32_t low = j < na ? a.words[j] : 0;
    const uint32_t high = j + 1 < na ? a.words[j + 1] : 0;
    rem[i] = bitShift == 0 ? low : (low >> bitShift) | (high << (32 - bitShift));
  }
  if (LessThan(rem, d.words, nd)) ShiftInBit(rem, nd, Bit(a, --pos));

  for (;;) {
    if (!LessThan(rem, d.words, nd)) {
      SubWords(rem, d.words, nd);
      q.words[pos / 32] |= 1u << (pos % 32);
    }
    if (pos == 0) break;
    --pos;
    ShiftInBit(rem, nd, Bit(a, pos));
  }

  bn_normalize(q);
  std::memcpy(r.words, rem, nd * sizeof(uint32_t));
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
    if (r.bits == 0) SetZero(r);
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
  // The most negative value of its size: top word 0x80000000, the others 0.
  if (r.bits == -32 * static_cast<int32_t>(r.count)) bn_resize(r, r.count + 1);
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
  Wipe(exponent);
  Wipe(power);
  Wipe(result);
  Wipe(quotient);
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
  Wipe(b);
  Wipe(e);
  Wipe(result);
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
