#pragma once
// Detail codes under ServiceCode::CameraLight.
#include <cstdint>

namespace GranitorSDK::Service {

enum class CameraLightDetailCode : std::uint16_t {
  InvalidRequestData = 1,
  DeviceNotExist = 0x1001,
};

}  // namespace GranitorSDK::Service
