#pragma once
// The argument failures of the platform's collections: a bad argument
// (E_INVALIDARG) and a missing one (E_POINTER), which names its parameter.
#include <string>

#include "platform/core/exception.h"

namespace platform::appmodel {

class ArgumentException : public hresult_error {
 public:
  explicit ArgumentException(std::string message) : hresult_error(E_INVALIDARG, std::move(message)) {}
};

class ArgumentNullException : public hresult_error {
 public:
  // Message: "Value cannot be null. (Parameter 'name')".
  explicit ArgumentNullException(std::string paramName);
  const std::string& ParamName() const noexcept { return paramName_; }

 private:
  std::string paramName_;
};

}  // namespace platform::appmodel
