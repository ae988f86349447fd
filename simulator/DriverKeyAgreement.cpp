/*
 * Computes the driver's public and shared values with GMP and tests whether a received number is
 * usable. Both computations go through Power, which reduces modulo P and writes a fixed-length
 * little-endian number. PublicValueInRange stands apart: neither computation calls it, so checking
 * a received value first is up to the caller.
 */
#include "simulator/DriverKeyAgreement.h"

#include <gmp.h>

#include <cstring>

#include "device-access/protocol/SessionKeys.h"
#include "platform/core/secure_wipe.h"

namespace simulator {

namespace {

using MiscCommon::kNumberBytes;

// An mpz_t whose limbs are wiped before they are released.
class Number {
 public:
  Number() { mpz_init(z_); }
  ~Number() {
    // Covers all allocated limbs, not just those in use, because a value that shrank leaves old
    // limbs behind. It must run before mpz_clear releases them.
    platform::SecureWipe(z_->_mp_d, std::size_t(z_->_mp_alloc) * sizeof(mp_limb_t));
    mpz_clear(z_);
  }
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  mpz_ptr get() { return z_; }
  mpz_srcptr get() const { return z_; }

 private:
  mpz_t z_;
};

void Modulus(Number& p) {
  mpz_import(p.get(), MiscCommon::kModulusWords, -1, sizeof MiscCommon::P[0], 0, 0, MiscCommon::P);
}

void FromWire(Number& n, const std::uint8_t* bytes) { mpz_import(n.get(), kNumberBytes, -1, 1, 0, 0, bytes); }

void ToWire(const Number& n, std::uint8_t* bytes) {
  // mpz_export writes only the significant bytes, so this fill supplies the high end: 5 becomes 05
  // followed by 131 zero bytes.
  std::memset(bytes, 0, kNumberBytes);
  if (mpz_sizeinbase(n.get(), 256) > kNumberBytes) return;  // never: every value is below P
  mpz_export(bytes, nullptr, -1, 1, 0, 0, n.get());
}

void Power(const Number& base, const std::uint8_t* exponent, std::size_t exponentBytes,
           std::uint8_t* out) {
  Number p, e, r;
  Modulus(p);
  // Unlike the wire numbers, the exponent comes most significant byte first.
  mpz_import(e.get(), exponentBytes, 1, 1, 0, 0, exponent);
  if (mpz_sgn(e.get()) > 0) mpz_powm_sec(r.get(), base.get(), e.get(), p.get());
  else mpz_set_ui(r.get(), 1);  // the secure form needs a positive exponent
  ToWire(r, out);
}

}  // namespace

bool PublicValueInRange(const std::uint8_t value[kNumberBytes]) {
  Number v, p;
  FromWire(v, value);
  Modulus(p);
  mpz_sub_ui(p.get(), p.get(), 2);
  return mpz_cmp_ui(v.get(), 2) >= 0 && mpz_cmp(v.get(), p.get()) <= 0;
}

void PublicValue(const std::uint8_t* exponent, std::size_t exponentBytes,
                 std::uint8_t out[kNumberBytes]) {
  Number two;
  mpz_set_ui(two.get(), 2);
  Power(two, exponent, exponentBytes, out);
}

void SharedValue(const std::uint8_t base[kNumberBytes], const std::uint8_t* exponent,
                 std::size_t exponentBytes, std::uint8_t out[kNumberBytes]) {
  Number b;
  FromWire(b, base);
  Power(b, exponent, exponentBytes, out);
}

}  // namespace simulator
