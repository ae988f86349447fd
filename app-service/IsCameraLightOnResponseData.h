#pragma once
// Response data of "IsCameraLightOn".
namespace GranitorSDK::Service::AppService::Services::CameraLight {

class IsCameraLightOnResponseData {
 public:
  // True when the switch-off time is not 0. JSON member "turned_on".
  bool IsTurnedOn() const noexcept { return _isTurnedOn; }
  void SetIsTurnedOn(bool value) noexcept { _isTurnedOn = value; }

 private:
  bool _isTurnedOn = false;
};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
