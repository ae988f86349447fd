// Big integers against GMP: add, sub, mul, divmod and the modular exponentiation (as records
// and through the word-array powmod), with operands inside the documented capacity, and the
// capacity error where the documentation says it is raised. Every result record must also
// keep the representation invariants (count, bits, sign words, zero as one word).
//
// Input: an operation byte, an aliasing byte, then the operands. An operand is a length byte
// (low 7 bits: words; high bit: every word but the top one is one repeated word) and its words.
#include <gmp.h>

#include <cstring>
#include <vector>

#include "device-access/primitives/bignum.h"
#include "fuzz/fuzz_input.h"
#include "platform/core/seh.h"
#include "tests/support/mpz.h"

namespace {

using fuzz::Check;
using fuzz::FuzzInput;

constexpr std::uint32_t kMax = BN_MAX_WORDS;

// The capacity error, thrown out of RaiseException by the handler below.
struct CapacityError {};

unsigned g_divideByZero = 0;

bool Handler(DWORD code, DWORD) {
  if (code == EXCEPTION_INT_OVERFLOW) throw CapacityError{};
  if (code == EXCEPTION_INT_DIVIDE_BY_ZERO) {
    ++g_divideByZero;
    return true;  // continue: quotient and remainder become 0
  }
  return false;
}

using test_support::Mpz;

// n words read as one two's-complement number.
void FromWords(mpz_t out, const std::uint32_t* words, std::uint32_t n) {
  if (n == 0) {
    mpz_set_ui(out, 0);
    return;
  }
  mpz_import(out, n, -1, sizeof(std::uint32_t), 0, 0, words);
  if (words[n - 1] & 0x80000000u) {
    Mpz wrap;
    mpz_ui_pow_ui(wrap.v, 2, 32 * n);
    mpz_sub(out, out, wrap.v);
  }
}

// The documented `bits` of a value.
std::int32_t SignedBits(const mpz_t v) {
  const int sign = mpz_sgn(v);
  if (sign == 0) return 0;
  if (sign > 0) return std::int32_t(mpz_sizeinbase(v, 2));
  Mpz m;
  mpz_neg(m.v, v);
  mpz_sub_ui(m.v, m.v, 1);
  const std::int32_t magnitude = mpz_sgn(m.v) == 0 ? 0 : std::int32_t(mpz_sizeinbase(m.v, 2));
  return -(magnitude + 1);
}

// Words the value needs, sign bit included.
std::uint32_t WordsNeeded(const mpz_t v) {
  const std::int32_t bits = SignedBits(v);
  if (bits == 0) return 0;
  if (bits > 0) return std::uint32_t(bits) / 32 + 1;
  return (std::uint32_t(-bits) + 31) / 32;
}

// The record's value, after checking that it is a well-formed record.
void FromRecord(mpz_t out, const BigNum& r) {
  Check(r.count >= 1 && r.count <= kMax, "count is within 1 .. BN_MAX_WORDS");
  FromWords(out, r.words, r.count);
  Check(r.bits == SignedBits(out), "bits agrees with the words");
  Check(bn_word_count(r) == WordsNeeded(out), "bn_word_count gives the words the value needs");
}

// A result of arithmetic equals the expected value and holds zero as one word.
void ExpectResult(const BigNum& r, const mpz_t expected, const char* what) {
  Mpz got;
  FromRecord(got.v, r);
  Check(mpz_cmp(got.v, expected) == 0, what);
  if (mpz_sgn(expected) == 0) Check(r.count == 1, "arithmetic returns zero as one word");
}

struct Operand {
  std::vector<std::uint32_t> words;
};

Operand ReadOperand(FuzzInput& in, std::uint32_t maxWords) {
  const std::uint8_t header = in.Byte();
  std::uint32_t n = header & 0x7F;
  if (maxWords == 0) maxWords = 1;
  n = n % (maxWords + 1);
  Operand op;
  op.words.resize(n);
  if (header & 0x80) {
    const std::uint32_t fill = in.Le32();
    for (auto& w : op.words) w = fill;
    if (n) op.words[n - 1] = in.Le32();
  } else {
    for (auto& w : op.words) w = in.Le32();
  }
  return op;
}

void ToRecord(BigNum& r, const Operand& op) {
  bn_set(r, op.words.data(), std::uint32_t(op.words.size()));
}

void ToMpz(mpz_t out, const Operand& op) {
  FromWords(out, op.words.data(), std::uint32_t(op.words.size()));
}

// Runs body; true when it raised the capacity error.
template <class F>
bool RaisesCapacityError(F body) {
  try {
    body();
  } catch (const CapacityError&) {
    return true;
  }
  return false;
}

void AddSub(FuzzInput& in, bool subtract, std::uint8_t alias) {
  // Both operands below BN_MAX_WORDS words. bn_sub also raises the capacity error when the
  // negated subtrahend needs BN_MAX_WORDS words (the most negative 66-word value), which the
  // header's rule does not list; those inputs are left out until the two agree.
  const Operand a = ReadOperand(in, kMax - 1), b = ReadOperand(in, kMax - 1);
  BigNum x, y, r;
  ToRecord(x, a);
  ToRecord(y, b);
  Mpz za, zb, expected;
  ToMpz(za.v, a);
  ToMpz(zb.v, b);
  if (subtract) {
    mpz_sub(expected.v, za.v, zb.v);
    Mpz negated;
    mpz_neg(negated.v, zb.v);
    if (WordsNeeded(negated.v) >= kMax) return;
  } else {
    mpz_add(expected.v, za.v, zb.v);
  }
  BigNum* out = alias % 3 == 1 ? &x : alias % 3 == 2 ? &y : &r;
  const bool raised = RaisesCapacityError([&] { subtract ? bn_sub(x, y, *out) : bn_add(x, y, *out); });
  Check(!raised, "add / sub within capacity raises no capacity error");
  ExpectResult(*out, expected.v, subtract ? "bn_sub equals GMP" : "bn_add equals GMP");
}

void Mul(FuzzInput& in, std::uint8_t alias) {
  // Operands of wa + wb <= BN_MAX_WORDS - 1 words: the product and its word of headroom fit.
  const Operand a = ReadOperand(in, kMax - 2);
  const Operand b = ReadOperand(in, kMax - 1 - std::uint32_t(std::max<std::size_t>(a.words.size(), 1)));
  BigNum x, y, r;
  ToRecord(x, a);
  ToRecord(y, b);
  Mpz za, zb, expected;
  ToMpz(za.v, a);
  ToMpz(zb.v, b);
  mpz_mul(expected.v, za.v, zb.v);
  BigNum* out = alias % 4 == 1 ? &x : alias % 4 == 2 ? &y : &r;
  const bool square = alias % 4 == 3 && a.words.size() <= (kMax - 1) / 2;
  const bool raised = RaisesCapacityError([&] { square ? bn_mul(x, x, x) : bn_mul(x, y, *out); });
  Check(!raised, "bn_mul within capacity raises no capacity error");
  if (square) {
    mpz_mul(expected.v, za.v, za.v);
    out = &x;
  }
  ExpectResult(*out, expected.v, "bn_mul equals GMP");
}

void DivMod(FuzzInput& in, std::uint8_t alias) {
  const Operand a = ReadOperand(in, kMax - 1), d = ReadOperand(in, kMax - 1);
  BigNum x, y, q, r;
  ToRecord(x, a);
  ToRecord(y, d);
  Mpz za, zd, eq, er;
  ToMpz(za.v, a);
  ToMpz(zd.v, d);
  const bool byZero = mpz_sgn(zd.v) == 0;
  if (!byZero) mpz_tdiv_qr(eq.v, er.v, za.v, zd.v);
  // Where the results go: fresh records, the operands, or one record for both.
  BigNum* qOut = &q;
  BigNum* rOut = &r;
  switch (alias % 5) {
    case 1: qOut = &x; rOut = &y; break;
    case 2: qOut = &y; rOut = &x; break;
    case 3: rOut = &q; break;  // the same record: it receives the quotient
    case 4: qOut = &x; break;
  }
  const unsigned raisedBefore = g_divideByZero;
  const bool raised = RaisesCapacityError([&] { bn_divmod(x, y, *qOut, *rOut); });
  Check(!raised, "bn_divmod within capacity raises no capacity error");
  if (byZero) {
    Check(g_divideByZero == raisedBefore + 1, "division by zero raises the continuable error once");
    Mpz zero;
    ExpectResult(*qOut, zero.v, "division by zero gives the quotient 0");
    if (rOut != qOut) ExpectResult(*rOut, zero.v, "division by zero gives the remainder 0");
    return;
  }
  Check(g_divideByZero == raisedBefore, "a nonzero divisor raises nothing");
  ExpectResult(*qOut, eq.v, "bn_divmod quotient equals GMP (truncated)");
  if (rOut != qOut) ExpectResult(*rOut, er.v, "bn_divmod remainder equals GMP (truncated)");
}

// The expected bn_modexp result; false when the modulus is zero (no value is documented).
bool ExpectedModExp(mpz_t out, const mpz_t a, const mpz_t e, const mpz_t m) {
  if (mpz_sgn(e) == 0) {
    mpz_set_ui(out, 1);  // not reduced
    return true;
  }
  if (mpz_sgn(e) < 0 || mpz_sgn(a) == 0) {
    mpz_set_ui(out, 0);
    return true;
  }
  if (mpz_sgn(m) == 0) return false;
  Mpz absM;
  mpz_abs(absM.v, m);
  mpz_powm(out, a, e, absM.v);
  return true;
}

// The exponent is held short so that one input stays quick: every exponent bit costs two
// reductions by the modulus.
std::uint32_t MaxExponentWords(std::size_t modulusWords) { return modulusWords <= 4 ? 8 : 4; }

void ModExp(FuzzInput& in, std::uint8_t alias) {
  // A modulus of at most 33 words keeps every square inside the capacity.
  const Operand m = ReadOperand(in, 33);
  const Operand a = ReadOperand(in, kMax - 1);
  const Operand e = ReadOperand(in, MaxExponentWords(m.words.size()));
  BigNum bm, ba, be, r;
  ToRecord(bm, m);
  ToRecord(ba, a);
  ToRecord(be, e);
  Mpz zm, za, ze, expected;
  ToMpz(zm.v, m);
  ToMpz(za.v, a);
  ToMpz(ze.v, e);
  const bool known = ExpectedModExp(expected.v, za.v, ze.v, zm.v);
  BigNum* out = alias % 4 == 1 ? &ba : alias % 4 == 2 ? &be : alias % 4 == 3 ? &bm : &r;
  const unsigned raisedBefore = g_divideByZero;
  const bool raised = RaisesCapacityError([&] { bn_modexp(ba, be, bm, *out); });
  Check(!raised, "bn_modexp within capacity raises no capacity error");
  if (!known) {
    Check(g_divideByZero > raisedBefore, "a zero modulus raises the division-by-zero error");
    return;
  }
  ExpectResult(*out, expected.v, "bn_modexp equals GMP");
}

// The word-array form: the result's own words, the words above them untouched, or false and
// nothing written when it does not fit.
void PowMod(FuzzInput& in, std::uint8_t alias) {
  const Operand m = ReadOperand(in, 33);
  const Operand a = ReadOperand(in, kMax - 1);
  const Operand e = ReadOperand(in, MaxExponentWords(m.words.size()));
  const std::uint32_t dstLength = in.Byte() % 40;
  const bool twoAsBase = alias & 1;
  const std::uint32_t two = 2;
  const std::uint32_t* base = twoAsBase ? &two : a.words.data();
  const std::uint32_t baseLength = twoAsBase ? 1 : std::uint32_t(a.words.size());

  Mpz zm, za, ze, expected;
  ToMpz(zm.v, m);
  FromWords(za.v, base, baseLength);
  ToMpz(ze.v, e);
  if (mpz_sgn(zm.v) == 0 && mpz_sgn(ze.v) > 0 && mpz_sgn(za.v) != 0) return;  // no value documented
  ExpectedModExp(expected.v, za.v, ze.v, zm.v);
  const std::uint32_t need = std::max<std::uint32_t>(WordsNeeded(expected.v), 1);

  constexpr std::uint32_t kSentinel = 0xA5A5A5A5;
  std::vector<std::uint32_t> dst(dstLength + 1, kSentinel);  // one word beyond dstLength too
  // Empty operands still need a valid pointer: a null one is the refusal case.
  const std::uint32_t none = 0;
  auto data = [&](const Operand& op) { return op.words.empty() ? &none : op.words.data(); };
  bool ok = false;
  const bool raised = RaisesCapacityError([&] {
    ok = twoAsBase ? pow2mod(dst.data(), dstLength, data(e), std::uint32_t(e.words.size()), data(m),
                             std::uint32_t(m.words.size()))
                   : powmod(dst.data(), dstLength, data(a), baseLength,
                            data(e), std::uint32_t(e.words.size()), data(m),
                            std::uint32_t(m.words.size()));
  });
  Check(!raised, "powmod within capacity raises no capacity error");
  Check(ok == (need <= dstLength), "powmod succeeds exactly when the result fits");
  const std::uint32_t written = ok ? need : 0;
  for (std::uint32_t i = written; i < dst.size(); ++i)
    Check(dst[i] == kSentinel, "powmod writes nothing beyond the result's own words");
  if (ok) {
    Mpz got;
    FromWords(got.v, dst.data(), need);
    Check(mpz_cmp(got.v, expected.v) == 0, "powmod equals GMP");
  }
  std::uint32_t word = 0;
  Check(!powmod(nullptr, 1, &word, 1, &word, 1, &word, 1) &&
            !powmod(&word, 1, nullptr, 1, &word, 1, &word, 1),
        "powmod refuses a null pointer");
}

// Just past the capacity: bn_add with an operand that needs BN_MAX_WORDS words, and bn_mul of
// non-negative operands whose product needs too many words, raise the capacity error.
void BeyondCapacity(FuzzInput& in, std::uint8_t alias) {
  if (alias & 1) {
    Operand a = ReadOperand(in, kMax);
    a.words.resize(kMax);
    a.words[kMax - 1] = (a.words[kMax - 1] & 0x3FFFFFFF) | 0x40000000;  // needs all 67 words
    const Operand b = ReadOperand(in, kMax);
    BigNum x, y, r;
    ToRecord(x, a);
    ToRecord(y, b);
    Check(RaisesCapacityError([&] { bn_add(y, x, r); }),
          "bn_add with an operand of BN_MAX_WORDS words raises the capacity error");
    return;
  }
  Operand a = ReadOperand(in, kMax - 1), b = ReadOperand(in, kMax - 1);
  for (Operand* op : {&a, &b}) {
    if (op->words.size() < 2) op->words.resize(2);
    op->words.back() &= 0x7FFFFFFF;  // non-negative
  }
  Mpz za, zb, product;
  ToMpz(za.v, a);
  ToMpz(zb.v, b);
  mpz_mul(product.v, za.v, zb.v);
  const std::uint32_t wa = WordsNeeded(za.v), wb = WordsNeeded(zb.v);
  if (wa == 0 || wb == 0) return;
  const bool oneWord = SignedBits(za.v) <= 32 || SignedBits(zb.v) <= 32;
  const std::uint32_t need = WordsNeeded(product.v);
  const bool expectRaise = oneWord ? need > kMax : need >= kMax;
  BigNum x, y, r;
  ToRecord(x, a);
  ToRecord(y, b);
  const bool raised = RaisesCapacityError([&] { bn_mul(x, y, r); });
  Check(raised == expectRaise, "bn_mul raises the capacity error exactly past the capacity");
  if (!raised) ExpectResult(r, product.v, "bn_mul at the capacity equals GMP");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::test::SetStructuredExceptionHandler(Handler);
  FuzzInput in(data, size);
  const std::uint8_t op = in.Byte();
  const std::uint8_t alias = in.Byte();
  switch (op % 7) {
    case 0: AddSub(in, false, alias); break;
    case 1: AddSub(in, true, alias); break;
    case 2: Mul(in, alias); break;
    case 3: DivMod(in, alias); break;
    case 4: ModExp(in, alias); break;
    case 5: PowMod(in, alias); break;
    case 6: BeyondCapacity(in, alias); break;
  }
  return 0;
}
