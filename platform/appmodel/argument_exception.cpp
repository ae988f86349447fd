#include "platform/appmodel/argument_exception.h"

namespace platform::appmodel {

// The base is initialised first, so the message reads paramName before it is moved from.
ArgumentNullException::ArgumentNullException(std::string paramName)
    : hresult_error(E_POINTER, "Value cannot be null. (Parameter '" + paramName + "')"),
      paramName_(std::move(paramName)) {}

}  // namespace platform::appmodel
