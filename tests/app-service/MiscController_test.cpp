/*
 * Checks how MiscController opens, uses and closes the device component, and which exception each
 * failure becomes. One fixture runs the real component on the simulated driver behind a recording
 * wire; the other scripts the component to give results the real one cannot. The helpers at the
 * top capture a failure and test its exact type, message, inner exception or code, and the
 * parameterized tables list a fault with the failure it must cause. The open tests also check that
 * nothing of a failed attempt remains and that a later open succeeds.
 */
#include "app-service/MiscController.h"

#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "app-service/DeviceMetaDataNotFoundException.h"
#include "app-service/DeviceNotFoundException.h"
#include "app-service/MiscNotOpenedException.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/core/clock.h"
#include "platform/devices/device_information.h"
#include "platform/devices/device_registry.h"
#include "platform/runtime/activation.h"
#include "simulator/SysifDriver.h"
#include "tests/app-service/ScriptedCMisc.h"
#include "tests/support/scripted_device.h"

namespace {

using namespace GranitorSDK::Service;
using simulator::CallKind;
using simulator::SysifDriver;
using test_support::Script;

// Test names may hold only letters, digits and underscores, so "set busy twice" becomes
// "set_busy_twice". Names within one table must still differ after this change, because duplicates
// are rejected.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested) {
  std::string n = tested.param.name;
  // The cast matters because isalnum has undefined behaviour for a negative char value.
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

// The failure a call ends with; null when it returns.
std::exception_ptr FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    // The pointer keeps the exception alive with its dynamic type, so the helpers below can
    // rethrow it as often as they need.
    return std::current_exception();
  }
  return nullptr;
}

// A general exception: exactly the platform's base type.
struct General {
  std::string message;
  std::exception_ptr inner;
};
// A type derived from platform::Exception gives nullopt too. This keeps a more specific exception
// from passing as the general one, which a plain catch by base type would allow.
std::optional<General> AsGeneral(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::Exception& x) {
    if (typeid(x) == typeid(platform::Exception)) return General{x.Message(), x.InnerException()};
  } catch (...) {
  }
  return std::nullopt;
}

// Catches by the common base and compares dynamic types, so a class derived from E does not count
// as E.
template <class E>
bool IsExactly(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return typeid(x) == typeid(E);
  } catch (...) {
  }
  return false;
}

// Returns S_OK for an exception that carries no code, so a comparison with a failure code cannot
// succeed by accident.
HRESULT CodeOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::hresult_error& x) {
    return x.code();
  } catch (...) {
  }
  return S_OK;
}

// The real component, activated by name, on the simulated driver behind a recording wire.
class MiscControllerOnDevice : public ::testing::Test {
 public:
  void SetUp() override {
    // The wire gets its driver before it is published, so whoever discovers the interface finds a
    // working device behind it.
    wire->SetBacking(driver);
    publication = MiscCommon::PublishSystemInterfaceDevice(wire);
    platform::test::SetSleepHook([](DWORD) {});  // the busy resend need not wait
  }
  void TearDown() override {
    // The sleep hook and the manifest path are not members of the fixture, so they have to be
    // reset here or they would carry over into the next test.
    platform::test::SetSleepHook({});
    rt::test::SetPackageManifestPath(std::nullopt);
  }
  // Counts recorded exchanges with one control code, which separates handshake, capsule and
  // end-session traffic within the same recording.
  std::size_t Calls(std::uint32_t code) const {
    std::size_t n = 0;
    for (const auto& e : wire->Exchanges()) n += e.controlCode == code;
    return n;
  }

  // Public because the arrange functions in the OpenCase table change the driver and the
  // publications from outside the class.
  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::com_ptr<test_support::ScriptedDevice> wire = rt::make<test_support::ScriptedDevice>();
  rt::devices::DeviceInterfacePublication publication;
  rt::devices::DeviceInterfacePublication extra;
  // Declared last and so destroyed first: a controller still open at the end of a test closes
  // while its driver and publications exist.
  MiscController controller;

  // The driver's interface, opening as opener does.
  void Replace(rt::devices::DeviceOpener opener) {
    // The old interface must go first. With both published, discovery would find two and the open
    // would fail as device not found, whatever opener does.
    publication.Withdraw();
    extra = rt::devices::PublishDeviceInterface(
        {.id = MiscCommon::kSystemInterfaceDeviceId, .interfaceClass = MiscCommon::kSystemInterfaceClass,
         .open = std::move(opener)});
  }
};

TEST_F(MiscControllerOnDevice, OpensSetsReadsAndCloses) {
  EXPECT_FALSE(controller.IsOpened());
  controller.OpenAsync().get();
  EXPECT_TRUE(controller.IsOpened());
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
  EXPECT_EQ(Calls(IOCTL_MISC_SESSION), 4u);  // probe and three handshake steps

  controller.SetUSBCameraLightAutoOffTime(9);
  EXPECT_EQ(driver->Timer(), 9);
  EXPECT_EQ(controller.GetUSBCameraLightAutoOffTime(), 9);
  // 255 is the largest value the byte can hold; it must come back unchanged and not as a negative
  // number.
  driver->SetTimer(255);
  EXPECT_EQ(controller.GetUSBCameraLightAutoOffTime(), 255);

  rt::coroutine_task<void> again = controller.OpenAsync();  // open: at once, nothing activated
  EXPECT_TRUE(again.is_ready());
  again.get();
  EXPECT_EQ(Calls(IOCTL_MISC_SESSION), 4u);

  controller.Close();
  EXPECT_FALSE(controller.IsOpened());
  EXPECT_EQ(driver->OpenSessions(), 0u);
  EXPECT_EQ(Calls(IOCTL_MISC_END_SESSION), 1u);
  controller.Close();
  controller.Dispose();
  // Four session calls, three capsules (one set and two reads) and one end of session make 8. The
  // repeated Close and the Dispose add nothing.
  EXPECT_EQ(wire->Calls(), 4u + 3u + 1u);

  controller.OpenAsync().get();  // a new object: discovery and the handshake from the start
  EXPECT_EQ(Calls(IOCTL_MISC_SESSION), 8u);
  controller.Dispose();
  EXPECT_EQ(driver->OpenSessions(), 0u);
}

TEST_F(MiscControllerOnDevice, TimerCallsNeedAnOpenController) {
  // The first round tests a controller that was never opened, the second one that was opened and
  // closed again. Both must refuse the call before it reaches the device, hence no capsules at the
  // end.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(IsExactly<MiscNotOpenedException>(FailureOf([&] { controller.SetUSBCameraLightAutoOffTime(6); })));
    EXPECT_TRUE(IsExactly<MiscNotOpenedException>(FailureOf([&] { controller.GetUSBCameraLightAutoOffTime(); })));
    controller.OpenAsync().get();
    controller.Close();
  }
  EXPECT_EQ(Calls(IOCTL_MISC_ENCAPSULED), 0u);
}

TEST_F(MiscControllerOnDevice, NeverOpenedClosesWithoutACall) {
  controller.Close();
  controller.Dispose();
  EXPECT_FALSE(controller.IsOpened());
  EXPECT_EQ(wire->Calls(), 0u);
}

// Status 2 from the device becomes DeviceNotFoundException but does not end the session: once the
// status is cleared, the next set works without another handshake.
TEST_F(MiscControllerOnDevice, DeviceReportingItselfAbsent) {
  controller.OpenAsync().get();
  driver->SetStatus(2);
  EXPECT_TRUE(IsExactly<DeviceNotFoundException>(FailureOf([&] { controller.SetUSBCameraLightAutoOffTime(6); })));
  EXPECT_TRUE(IsExactly<DeviceNotFoundException>(FailureOf([&] { controller.GetUSBCameraLightAutoOffTime(); })));
  EXPECT_TRUE(controller.IsOpened());  // the same session goes on
  driver->SetStatus(std::nullopt);
  controller.SetUSBCameraLightAutoOffTime(3);
  EXPECT_EQ(driver->Timer(), 3);
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
}

// One fault and the message it must produce; set chooses between the setter and the getter.
struct TimerCase {
  std::string name;
  std::function<void(SysifDriver&)> arrange;
  bool set = true;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class TimerFailures : public MiscControllerOnDevice, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerFailures, AreGeneralExceptionsWithTheStatusAndResult) {
  const TimerCase& c = GetParam();
  controller.OpenAsync().get();
  // The fault comes after the open, so it hits the timer call and not the handshake.
  c.arrange(*driver);
  std::exception_ptr e = FailureOf([&] {
    if (c.set)
      controller.SetUSBCameraLightAutoOffTime(7);
    else
      controller.GetUSBCameraLightAutoOffTime();
  });
  std::optional<General> general = AsGeneral(e);
  ASSERT_TRUE(general);
  EXPECT_EQ(general->message, c.message);
  // The step's own exception, wrapped once with the same message.
  std::optional<General> inner = AsGeneral(general->inner);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->message, c.message);
  // A failed timer call leaves the controller open; closing it remains the caller's decision.
  EXPECT_TRUE(controller.IsOpened());
}

// MiscError is the component's result and ErrorRet the device's status. When the device answers
// with a refusal, the result is still MISC_SUCCESS and the status tells the reason, such as 1 or
// 255. When the transport fails no status arrives, so the result is MISC_UNKNOWN with ErrorRet 0.
// Two busy replies use up the one resend, and the second reply's status 4 reaches the caller.
INSTANTIATE_TEST_SUITE_P(
    MiscController, TimerFailures,
    ::testing::ValuesIn(std::vector<TimerCase>{
        {.name = "set busy twice", .arrange = [](SysifDriver& d) { d.ReplyBusy(2); },
         .message = "Failed SetUSBCameraLightAutoOffTime\n    MiscError:MISC_SUCCESS\n    ErrorRet:4"},
        {.name = "read busy twice", .arrange = [](SysifDriver& d) { d.ReplyBusy(2); }, .set = false,
         .message = "Failed GetUSBCameraLightAutoOffTime\n    MiscError:MISC_SUCCESS\n    ErrorRet:4"},
        {.name = "set status 1", .arrange = [](SysifDriver& d) { d.SetStatus(1); },
         .message = "Failed SetUSBCameraLightAutoOffTime\n    MiscError:MISC_SUCCESS\n    ErrorRet:1"},
        {.name = "read status 255", .arrange = [](SysifDriver& d) { d.SetStatus(255); }, .set = false,
         .message = "Failed GetUSBCameraLightAutoOffTime\n    MiscError:MISC_SUCCESS\n    ErrorRet:255"},
        {.name = "set transport fails", .arrange = [](SysifDriver& d) { d.FailNext(CallKind::Capsule, E_FAIL); },
         .message = "Failed SetUSBCameraLightAutoOffTime\n    MiscError:MISC_UNKNOWN\n    ErrorRet:0"},
        {.name = "read transport fails", .arrange = [](SysifDriver& d) { d.FailNext(CallKind::Capsule, E_FAIL); },
         .set = false, .message = "Failed GetUSBCameraLightAutoOffTime\n    MiscError:MISC_UNKNOWN\n    ErrorRet:0"},
    }),
    CaseName<TimerCase>);

TEST_F(MiscControllerOnDevice, BusyOnceIsResent) {
  controller.OpenAsync().get();
  // One busy reply is absorbed by the resend and the caller sees no failure, unlike the two busy
  // replies in the table above.
  driver->ReplyBusy(1);
  controller.SetUSBCameraLightAutoOffTime(8);
  EXPECT_EQ(driver->Timer(), 8);
}

enum class Raised { DeviceNotFound, MetaDataNotFound, General };

// For a general failure, an empty message means the text is not checked, and inner decides whether
// a code or the step's own general exception is expected inside.
struct OpenCase {
  std::string name;
  std::function<void(MiscControllerOnDevice&)> arrange;
  Raised raised = Raised::General;
  std::string message = {};  // General only
  HRESULT inner = S_OK;      // General only: the inner failure's code, S_OK for none
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFailures : public MiscControllerOnDevice, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailures, LeaveTheControllerClosed) {
  const OpenCase& c = GetParam();
  // Applied before the open, unlike in the timer cases, because the open itself is what must fail.
  c.arrange(*this);
  std::exception_ptr e = FailureOf([&] { controller.OpenAsync().get(); });
  // Stops here if the open succeeded: the checks below rethrow e, and a null exception_ptr must
  // not be rethrown.
  ASSERT_TRUE(e);
  switch (c.raised) {
    case Raised::DeviceNotFound: EXPECT_TRUE(IsExactly<DeviceNotFoundException>(e)); break;
    case Raised::MetaDataNotFound: EXPECT_TRUE(IsExactly<DeviceMetaDataNotFoundException>(e)); break;
    case Raised::General: {
      std::optional<General> general = AsGeneral(e);
      ASSERT_TRUE(general);
      if (!c.message.empty()) {
        EXPECT_EQ(general->message, c.message);
      }
      if (c.inner != S_OK) {
        EXPECT_EQ(CodeOf(general->inner), c.inner);
      } else {
        EXPECT_TRUE(AsGeneral(general->inner));  // the step's own exception
      }
      break;
    }
  }
  EXPECT_FALSE(controller.IsOpened());
  // Even a handshake that failed midway must leave no session open in the driver.
  EXPECT_EQ(driver->OpenSessions(), 0u);
  EXPECT_TRUE(IsExactly<MiscNotOpenedException>(FailureOf([&] { controller.SetUSBCameraLightAutoOffTime(6); })));

  // Nothing of the failed attempt is kept: with the fault gone the next open works.
  extra.Withdraw();
  publication = MiscCommon::PublishSystemInterfaceDevice(wire);
  rt::test::SetPackageManifestPath(std::nullopt);
  // Together with the lines above, this removes the lasting faults of the table. The faults set
  // for one call only were used up by the failed attempt.
  driver->SetWrongMd(false);
  controller.OpenAsync().get();
  EXPECT_TRUE(controller.IsOpened());
  controller.Close();
}

// No interface, two interfaces and failed authentication all count as device not found, while
// access denied alone gives DeviceMetaDataNotFoundException. The rest are general exceptions. An
// unregistered class fails before OpenDriver can run, so that case checks the activation's code
// inside the exception and not an OpenDriver message.
INSTANTIATE_TEST_SUITE_P(
    MiscController, OpenFailures,
    ::testing::ValuesIn(std::vector<OpenCase>{
        {.name = "no device interface", .arrange = [](MiscControllerOnDevice& f) { f.publication.Withdraw(); },
         .raised = Raised::DeviceNotFound},
        {.name = "two device interfaces",
         .arrange =
             [](MiscControllerOnDevice& f) {
               // The second interface has its own driver and its own id, so discovery sees two
               // separate devices and not the same one twice.
               f.extra =
                   MiscCommon::PublishSystemInterfaceDevice(SysifDriver::Create(), u"\\\\?\\ROOT#SYSTEM#0001");
             },
         .raised = Raised::DeviceNotFound},
        {.name = "access denied",
         .arrange = [](MiscControllerOnDevice& f) {
           f.Replace(rt::devices::FailsToOpen(E_ACCESSDENIED));
         },
         .raised = Raised::MetaDataNotFound},
        {.name = "device fails to open",
         .arrange = [](MiscControllerOnDevice& f) { f.Replace(rt::devices::FailsToOpen(E_FAIL)); },
         .message = "Failed OpenDriver.\n    ErrorCode:MISC_UNKNOWN"},
        {.name = "driver fails authentication", .arrange = [](MiscControllerOnDevice& f) { f.driver->SetWrongMd(true); },
         .raised = Raised::DeviceNotFound},
        {.name = "handshake step fails",
         .arrange = [](MiscControllerOnDevice& f) { f.driver->FailNext(CallKind::Ini2, E_FAIL); },
         .message = "Failed OpenDriver.\n    ErrorCode:MISC_UNKNOWN"},
        {.name = "discovery canceled",
         .arrange = [](MiscControllerOnDevice&) {
           // The component turns a canceled search into the result MISC_NOT_CALLED. A canceled
           // OpenDriver operation, tested with the scripted component below, arrives as an error
           // code instead.
           rt::devices::test::FailNextDeviceSearch(HRESULT_FROM_WIN32(ERROR_CANCELLED));
         },
         .message = "Failed OpenDriver.\n    ErrorCode:MISC_NOT_CALLED"},
        {.name = "class not registered",
         .arrange = [](MiscControllerOnDevice&) { rt::test::SetPackageManifestPath("/nonexistent/package-manifest.xml"); },
         .inner = REGDB_E_CLASSNOTREG},
    }),
    CaseName<OpenCase>);

// The controller against a scripted component, for the outcomes the real one cannot give.
class MiscControllerScripted : public ::testing::Test {
 protected:
  // Declared before the controller so that it is destroyed after it: the controller's destructor
  // still closes its object, and that call needs the scripted component in place.
  test_support::ScriptedComponentScope scripted;
  using Counts = std::vector<std::size_t>;
  MiscController controller;
};

// Either outcome shapes what OpenDriver gives, or activationFailure prevents the object from being
// created at all.
struct ScriptedOpenCase {
  std::string name;
  test_support::OpenOutcome outcome = {};
  HRESULT activationFailure = S_OK;
  std::string message = {};
  HRESULT inner = S_OK;
};

void PrintTo(const ScriptedOpenCase& c, std::ostream* os) { *os << c.name; }

class ScriptedOpenFailures : public MiscControllerScripted, public ::testing::WithParamInterface<ScriptedOpenCase> {};

TEST_P(ScriptedOpenFailures, CloseTheFailedObjectAndActivateANewOneNextTime) {
  const ScriptedOpenCase& c = GetParam();
  Script().PushOpen(c.outcome);
  if (c.activationFailure != S_OK) Script().FailNextActivation(c.activationFailure);
  std::optional<General> general = AsGeneral(FailureOf([&] { controller.OpenAsync().get(); }));
  ASSERT_TRUE(general);
  if (!c.message.empty()) {
    EXPECT_EQ(general->message, c.message);
  }
  if (c.inner != S_OK) {
    EXPECT_EQ(CodeOf(general->inner), c.inner);
  }
  EXPECT_FALSE(controller.IsOpened());
  // A failed activation creates no object, so there is none to close and the expected list is
  // empty. Otherwise one object exists and must have been closed once.
  const std::size_t failed = c.activationFailure != S_OK ? 0 : 1;
  // The lists hold one count per activated object, in order of activation. Parentheses matter
  // here: Counts(1, 1) is one element of value 1, while Counts({1, 1}) elsewhere is two elements.
  EXPECT_EQ(Script().CloseDriverCalls(), Counts(failed, 1));

  controller.OpenAsync().get();
  EXPECT_TRUE(controller.IsOpened());
  EXPECT_EQ(Script().Activations(), failed + 1);
  // After one failed object, failed + 1 is 2, so the list is {1, 1}: the retry calls OpenDriver on
  // a new object and not again on the failed one.
  EXPECT_EQ(Script().OpenDriverCalls(), Counts(failed + 1, 1));
}

// Results with an enum name are printed by that name, and values outside the enum as plain
// numbers, here 42 and -1. When the operation itself fails or is canceled there is no result to
// print, so the failure's code is expected in the inner exception.
INSTANTIATE_TEST_SUITE_P(
    MiscController, ScriptedOpenFailures,
    ::testing::ValuesIn(std::vector<ScriptedOpenCase>{
        {.name = "MISC_UNKNOWN", .outcome = {.result = MISC_UNKNOWN}, .message = "Failed OpenDriver.\n    ErrorCode:MISC_UNKNOWN"},
        {.name = "MISC_NO_MEMORY", .outcome = {.result = MISC_NO_MEMORY},
         .message = "Failed OpenDriver.\n    ErrorCode:MISC_NO_MEMORY"},
        {.name = "MISC_ERROR_MAX", .outcome = {.result = MISC_ERROR_MAX},
         .message = "Failed OpenDriver.\n    ErrorCode:MISC_ERROR_MAX"},
        {.name = "a value outside the enum", .outcome = {.result = static_cast<MiscError>(42)},
         .message = "Failed OpenDriver.\n    ErrorCode:42"},
        {.name = "a negative value", .outcome = {.result = static_cast<MiscError>(-1)},
         .message = "Failed OpenDriver.\n    ErrorCode:-1"},
        {.name = "operation in the error state", .outcome = {.error = E_OUTOFMEMORY}, .inner = E_OUTOFMEMORY},
        {.name = "operation canceled", .outcome = {.canceled = true}, .inner = HRESULT_FROM_WIN32(ERROR_CANCELLED)},
        {.name = "activation fails", .activationFailure = E_OUTOFMEMORY, .inner = E_OUTOFMEMORY},
    }),
    CaseName<ScriptedOpenCase>);

// These two results become their own exception types and not the general one, yet each must close
// its object just the same.
TEST_F(MiscControllerScripted, DeviceFailuresCloseTheObjectToo) {
  Script().PushOpen({.result = MISC_DRIVER_NOT_FOUND});
  EXPECT_TRUE(IsExactly<DeviceNotFoundException>(FailureOf([&] { controller.OpenAsync().get(); })));
  Script().PushOpen({.result = MISC_DRIVER_ACCESS_DENIED});
  EXPECT_TRUE(IsExactly<DeviceMetaDataNotFoundException>(FailureOf([&] { controller.OpenAsync().get(); })));
  EXPECT_EQ(Script().CloseDriverCalls(), Counts({1, 1}));
  EXPECT_FALSE(controller.IsOpened());
}

struct ScriptedTimerCase {
  std::string name;
  test_support::TimerOutcome outcome = {};
  bool set = true;
  std::string message = {};  // empty: DeviceNotFoundException
  HRESULT inner = S_OK;      // the inner failure's code when the call failed at the interface
};

void PrintTo(const ScriptedTimerCase& c, std::ostream* os) { *os << c.name; }

class ScriptedTimerFailures : public MiscControllerScripted, public ::testing::WithParamInterface<ScriptedTimerCase> {};

// Status 2 means an absent device even when the result is a failure as well, so MISC_UNKNOWN with
// status 2 must give DeviceNotFoundException and not a general exception.
TEST_P(ScriptedTimerFailures, TestTheStatusBeforeTheResult) {
  const ScriptedTimerCase& c = GetParam();
  controller.OpenAsync().get();
  Script().PushTimer(c.outcome);
  std::exception_ptr e = FailureOf([&] {
    if (c.set)
      controller.SetUSBCameraLightAutoOffTime(1);
    else
      controller.GetUSBCameraLightAutoOffTime();
  });
  if (c.message.empty()) {
    EXPECT_TRUE(IsExactly<DeviceNotFoundException>(e));
  } else {
    std::optional<General> general = AsGeneral(e);
    ASSERT_TRUE(general);
    EXPECT_EQ(general->message, c.message);
    if (c.inner != S_OK) {
      EXPECT_EQ(CodeOf(general->inner), c.inner);
    }
  }
  EXPECT_TRUE(controller.IsOpened());
  // The controller passes the call on once and does not repeat it after a failure.
  EXPECT_EQ(Script().TimerCalls().size(), 1u);
}

// A status of nullopt stands for a component that never writes its status output. The message must
// still say ErrorRet:0, so the controller's variable has to start at 0. The last case throws from
// the call itself, and there the exception takes the error's own text in place of the usual
// message.
INSTANTIATE_TEST_SUITE_P(
    MiscController, ScriptedTimerFailures,
    ::testing::ValuesIn(std::vector<ScriptedTimerCase>{
        {.name = "MISC_NOT_OPENED leaves status 0", .outcome = {.result = MISC_NOT_OPENED, .status = std::nullopt},
         .message = "Failed SetUSBCameraLightAutoOffTime\n    MiscError:MISC_NOT_OPENED\n    ErrorRet:0"},
        {.name = "read MISC_INVALID_PARAMETER", .outcome = {.result = MISC_INVALID_PARAMETER, .status = std::nullopt},
         .set = false, .message = "Failed GetUSBCameraLightAutoOffTime\n    MiscError:MISC_INVALID_PARAMETER\n    ErrorRet:0"},
        {.name = "a result outside the enum", .outcome = {.result = static_cast<MiscError>(77), .status = 0},
         .message = "Failed SetUSBCameraLightAutoOffTime\n    MiscError:77\n    ErrorRet:0"},
        {.name = "status 2 before a failing result", .outcome = {.result = MISC_UNKNOWN, .status = 2}},
        {.name = "status 2 on a read", .outcome = {.result = MISC_SUCCESS, .status = 2}, .set = false},
        {.name = "failure at the interface", .outcome = {.status = 0, .failure = E_BOUNDS},
         .message = platform::hresult_error(E_BOUNDS).what(), .inner = E_BOUNDS},
    }),
    CaseName<ScriptedTimerCase>);

// The values include both ends of the byte range, so a narrowing or a sign error in either
// direction would show.
TEST_F(MiscControllerScripted, ReadReturnsTheDriversByte) {
  controller.OpenAsync().get();
  for (std::uint8_t t : std::vector<std::uint8_t>{0, 1, 200, 255}) {
    controller.SetUSBCameraLightAutoOffTime(t);
    EXPECT_EQ(controller.GetUSBCameraLightAutoOffTime(), t);
  }
}

TEST_F(MiscControllerScripted, OpenOnAnOpenControllerActivatesNothing) {
  controller.OpenAsync().get();
  controller.OpenAsync().get();
  EXPECT_EQ(Script().Activations(), 1u);
}

// The failing round has to come first: a success leaves the controller open, and later opens would
// then activate nothing. The second round also shows that a shared failure is not kept for later
// callers.
TEST_F(MiscControllerScripted, OverlappingOpensJoinOneAttempt) {
  for (MiscError outcome : {MISC_DRIVER_NOT_FOUND, MISC_SUCCESS}) {
    Script().PushOpen({.pending = true});
    std::vector<rt::coroutine_task<void>> opens;
    for (int i = 0; i < 3; ++i) opens.push_back(controller.OpenAsync());
    EXPECT_EQ(Script().PendingOpens(), 1u);
    // None of the three may finish early, which shows that the joined calls wait for the shared
    // attempt and do not fail or return at once.
    for (auto& o : opens) EXPECT_FALSE(o.is_ready());
    Script().CompletePendingOpens(outcome);
    for (auto& o : opens) {
      std::exception_ptr e = FailureOf([&] { o.get(); });
      if (outcome == MISC_SUCCESS) {
        EXPECT_FALSE(e);
      } else {
        EXPECT_TRUE(IsExactly<DeviceNotFoundException>(e));
      }
    }
    EXPECT_EQ(controller.IsOpened(), outcome == MISC_SUCCESS);
  }
  EXPECT_EQ(Script().Activations(), 2u);
  // The object of the failed round was closed once; the object of the successful round is still in
  // use and has no close.
  EXPECT_EQ(Script().CloseDriverCalls(), Counts({1, 0}));
}

// Close while OpenDriver runs leaves that object alone; the attempt ends it and fails.
TEST_F(MiscControllerScripted, CloseDuringAnOpen) {
  // Only the first open takes this pending outcome; the second one below finds nothing scripted
  // and completes at once.
  Script().PushOpen({.pending = true});
  rt::coroutine_task<void> open = controller.OpenAsync();
  controller.Close();
  EXPECT_EQ(Script().CloseDriverCalls(), Counts({0}));
  EXPECT_FALSE(controller.IsOpened());

  rt::coroutine_task<void> second = controller.OpenAsync();  // a new attempt, not joined to the closed one
  second.get();
  EXPECT_TRUE(controller.IsOpened());

  // The first attempt now succeeds late, after its controller was closed and reopened. It must
  // close its own object, number 0, and must not replace the newer one.
  Script().CompletePendingOpens(MISC_SUCCESS);
  std::optional<General> general = AsGeneral(FailureOf([&] { open.get(); }));
  ASSERT_TRUE(general);
  EXPECT_EQ(Script().CloseDriverCalls(), Counts({1, 0}));
  EXPECT_TRUE(controller.IsOpened());  // the second attempt's object is untouched
  controller.SetUSBCameraLightAutoOffTime(4);
  // Objects are numbered from 0 in order of activation, so 1 is the second attempt's object.
  EXPECT_EQ(Script().TimerCalls().back().object, 1u);
  EXPECT_EQ(Script().TimerCallsOnClosedObjects(), 0u);
}

TEST_F(MiscControllerScripted, DisposeIsCloseAndTheLastReferenceClosesToo) {
  controller.OpenAsync().get();
  controller.Dispose();
  controller.Dispose();
  EXPECT_FALSE(controller.IsOpened());
  {
    // Leaves the scope without Close or Dispose, so only the destructor can account for the second
    // close counted below. The first count stays 1 although Dispose ran twice.
    MiscController other;
    other.OpenAsync().get();
  }
  EXPECT_EQ(Script().CloseDriverCalls(), Counts({1, 1}));
}

}  // namespace
