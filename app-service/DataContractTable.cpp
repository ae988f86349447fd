/*
 * Holds the non-template parts of the contract readers: the range check for a time value and the
 * two refusals raised by OneMember::Read. In a request, such a refusal reaches the client as
 * CameraLight/InvalidRequestData.
 */
#include "app-service/DataContractTable.h"

#include "platform/json/serialization_exception.h"

namespace GranitorSDK::Service::AppService::Services::CameraLight::contracts {

// For example, 255 passes and 256 is refused; -1 becomes 4294967295 in the comparison and is
// refused too.
std::uint8_t TimeMember::ReadValue(platform::json::JsonReader& reader) {
  const std::int32_t value = reader.ReadInt32();
  // Taken as unsigned 32 bits, every negative value lies above 255 too.
  if (static_cast<std::uint32_t>(value) > 255u)
    throw platform::json::SerializationException("The value of \"time\" does not fit an unsigned 8-bit integer.");
  return static_cast<std::uint8_t>(value);
}

void ThrowMemberGivenTwice(std::string_view member) {
  throw platform::json::SerializationException("The member \"" + std::string(member) + "\" is given twice.");
}

void ThrowMemberNull(std::string_view member) {
  throw platform::json::SerializationException("The member \"" + std::string(member) + "\" cannot be null.");
}

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight::contracts
