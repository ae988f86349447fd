/*
 * Passes the message and any cause to platform::Exception and adds no state; handlers recognise
 * the failure by its type alone.
 */
#include "app-service/DeviceNotFoundException.h"

namespace GranitorSDK::Service {

DeviceNotFoundException::DeviceNotFoundException() : platform::Exception(std::string()) {}
DeviceNotFoundException::DeviceNotFoundException(std::string msg) : platform::Exception(std::move(msg)) {}
DeviceNotFoundException::DeviceNotFoundException(std::string msg, std::exception_ptr innner)
    : platform::Exception(std::move(msg), std::move(innner)) {}

}  // namespace GranitorSDK::Service
