/*
 * Moves the result text, null or not, into a read-only holder.
 */
#include "app-service/ServiceResult.h"

namespace GranitorSDK::Service {

ServiceResult::ServiceResult(std::optional<rt::hstring> resultData) : _resultData(std::move(resultData)) {}

}  // namespace GranitorSDK::Service
