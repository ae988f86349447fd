#pragma once
// The parts of a failure code (bit 31 failure flag, bits 16-23 service code,
// bits 0-15 detail code, read according to the service code).
#include <cstdint>

namespace GranitorSDK::Service {

enum class ServiceCode : std::uint8_t {
  General = 1,
  CameraLight = 2,
};

}  // namespace GranitorSDK::Service
