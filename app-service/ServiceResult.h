#pragma once
// What a service returns: the JSON text of the action's response data.
#include <optional>

#include "platform/runtime/hstring.h"

namespace GranitorSDK::Service {

class ServiceResult {
 public:
  explicit ServiceResult(std::optional<rt::hstring> resultData);

  const std::optional<rt::hstring>& ResultData() const noexcept { return _resultData; }

 private:
  std::optional<rt::hstring> _resultData;
};

}  // namespace GranitorSDK::Service
