/*
 * Turns a stored failure into what an operation's caller sees: an hresult_error, or the answer
 * whether it means cancellation.
 */
#include "platform/runtime/async_operation.h"

namespace rt::impl {

void throw_as_hresult_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::hresult_error&) {
    // A bare throw keeps the dynamic type, so operation_canceled arrives unsliced.
    throw;
  } catch (const std::exception& e) {
    throw platform::hresult_error(platform::to_hresult(failure), e.what());
  } catch (...) {
    throw platform::hresult_error(platform::to_hresult(failure));
  }
}

bool is_cancellation(const std::exception_ptr& failure) noexcept {
  return platform::to_hresult(failure) == HRESULT_FROM_WIN32(ERROR_CANCELLED);
}

}  // namespace rt::impl
