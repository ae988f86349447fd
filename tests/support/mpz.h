#pragma once
// A GMP integer that clears itself: the independent oracle of the big-number tests.
#include <gmp.h>

namespace test_support {

class Mpz {
 public:
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_t v;
};

}  // namespace test_support
