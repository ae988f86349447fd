/*
 * Translates between HRESULTs, exceptions and text. The two converters rethrow the given
 * exception_ptr to learn its type, and a null pointer yields S_OK or an empty string.
 */
#include "platform/core/exception.h"

#include <cstdio>
#include <new>

namespace platform {

std::string hresult_text(HRESULT hr) {
  char buf[16];
  // The cast prints a negative HRESULT as its bit pattern: -2147024809 gives "0x80070057", which
  // with its terminator needs 11 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

hresult_error::hresult_error(HRESULT code) : Exception(hresult_text(code)), code_(code) {}
hresult_error::hresult_error(HRESULT code, std::string message)
    : Exception(std::move(message)), code_(code) {}

HRESULT to_hresult(const std::exception_ptr& e) noexcept {
  if (!e) return S_OK;
  try {
    std::rethrow_exception(e);
  } catch (const hresult_error& h) {
    return h.code();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

std::string message_of(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return {};
  }
}

}  // namespace platform
