/*
 * Moves both texts into the object, which has no setters, so a service sees the values given here.
 */
#include "app-service/ServiceParameter.h"

namespace GranitorSDK::Service {

ServiceParameter::ServiceParameter(float version, std::optional<rt::hstring> action,
                                   std::optional<rt::hstring> parameter)
    : _version(version), _action(std::move(action)), _parameter(std::move(parameter)) {}

}  // namespace GranitorSDK::Service
