#pragma once
// A parsed request set: "service_name", "req_version", "req_action", "req_data".
// Texts are kept exactly as sent; a text is null when its entry held no text.
#include <optional>

#include "app-service/ServiceParameter.h"
#include "platform/appmodel/value_set.h"
#include "platform/runtime/hstring.h"

namespace GranitorSDK::Service {

class RequestMessage {
 public:
  static inline const rt::hstring ServiceNameKey{u"service_name"};
  static inline const rt::hstring RequestVersionKey{u"req_version"};
  static inline const rt::hstring RequestActionKey{u"req_action"};
  static inline const rt::hstring RequestDataKey{u"req_data"};

  RequestMessage(std::optional<rt::hstring> serviceName, float reqVer, std::optional<rt::hstring> reqAction,
                 std::optional<rt::hstring> reqData);

  // Parses a request set. All four keys must be present; a value that is not
  // a text becomes null; the version text must be a number under the current
  // culture. Never throws: on any failure (src null included) dest is reset
  // and the result is false.
  static bool TryParse(const platform::appmodel::ValueSet* src, std::optional<RequestMessage>& dest) noexcept;

  // Version, action and data; the service name has served to choose the service.
  ServiceParameter ToServiceParameter() const;

  const std::optional<rt::hstring>& ServiceName() const noexcept { return _serviceName; }
  void ServiceName(std::optional<rt::hstring> value) { _serviceName = std::move(value); }
  float RequestVersion() const noexcept { return _requestVersion; }
  void RequestVersion(float value) noexcept { _requestVersion = value; }
  const std::optional<rt::hstring>& RequestAction() const noexcept { return _requestAction; }
  void RequestAction(std::optional<rt::hstring> value) { _requestAction = std::move(value); }
  const std::optional<rt::hstring>& RequestData() const noexcept { return _requestData; }
  void RequestData(std::optional<rt::hstring> value) { _requestData = std::move(value); }

 private:
  std::optional<rt::hstring> _serviceName;
  float _requestVersion;
  std::optional<rt::hstring> _requestAction;
  std::optional<rt::hstring> _requestData;
};

}  // namespace GranitorSDK::Service
