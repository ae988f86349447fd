#pragma once
// The failure that a request's response reports as its "error_code".
#include <cstdint>
#include <exception>
#include <string>

#include "app-service/ServiceCode.h"
#include "platform/core/exception.h"

namespace GranitorSDK::Service {

class GranitorSDKServiceException : public platform::Exception {
 public:
  // detailCode is the value of a GeneralDetailCode or CameraLightDetailCode member.
  GranitorSDKServiceException(bool isFailure, ServiceCode code, std::uint16_t detailCode,
                              std::string message = {}, std::exception_ptr innnerEx = nullptr);

  // Failure flag in bit 31, service code in bits 16-23, detail code in bits 0-15.
  std::uint32_t ErrorCode() const noexcept { return _errorCode; }

 private:
  std::uint32_t _errorCode;
};

}  // namespace GranitorSDK::Service
