#pragma once
// The device controller is used while it is not open.
#include <exception>
#include <string>

#include "platform/core/exception.h"

namespace GranitorSDK::Service {

class MiscNotOpenedException : public platform::Exception {
 public:
  MiscNotOpenedException();
  explicit MiscNotOpenedException(std::string msg);
  MiscNotOpenedException(std::string msg, std::exception_ptr innner);
};

}  // namespace GranitorSDK::Service
