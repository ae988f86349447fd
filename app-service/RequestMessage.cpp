/*
 * Turns the property set of one request into a typed message and hands on what a service needs.
 * TryParse looks up the four entries, converts the version text to a float and builds the message
 * in the caller's optional. ToServiceParameter later copies version, action and data out of it.
 */
#include "app-service/RequestMessage.h"

#include "platform/globalization/number_parse.h"

namespace GranitorSDK::Service {
namespace {

using platform::appmodel::PropertyKind;
using platform::appmodel::PropertyValue;

// The kind is tested before GetString, so a req_data entry holding a number, say, becomes nullopt
// and the request still parses.
std::optional<rt::hstring> AsText(const PropertyValue& value) {
  if (value.Kind() != PropertyKind::String) return std::nullopt;
  return value.GetString();
}

}  // namespace

RequestMessage::RequestMessage(std::optional<rt::hstring> serviceName, float reqVer,
                               std::optional<rt::hstring> reqAction, std::optional<rt::hstring> reqData)
    : _serviceName(std::move(serviceName)),
      _requestVersion(reqVer),
      _requestAction(std::move(reqAction)),
      _requestData(std::move(reqData)) {}

bool RequestMessage::TryParse(const platform::appmodel::ValueSet* src,
                              std::optional<RequestMessage>& dest) noexcept {
  // Cleared first, so that the early returns below cannot leave a message from an earlier call.
  dest.reset();
  try {
    if (!src) return false;
    // Lookup fails for an absent key.
    PropertyValue serviceName = src->Lookup(ServiceNameKey);
    PropertyValue version = src->Lookup(RequestVersionKey);
    PropertyValue action = src->Lookup(RequestActionKey);
    PropertyValue data = src->Lookup(RequestDataKey);

    std::optional<rt::hstring> versionText = AsText(version);
    float reqVer = 0;
    // The version is the one text that may not be null; a null name, action or data is passed on
    // as it is.
    if (!versionText || !platform::globalization::TryParseSingle(*versionText, reqVer)) return false;

    dest.emplace(AsText(serviceName), reqVer, AsText(action), AsText(data));
    return true;
  } catch (...) {
    dest.reset();
    return false;
  }
}

ServiceParameter RequestMessage::ToServiceParameter() const {
  return ServiceParameter(_requestVersion, _requestAction, _requestData);
}

}  // namespace GranitorSDK::Service
