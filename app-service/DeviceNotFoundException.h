#pragma once
// The driver's device is not there.
#include <exception>
#include <string>

#include "platform/core/exception.h"

namespace GranitorSDK::Service {

class DeviceNotFoundException : public platform::Exception {
 public:
  DeviceNotFoundException();
  explicit DeviceNotFoundException(std::string msg);
  DeviceNotFoundException(std::string msg, std::exception_ptr innner);
};

}  // namespace GranitorSDK::Service
