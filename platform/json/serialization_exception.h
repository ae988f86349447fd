#pragma once
// What the data-contract JSON serializer fails with: a text it cannot read
// (not well-formed, a value that does not convert, a broken encoding) or a
// contract's own refusal.
#include <string>

#include "platform/core/exception.h"

namespace platform::json {

class SerializationException : public Exception {
 public:
  explicit SerializationException(std::string message) : Exception(std::move(message)) {}
};

}  // namespace platform::json
