#include "app-service/CameraLightService.h"

#include <exception>
#include <string>

#include "app-service/DeviceMetaDataNotFoundException.h"
#include "app-service/DeviceNotFoundException.h"
#include "app-service/GeneralDetailCode.h"
#include "app-service/GranitorSDKServiceException.h"
#include "platform/appmodel/argument_exception.h"
#include "platform/globalization/compare.h"

namespace GranitorSDK::Service::AppService::Services::CameraLight {
namespace {

GranitorSDKServiceException GeneralFailure(GeneralDetailCode detail, const std::exception& caught) {
  return GranitorSDKServiceException(true, ServiceCode::General, static_cast<std::uint16_t>(detail), caught.what(),
                                     std::current_exception());
}

}  // namespace

CameraLightService::CameraLightService(std::shared_ptr<IMiscController> misc)
    : _serviceName(u"CameraLight"), _miscCtrl(std::move(misc)) {
  if (!_miscCtrl) throw platform::appmodel::ArgumentNullException("misc");
  // Each handler is bound to this instance; a handler's coroutine takes its
  // argument by value, so nothing it needs lives in the lambda.
  _actions = {
      {u"SetCameraLightOn", [this](std::optional<rt::hstring> p) { return SetCameraLightOn(std::move(p)); }},
      {u"SetCameraLightOff", [this](std::optional<rt::hstring> p) { return SetCameraLightOff(std::move(p)); }},
      {u"GetCameraLightTime", [this](std::optional<rt::hstring> p) { return GetCameraLightTime(std::move(p)); }},
      {u"TurnCameraLightOnForTime",
       [this](std::optional<rt::hstring> p) { return TurnCameraLightOnForTime(std::move(p)); }},
      {u"IsCameraLightOn", [this](std::optional<rt::hstring> p) { return IsCameraLightOn(std::move(p)); }},
  };
}

rt::coroutine_task<ServiceResult> CameraLightService::ExecuteAsync(std::optional<ServiceParameter> param) {
  if (!param) throw platform::appmodel::ArgumentNullException("param");
  // The first entry in table order that the culture's ignore-case comparison
  // finds equal; an absent action name matches none.
  const Handler* handler = nullptr;
  if (const std::optional<rt::hstring>& action = param->Action()) {
    for (const auto& [name, entry] : _actions) {
      if (platform::globalization::CompareIgnoreCase(*action, name) == 0) {
        handler = &entry;
        break;
      }
    }
  }
  if (!handler)
    throw GranitorSDKServiceException(true, ServiceCode::General,
                                      static_cast<std::uint16_t>(GeneralDetailCode::InvalidRequestParameter));
  rt::hstring result = co_await (*handler)(param->Parameter());
  co_return ServiceResult(std::move(result));
}

rt::coroutine_task<void> CameraLightService::OpenMiscIfClosedAsync() {
  try {
    if (_miscCtrl->IsOpened()) co_return;
    co_await _miscCtrl->OpenAsync();
  } catch (const DeviceNotFoundException& e) {
    throw GeneralFailure(GeneralDetailCode::SystemInterfaceDeviceNotFound, e);
  } catch (const DeviceMetaDataNotFoundException& e) {
    throw GeneralFailure(GeneralDetailCode::DeviceMetadataNotFound, e);
  } catch (const std::exception& e) {
    throw GeneralFailure(GeneralDetailCode::Unknown, e);
  } catch (...) {
    throw GranitorSDKServiceException(true, ServiceCode::General,
                                      static_cast<std::uint16_t>(GeneralDetailCode::Unknown), {},
                                      std::current_exception());
  }
}

void CameraLightService::Dispose() {
  if (_disposed.exchange(true)) return;
  try {
    _miscCtrl->SetUSBCameraLightAutoOffTime(TurnOffCameraLightTime);
  } catch (...) {
    // Not open (never opened, or closed after a failed open), or the device
    // call failed: there is nothing to switch off, or nothing more to try.
  }
}

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
