// Request processing on any set with any key kinds: RequestMessage::TryParse, a fake service
// whose outcome the input chooses, ResponseMessage; and the app-service controller itself on an
// in-process connection, with the real registry and component on the simulated driver (sessions
// off, so that no key agreement runs per input), absent, busy or reporting the device absent.
//
// Properties: TryParse succeeds exactly when the four keys are there and the version is a
// number text (plain decimals always are, texts with other characters never), keeping every
// text exactly and nulling the others; a response set always has exactly "error_code" and
// "res_data", one of them text and the other null; a service's result is handed on as it is,
// its GranitorSDKServiceException as its code in lower-case hexadecimal, anything else as
// 80010000; the controller answers each request exactly once, with 80010001 for a set that
// does not parse or names no service or action, one of the service's codes otherwise, and on
// a driver that answers, the action's effect on the timer.
//
// Input: a flags byte (bits 0-1 the device: present, absent, busy, device absent; bits 2-4
// the fake service's outcome), the fake's code (32 bits), then the set's entries.
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app-service/GranitorSDKAppServiceController.h"
#include "app-service/GranitorSDKServiceException.h"
#include "app-service/IGranitorSDKService.h"
#include "app-service/RequestMessage.h"
#include "app-service/ResponseMessage.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "fuzz/fuzz_input.h"
#include "platform/appmodel/app_service_trigger_details.h"
#include "platform/appmodel/background_task_instance.h"
#include "platform/globalization/culture.h"
#include "simulator/SysifDriver.h"

namespace {

using fuzz::Check;
using fuzz::Fail;
using fuzz::FuzzInput;
using namespace GranitorSDK::Service;
using namespace platform::appmodel;
using SysifDriverPtr = const rt::com_ptr<simulator::SysifDriver>&;

const char16_t* const kWords[] = {
    u"service_name", u"req_version", u"req_action", u"req_data", u"CameraLight", u"cameralight",
    u"CAMERALIGHT", u"Fake", u"1", u"1.0", u" 2.5 ", u"1e3", u"-0", u"1,000", u"v1", u"", u"SetCameraLightOn",
    u"SetCameraLightOff", u"GetCameraLightTime", u"TurnCameraLightOnForTime", u"IsCameraLightOn",
    u"turncameralightonfortime", u"Blink", u"{}", u"{\"time\":9}", u"{\"time\":256}", u"{\"time\":-1}",
    u"null", u"{\"time\":null}", u"[]", u"{\"time\":1,\"time\":2}", u"{\"x\":{\"time\":3}}", u"Service_Name",
};
constexpr std::size_t kKeys = 4;

rt::hstring Text(FuzzInput& in) {
  const std::uint8_t b = in.Byte();
  if (b < 0xC0) return rt::hstring(kWords[b % std::size(kWords)]);
  std::u16string s;
  for (std::uint8_t i = 0, n = in.Byte() % 16; i < n; ++i) {
    const std::uint8_t c = in.Byte();
    s.push_back(c < 0xF0 ? char16_t(c & 0x7F) : char16_t(in.Le16()));
  }
  return rt::hstring(s);
}

PropertyValue Value(FuzzInput& in, int level) {
  switch (in.Byte() % 9) {
    case 0: return PropertyValue();
    case 1: case 2: case 3: return PropertyValue::CreateString(Text(in));
    case 4: return PropertyValue::CreateInt64(std::int32_t(in.Le32()));
    case 5: return PropertyValue::CreateDouble(double(std::int16_t(in.Le16())) / 4);
    case 6: return PropertyValue::CreateBoolean(in.Bit());
    case 7: return PropertyValue::CreateChar16(char16_t(in.Le16()));
    default: {
      ValueSet nested;
      if (level < 3)
        for (std::uint8_t i = 0, n = in.Byte() % 3; i < n; ++i) {
          rt::hstring key = Text(in);
          nested.Insert(key, Value(in, level + 1));
        }
      return PropertyValue::CreateValueSet(nested);
    }
  }
}

ValueSet RequestSet(FuzzInput& in) {
  ValueSet set;
  // Usually the four keys, each possibly missing; then any other entries.
  const std::uint8_t present = in.Byte();
  for (std::size_t k = 0; k < kKeys; ++k)
    if (!(present >> k & 1)) set.Insert(rt::hstring(kWords[k]), Value(in, 1));
  while (!in.Empty() && set.Size() < 12) {
    rt::hstring key = Text(in);
    set.Insert(key, Value(in, 1));
  }
  return set;
}

std::optional<rt::hstring> TextAt(const ValueSet& set, const char16_t* key) {
  const PropertyValue v = set.Lookup(rt::hstring(key));
  if (v.Kind() != PropertyKind::String) return std::nullopt;
  return v.GetString();
}

bool IsAscii(std::u16string_view s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

std::string Lower(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// The parse as the set's contents say it must go: true/false, or nullopt where only the culture
// knows (texts of digits, signs, separators and exponents that are not plain decimals).
std::optional<bool> ExpectedParse(const ValueSet& set, float& version) {
  for (std::size_t k = 0; k < kKeys; ++k)
    if (!set.HasKey(rt::hstring(kWords[k]))) return false;
  const auto text = TextAt(set, u"req_version");
  if (!text) return false;
  const std::u16string& s = text->str();
  if (!std::all_of(s.begin(), s.end(), [](char16_t c) {
        return (c >= '0' && c <= '9') || std::u16string_view(u"+-.,eE \t\n\v\f\r").find(c) != std::u16string_view::npos;
      }))
    return false;
  const auto digits = [](std::u16string_view v) {
    return !v.empty() && v.size() <= 6 && std::all_of(v.begin(), v.end(), [](char16_t c) { return c >= '0' && c <= '9'; });
  };
  const auto dot = s.find(u'.');
  if (digits(std::u16string_view(s).substr(0, dot)) && (dot == s.npos || digits(std::u16string_view(s).substr(dot + 1)))) {
    version = std::strtof(rt::to_string(s).c_str(), nullptr);
    return true;
  }
  return std::nullopt;
}

// Exactly the two keys, one text and one null; returns the code (nullopt for success).
std::optional<std::string> CheckResponse(const ValueSet& response, std::optional<std::string>* resData = nullptr) {
  Check(response.Size() == 2 && response.HasKey(u"error_code") && response.HasKey(u"res_data"),
        "a response holds error_code and res_data only");
  const PropertyValue code = response.Lookup(u"error_code");
  const PropertyValue data = response.Lookup(u"res_data");
  Check(code.IsNull() || code.Kind() == PropertyKind::String, "error_code is text or null");
  Check(data.IsNull() || data.Kind() == PropertyKind::String, "res_data is text or null");
  Check(code.IsNull() != data.IsNull() || (code.IsNull() && data.IsNull()), "a failure has no res_data");
  if (resData) *resData = data.IsNull() ? std::nullopt : std::optional(rt::to_string(data.GetString()));
  if (code.IsNull()) return std::nullopt;
  return rt::to_string(code.GetString());
}

std::string Hex(std::uint32_t code) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", code);
  return text;
}

// A service that answers as the input says.
class FakeService final : public IGranitorSDKService {
 public:
  std::uint8_t outcome = 0;
  std::uint32_t code = 0;
  std::optional<ServiceParameter> received;
  bool disposed = false;

  rt::hstring ServiceName() const override { return u"Fake"; }
  rt::coroutine_task<ServiceResult> ExecuteAsync(std::optional<ServiceParameter> param) override {
    received = param;
    switch (outcome) {
      case 0: co_return ServiceResult(std::nullopt);
      case 1: co_return ServiceResult(rt::hstring(u"{\"time\":0}"));
      case 2: throw GranitorSDKServiceException(code >> 31, ServiceCode(code >> 16 & 0xFF), std::uint16_t(code));
      case 3: throw std::runtime_error("fake failure");
      case 4: throw 7;
      default: co_return ServiceResult(param ? param->Parameter() : std::nullopt);
    }
  }
  void Dispose() override { disposed = true; }
};

void Messages(const ValueSet& set, FakeService& service) {
  std::optional<RequestMessage> request = RequestMessage(std::nullopt, 9, std::nullopt, std::nullopt);
  const bool parsed = RequestMessage::TryParse(&set, request);
  Check(parsed == request.has_value(), "TryParse leaves a message exactly when it succeeds");
  float version = 0;
  const std::optional<bool> expected = ExpectedParse(set, version);
  if (expected) Check(parsed == *expected, "TryParse succeeds exactly on four keys and a number text");
  std::optional<RequestMessage> none = RequestMessage(std::nullopt, 9, std::nullopt, std::nullopt);
  Check(!RequestMessage::TryParse(nullptr, none) && !none, "no set does not parse");

  std::optional<ResponseMessage> response;
  if (parsed) {
    if (expected) Check(request->RequestVersion() == version, "the version is the text's number");
    Check(request->ServiceName() == TextAt(set, u"service_name") && request->RequestAction() == TextAt(set, u"req_action") &&
              request->RequestData() == TextAt(set, u"req_data"),
          "texts are kept exactly, other kinds become null");
    service.received.reset();
    try {
      response.emplace(service.ExecuteAsync(request->ToServiceParameter()).get().ResultData());
    } catch (...) {
      response.emplace(std::current_exception());
    }
    Check(service.received && service.received->Action() == request->RequestAction() &&
              service.received->Parameter() == request->RequestData() &&
              service.received->Version() == request->RequestVersion(),
          "the service is given version, action and data");
  } else {
    response.emplace(std::make_exception_ptr(
        GranitorSDKServiceException(true, ServiceCode::General, 1)));
  }
  std::optional<std::string> data;
  const std::optional<std::string> code = CheckResponse(response->ToValueSet(), &data);
  if (!parsed) {
    Check(code == "80010001", "a set that does not parse is InvalidRequestParameter");
    return;
  }
  switch (service.outcome) {
    case 0: Check(!code && !data, "a null result is a success without data"); break;
    case 1: Check(!code && data == "{\"time\":0}", "a result is handed on"); break;
    case 2:  // the code has no bits 24-30
      Check(code == Hex(service.code & 0x80FFFFFFu), "a service exception gives its code in lower-case hexadecimal");
      break;
    case 3: case 4: Check(code == "80010000", "any other failure is General/Unknown"); break;
    default: {
      const auto sent = request->RequestData();
      Check(!code && data == (sent ? std::optional(rt::to_string(*sent)) : std::nullopt), "the result text is handed on");
    }
  }
}

// The controller on one connection for one request, the way the host raises it.
void Controller(const ValueSet& set, int device, SysifDriverPtr driver) {
  auto connection = rt::make<AppServiceConnection>(u"Fuzz.Service");
  int taskEnds = 0;
  auto task = rt::make<BackgroundTaskInstance>(rt::make<AppServiceTriggerDetails>(u"Fuzz.Service", connection),
                                               [&taskEnds] { ++taskEnds; });
  auto controller = rt::make<GranitorSDKAppServiceController>();
  task->Start(controller);

  std::promise<ValueSet> response;
  std::promise<void> ended;
  int responses = 0;
  auto request = rt::make<AppServiceRequest>(set, [&](const ValueSet& m) {
    if (responses++ == 0) response.set_value(m);
    rt::async_completion_source<AppServiceResponseStatus> done;
    done.set_result(AppServiceResponseStatus::Success);
    return done.operation();
  });
  auto args = rt::make<AppServiceRequestReceivedEventArgs>(request, [&ended] { ended.set_value(); });
  connection->RaiseRequestReceived(args);
  args->EndRaise();
  const ValueSet answer = response.get_future().get();
  ended.get_future().get();
  Check(responses == 1, "every request is answered exactly once");
  const std::optional<std::string> code = CheckResponse(answer);

  std::optional<RequestMessage> parsed;
  const bool ok = RequestMessage::TryParse(&set, parsed);
  const auto name = ok ? parsed->ServiceName() : std::nullopt;
  const auto action = ok ? parsed->RequestAction() : std::nullopt;
  if (!ok || !name || (IsAscii(*name) && Lower(*name) != "cameralight")) {
    Check(code == "80010001", "a set that does not parse or names no service is InvalidRequestParameter");
  } else if (IsAscii(*name) && (!action || (IsAscii(*action) && Lower(*action) != "setcameralighton" &&
                                            Lower(*action) != "setcameralightoff" && Lower(*action) != "getcameralighttime" &&
                                            Lower(*action) != "turncameralightonfortime" && Lower(*action) != "iscameralighton"))) {
    Check(code == "80010001", "an unknown action is InvalidRequestParameter");
  } else {
    static const char* const kCodes[] = {"80010001", "80010000", "80020001", "80011001", "80011002", "80021001"};
    Check(!code || std::find(std::begin(kCodes), std::end(kCodes), *code) != std::end(kCodes),
          "a failure is one of the service's codes");
    if (device != 0) Check(code.has_value(), "nothing succeeds on a device that is absent or does not answer");
    if (!code && IsAscii(*action) && Lower(*action) == "setcameralighton") Check(driver->Timer() == 6, "SetCameraLightOn sets 6 s");
    if (!code && IsAscii(*action) && Lower(*action) == "setcameralightoff") Check(driver->Timer() == 0, "SetCameraLightOff sets 0");
  }
  connection->RaiseServiceClosed(rt::make<AppServiceClosedEventArgs>(AppServiceClosedStatus::Completed));
  Check(taskEnds == 1, "closing ends the task once");
}

struct Globals {
  Globals() { platform::globalization::SetCurrentCulture("en-US"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Globals globals;
  FuzzInput in(data, size);
  const std::uint8_t flags = in.Byte();
  FakeService service;
  service.outcome = flags >> 2 & 7;
  service.code = in.Le32();
  const ValueSet set = RequestSet(in);

  Messages(set, service);

  const int device = flags & 3;
  auto driver = simulator::SysifDriver::Create();
  driver->SetSessionsSupported(false);
  if (device == 2) driver->ReplyBusy(1000);
  if (device == 3) driver->SetStatus(2);
  std::optional<rt::devices::DeviceInterfacePublication> publication;
  if (device != 1) publication.emplace(MiscCommon::PublishSystemInterfaceDevice(driver));
  Controller(set, device, driver);
  Check(driver->Timer() == 0, "closing the connection switches the light off");
  return 0;
}
