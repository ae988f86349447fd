/*
 * Follows a request through its message types: a ValueSet is parsed into a RequestMessage, that
 * becomes a ServiceParameter for the service, and the result or the failure becomes a response
 * ValueSet. The first tests check each step alone with tables of inputs, and the last one joins
 * them around a small echo service. Parsing the version depends on the current culture, which the
 * fixture saves and restores around each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app-service/CameraLightDetailCode.h"
#include "app-service/DeviceNotFoundException.h"
#include "app-service/GeneralDetailCode.h"
#include "app-service/GranitorSDKServiceException.h"
#include "app-service/IGranitorSDKService.h"
#include "app-service/RequestMessage.h"
#include "app-service/ResponseMessage.h"
#include "platform/globalization/culture.h"

namespace {

using namespace GranitorSDK::Service;
using platform::appmodel::PropertyKind;
using platform::appmodel::PropertyValue;
using platform::appmodel::ValueSet;
using Text = std::optional<rt::hstring>;

PropertyValue Str(const char16_t* s) { return PropertyValue::CreateString(s); }

// Builds a complete request that parses; tests then spoil or replace single entries. The version
// is text, not a number, because a numeric version is refused.
ValueSet Request(const char16_t* version) {
  ValueSet set;
  set.Insert(u"service_name", Str(u"CameraLight"));
  set.Insert(u"req_version", Str(version));
  set.Insert(u"req_action", Str(u"SetCameraLightOn"));
  set.Insert(u"req_data", Str(u"{}"));
  return set;
}

class Messages : public ::testing::Test {
 protected:
  // The current culture outlasts a test, so a culture set in one would otherwise change how later
  // tests parse versions.
  void SetUp() override { saved_ = platform::globalization::CurrentCultureName(); }
  void TearDown() override { platform::globalization::SetCurrentCulture(saved_); }

 private:
  std::string saved_;
};

TEST_F(Messages, TryParseSets) {
  platform::globalization::SetCurrentCulture("en-US");
  // The rows show two grades of bad input. A missing key, or a version that is not text, makes the
  // whole parse fail. A service name, action or data of another type still parses, and that field
  // alone becomes nullopt. Keys are matched by exact case, and texts are neither trimmed nor
  // folded.
  struct Case {
    const char* name;
    // Applied to a fresh complete request; inserting under a key that is already there replaces
    // its value.
    std::function<void(ValueSet&)> change;
    std::optional<RequestMessage> expected;  // nullopt: does not parse
  } cases[] = {
      {"complete", [](ValueSet&) {}, RequestMessage(u"CameraLight", 1.0f, u"SetCameraLightOn", u"{}")},
      {"no service_name", [](ValueSet& s) { s.Remove(u"service_name"); }, std::nullopt},
      {"no req_version", [](ValueSet& s) { s.Remove(u"req_version"); }, std::nullopt},
      {"no req_action", [](ValueSet& s) { s.Remove(u"req_action"); }, std::nullopt},
      {"no req_data", [](ValueSet& s) { s.Remove(u"req_data"); }, std::nullopt},
      {"key case differs", [](ValueSet& s) { s.Remove(u"req_data"); s.Insert(u"Req_Data", Str(u"{}")); }, std::nullopt},
      {"version a number", [](ValueSet& s) { s.Insert(u"req_version", PropertyValue::CreateSingle(1)); }, std::nullopt},
      {"version null", [](ValueSet& s) { s.Insert(u"req_version", PropertyValue()); }, std::nullopt},
      {"service_name a number", [](ValueSet& s) { s.Insert(u"service_name", PropertyValue::CreateInt32(1)); },
       RequestMessage(std::nullopt, 1.0f, u"SetCameraLightOn", u"{}")},
      {"req_action a Boolean", [](ValueSet& s) { s.Insert(u"req_action", PropertyValue::CreateBoolean(true)); },
       RequestMessage(u"CameraLight", 1.0f, std::nullopt, u"{}")},
      {"req_data a nested set", [](ValueSet& s) { s.Insert(u"req_data", PropertyValue::CreateValueSet(ValueSet())); },
       RequestMessage(u"CameraLight", 1.0f, u"SetCameraLightOn", std::nullopt)},
      {"req_data null", [](ValueSet& s) { s.Insert(u"req_data", PropertyValue()); },
       RequestMessage(u"CameraLight", 1.0f, u"SetCameraLightOn", std::nullopt)},
      {"texts kept as sent", [](ValueSet& s) { s.Insert(u"service_name", Str(u" cameraLIGHT ")); s.Insert(u"req_data", Str(u"")); },
       RequestMessage(u" cameraLIGHT ", 1.0f, u"SetCameraLightOn", u"")},
      {"extra keys", [](ValueSet& s) { s.Insert(u"extra", PropertyValue::CreateInt32(5)); s.Insert(u"SERVICE_NAME", Str(u"x")); },
       RequestMessage(u"CameraLight", 1.0f, u"SetCameraLightOn", u"{}")},
  };
  for (const Case& c : cases) {
    ValueSet set = Request(u"1");
    c.change(set);
    // The target starts with old values, so a failed parse that leaves them in place, or a good
    // one that skips a field, is noticed.
    std::optional<RequestMessage> dest = RequestMessage(u"stale", 9.0f, u"stale", u"stale");
    bool parsed = RequestMessage::TryParse(&set, dest);
    // This has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(parsed, c.expected.has_value()) << c.name;
    ASSERT_EQ(dest.has_value(), parsed) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(dest->ServiceName(), c.expected->ServiceName()) << c.name;
    EXPECT_EQ(dest->RequestVersion(), c.expected->RequestVersion()) << c.name;
    EXPECT_EQ(dest->RequestAction(), c.expected->RequestAction()) << c.name;
    EXPECT_EQ(dest->RequestData(), c.expected->RequestData()) << c.name;
  }
  // A null set pointer is accepted: it counts as a failed parse and also clears the old target.
  std::optional<RequestMessage> dest = RequestMessage(u"stale", 9.0f, u"stale", u"stale");
  EXPECT_FALSE(RequestMessage::TryParse(nullptr, dest));
  EXPECT_FALSE(dest.has_value());
}

TEST_F(Messages, TryParseVersionUnderCultures) {
  // The same text can give different numbers. In "1.0" the dot is the decimal point under en-US,
  // giving 1; under de-DE it is a group separator and is skipped, giving 10; under fr-FR it is
  // neither, so the parse fails.
  struct Case {
    const char16_t* version;
    const char* culture;
    std::optional<float> value;
  } cases[] = {
      {u"1", "en-US", 1.0f},    {u"1", "de-DE", 1.0f},     {u"1", "fr-FR", 1.0f},
      {u"1.0", "en-US", 1.0f},  {u"1.0", "de-DE", 10.0f},  {u"1.0", "fr-FR", std::nullopt},
      {u"v1", "en-US", std::nullopt}, {u"v1", "de-DE", std::nullopt}, {u"v1", "fr-FR", std::nullopt},
      {u"", "en-US", std::nullopt},   {u"", "de-DE", std::nullopt},   {u"", "fr-FR", std::nullopt},
  };
  for (const Case& c : cases) {
    platform::globalization::SetCurrentCulture(c.culture);
    ValueSet set = Request(c.version);
    std::optional<RequestMessage> dest;
    EXPECT_EQ(RequestMessage::TryParse(&set, dest), c.value.has_value()) << c.culture;
    // Both are tested so that a mismatch already reported above does not lead to dereferencing an
    // empty optional.
    if (dest && c.value) {
      EXPECT_EQ(dest->RequestVersion(), *c.value) << c.culture;
    }
  }
}

TEST_F(Messages, ToServiceParameter) {
  // The missing data has to arrive as nullopt and not as an empty text. 1.5 has an exact float
  // value, so comparing for equality is sound.
  ServiceParameter p = RequestMessage(u"CameraLight", 1.5f, u"GetCameraLightTime", std::nullopt).ToServiceParameter();
  EXPECT_EQ(p.Version(), 1.5f);
  EXPECT_EQ(p.Action(), Text(u"GetCameraLightTime"));
  EXPECT_EQ(p.Parameter(), std::nullopt);
}

TEST_F(Messages, ResponseSets) {
  // The constructor's argument decides the kind of response: a text, even a null one, is a
  // success, and an exception pointer is a failure. Only a service failure brings its own code;
  // other exceptions, and even a thrown int, become 80010000. The failure's message, such as "not
  // sent", does not appear in the set.
  struct Case {
    const char* name;
    ResponseMessage response;
    PropertyValue errorCode;
    PropertyValue resData;
  } cases[] = {
      {"success", ResponseMessage(Text(u"{}")), PropertyValue(), Str(u"{}")},
      {"success, null data", ResponseMessage(Text()), PropertyValue(), PropertyValue()},
      {"service failure",
       ResponseMessage(std::make_exception_ptr(GranitorSDKServiceException(
           true, ServiceCode::CameraLight, static_cast<std::uint16_t>(CameraLightDetailCode::InvalidRequestData),
           "not sent"))),
       Str(u"80020001"), PropertyValue()},
      {"runtime_error", ResponseMessage(std::make_exception_ptr(std::runtime_error("x"))), Str(u"80010000"),
       PropertyValue()},
      {"device failure", ResponseMessage(std::make_exception_ptr(DeviceNotFoundException())), Str(u"80010000"),
       PropertyValue()},
      {"not an exception", ResponseMessage(std::make_exception_ptr(42)), Str(u"80010000"), PropertyValue()},
  };
  for (const Case& c : cases) {
    ValueSet set = c.response.ToValueSet();
    // Both keys are present in success and in failure, with a null value for the one that does not
    // apply. Counting the entries tells a null entry from one that was left out.
    EXPECT_EQ(set.Size(), 2u) << c.name;
    EXPECT_TRUE(set.Lookup(u"error_code") == c.errorCode) << c.name;
    EXPECT_TRUE(set.Lookup(u"res_data") == c.resData) << c.name;
  }
}

// A class derived from the service failure keeps its code.
TEST_F(Messages, DerivedServiceFailureKeepsCode) {
  // The exception pointer holds a Derived object, so the code has to be found through the base
  // class and not by an exact type match. General with detail 0x1002 gives 80011002.
  struct Derived : GranitorSDKServiceException {
    Derived() : GranitorSDKServiceException(true, ServiceCode::General, 0x1002) {}
  };
  EXPECT_EQ(ResponseMessage(std::make_exception_ptr(Derived())).ErrorCode(), Text(u"80011002"));
}

}  // namespace

namespace {

// A service that answers with its action's name; "fail" and "throw" fail inside the task.
class EchoService : public IGranitorSDKService {
 public:
  void Dispose() override {}
  rt::hstring ServiceName() const override { return u"Echo"; }
  // The co_return makes the whole function a coroutine, so an exception thrown in its body goes to
  // the coroutine's promise. The parameter is dereferenced unchecked, so a caller must pass one.
  rt::coroutine_task<ServiceResult> ExecuteAsync(std::optional<ServiceParameter> param) override {
    if (param->Action() == Text(u"fail"))
      throw GranitorSDKServiceException(true, ServiceCode::General,
                                        static_cast<std::uint16_t>(GeneralDetailCode::InvalidRequestParameter));
    if (param->Action() == Text(u"throw")) throw std::runtime_error("not a service failure");
    co_return ServiceResult(param->Action());
  }
};

// One request's road: parse, call the service, build the response set.
ValueSet Process(IGranitorSDKService& service, const ValueSet& request) {
  // The try covers parsing, the call, waiting for the result and building the set, so a failure at
  // each of these points is turned into a response instead of reaching the caller.
  try {
    std::optional<RequestMessage> parsed;
    // A request that does not parse is thrown into the handler below, so it is answered in the
    // same way as a failure of the service.
    if (!RequestMessage::TryParse(&request, parsed))
      throw GranitorSDKServiceException(true, ServiceCode::General,
                                        static_cast<std::uint16_t>(GeneralDetailCode::InvalidRequestParameter));
    rt::coroutine_task<ServiceResult> task = service.ExecuteAsync(parsed->ToServiceParameter());
    // get() waits for the task and hands over its result or its failure, so it has to stay inside
    // the try.
    return ResponseMessage(task.get().ResultData()).ToValueSet();
  } catch (...) {
    // current_exception is null outside a handler, so the response has to be built here.
    return ResponseMessage(std::current_exception()).ToValueSet();
  }
}

TEST_F(Messages, RequestRoadThroughAService) {
  platform::globalization::SetCurrentCulture("en-US");
  EchoService service;
  // The "fail" row keeps the service's own code, 80010001, while the "throw" row has none to keep
  // and gets the general 80010000.
  struct Case {
    const char16_t* action;
    PropertyValue errorCode;
    PropertyValue resData;
  } cases[] = {
      {u"GetCameraLightTime", PropertyValue(), Str(u"GetCameraLightTime")},
      {u"fail", Str(u"80010001"), PropertyValue()},
      {u"throw", Str(u"80010000"), PropertyValue()},
  };
  for (const Case& c : cases) {
    ValueSet request = Request(u"1");
    request.Insert(u"req_action", Str(c.action));
    ValueSet response = Process(service, request);
    EXPECT_TRUE(response.Lookup(u"error_code") == c.errorCode);
    EXPECT_TRUE(response.Lookup(u"res_data") == c.resData);
  }
  // An empty set has no keys to parse, so the service is not called; the code is the one thrown by
  // Process itself.
  ValueSet response = Process(service, ValueSet());
  EXPECT_TRUE(response.Lookup(u"error_code") == Str(u"80010001"));
}

}  // namespace
