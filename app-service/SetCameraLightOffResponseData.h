#pragma once
// Response data of "SetCameraLightOff": no members.
namespace GranitorSDK::Service::AppService::Services::CameraLight {

class SetCameraLightOffResponseData {};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
