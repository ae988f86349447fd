/*
 * Passes the message and any cause to platform::Exception and adds no state; OpenMiscIfClosedAsync
 * recognises the failure by its type and reports General/DeviceMetadataNotFound.
 */
#include "app-service/DeviceMetaDataNotFoundException.h"

namespace GranitorSDK::Service {

DeviceMetaDataNotFoundException::DeviceMetaDataNotFoundException() : platform::Exception(std::string()) {}
DeviceMetaDataNotFoundException::DeviceMetaDataNotFoundException(std::string msg) : platform::Exception(std::move(msg)) {}
DeviceMetaDataNotFoundException::DeviceMetaDataNotFoundException(std::string msg, std::exception_ptr innner)
    : platform::Exception(std::move(msg), std::move(innner)) {}

}  // namespace GranitorSDK::Service
