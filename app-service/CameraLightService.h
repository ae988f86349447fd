#pragma once
// The camera-light service: its action table maps each action name to a
// handler that reads the request data, opens the device controller if it is
// closed, makes one device call and writes the response data.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app-service/IGranitorSDKService.h"
#include "app-service/IMiscController.h"
#include "platform/runtime/coroutine_task.h"
#include "platform/runtime/hstring.h"

namespace GranitorSDK::Service::AppService::Services::CameraLight {

class CameraLightService final : public IGranitorSDKService {
 public:
  // Switch-off times in seconds; 0 is off.
  static constexpr std::uint8_t DefaultCameraLightTime = 6;
  static constexpr std::uint8_t TurnOffCameraLightTime = 0;
  static constexpr std::uint8_t MinCameraLightTime = 0;
  static constexpr std::uint8_t MaxCameraLightTime = 255;

  // ArgumentNullException naming "misc" when misc is absent.
  explicit CameraLightService(std::shared_ptr<IMiscController> misc);

  rt::hstring ServiceName() const override { return _serviceName; }
  rt::coroutine_task<ServiceResult> ExecuteAsync(std::optional<ServiceParameter> param) override;
  // Switches the light off. A controller that is not open, or a failing
  // switch-off, leaves the light as it is: the failure stays here, since the
  // registry's teardown must go on. A second call does nothing.
  void Dispose() override;

 private:
  // Request data text in (may be absent), response JSON text out.
  using Handler = std::function<rt::coroutine_task<rt::hstring>(std::optional<rt::hstring>)>;

  rt::coroutine_task<void> OpenMiscIfClosedAsync();

  rt::coroutine_task<rt::hstring> SetCameraLightOn(std::optional<rt::hstring> param);
  rt::coroutine_task<rt::hstring> SetCameraLightOff(std::optional<rt::hstring> param);
  rt::coroutine_task<rt::hstring> GetCameraLightTime(std::optional<rt::hstring> param);
  rt::coroutine_task<rt::hstring> TurnCameraLightOnForTime(std::optional<rt::hstring> param);
  rt::coroutine_task<rt::hstring> IsCameraLightOn(std::optional<rt::hstring> param);

  // The handlers' one sequence: read the request (Request), take what the
  // device call needs from it (prepare), open, call the device (call, giving the
  // Response), then write the response outside the failure mapping.
  template <class Request, class Prepare, class Call>
  rt::coroutine_task<rt::hstring> RunActionAsync(std::optional<rt::hstring> param, Prepare prepare, Call call);

  // CameraLight/InvalidRequestData for any failure.
  template <class T>
  static std::optional<T> DeserializeRequestData(const std::optional<rt::hstring>& reqData);
  // General/Unknown for any failure.
  template <class T>
  static rt::hstring SerializeResponseData(const T& resData);

  const rt::hstring _serviceName;
  const std::shared_ptr<IMiscController> _miscCtrl;
  std::vector<std::pair<rt::hstring, Handler>> _actions;
  std::atomic<bool> _disposed{false};
};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
