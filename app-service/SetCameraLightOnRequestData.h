#pragma once
// Request data of "SetCameraLightOn": no members.
namespace GranitorSDK::Service::AppService::Services::CameraLight {

class SetCameraLightOnRequestData {};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
