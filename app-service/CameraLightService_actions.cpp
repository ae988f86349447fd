// The five action handlers of CameraLightService, one family: request data
// first, then the open step, one device call and the response.
#include <cstdint>
#include <exception>
#include <variant>

#include "app-service/CameraLightDetailCode.h"
#include "app-service/CameraLightService.h"
#include "app-service/DeviceNotFoundException.h"
#include "app-service/GeneralDetailCode.h"
#include "app-service/GranitorSDKServiceException.h"
#include "app-service/JsonSerializer.h"
#include "platform/core/exception.h"

namespace GranitorSDK::Service::AppService::Services::CameraLight {
namespace {

// The text comes from the caught exception, which is also passed along whole, so the cause is not
// lost behind the new code.
GranitorSDKServiceException Failure(ServiceCode code, std::uint16_t detail, const std::exception_ptr& caught) {
  return GranitorSDKServiceException(true, code, detail, platform::message_of(caught), caught);
}

// Throws a handler's failure as the client is to see it: a service exception
// as it is, a device reported absent as CameraLight/DeviceNotExist, anything
// else as General/Unknown.
[[noreturn]] void ThrowActionFailure(const std::exception_ptr& caught) {
  // Rethrowing is the way to learn the type held by an exception_ptr. A DeviceNotFoundException
  // gets here only from the device call: one raised while opening was already turned into
  // General/SystemInterfaceDeviceNotFound by OpenMiscIfClosedAsync and leaves through the first
  // handler unchanged.
  try {
    std::rethrow_exception(caught);
  } catch (const GranitorSDKServiceException&) {
    throw;
  } catch (const DeviceNotFoundException&) {
    throw Failure(ServiceCode::CameraLight, static_cast<std::uint16_t>(CameraLightDetailCode::DeviceNotExist), caught);
  } catch (...) {
    throw Failure(ServiceCode::General, static_cast<std::uint16_t>(GeneralDetailCode::Unknown), caught);
  }
}

// What the four actions that discard their request take from it.
constexpr auto kNothing = [](const auto&) { return std::monostate(); };

}  // namespace

// The result is empty, without a failure, when the text is a JSON null; the caller's prepare step
// decides whether that matters. The exception thrown here is already a service exception, so
// ThrowActionFailure lets it through as it is.
template <class T>
std::optional<T> CameraLightService::DeserializeRequestData(const std::optional<rt::hstring>& reqData) {
  try {
    return JsonSerializer::Deserialize<T>(reqData);
  } catch (...) {
    throw Failure(ServiceCode::CameraLight, static_cast<std::uint16_t>(CameraLightDetailCode::InvalidRequestData),
                  std::current_exception());
  }
}

// RunActionAsync calls this after its try block, so nothing there would map a failure; the mapping
// to General/Unknown has to happen here.
template <class T>
rt::hstring CameraLightService::SerializeResponseData(const T& resData) {
  try {
    return JsonSerializer::Serialize<T>(resData);
  } catch (...) {
    throw Failure(ServiceCode::General, static_cast<std::uint16_t>(GeneralDetailCode::Unknown),
                  std::current_exception());
  }
}

// Argument and Response are deduced from the two callables, so a handler states only its request
// type; with kNothing, Argument is std::monostate. The template is declared in the header but
// defined here, so handlers that use it belong in this file.
template <class Request, class Prepare, class Call>
rt::coroutine_task<rt::hstring> CameraLightService::RunActionAsync(std::optional<rt::hstring> param, Prepare prepare,
                                                                   Call call) {
  using Argument = decltype(prepare(std::optional<Request>()));
  using Response = decltype(call(std::declval<Argument>()));
  // Filled only once the device call has returned. After the try block either this or failure is
  // set, so the dereference at the end always finds a value.
  std::optional<Response> response;
  std::exception_ptr failure;
  try {
    // The request is read even by actions that discard it, and before the open step: malformed
    // text fails with InvalidRequestData without the device being opened or called.
    Argument argument = prepare(DeserializeRequestData<Request>(param));
    co_await OpenMiscIfClosedAsync();
    response.emplace(call(std::move(argument)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) ThrowActionFailure(failure);
  co_return SerializeResponseData(*response);
}

// The handler is not a coroutine itself; it returns the task of RunActionAsync, which takes the
// text and both callables by value and so keeps them across suspension. The captured this is a
// plain pointer: the service must outlive the task.
rt::coroutine_task<rt::hstring> CameraLightService::SetCameraLightOn(std::optional<rt::hstring> param) {
  return RunActionAsync<SetCameraLightOnRequestData>(std::move(param), kNothing, [this](std::monostate) {
    _miscCtrl->SetUSBCameraLightAutoOffTime(DefaultCameraLightTime);
    return SetCameraLightOnResponseData();
  });
}

// Switching off is the same device call as switching on, with a time of 0 instead of 6.
rt::coroutine_task<rt::hstring> CameraLightService::SetCameraLightOff(std::optional<rt::hstring> param) {
  return RunActionAsync<SetCameraLightOffRequestData>(std::move(param), kNothing, [this](std::monostate) {
    _miscCtrl->SetUSBCameraLightAutoOffTime(TurnOffCameraLightTime);
    return SetCameraLightOffResponseData();
  });
}

rt::coroutine_task<rt::hstring> CameraLightService::GetCameraLightTime(std::optional<rt::hstring> param) {
  return RunActionAsync<GetCameraLightTimeRequestData>(std::move(param), kNothing, [this](std::monostate) {
    GetCameraLightTimeResponseData response;
    response.SetTime(_miscCtrl->GetUSBCameraLightAutoOffTime());
    return response;
  });
}

// The given time goes to the device unchanged: {"time":10} sets 10 seconds. An object without the
// member keeps the default 0 and therefore switches the light off, while 256 is refused during
// reading and never reaches the device.
rt::coroutine_task<rt::hstring> CameraLightService::TurnCameraLightOnForTime(std::optional<rt::hstring> param) {
  return RunActionAsync<TurnCameraLightOnForTimeRequestData>(
      std::move(param),
      [](const std::optional<TurnCameraLightOnForTimeRequestData>& request) {
        // The text null reads as no object: there is no time to take.
        if (!request) throw platform::Exception("The request data holds no object to take the time from.");
        return request->Time();  // 0..255, checked when it was read
      },
      [this](std::uint8_t time) {
        _miscCtrl->SetUSBCameraLightAutoOffTime(time);
        return TurnCameraLightOnForTimeResponseData();
      });
}

// The state is derived from the auto-off time: a reported 6 gives true, 0 gives false.
rt::coroutine_task<rt::hstring> CameraLightService::IsCameraLightOn(std::optional<rt::hstring> param) {
  return RunActionAsync<GetCameraLightTimeRequestData>(std::move(param), kNothing, [this](std::monostate) {
    IsCameraLightOnResponseData response;
    response.SetIsTurnedOn(_miscCtrl->GetUSBCameraLightAutoOffTime() != TurnOffCameraLightTime);
    return response;
  });
}

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
