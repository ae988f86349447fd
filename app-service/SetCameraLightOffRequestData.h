#pragma once
// Request data of "SetCameraLightOff": no members.
namespace GranitorSDK::Service::AppService::Services::CameraLight {

class SetCameraLightOffRequestData {};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
