#pragma once
// The contract table: for each of the camera-light service's nine JSON data
// contracts its contract name, its namespace, its member names and its reader
// and writer. Only these types are read or written as JSON.
//
// A contract's reader takes the members of the object in text order. A name is
// compared whole and with regard to case; any other member is skipped with its
// whole value. The contract's member given twice is refused before its value is
// looked at; so is a null value. "time" reads through the JSON reader's signed
// 32-bit conversion and must then lie in 0..255; "turned_on" reads as a
// Boolean. A member that does not occur keeps its default (0, false). Writing
// always writes the member.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app-service/GetCameraLightTimeRequestData.h"
#include "app-service/GetCameraLightTimeResponseData.h"
#include "app-service/IsCameraLightOnResponseData.h"
#include "app-service/SetCameraLightOffRequestData.h"
#include "app-service/SetCameraLightOffResponseData.h"
#include "app-service/SetCameraLightOnRequestData.h"
#include "app-service/SetCameraLightOnResponseData.h"
#include "app-service/TurnCameraLightOnForTimeRequestData.h"
#include "app-service/TurnCameraLightOnForTimeResponseData.h"
#include "platform/json/data_contract_json_serializer.h"

namespace GranitorSDK::Service::AppService::Services::CameraLight::contracts {

inline constexpr std::string_view kNamespace =
    "http://schemas.datacontract.org/2004/07/GranitorSDK.Service.AppService.Services.CameraLight";
static_assert(kNamespace.starts_with(platform::json::kDataContractNamespacePrefix));

// "time": an unsigned 8-bit number of seconds.
struct TimeMember {
  static constexpr std::string_view Name = "time";
  static std::uint8_t ReadValue(platform::json::JsonReader& reader);
  static void WriteValue(platform::json::JsonWriter& writer, std::uint8_t value) { writer.WriteUnsigned(value); }
};

// "turned_on": a Boolean.
struct TurnedOnMember {
  static constexpr std::string_view Name = "turned_on";
  static bool ReadValue(platform::json::JsonReader& reader) { return reader.ReadBoolean(); }
  static void WriteValue(platform::json::JsonWriter& writer, bool value) { writer.WriteBoolean(value); }
};

// Reader and writer of a contract without members.
template <class C>
struct NoMembers {
  static constexpr std::array<std::string_view, 0> Members{};
  static C Read(platform::json::JsonReader& reader) {
    std::string name;
    while (reader.ReadMemberName(name)) reader.Skip();
    return C();
  }
  static void Write(platform::json::JsonWriter&, const C&) {}
};

[[noreturn]] void ThrowMemberGivenTwice(std::string_view member);
[[noreturn]] void ThrowMemberNull(std::string_view member);

// Reader and writer of a contract with one member, held through its getter and setter.
template <class C, class Member, auto Get, auto Set>
struct OneMember {
  static constexpr std::array<std::string_view, 1> Members{Member::Name};
  static C Read(platform::json::JsonReader& reader) {
    C value;
    bool read = false;
    std::string name;
    while (reader.ReadMemberName(name)) {
      if (name != Member::Name) {
        reader.Skip();
        continue;
      }
      if (read) ThrowMemberGivenTwice(Member::Name);
      if (reader.IsNull()) ThrowMemberNull(Member::Name);
      (value.*Set)(Member::ReadValue(reader));
      read = true;
    }
    return value;
  }
  static void Write(platform::json::JsonWriter& writer, const C& value) {
    writer.WriteMemberName(Member::Name);
    Member::WriteValue(writer, (value.*Get)());
  }
};

// The member set of each contract.
using SetCameraLightOnRequestDataMembers = NoMembers<SetCameraLightOnRequestData>;
using SetCameraLightOnResponseDataMembers = NoMembers<SetCameraLightOnResponseData>;
using SetCameraLightOffRequestDataMembers = NoMembers<SetCameraLightOffRequestData>;
using SetCameraLightOffResponseDataMembers = NoMembers<SetCameraLightOffResponseData>;
using GetCameraLightTimeRequestDataMembers = NoMembers<GetCameraLightTimeRequestData>;
using GetCameraLightTimeResponseDataMembers =
    OneMember<GetCameraLightTimeResponseData, TimeMember, &GetCameraLightTimeResponseData::Time,
              &GetCameraLightTimeResponseData::SetTime>;
using TurnCameraLightOnForTimeRequestDataMembers =
    OneMember<TurnCameraLightOnForTimeRequestData, TimeMember, &TurnCameraLightOnForTimeRequestData::Time,
              &TurnCameraLightOnForTimeRequestData::SetTime>;
using TurnCameraLightOnForTimeResponseDataMembers = NoMembers<TurnCameraLightOnForTimeResponseData>;
using IsCameraLightOnResponseDataMembers =
    OneMember<IsCameraLightOnResponseData, TurnedOnMember, &IsCameraLightOnResponseData::IsTurnedOn,
              &IsCameraLightOnResponseData::SetIsTurnedOn>;

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight::contracts

#define CAMERA_LIGHT_CONTRACT(Type)                                                                   \
  template <>                                                                                         \
  struct platform::json::DataContract<GranitorSDK::Service::AppService::Services::CameraLight::Type>  \
      : GranitorSDK::Service::AppService::Services::CameraLight::contracts::Type##Members {           \
    static constexpr std::string_view Name = #Type;                                                   \
    static constexpr std::string_view Namespace =                                                     \
        GranitorSDK::Service::AppService::Services::CameraLight::contracts::kNamespace;               \
  };

CAMERA_LIGHT_CONTRACT(SetCameraLightOnRequestData)
CAMERA_LIGHT_CONTRACT(SetCameraLightOnResponseData)
CAMERA_LIGHT_CONTRACT(SetCameraLightOffRequestData)
CAMERA_LIGHT_CONTRACT(SetCameraLightOffResponseData)
CAMERA_LIGHT_CONTRACT(GetCameraLightTimeRequestData)
CAMERA_LIGHT_CONTRACT(GetCameraLightTimeResponseData)
CAMERA_LIGHT_CONTRACT(TurnCameraLightOnForTimeRequestData)
CAMERA_LIGHT_CONTRACT(TurnCameraLightOnForTimeResponseData)
CAMERA_LIGHT_CONTRACT(IsCameraLightOnResponseData)

#undef CAMERA_LIGHT_CONTRACT
