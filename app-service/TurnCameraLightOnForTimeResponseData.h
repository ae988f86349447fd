#pragma once
// Response data of "TurnCameraLightOnForTime": no members.
namespace GranitorSDK::Service::AppService::Services::CameraLight {

class TurnCameraLightOnForTimeResponseData {};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
