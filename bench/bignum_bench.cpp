// The key agreement's two exponentiations (1,024-bit modulus, 96-bit exponent) beside GMP.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdint>
#include <random>

#include "device-access/primitives/bignum.h"

namespace {

// The 1024-bit MODP prime of the second Oakley group (RFC 2409).
constexpr const char* kOakley2 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
    "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
    "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";

// Holds the same numbers in two forms, as 32-bit words with the lowest first and as GMP integers,
// so that both libraries compute on equal inputs.
struct Inputs {
  // The modulus fills 32 words and the 33rd stays zero; likewise the 96-bit exponent fills three
  // of its four words.
  std::uint32_t p[33] = {};
  std::uint32_t x[4] = {};
  std::uint32_t b[33] = {};
  mpz_t zp, zx, zb, ztwo;

  Inputs() {
    mpz_init_set_str(zp, kOakley2, 16);
    // The first -1 puts the least significant word first, 4 is the word size in bytes, and the
    // zeros mean native byte order and no unused bits.
    mpz_export(p, nullptr, -1, 4, 0, 0, zp);
    // A fixed seed gives the same exponent and base in each run, which keeps timings comparable.
    std::mt19937 rng(2409);
    for (int i = 0; i < 3; ++i) x[i] = static_cast<std::uint32_t>(rng());
    // Without this the top bits could be zero and the exponentiation shorter.
    x[2] |= 0x80000000u;  // a full 96 bits
    for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint32_t>(rng());  // below P
    // zp is not listed because mpz_init_set_str has already initialised it; the null pointer ends
    // the list.
    mpz_inits(zx, zb, ztwo, nullptr);
    mpz_import(zx, 4, -1, 4, 0, 0, x);
    mpz_import(zb, 33, -1, 4, 0, 0, b);
    mpz_set_ui(ztwo, 2);
  }
};

// Built on the first call and then shared. The benchmarks call it ahead of their loops, so the
// setup is not timed.
const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

// The base 2 is built into the function; BM_gmp_powm_base2 is its counterpart.
void BM_pow2mod(benchmark::State& state) {
  const Inputs& in = In();
  std::uint32_t dst[33];
  for (auto _ : state) {
    bool ok = pow2mod(dst, 33, in.x, 4, in.p, 33);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_pow2mod)->Unit(benchmark::kMillisecond);

void BM_powmod(benchmark::State& state) {
  const Inputs& in = In();
  std::uint32_t dst[33];
  for (auto _ : state) {
    bool ok = powmod(dst, 33, in.b, 33, in.x, 4, in.p, 33);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_powmod)->Unit(benchmark::kMillisecond);

// GMP gets the base 2 as an ordinary operand of its general function.
void BM_gmp_powm_base2(benchmark::State& state) {
  const Inputs& in = In();
  mpz_t r;
  mpz_init(r);
  for (auto _ : state) {
    mpz_powm(r, in.ztwo, in.zx, in.zp);
    benchmark::DoNotOptimize(r);
  }
  mpz_clear(r);
}
BENCHMARK(BM_gmp_powm_base2)->Unit(benchmark::kMillisecond);

void BM_gmp_powm(benchmark::State& state) {
  const Inputs& in = In();
  mpz_t r;
  mpz_init(r);
  for (auto _ : state) {
    mpz_powm(r, in.zb, in.zx, in.zp);
    benchmark::DoNotOptimize(r);
  }
  mpz_clear(r);
}
BENCHMARK(BM_gmp_powm)->Unit(benchmark::kMillisecond);

}  // namespace
