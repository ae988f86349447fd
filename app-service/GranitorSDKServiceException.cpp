/*
 * Builds the exception and packs its three code parts into one number, fixed at construction.
 */
#include "app-service/GranitorSDKServiceException.h"

namespace GranitorSDK::Service {

// A failure with a service code of value 2 and detail 5 gives 0x80020005; without the failure flag
// it is 0x00020005.
GranitorSDKServiceException::GranitorSDKServiceException(bool isFailure, ServiceCode code,
                                                         std::uint16_t detailCode, std::string message,
                                                         std::exception_ptr innnerEx)
    : platform::Exception(std::move(message), std::move(innnerEx)),
      _errorCode((isFailure ? 0x80000000u : 0u) | (static_cast<std::uint32_t>(code) << 16) | detailCode) {}

}  // namespace GranitorSDK::Service
