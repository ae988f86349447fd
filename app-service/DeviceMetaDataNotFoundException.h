#pragma once
// Access to the driver's device interface was denied.
#include <exception>
#include <string>

#include "platform/core/exception.h"

namespace GranitorSDK::Service {

class DeviceMetaDataNotFoundException : public platform::Exception {
 public:
  DeviceMetaDataNotFoundException();
  explicit DeviceMetaDataNotFoundException(std::string msg);
  DeviceMetaDataNotFoundException(std::string msg, std::exception_ptr innner);
};

}  // namespace GranitorSDK::Service
