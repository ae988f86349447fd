#pragma once
// The platform's base exception (message text and inner exception) and
// hresult_error, what a failing HRESULT becomes when it crosses an interface.
#include <exception>
#include <string>

#include "platform/core/hresult.h"

namespace platform {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::exception_ptr inner = nullptr)
      : message_(std::move(message)), inner_(std::move(inner)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  const std::exception_ptr& InnerException() const noexcept { return inner_; }

 private:
  std::string message_;
  std::exception_ptr inner_;
};

class hresult_error : public Exception {
 public:
  explicit hresult_error(HRESULT code);
  hresult_error(HRESULT code, std::string message);
  HRESULT code() const noexcept { return code_; }

 private:
  HRESULT code_;
};

// Throws hresult_error when hr is a failure.
inline void check_hresult(HRESULT hr) {
  if (FAILED(hr)) throw hresult_error(hr);
}

// The HRESULT that an exception in flight stands for: hresult_error's own code,
// E_OUTOFMEMORY for bad_alloc, E_FAIL for anything else.
HRESULT to_hresult(const std::exception_ptr& e) noexcept;

// The message of an exception in flight: what() of a standard exception, empty for anything else.
std::string message_of(const std::exception_ptr& e);

// The text the platform shows for a failure code, e.g. "0x80070057".
std::string hresult_text(HRESULT hr);

}  // namespace platform
