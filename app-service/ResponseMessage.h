#pragma once
// The answer to one request and its response set: "error_code" (the failure
// code as lower-case hexadecimal text, null on success) and "res_data" (the
// result's JSON text, null on failure).
#include <exception>
#include <optional>

#include "platform/appmodel/value_set.h"
#include "platform/runtime/hstring.h"

namespace GranitorSDK::Service {

class ResponseMessage {
 public:
  static inline const rt::hstring ErrorCodeKey{u"error_code"};
  static inline const rt::hstring ResponseDataKey{u"res_data"};

  // Success: no error code, the service's result text.
  explicit ResponseMessage(std::optional<rt::hstring> resData);
  // Failure: a GranitorSDKServiceException keeps its code; any other failure
  // is reported as General/Unknown. Nothing but the code is kept.
  explicit ResponseMessage(std::exception_ptr ex);

  // A new set with both keys; a null text is an entry without a value.
  platform::appmodel::ValueSet ToValueSet() const;

  const std::optional<rt::hstring>& ErrorCode() const noexcept { return _errorCode; }
  void ErrorCode(std::optional<rt::hstring> value) { _errorCode = std::move(value); }
  const std::optional<rt::hstring>& ResponseData() const noexcept { return _responseData; }
  void ResponseData(std::optional<rt::hstring> value) { _responseData = std::move(value); }

 private:
  std::optional<rt::hstring> _errorCode;
  std::optional<rt::hstring> _responseData;
};

}  // namespace GranitorSDK::Service
