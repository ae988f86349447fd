#pragma once
// Response data of "SetCameraLightOn": no members.
namespace GranitorSDK::Service::AppService::Services::CameraLight {

class SetCameraLightOnResponseData {};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
