#pragma once
// Request data of "TurnCameraLightOnForTime": the switch-off time to set.
#include <cstdint>

namespace GranitorSDK::Service::AppService::Services::CameraLight {

class TurnCameraLightOnForTimeRequestData {
 public:
  // Seconds until the camera light switches itself off; 0 is off. JSON member "time".
  std::uint8_t Time() const noexcept { return _time; }
  void SetTime(std::uint8_t value) noexcept { _time = value; }

 private:
  std::uint8_t _time = 0;
};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
