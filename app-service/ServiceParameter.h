#pragma once
// What a service is given for one request: version, action name and the
// action's request data (texts may be null).
#include <optional>

#include "platform/runtime/hstring.h"

namespace GranitorSDK::Service {

class ServiceParameter {
 public:
  ServiceParameter(float version, std::optional<rt::hstring> action, std::optional<rt::hstring> parameter);

  float Version() const noexcept { return _version; }
  const std::optional<rt::hstring>& Action() const noexcept { return _action; }
  const std::optional<rt::hstring>& Parameter() const noexcept { return _parameter; }

 private:
  float _version;
  std::optional<rt::hstring> _action;
  std::optional<rt::hstring> _parameter;
};

}  // namespace GranitorSDK::Service
