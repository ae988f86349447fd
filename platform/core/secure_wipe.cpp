/*
 * Zeroes n bytes through explicit_bzero; a null pointer or zero length does nothing.
 */
#include "platform/core/secure_wipe.h"

#include <string.h>  // explicit_bzero

namespace platform {

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace platform
