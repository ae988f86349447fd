/*
 * Tests how CameraLightService turns an action name and a request text into device calls and then
 * into a response JSON or a failure code. FakeMiscController takes the device's place: a test sets
 * its time, opened, openFailure or timerFailure, sends requests and compares the recorded Calls
 * with the expected ones. Execute folds the result or the service failure into one Outcome, so a
 * case can be a row of a table run by a parameterised test. The separate tests cover what a row
 * has no field for, such as the cause inside a failure, completion without waiting and Dispose.
 */
#include "app-service/CameraLightService.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-service/DeviceMetaDataNotFoundException.h"
#include "app-service/DeviceNotFoundException.h"
#include "app-service/GranitorSDKServiceException.h"
#include "app-service/MiscNotOpenedException.h"
#include "platform/appmodel/argument_exception.h"
#include "platform/globalization/culture.h"
#include "platform/json/serialization_exception.h"
#include "tests/app-service/FakeMiscController.h"

namespace {

using namespace GranitorSDK::Service;
using GranitorSDK::Service::AppService::Services::CameraLight::CameraLightService;
using test_support::FakeMiscController;
using Calls = std::vector<std::string>;
using Text = std::optional<rt::hstring>;

// What one request ends with: the response JSON, or the failure code.
struct Outcome {
  // Absent when the request failed, and then code tells why. Both members take part in the
  // comparison, so a success never equals a failure.
  std::optional<std::string> json;
  std::uint32_t code = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // GoogleTest finds this by argument-dependent lookup and uses it in failure messages. Codes are
  // printed in hex, the form in which the tables below give them.
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    if (o.json)
      *os << "json " << *o.json;
    else
      *os << "code " << std::hex << o.code;
  }
};
Outcome Json(const char* json) { return {json, 0}; }
Outcome Code(std::uint32_t code) { return {std::nullopt, code}; }

// Only a GranitorSDKServiceException becomes an Outcome; another exception type leaves this
// function and fails the test. ExecuteAsync itself is called outside the try, so a failure is
// expected to come out of the task, not out of the call.
Outcome Execute(CameraLightService& service, Text action, Text data, float version = 1.0f) {
  rt::coroutine_task<ServiceResult> task = service.ExecuteAsync(ServiceParameter(version, std::move(action), std::move(data)));
  try {
    ServiceResult result = task.get();
    return Json(rt::to_string(*result.ResultData()).c_str());
  } catch (const GranitorSDKServiceException& e) {
    return Code(e.ErrorCode());
  }
}

// GoogleTest wants test names made of letters, digits and underscores, so other characters are
// replaced: "time -1" becomes "time__1". Names must also be unique within a suite, so two rows
// must not differ in punctuation alone.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested) {
  std::string n = tested.param.name;
  // The cast is needed because isalnum is undefined for a negative char value.
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

// Sets the culture for one test and restores it afterwards.
class WithCulture {
 public:
  // saved_ is filled before the body runs, so it holds the culture from before the change. The
  // destructor puts it back even when an assertion returns early or an exception passes, which
  // keeps one test's culture out of the next.
  explicit WithCulture(const char* culture) : saved_(platform::globalization::CurrentCultureName()) {
    platform::globalization::SetCurrentCulture(culture);
  }
  ~WithCulture() { platform::globalization::SetCurrentCulture(saved_); }

 private:
  std::string saved_;
};

// The state or failure that RunTheirSteps gives the fake. The Open values strike while the
// controller is being opened and the Timer values on the Set or Get that follows. AlreadyOpen is
// no failure, just a controller that needs no opening.
enum class Fault {
  None,
  AlreadyOpen,
  OpenDeviceNotFound,
  OpenMetadataNotFound,
  OpenOther,
  OpenServiceException,
  TimerDeviceNotFound,
  TimerNotOpened,
  TimerOther,
  TimerServiceException,
};

// The defaults describe a closed, healthy device and an empty JSON object. calls is empty by
// default, so a row that leaves it out states that the device is not touched at all. The rows use
// designated initialisers, which must follow the order of these members.
struct ActionCase {
  std::string name;
  const char16_t* action = u"";
  Text data = u"{}";
  std::uint8_t time = 0;  // what the device reads back
  Fault fault = Fault::None;
  Outcome outcome = {};
  Calls calls = {};
};

// Shows the row's name in the output instead of a dump of its members.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

// What the fake records when a closed controller is opened. A failing open ends with just these
// two calls; otherwise Then adds the one Set or Get of the action.
const Calls kOpen = {"IsOpened", "OpenAsync"};
Calls Then(Calls calls, const char* call) {
  calls.push_back(call);
  return calls;
}

// Hand-written rows first, then a generated block that puts every action through the same set of
// unusable data.
std::vector<ActionCase> ActionCases() {
  const char16_t* const actions[] = {u"SetCameraLightOn", u"SetCameraLightOff", u"GetCameraLightTime",
                                     u"TurnCameraLightOnForTime", u"IsCameraLightOn"};
  // The codes tell the stages apart. Refused data gives 0x80020001; a missing device gives
  // 0x80011001 while opening but 0x80021001 on the call after it; 0x80010000 is the answer to
  // failures without a more exact code. A time may run from 0 to 255, and 256 or -1 is refused
  // before the controller is even asked whether it is open.
  std::vector<ActionCase> cases = {
      // The table of the family: one device call each, then the response.
      {.name = "SetCameraLightOn sets 6", .action = u"SetCameraLightOn", .outcome = Json("{}"), .calls = Then(kOpen, "Set(6)")},
      {.name = "SetCameraLightOff sets 0", .action = u"SetCameraLightOff", .outcome = Json("{}"), .calls = Then(kOpen, "Set(0)")},
      {.name = "GetCameraLightTime reads 6", .action = u"GetCameraLightTime", .time = 6, .outcome = Json("{\"time\":6}"),
       .calls = Then(kOpen, "Get")},
      {.name = "GetCameraLightTime reads 0", .action = u"GetCameraLightTime", .time = 0, .outcome = Json("{\"time\":0}"),
       .calls = Then(kOpen, "Get")},
      {.name = "TurnCameraLightOnForTime 255", .action = u"TurnCameraLightOnForTime", .data = u"{\"time\":255}",
       .outcome = Json("{}"), .calls = Then(kOpen, "Set(255)")},
      {.name = "TurnCameraLightOnForTime 0", .action = u"TurnCameraLightOnForTime", .data = u"{\"time\":0}",
       .outcome = Json("{}"), .calls = Then(kOpen, "Set(0)")},
      {.name = "TurnCameraLightOnForTime without time sets 0", .action = u"TurnCameraLightOnForTime", .data = u"{}",
       .outcome = Json("{}"), .calls = Then(kOpen, "Set(0)")},
      {.name = "IsCameraLightOn at 0", .action = u"IsCameraLightOn", .time = 0, .outcome = Json("{\"turned_on\":false}"),
       .calls = Then(kOpen, "Get")},
      {.name = "IsCameraLightOn at 1", .action = u"IsCameraLightOn", .time = 1, .outcome = Json("{\"turned_on\":true}"),
       .calls = Then(kOpen, "Get")},
      {.name = "IsCameraLightOn at 255", .action = u"IsCameraLightOn", .time = 255, .outcome = Json("{\"turned_on\":true}"),
       .calls = Then(kOpen, "Get")},
      {.name = "open controller is not opened again", .action = u"SetCameraLightOn", .fault = Fault::AlreadyOpen,
       .outcome = Json("{}"), .calls = {"IsOpened", "Set(6)"}},
      // The text null is no object: the member-less actions go on, TurnCameraLightOnForTime has no time.
      {.name = "SetCameraLightOn with null", .action = u"SetCameraLightOn", .data = u"null", .outcome = Json("{}"),
       .calls = Then(kOpen, "Set(6)")},
      {.name = "SetCameraLightOff with null", .action = u"SetCameraLightOff", .data = u"null", .outcome = Json("{}"),
       .calls = Then(kOpen, "Set(0)")},
      {.name = "GetCameraLightTime with null", .action = u"GetCameraLightTime", .data = u"null", .time = 3,
       .outcome = Json("{\"time\":3}"), .calls = Then(kOpen, "Get")},
      {.name = "IsCameraLightOn with null", .action = u"IsCameraLightOn", .data = u"null", .time = 3,
       .outcome = Json("{\"turned_on\":true}"), .calls = Then(kOpen, "Get")},
      {.name = "TurnCameraLightOnForTime with null", .action = u"TurnCameraLightOnForTime", .data = u"null",
       .outcome = Code(0x80010000), .calls = {}},
      // Request data is read first: refused data never reaches the device, not even when it is missing.
      {.name = "time 256", .action = u"TurnCameraLightOnForTime", .data = u"{\"time\":256}", .outcome = Code(0x80020001)},
      {.name = "time -1", .action = u"TurnCameraLightOnForTime", .data = u"{\"time\":-1}", .outcome = Code(0x80020001)},
      {.name = "bad data while the device is missing", .action = u"SetCameraLightOn", .data = u"{",
       .fault = Fault::OpenDeviceNotFound, .outcome = Code(0x80020001)},
      // Open failures, mapped by the open step.
      {.name = "open finds no device", .action = u"SetCameraLightOn", .fault = Fault::OpenDeviceNotFound,
       .outcome = Code(0x80011001), .calls = kOpen},
      {.name = "open is denied", .action = u"GetCameraLightTime", .fault = Fault::OpenMetadataNotFound,
       .outcome = Code(0x80011002), .calls = kOpen},
      {.name = "open fails otherwise", .action = u"IsCameraLightOn", .fault = Fault::OpenOther,
       .outcome = Code(0x80010000), .calls = kOpen},
      {.name = "open fails with a service exception", .action = u"SetCameraLightOff", .fault = Fault::OpenServiceException,
       .outcome = Code(0x80010000), .calls = kOpen},
      // Device-call failures, mapped by the handler.
      {.name = "device reports itself absent on a set", .action = u"SetCameraLightOn", .fault = Fault::TimerDeviceNotFound,
       .outcome = Code(0x80021001), .calls = Then(kOpen, "Set(6)")},
      {.name = "device reports itself absent on a read", .action = u"IsCameraLightOn", .fault = Fault::TimerDeviceNotFound,
       .outcome = Code(0x80021001), .calls = Then(kOpen, "Get")},
      {.name = "controller not open on the call", .action = u"GetCameraLightTime", .fault = Fault::TimerNotOpened,
       .outcome = Code(0x80010000), .calls = Then(kOpen, "Get")},
      {.name = "device call fails otherwise", .action = u"TurnCameraLightOnForTime", .data = u"{\"time\":9}",
       .fault = Fault::TimerOther, .outcome = Code(0x80010000), .calls = Then(kOpen, "Set(9)")},
      {.name = "service exception from the call passes unchanged", .action = u"SetCameraLightOff",
       .fault = Fault::TimerServiceException, .outcome = Code(0x80020001), .calls = Then(kOpen, "Set(0)")},
  };
  // Adds 5 actions times 5 kinds of data, 25 rows in all. Actions that need no member of the data
  // refuse it as well, so the check does not depend on the action. Absent data and an empty text
  // are refused too, unlike the text null in the rows above.
  for (const char16_t* action : actions) {
    const std::string a = rt::to_string(action);
    for (auto [what, data] : {std::pair<const char*, Text>{"absent", std::nullopt}, {"empty", u""},
                              {"not JSON", u"time=6"}, {"an array", u"[]"}, {"a number", u"6"}}) {
      cases.push_back({.name = a + " with data " + what, .action = action, .data = data, .outcome = Code(0x80020001)});
    }
  }
  return cases;
}

class Actions : public ::testing::TestWithParam<ActionCase> {};

// Checks the outcome and the recorded calls together, so a right answer reached through an extra,
// missing or reordered device call still fails.
TEST_P(Actions, RunTheirSteps) {
  const ActionCase& c = GetParam();
  auto misc = std::make_shared<FakeMiscController>();
  misc->time = c.time;
  // The failures are held as exception pointers, which keep the thrown type. The type matters
  // because the expected code depends on it: DeviceNotFoundException and a plain
  // platform::Exception at the same step lead to different codes.
  switch (c.fault) {
    case Fault::None: break;
    case Fault::AlreadyOpen: misc->opened = true; break;
    case Fault::OpenDeviceNotFound: misc->openFailure = std::make_exception_ptr(DeviceNotFoundException()); break;
    case Fault::OpenMetadataNotFound: misc->openFailure = std::make_exception_ptr(DeviceMetaDataNotFoundException()); break;
    case Fault::OpenOther: misc->openFailure = std::make_exception_ptr(platform::Exception("Failed OpenDriver.")); break;
    // The row expects 0x80010000 for this one: a service exception raised while opening is mapped
    // like an unknown failure and loses its own code.
    case Fault::OpenServiceException:
      misc->openFailure = std::make_exception_ptr(GranitorSDKServiceException(true, ServiceCode::CameraLight, 0x1001));
      break;
    case Fault::TimerDeviceNotFound: misc->timerFailure = std::make_exception_ptr(DeviceNotFoundException()); break;
    case Fault::TimerNotOpened: misc->timerFailure = std::make_exception_ptr(MiscNotOpenedException()); break;
    case Fault::TimerOther: misc->timerFailure = std::make_exception_ptr(platform::Exception("Failed")); break;
    // Here the exception's own code, 0x80020001, must come through, as the row expects no mapping
    // for a service exception from the device call.
    case Fault::TimerServiceException:
      misc->timerFailure = std::make_exception_ptr(GranitorSDKServiceException(true, ServiceCode::CameraLight, 1));
      break;
  }
  CameraLightService service(misc);
  EXPECT_EQ(Execute(service, c.action, c.data), c.outcome);
  EXPECT_EQ(misc->Calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(CameraLight, Actions, ::testing::ValuesIn(ActionCases()), CaseName<ActionCase>);

// matches is false unless a row sets it, so a row that says nothing expects the name to be
// refused. Rows without a culture run under en-US.
struct NameCase {
  std::string name;
  const char* culture = "en-US";
  Text action = std::nullopt;
  bool matches = false;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ActionNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ActionNames, AreComparedByTheCultureIgnoringCase) {
  const NameCase& c = GetParam();
  // Set before the service is made and kept until the test ends, so construction and comparison
  // both happen under it.
  WithCulture culture(c.culture);
  auto misc = std::make_shared<FakeMiscController>();
  CameraLightService service(misc);
  if (c.matches) {
    // A match is shown by the work done, Set(6), and not only by the empty response.
    EXPECT_EQ(Execute(service, c.action, u"{}"), Json("{}"));
    EXPECT_EQ(misc->Calls(), Then(kOpen, "Set(6)"));
  } else {
    EXPECT_EQ(Execute(service, c.action, u"{}"), Code(0x80010001));
    // Not even IsOpened is recorded: an unknown action is refused before the controller is
    // touched.
    EXPECT_TRUE(misc->Calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    CameraLight, ActionNames,
    ::testing::ValuesIn(std::vector<NameCase>{
        {.name = "en-US as written", .action = u"SetCameraLightOn", .matches = true},
        {.name = "en-US small letters", .action = u"setcameralighton", .matches = true},
        {.name = "en-US capitals", .action = u"SETCAMERALIGHTON", .matches = true},
        {.name = "tr-TR as written", .culture = "tr-TR", .action = u"SetCameraLightOn", .matches = true},
        {.name = "tr-TR small letters", .culture = "tr-TR", .action = u"setcameralighton", .matches = true},
        {.name = "tr-TR capital I is no case variant of i", .culture = "tr-TR", .action = u"SETCAMERALIGHTON"},
        {.name = "tr-TR dotted capital I pairs with i", .culture = "tr-TR", .action = u"SETCAMERAL\u0130GHTON",
         .matches = true},
        {.name = "en-US dotted capital I is no i", .action = u"SETCAMERAL\u0130GHTON"},
        {.name = "space before", .action = u" SetCameraLightOn"},
        {.name = "space after", .action = u"SetCameraLightOn "},
        {.name = "empty", .action = u""},
        {.name = "absent", .action = std::nullopt},
        {.name = "not in the table", .action = u"SetCameraLight"},
        {.name = "service name", .action = u"CameraLight"},
    }),
    CaseName<NameCase>);

// Pins the values behind the tables above: 6 and 0 are the times that the on and off actions set,
// and 0 and 255 are the limits that the time rows probe.
TEST(CameraLightService, NameAndConstants) {
  CameraLightService service(std::make_shared<FakeMiscController>());
  EXPECT_EQ(service.ServiceName(), rt::hstring(u"CameraLight"));
  EXPECT_EQ(CameraLightService::DefaultCameraLightTime, 6);
  EXPECT_EQ(CameraLightService::TurnOffCameraLightTime, 0);
  EXPECT_EQ(CameraLightService::MinCameraLightTime, 0);
  EXPECT_EQ(CameraLightService::MaxCameraLightTime, 255);
}

// The two absent arguments surface at different moments: a null controller in the constructor, an
// absent parameter only when the task's result is asked for. ParamName tells which argument was
// meant.
TEST(CameraLightService, AbsentArgumentsAreNamed) {
  try {
    CameraLightService service(nullptr);
    FAIL() << "no failure";
  } catch (const platform::appmodel::ArgumentNullException& e) {
    EXPECT_EQ(e.ParamName(), "misc");
  }

  auto misc = std::make_shared<FakeMiscController>();
  CameraLightService service(misc);
  rt::coroutine_task<ServiceResult> task = service.ExecuteAsync(std::nullopt);  // returns normally
  try {
    task.get();
    FAIL() << "no failure";
  } catch (const platform::appmodel::ArgumentNullException& e) {
    EXPECT_EQ(e.ParamName(), "param");
  }
  // The absent parameter is noticed before the device is asked for anything.
  EXPECT_TRUE(misc->Calls().empty());
}

// The values include zero, a negative, a huge one and NaN, which compares false with every number,
// so a range check on the version would be likely to show. A new fake in each round keeps the
// rounds independent, and 7 is a time that no default explains.
TEST(CameraLightService, VersionIsNotRead) {
  for (float version : {1.0f, 0.0f, -3.5f, 1e30f, std::nanf("")}) {
    auto misc = std::make_shared<FakeMiscController>();
    misc->time = 7;
    CameraLightService service(misc);
    EXPECT_EQ(Execute(service, u"GetCameraLightTime", u"{}", version), Json("{\"time\":7}")) << version;
  }
}

TEST(CameraLightService, OpenControllerCompletesAtOnce) {
  auto misc = std::make_shared<FakeMiscController>();
  misc->opened = true;
  CameraLightService service(misc);
  rt::coroutine_task<ServiceResult> task = service.ExecuteAsync(ServiceParameter(1, u"IsCameraLightOn", u"{}"));
  // Asked before get, which would wait for the result and so hide a task that was not finished
  // yet.
  EXPECT_TRUE(task.is_ready());
  EXPECT_EQ(*task.get().ResultData(), rt::hstring(u"{\"turned_on\":false}"));
}

// The test does not clear openFailure between the requests, so the second success shows that the
// fake fails only once. The two IsOpened and OpenAsync pairs show that the service does not
// remember a failed open and starts again from the check.
TEST(CameraLightService, FailedOpenIsTriedAgain) {
  auto misc = std::make_shared<FakeMiscController>();
  misc->openFailure = std::make_exception_ptr(DeviceNotFoundException());
  CameraLightService service(misc);
  EXPECT_EQ(Execute(service, u"SetCameraLightOn", u"{}"), Code(0x80011001));
  EXPECT_EQ(Execute(service, u"SetCameraLightOn", u"{}"), Json("{}"));
  EXPECT_EQ(misc->Calls(), (Calls{"IsOpened", "OpenAsync", "IsOpened", "OpenAsync", "Set(6)"}));
}

// The new failures carry the caught one's message and the caught one itself.
TEST(CameraLightService, MappedFailuresKeepMessageAndCause) {
  // One row for each stage that can fail. arrange prepares the fake just before the request; the
  // last row leaves it alone, because there the fault lies in the data, which gives time twice.
  struct {
    const char* name;
    std::function<void(FakeMiscController&)> arrange;
    const char16_t* data;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {"open", [](FakeMiscController& m) { m.openFailure = std::make_exception_ptr(DeviceNotFoundException("gone")); },
       u"{}", 0x80011001, "gone"},
      {"device call", [](FakeMiscController& m) { m.timerFailure = std::make_exception_ptr(platform::Exception("boom")); },
       u"{}", 0x80010000, "boom"},
      {"request data", [](FakeMiscController&) {}, u"{\"time\":1,\"time\":2}", 0x80020001,
       "The member \"time\" is given twice."},
  };
  for (auto& c : cases) {
    auto misc = std::make_shared<FakeMiscController>();
    c.arrange(*misc);
    CameraLightService service(misc);
    try {
      service.ExecuteAsync(ServiceParameter(1, u"TurnCameraLightOnForTime", c.data)).get();
      // ADD_FAILURE notes the failure and lets the loop go on to the next row, where FAIL would
      // leave the test.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const GranitorSDKServiceException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
      EXPECT_EQ(e.Message(), c.message) << c.name;
      // An assertion that stops the test, because rethrowing a null exception pointer is
      // undefined.
      ASSERT_TRUE(e.InnerException()) << c.name;
      // An exception pointer can be looked into only by throwing it again. Its text must equal the
      // outer message, which shows that the message was taken over from the cause.
      try {
        std::rethrow_exception(e.InnerException());
      } catch (const std::exception& inner) {
        EXPECT_EQ(std::string(inner.what()), c.message) << c.name;
      }
    }
  }
}

// Checks the type of the cause where the test above checks its text. One service meets three
// failures in turn, and their order matters: the controller stays closed for the first, so that
// the open step fails, and is marked open only for the last.
TEST(CameraLightService, InnerFailuresAreTheCaughtOnes) {
  auto misc = std::make_shared<FakeMiscController>();
  misc->openFailure = std::make_exception_ptr(DeviceMetaDataNotFoundException());
  CameraLightService service(misc);
  try {
    service.ExecuteAsync(ServiceParameter(1, u"SetCameraLightOn", u"{}")).get();
    FAIL();
  } catch (const GranitorSDKServiceException& e) {
    EXPECT_THROW(std::rethrow_exception(e.InnerException()), DeviceMetaDataNotFoundException);
  }
  try {
    // The unfinished array stops the request at its data, so the cause is the JSON reader's
    // exception and not one from the device.
    service.ExecuteAsync(ServiceParameter(1, u"SetCameraLightOn", u"[")).get();
    FAIL();
  } catch (const GranitorSDKServiceException& e) {
    EXPECT_THROW(std::rethrow_exception(e.InnerException()), platform::json::SerializationException);
  }
  // With the controller open the request gets past the open step, so the same exception type now
  // comes from the device call. The code must then be 0x80021001 and not the 0x80011001 of a
  // failed open.
  misc->opened = true;
  misc->timerFailure = std::make_exception_ptr(DeviceNotFoundException());
  try {
    service.ExecuteAsync(ServiceParameter(1, u"SetCameraLightOn", u"{}")).get();
    FAIL();
  } catch (const GranitorSDKServiceException& e) {
    EXPECT_EQ(e.ErrorCode(), 0x80021001u);
    EXPECT_THROW(std::rethrow_exception(e.InnerException()), DeviceNotFoundException);
  }
}

TEST(CameraLightService, DisposeSwitchesTheLightOffOnce) {
  auto misc = std::make_shared<FakeMiscController>();
  misc->opened = true;
  // Starts at 6, so that the 0 checked below can only come from Dispose.
  misc->time = 6;
  CameraLightService service(misc);
  service.Dispose();
  EXPECT_EQ(misc->time, 0);
  service.Dispose();
  EXPECT_EQ(misc->Calls(), Calls{"Set(0)"});  // no open, no second switch-off
}

// Dispose must keep both failures to itself, whether the controller is not open or the call fails
// in another way. The recorded Set(0) shows that the switch-off was really tried and not skipped.
TEST(CameraLightService, DisposeContainsTheSwitchOffFailure) {
  for (std::exception_ptr failure : {std::make_exception_ptr(MiscNotOpenedException()),
                                     std::make_exception_ptr(platform::Exception("Failed"))}) {
    auto misc = std::make_shared<FakeMiscController>();
    misc->timerFailure = failure;
    CameraLightService service(misc);
    EXPECT_NO_THROW(service.Dispose());
    EXPECT_EQ(misc->Calls(), Calls{"Set(0)"});
  }
}

}  // namespace
