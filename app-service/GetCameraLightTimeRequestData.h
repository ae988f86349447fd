#pragma once
// Request data of "GetCameraLightTime" and of "IsCameraLightOn": no members.
namespace GranitorSDK::Service::AppService::Services::CameraLight {

class GetCameraLightTimeRequestData {};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
