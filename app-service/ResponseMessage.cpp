/*
 * Builds the two-entry answer to a request from either a result text or a caught exception. For an
 * exception, the code is extracted first and then turned into hexadecimal text; ToValueSet writes
 * both texts out.
 */
#include "app-service/ResponseMessage.h"

#include <cstdint>
#include <cstdio>

#include "app-service/GeneralDetailCode.h"
#include "app-service/GranitorSDKServiceException.h"

namespace GranitorSDK::Service {
namespace {

using platform::appmodel::PropertyValue;

// Lower-case hexadecimal, no prefix, no leading zeros.
rt::hstring ErrorCodeText(std::uint32_t code) {
  // A 32-bit value has at most eight hexadecimal digits, and the ninth place is for the
  // terminator; 0x1A gives "1a".
  char text[9];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(code));
  return rt::to_hstring(text);
}

// Rethrows the exception to find its type. A null pointer falls through to the end with an empty
// message, as does an exception not derived from std::exception.
std::uint32_t CodeOf(const std::exception_ptr& ex) {
  std::string message;
  try {
    if (ex) std::rethrow_exception(ex);
  } catch (const GranitorSDKServiceException& e) {
    return e.ErrorCode();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // This temporary exists to have its class compute the code; the message goes no further.
  return GranitorSDKServiceException(true, ServiceCode::General,
                                     static_cast<std::uint16_t>(GeneralDetailCode::Unknown),
                                     std::move(message), ex)
      .ErrorCode();
}

PropertyValue TextValue(const std::optional<rt::hstring>& text) {
  return text ? PropertyValue::CreateString(*text) : PropertyValue();
}

}  // namespace

ResponseMessage::ResponseMessage(std::optional<rt::hstring> resData)
    : _errorCode(std::nullopt), _responseData(std::move(resData)) {}

ResponseMessage::ResponseMessage(std::exception_ptr ex)
    : _errorCode(ErrorCodeText(CodeOf(ex))), _responseData(std::nullopt) {}

platform::appmodel::ValueSet ResponseMessage::ToValueSet() const {
  platform::appmodel::ValueSet set;
  set.Add(ErrorCodeKey, TextValue(_errorCode));
  set.Add(ResponseDataKey, TextValue(_responseData));
  return set;
}

}  // namespace GranitorSDK::Service
