#pragma once
// Detail codes under ServiceCode::General.
#include <cstdint>

namespace GranitorSDK::Service {

enum class GeneralDetailCode : std::uint16_t {
  Unknown = 0,
  InvalidRequestParameter = 1,
  SystemInterfaceDeviceNotFound = 0x1001,
  DeviceMetadataNotFound = 0x1002,
};

}  // namespace GranitorSDK::Service
