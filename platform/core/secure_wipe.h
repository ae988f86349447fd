#pragma once
// Overwrites memory with zeros in a way the compiler cannot drop, for secrets
// that are about to go out of scope or be released.
#include <cstddef>

namespace platform {

void SecureWipe(void* p, std::size_t n) noexcept;

// Wipes a whole object or array.
template <class T>
void SecureWipeObject(T& object) noexcept {
  SecureWipe(&object, sizeof object);
}

}  // namespace platform
