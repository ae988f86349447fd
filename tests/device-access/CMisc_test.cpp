/*
 * Exercises CMisc through its public calls and checks both the results and what reached the
 * driver. Discovery finds whatever a test has published under one interface class: the simulated
 * driver behind a recording wire, a stub, or a device with canned replies. Opening yields a device
 * interface and then, through the handshake, a session; timer calls need both, while the model
 * number needs the device alone. Tables of cases drive the state, timer, discovery and
 * model-number tests, and single tests cover reopening, overlapping threads and activation by
 * name. Faults such as failing allocations, a refused search or a sleep hook are process-wide, so
 * they are armed just before the call under test and cleared afterwards.
 */
#include "device-access/CMisc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/protocol/CameraLightTimerPacket.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/ModelNumberBlock.h"
#include "platform/core/ansi.h"
#include "platform/core/clock.h"
#include "platform/core/exception.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "platform/devices/device_access.h"
#include "platform/devices/device_registry.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/runtime/activation.h"
#include "simulator/SysifDriver.h"
#include "tests/support/scripted_device.h"
#include "tests/support/failure_code.h"

namespace Veldaris::Devices::Misc {
// Reads the members of CMisc that no public call reports, so that a test can tell a missing device
// from a missing session when both give the same result code. It also hands CallMiscFunction
// arguments that the timer calls would not build, such as a null packet or a size of 0.
class CMiscTestPeer {
 public:
  static rt::hstring DeviceId(CMisc& m) { return m.m_DeviceId; }
  // The pointer is borrowed: it adds no reference, so it is good for comparing identity, and is
  // valid only as long as the object keeps that interface.
  static rt::devices::IDeviceIoControl* Device(CMisc& m) { return m.m_DeviceIoControl.get(); }
  static bool HasSession(CMisc& m) { return static_cast<bool>(m.m_MiscSession); }
  static MiscError Call(CMisc& m, std::uint8_t* packet, std::uint32_t size) {
    return m.CallMiscFunction(packet, size);
  }
};
}  // namespace Veldaris::Devices::Misc

namespace {

using namespace Veldaris::Devices::Misc;
using simulator::CallKind;
using simulator::ReplyShape;
using simulator::SysifDriver;
using rt::devices::DeviceInterfacePublication;
using rt::devices::IDeviceIoControl;
using test_support::ScriptedDevice;
using MiscCommon::CameraLightTimerPacket;
using MiscCommon::ModelNumberBlock;
using Peer = CMiscTestPeer;
using Bytes = rt::com_ptr<rt::IVector<std::uint8_t>>;

constexpr const char16_t* kClass = MiscCommon::kSystemInterfaceClass;
// Error texts are compared exactly. The texts from CallMiscFunction end in a line feed, while
// those from GetModelNumber further down do not, so neither group can be built from the other's
// pattern.
constexpr char16_t kNoDevice[] = u"CMisc::CallMiscFunction: m_DeviceIoControl is NULL\n";
constexpr char16_t kNoSession[] = u"CMisc::CallMiscFunction: m_MiscSession is NULL\n";
constexpr char16_t kTransportFailed[] = u"CMisc::CallMiscFunction: DeviceIoControl failed.\n";

// 0xAA marks an element nobody has written. A test that still finds it after a call knows that the
// call left the vector alone, which a start value of 0 could not show because 0 is also the status
// of a successful call.
Bytes ByteVector(std::uint8_t v = 0xAA) { return rt::single_threaded_vector<std::uint8_t>({v}); }
rt::com_ptr<rt::IVector<rt::hstring>> TextVector() { return rt::single_threaded_vector<rt::hstring>({u"unset"}); }

// The simulated driver behind a recording wire, published as the one interface of the driver's class.
class CMiscTest : public ::testing::Test {
 protected:
  // The wire must have its backing before anything opens it, since it passes unscripted calls on
  // to the driver. The hook records the length of each pause in sleeps, which lets the timer tests
  // check the resend delay.
  void SetUp() override {
    wire->SetBacking(driver);
    publication = MiscCommon::PublishSystemInterfaceDevice(wire);
    platform::test::SetSleepHook([this](DWORD ms) { sleeps.push_back(ms); });
  }
  // The sleep hook captures this fixture and must be gone before the fixture is destroyed.
  // Allocation failure is disarmed here as well, because a failed ASSERT leaves the test body
  // early and would otherwise carry an armed failure into the next test.
  void TearDown() override {
    platform::test::SetSleepHook({});
    platform::test::FailHeapAllocation(0);
  }

  // Counts over the whole life of the current wire, handshakes and failed calls included. A test
  // interested in one call takes the count before it and compares the difference.
  std::size_t Calls(std::uint32_t code) const {
    std::size_t n = 0;
    for (const auto& e : wire->Exchanges()) n += e.controlCode == code;
    return n;
  }

  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::com_ptr<ScriptedDevice> wire = rt::make<ScriptedDevice>();
  // Keeps the interface published. Assigning a new publication gives up the old one, which matters
  // because discovery accepts exactly one enabled interface: with two it ends in
  // MISC_DRIVER_NOT_FOUND.
  DeviceInterfacePublication publication;
  std::vector<DWORD> sleeps;
  // Declared last and so destroyed first, while the publication, the wire and the driver it may
  // still use are alive.
  rt::com_ptr<CMisc> misc = rt::make<CMisc>();
};

// The ways an object can come to hold, or not hold, a device and a session. The switch in the test
// below performs the calls that lead to each one.
enum class State { New, DeviceOpen, SessionOpen, AfterClose, HandshakeFailed };

// The defaults describe calls that succeed and store no text, so a row names only what differs.
// Designated initializers must follow the order of the members, so moving a member here means
// reordering the rows.
struct StateCase {
  const char* name = nullptr;
  State state = State::New;
  MiscError timer = MISC_SUCCESS;   // result of both timer calls
  const char16_t* text = nullptr;   // their stored text (null: none)
  MiscError model = MISC_SUCCESS;   // GetModelNumber
  std::size_t driverSessions = 0;   // sessions the driver holds open
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of StateCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// The model number succeeds in each row but the first, because it is read without a session. The
// last two rows show that losing the session, by closing or by a failed handshake, does not give
// up the device: the text names the missing session, not the missing device.
const StateCase kStates[] = {
    {.name = "ANewObjectHasNeitherDeviceNorSession", .state = State::New, .timer = MISC_NOT_OPENED,
     .text = kNoDevice, .model = MISC_NOT_OPENED},
    {.name = "AnOpenDeviceWithoutSessionReadsTheModelNumberOnly", .state = State::DeviceOpen,
     .timer = MISC_NOT_OPENED, .text = kNoSession},
    {.name = "AnOpenSessionServesTimerCalls", .state = State::SessionOpen, .driverSessions = 1},
    {.name = "AfterCloseTheDeviceStaysOpen", .state = State::AfterClose, .timer = MISC_NOT_OPENED,
     .text = kNoSession},
    {.name = "AfterAFailedHandshakeTheDeviceStaysOpen", .state = State::HandshakeFailed,
     .timer = MISC_NOT_OPENED, .text = kNoSession},
};

class CMiscStateTest : public CMiscTest, public testing::WithParamInterface<StateCase> {};

TEST_P(CMiscStateTest, DecidesWhatTheTimerAndModelNumberCallsDo) {
  const StateCase& c = GetParam();
  rt::com_ptr<CMisc> m = rt::make<CMisc>();
  // The wrong proof is set before the opening and taken back right after it, so that it spoils
  // only the handshake and not the calls checked later.
  driver->SetWrongMd(c.state == State::HandshakeFailed);
  switch (c.state) {
    case State::New: break;
    case State::DeviceOpen: ASSERT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS); break;
    case State::SessionOpen: ASSERT_EQ(m->OpenDriver().get(), MISC_SUCCESS); break;
    case State::AfterClose:
      ASSERT_EQ(m->OpenDriver().get(), MISC_SUCCESS);
      m->CloseDriver();
      break;
    // This is the same code that a failed discovery gives. Only the device interface, which is
    // present here, tells the two apart, and the check after the switch looks at it.
    case State::HandshakeFailed: ASSERT_EQ(m->OpenDriver().get(), MISC_DRIVER_NOT_FOUND); break;
  }
  driver->SetWrongMd(false);
  EXPECT_EQ(m->GetInt(), 4u);
  EXPECT_EQ(Peer::HasSession(*m), c.state == State::SessionOpen);
  EXPECT_EQ(Peer::Device(*m) != nullptr, c.state != State::New);
  EXPECT_EQ(m->GetErrorString(), rt::hstring());  // opening stores no text
  EXPECT_EQ(driver->OpenSessions(), c.driverSessions);

  // A baseline, so that only the two timer calls below are counted. With a session each sends one
  // capsule, which makes 2; without one both are refused before anything is sent, which makes 0.
  const std::size_t capsules = Calls(IOCTL_MISC_ENCAPSULED);
  Bytes err = ByteVector(), timer = ByteVector();
  EXPECT_EQ(m->GetUSBCameraLightAutoOffTime(err, timer), c.timer);
  EXPECT_EQ(m->SetUSBCameraLightAutoOffTime(err, 6), c.timer);
  // A null text becomes the empty string, so rows without a stored text expect nothing. Both timer
  // calls fail at the same check and store the same text, so one comparison covers them.
  EXPECT_EQ(m->GetErrorString(), rt::hstring(c.text));
  EXPECT_EQ(Calls(IOCTL_MISC_ENCAPSULED) - capsules, c.timer == MISC_SUCCESS ? 2u : 0u);
  if (c.timer != MISC_SUCCESS) {
    EXPECT_EQ(err->GetAt(0), 0xAA);
    EXPECT_EQ(timer->GetAt(0), 0xAA);
  }
  EXPECT_EQ(m->GetModelNumber(MODEL_NO_MODEL, TextVector()), c.model);

  m->CloseDriver();
  m->CloseDriver();  // nothing left to close
  EXPECT_FALSE(Peer::HasSession(*m));
  EXPECT_EQ(driver->OpenSessions(), 0u);
  EXPECT_EQ(m->GetInt(), 4u);
}

// The row name becomes part of the test name. GoogleTest requires these to be unique and made of
// letters, digits and underscores, which is why the names are written without spaces.
INSTANTIATE_TEST_SUITE_P(States, CMiscStateTest, testing::ValuesIn(kStates),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CMiscTest, ReopenAfterCloseRunsANewSession) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  misc->CloseDriver();
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  EXPECT_EQ(Calls(IOCTL_MISC_SESSION), 2u * 4u);  // probe and three handshake steps, twice
  Bytes err = ByteVector();
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 9), MISC_SUCCESS);
  EXPECT_EQ(err->GetAt(0), 0);
  EXPECT_EQ(driver->Timer(), 9);
  // Two handshakes ran, yet one session is established: CloseDriver ended the first, which is the
  // single end-of-session call counted below.
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
  EXPECT_EQ(Calls(IOCTL_MISC_END_SESSION), 1u);
}

// A success does not clear the stored text. Callers must therefore judge a call by its result; the
// text may belong to an earlier failure.
TEST_F(CMiscTest, FailureTextSurvivesLaterSuccess) {
  Bytes err = ByteVector();
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 1), MISC_NOT_OPENED);
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 1), MISC_SUCCESS);
  EXPECT_EQ(misc->GetErrorString(), rt::hstring(kNoDevice));
}

// Opening again replaces the session object without telling the driver that the old one is over;
// only CloseDriver sends that call. The set of 12 shows that the replacement session is the one in
// use.
TEST_F(CMiscTest, ReopeningOverAnEstablishedSessionSendsNoEndOfSession) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  EXPECT_EQ(Calls(IOCTL_MISC_END_SESSION), 0u);
  Bytes err = ByteVector();
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 12), MISC_SUCCESS);
  EXPECT_EQ(driver->Timer(), 12);
}

TEST_F(CMiscTest, AFailedDiscoveryKeepsTheSessionInPlace) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  // The second interface makes discovery ambiguous, so OpenDriver fails before it touches the
  // session. The publication needs a name: as a temporary it would be gone before the search.
  auto second = MiscCommon::PublishSystemInterfaceDevice(rt::make<ScriptedDevice>(), u"SECOND");
  EXPECT_EQ(misc->OpenDriver().get(), MISC_DRIVER_NOT_FOUND);
  EXPECT_TRUE(Peer::HasSession(*misc));
  Bytes err = ByteVector();
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 13), MISC_SUCCESS);
  EXPECT_EQ(driver->Timer(), 13);
}

TEST_F(CMiscTest, NoMemoryForTheSessionObjectEndsOpenDriverWithOutOfMemory) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  const std::size_t handshakes = Calls(IOCTL_MISC_SESSION);
  platform::test::FailHeapAllocation(1);  // the first block after discovery: the session object
  rt::IAsyncOperation<MiscError> op = misc->OpenDriver();
  // The failure is delivered by get and not by OpenDriver itself. The allocation failure is
  // switched off only after get has returned, since until then the operation may still be running
  // and the failure might not have struck.
  EXPECT_EQ(test_support::FailureCode([&] { op.get(); }), E_OUTOFMEMORY);
  platform::test::FailHeapAllocation(0);
  EXPECT_EQ(Calls(IOCTL_MISC_SESSION), handshakes) << "no handshake ran";
  EXPECT_TRUE(Peer::HasSession(*misc)) << "the earlier session stays";
  Bytes err = ByteVector();
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 14), MISC_SUCCESS);
}

TEST_F(CMiscTest, AHandshakeEndingInTheErrorStateKeepsItsSession) {
  // Scripted replies are used up in order, one for each exchange. The probe goes through to the
  // driver and the next handshake call throws, which ends the operation in the error state instead
  // of giving a MiscError.
  wire->PushForward();  // the probe
  wire->Push([](const test_support::Exchange&) -> test_support::Reply {
    throw platform::hresult_error(E_UNEXPECTED);
  });
  rt::IAsyncOperation<MiscError> op = misc->OpenDriver();
  EXPECT_EQ(test_support::FailureCode([&] { op.get(); }), E_UNEXPECTED);
  // Unlike a handshake that returns a failing result, one that ends by an exception leaves its
  // session object in place. CloseDriver then drops it without sending anything to the driver.
  EXPECT_TRUE(Peer::HasSession(*misc));
  misc->CloseDriver();
  EXPECT_FALSE(Peer::HasSession(*misc));
  EXPECT_EQ(Calls(IOCTL_MISC_END_SESSION), 0u) << "the session holds no established session";
}

// Shows which handshake faults end OpenDriver with which result. A driver without sessions still
// counts as success: the object gets a session that sends its capsules in clear, while the driver
// holds none open. The other faults leave no session but keep the device.
TEST_F(CMiscTest, HandshakeOutcomes) {
  struct Case {
    const char* name;
    std::function<void(SysifDriver&)> fault;
    MiscError result;
  } cases[] = {
      {.name = "sessions not supported", .fault = [](SysifDriver& d) { d.SetSessionsSupported(false); },
       .result = MISC_SUCCESS},
      {.name = "Ini1 fails", .fault = [](SysifDriver& d) { d.FailNext(CallKind::Ini1, E_FAIL); },
       .result = MISC_UNKNOWN},
      {.name = "wrong proof", .fault = [](SysifDriver& d) { d.SetWrongMd(true); },
       .result = MISC_DRIVER_NOT_FOUND},
      {.name = "wrong answer", .fault = [](SysifDriver& d) { d.SetWrongZ(true); }, .result = MISC_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::com_ptr<SysifDriver> d = SysifDriver::Create();
    c.fault(*d);
    // Replaces the fixture's publication, so this driver is the only one discovery can find. It is
    // published without the recording wire, so the assertions ask the driver itself and not Calls.
    publication = MiscCommon::PublishSystemInterfaceDevice(d);
    rt::com_ptr<CMisc> m = rt::make<CMisc>();
    EXPECT_EQ(m->OpenDriver().get(), c.result);
    EXPECT_EQ(Peer::HasSession(*m), c.result == MISC_SUCCESS);
    EXPECT_EQ(Peer::Device(*m), static_cast<IDeviceIoControl*>(d.get()));
    EXPECT_EQ(d->OpenSessions(), 0u);
    Bytes err = ByteVector(), timer = ByteVector();
    if (c.result == MISC_SUCCESS) {
      d->SetTimer(17);
      EXPECT_EQ(m->GetUSBCameraLightAutoOffTime(err, timer), MISC_SUCCESS);
      EXPECT_EQ(timer->GetAt(0), 17);  // capsules in clear
    }
  }
}

// Checks the failures that CallMiscFunction detects before sending. The object is opened first
// because otherwise the missing device would be reported instead of the fault under test.
TEST_F(CMiscTest, CallMiscFunctionFailures) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  auto packet = CameraLightTimerPacket::Make(CameraLightTimerPacket::kRead, 0);
  struct Case {
    const char* name;
    std::function<MiscError()> call;
    MiscError result;
    const char16_t* text;
  } cases[] = {
      {.name = "no packet", .call = [&] { return Peer::Call(*misc, nullptr, 10); },
       .result = MISC_INVALID_PARAMETER, .text = u"CMisc::CallMiscFunction: pPacket is NULL\n"},
      {.name = "size 0", .call = [&] { return Peer::Call(*misc, packet.data(), 0); },
       .result = MISC_INVALID_PARAMETER, .text = u"CMisc::CallMiscFunction: sizePacket is 0\n"},
      {.name = "no saved copy",
       .call = [&] {
         // Armed inside the call so that the count starts here: the first allocation
         // CallMiscFunction makes is the one that fails. Arming it while the table is built would
         // hit whatever allocates next.
         platform::test::FailHeapAllocation(1);
         return Peer::Call(*misc, packet.data(), 10);
       },
       .result = MISC_NO_MEMORY, .text = u"CMisc::CallMiscFunction: HeapAlloc failed\n"},
  };
  const long liveBlocks = platform::test::LiveHeapBlocks();  // the session's cipher context
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls = wire->Calls();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(misc->GetErrorString(), rt::hstring(c.text));
    EXPECT_EQ(wire->Calls(), calls);  // nothing sent
  }
  platform::test::FailHeapAllocation(0);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBlocks);
}

// One timer call against the simulated driver, after a fault.
struct TimerCase {
  const char* name = nullptr;
  // Runs after the session is open. It may change how the driver answers or queue replies on the
  // wire, which are then taken by the capsules of the timer call and not by the handshake.
  std::function<void(SysifDriver&, ScriptedDevice&)> fault = nullptr;
  bool set = false;  // set (with value 255) or read
  MiscError result = MISC_SUCCESS;
  // The packet buffer carries the request out and the reply back, and its first byte becomes the
  // status. A reply of no bytes therefore leaves the request's own function byte as the status.
  std::uint8_t status = 0xAA;  // bErrorRet[0] (0xAA: not written)
  std::uint8_t timer = 0xAA;   // bTimerRet[0] (0xAA: not written)
  std::size_t capsules = 1;
  std::size_t sleeps = 0;
  DWORD lastError = 0;  // checked when not 0
};
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

// A busy reply is answered by one pause and one resend, never a second. With ReplyBusy(1) the
// first capsule is busy and the second succeeds: status 0, two capsules, one pause. With
// ReplyBusy(2) both are busy, and the call still returns MISC_SUCCESS with status 4, leaving the
// time unwritten. A transport failure is not retried and writes neither vector. In the resend row
// the first capsule must be forwarded explicitly, so that the queued failure meets the second one.
const TimerCase kTimerCases[] = {
    {.name = "AReadReturnsStatusZeroAndTheTime",
     .fault = [](SysifDriver& d, ScriptedDevice&) { d.SetTimer(6); }, .status = 0, .timer = 6},
    {.name = "AReadAnsweredWithAStatusLeavesTheTimeAlone",
     .fault = [](SysifDriver& d, ScriptedDevice&) { d.SetStatus(2); }, .status = 2},
    {.name = "ASetOf255ReachesTheDriver", .fault = [](SysifDriver&, ScriptedDevice&) {}, .set = true, .status = 0},
    {.name = "ABusyReplyIsSentAgainOnceAfterAPause",
     .fault = [](SysifDriver& d, ScriptedDevice&) { d.ReplyBusy(1); }, .status = 0, .timer = 0, .capsules = 2,
     .sleeps = 1},
    {.name = "ASecondBusyReplyIsTheStatus", .fault = [](SysifDriver& d, ScriptedDevice&) { d.ReplyBusy(2); },
     .status = 4, .capsules = 2, .sleeps = 1},
    {.name = "ASetAnsweredBusyTwiceReturnsTheBusyStatus",
     .fault = [](SysifDriver& d, ScriptedDevice&) { d.ReplyBusy(2); }, .set = true, .status = 4, .capsules = 2,
     .sleeps = 1},
    {.name = "AZeroByteReplyLeavesTheRequestAsTheStatus",
     .fault = [](SysifDriver& d, ScriptedDevice&) { d.SetCapsuleReplyShape(ReplyShape::Short, 0); },
     .status = CameraLightTimerPacket::kFunction},
    {.name = "AFailedTransportIsUnknown", .fault = [](SysifDriver&, ScriptedDevice& w) { w.PushFailure(E_FAIL); },
     .result = MISC_UNKNOWN},
    {.name = "ATransportFailingOnTheResendIsUnknown",
     .fault = [](SysifDriver& d, ScriptedDevice& w) {
       d.ReplyBusy(1);
       w.PushForward();
       w.PushFailure(E_FAIL);
     },
     .set = true, .result = MISC_UNKNOWN, .capsules = 2, .sleeps = 1},
    {.name = "AReplyLongerThanThePacketIsUnknownWithMoreData",
     .fault = [](SysifDriver& d, ScriptedDevice&) { d.SetCapsuleReplyShape(ReplyShape::Oversized); },
     .result = MISC_UNKNOWN, .lastError = ERROR_MORE_DATA},
};

class CMiscTimerTest : public CMiscTest, public testing::WithParamInterface<TimerCase> {};

TEST_P(CMiscTimerTest, WritesTheVectorsAsTheReplySays) {
  const TimerCase& c = GetParam();
  // Each row gets its own driver and wire. Calls reads the wire member, so replacing it also
  // starts the counts anew, and the new publication takes the place of the one from SetUp.
  driver = SysifDriver::Create();
  wire = rt::make<ScriptedDevice>();
  wire->SetBacking(driver);
  publication = MiscCommon::PublishSystemInterfaceDevice(wire);
  rt::com_ptr<CMisc> m = rt::make<CMisc>();
  ASSERT_EQ(m->OpenDriver().get(), MISC_SUCCESS);
  c.fault(*driver, *wire);
  // Drops any pause recorded while opening, so that only those of the timer call remain.
  sleeps.clear();
  const std::size_t before = Calls(IOCTL_MISC_ENCAPSULED);

  Bytes err = ByteVector(), timer = ByteVector();
  MiscError r = c.set ? m->SetUSBCameraLightAutoOffTime(err, 255) : m->GetUSBCameraLightAutoOffTime(err, timer);
  // Read at once, before an assertion or another call can overwrite the thread's last error.
  const DWORD lastError = GetLastError();
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(err->GetAt(0), c.status);
  EXPECT_EQ(timer->GetAt(0), c.timer);
  EXPECT_EQ(Calls(IOCTL_MISC_ENCAPSULED) - before, c.capsules);
  // Builds a vector of c.sleeps elements that are all 100: {100} for one resend, empty for none.
  // The parentheses matter, because braces would make a list of two values.
  EXPECT_EQ(sleeps, std::vector<DWORD>(c.sleeps, 100));
  EXPECT_EQ(m->GetErrorString(), rt::hstring(r == MISC_SUCCESS ? nullptr : kTransportFailed));
  if (c.lastError) {
    EXPECT_EQ(lastError, c.lastError);
  }

  // What reached the driver: the request, and on a resend the same bytes again.
  std::vector<simulator::ReceivedMessage> sent = driver->Messages();
  const auto packet = CameraLightTimerPacket::Make(
      c.set ? CameraLightTimerPacket::kSet : CameraLightTimerPacket::kRead, std::uint8_t(c.set ? 0xFF : 0));
  const std::vector<std::uint8_t> request(packet.begin(), packet.end());
  for (const auto& msg : sent) {
    EXPECT_EQ(msg.controlCode, IOCTL_MISC_CALL_FUNCTION);
    EXPECT_EQ(msg.outputLength, 10u);
    EXPECT_EQ(msg.input, request);
  }
  // Only a set answered with status 0 has changed the timer. A set that was busy twice also
  // returns MISC_SUCCESS, which is why the status is part of the condition.
  if (c.set && c.result == MISC_SUCCESS && c.status == 0) {
    EXPECT_EQ(driver->Timer(), 255);
  }
}

INSTANTIATE_TEST_SUITE_P(TimerCalls, CMiscTimerTest, testing::ValuesIn(kTimerCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The vectors are written only after the device has answered, the status first and the time
// second. An exception from a timer call therefore does not mean that the driver was left
// unchanged: the set of 42 has taken effect although the call fails with E_BOUNDS. No text is
// stored, since the transport succeeded.
TEST_F(CMiscTest, VectorWithoutElementFailsAfterTheDeviceCall) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  Bytes empty = rt::single_threaded_vector<std::uint8_t>({});
  EXPECT_EQ(test_support::FailureCode([&] { misc->SetUSBCameraLightAutoOffTime(empty, 42); }), E_BOUNDS);
  EXPECT_EQ(driver->Timer(), 42);  // the set reached the driver
  driver->SetTimer(7);
  Bytes err = ByteVector();
  EXPECT_EQ(test_support::FailureCode([&] { misc->GetUSBCameraLightAutoOffTime(err, empty); }), E_BOUNDS);
  EXPECT_EQ(err->GetAt(0), 0);  // the status was written before the failing element
  EXPECT_EQ(test_support::FailureCode([&] { misc->SetUSBCameraLightAutoOffTime(nullptr, 1); }), E_POINTER);
  EXPECT_EQ(misc->GetErrorString(), rt::hstring());
}

// Discovery against published interfaces of the driver's class.
class StubDevice final : public rt::implements<StubDevice, IDeviceIoControl> {
 public:
  // The flag reports when the last reference to the stub is gone. It is written in the destructor,
  // so it must outlive the stub.
  explicit StubDevice(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~StubDevice() override {
    if (destroyed_) *destroyed_ = true;
  }
  HRESULT DeviceIoControlSync(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t,
                              std::uint32_t*) override {
    // Discovery opens an interface without sending requests to it, so the stub needs no working
    // reply.
    return E_NOTIMPL;
  }

 private:
  bool* destroyed_;
};

// Publishes one interface of the driver's class. The caller must hold the returned publication for
// as long as discovery should see it.
DeviceInterfacePublication Publish(const char16_t* id, bool enabled, rt::devices::DeviceOpener open,
                                   HRESULT createResult = S_OK) {
  return rt::devices::PublishDeviceInterface(
      {.id = id, .interfaceClass = kClass, .enabled = enabled, .open = std::move(open), .createResult = createResult});
}

// One discovery: what is published, how the search ends, and what the operation delivers.
struct DiscoveryCase {
  const char* name = nullptr;
  // Called when the test runs, because the device does not exist while the table is built. The
  // returned publications are held until the test ends.
  std::function<std::vector<DeviceInterfacePublication>(const rt::com_ptr<IDeviceIoControl>&)> publish = nullptr;
  HRESULT searchFailure = S_OK;
  MiscError result = MISC_SUCCESS;  // delivered when error is S_OK ...
  HRESULT error = S_OK;             // ... else the operation ends in the error state with this code
  // The identifier is stored as soon as one usable interface is found, before it is opened. It is
  // set even when opening then fails, and stays empty when the search finds nothing usable or
  // fails.
  const char16_t* id = u"";         // m_DeviceId afterwards
  bool withSession = false;         // OpenDriver rather than OpenDeviceWithoutSessionAsync
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

auto None() {
  return [](const rt::com_ptr<IDeviceIoControl>&) { return std::vector<DeviceInterfacePublication>(); };
}
// The parameter open is a maker: it receives the test's device and returns the opener to publish.
// The lambda copies it and the id pointer, so id must point to text that lives as long as the
// table, as a literal does.
auto One(const char16_t* id, bool enabled, std::function<rt::devices::DeviceOpener(rt::com_ptr<IDeviceIoControl>)> open,
         HRESULT create = S_OK) {
  return [=](const rt::com_ptr<IDeviceIoControl>& device) {
    std::vector<DeviceInterfacePublication> v;
    v.push_back(Publish(id, enabled, open(device), create));
    return v;
  };
}
rt::devices::DeviceOpener Opens(rt::com_ptr<IDeviceIoControl> device) { return rt::devices::OpensTo(std::move(device)); }
auto FailsWith(HRESULT hr) {
  return [hr](rt::com_ptr<IDeviceIoControl>) { return rt::devices::FailsToOpen(hr); };
}

// Runs the ten base rows through both ways of opening, which gives 20 cases with the same
// expectations, since none gets as far as a handshake. Access denied on opening is an ordinary
// result, whereas the same code from the search ends the operation in the error state. S_FALSE
// from the creation counts as a failure, although it passes the usual SUCCEEDED test.
std::vector<DiscoveryCase> DiscoveryCases() {
  const DiscoveryCase base[] = {
      {.name = "NoInterfaceIsDriverNotFound", .publish = None(), .result = MISC_DRIVER_NOT_FOUND},
      {.name = "TwoInterfacesAreDriverNotFound",
       .publish = [](const rt::com_ptr<IDeviceIoControl>& device) {
         std::vector<DeviceInterfacePublication> v;
         v.push_back(Publish(u"A", true, rt::devices::OpensTo(device)));
         v.push_back(Publish(u"B", true, rt::devices::OpensTo(device)));
         return v;
       },
       .result = MISC_DRIVER_NOT_FOUND},
      {.name = "OneDisabledInterfaceIsDriverNotFound", .publish = One(u"A", false, Opens),
       .result = MISC_DRIVER_NOT_FOUND},
      {.name = "AnInterfaceRefusingAccessIsAccessDenied", .publish = One(u"A", true, FailsWith(E_ACCESSDENIED)),
       .result = MISC_DRIVER_ACCESS_DENIED, .id = u"A"},
      {.name = "AnInterfaceFailingToOpenIsUnknown", .publish = One(u"A", true, FailsWith(E_FAIL)),
       .result = MISC_UNKNOWN, .id = u"A"},
      {.name = "ARefusedCreationIsUnknown", .publish = One(u"A", true, Opens, E_FAIL), .result = MISC_UNKNOWN,
       .id = u"A"},
      {.name = "APositiveCreationResultIsUnknown", .publish = One(u"A", true, Opens, S_FALSE),
       .result = MISC_UNKNOWN, .id = u"A"},
      {.name = "ASearchRefusingItsArgumentIsUnknown", .publish = One(u"A", true, Opens),
       .searchFailure = E_INVALIDARG, .result = MISC_UNKNOWN},
      {.name = "ACanceledSearchIsNotCalled", .publish = One(u"A", true, Opens),
       .searchFailure = HRESULT_FROM_WIN32(ERROR_CANCELLED), .result = MISC_NOT_CALLED},
      {.name = "AFailingSearchEndsInTheErrorState", .publish = One(u"A", true, Opens),
       .searchFailure = E_ACCESSDENIED, .error = E_ACCESSDENIED},
  };
  std::vector<DiscoveryCase> all;
  for (bool withSession : {false, true})
    for (DiscoveryCase c : base) {
      c.withSession = withSession;
      static std::vector<std::string> names;  // the cases live as long as the test program
      names.push_back(std::string(c.name) + (withSession ? "ThroughOpenDriver" : "ForTheDeviceAlone"));
      c.name = names.back().c_str();
      all.push_back(c);
    }
  return all;
}

// Does not build on CMiscTest, because that fixture publishes an interface of the same class and
// would spoil the rows that need none or exactly one.
class CMiscDiscoveryTest : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(CMiscDiscoveryTest, StoresNoTextAndOpensNothing) {
  const DiscoveryCase& c = GetParam();
  rt::com_ptr<IDeviceIoControl> device = rt::make<StubDevice>();
  auto published = c.publish(device);
  rt::com_ptr<CMisc> m = rt::make<CMisc>();
  // Makes the next search fail, so it is armed directly before the operation that performs it.
  if (c.searchFailure != S_OK) rt::devices::test::FailNextDeviceSearch(c.searchFailure);
  rt::IAsyncOperation<MiscError> op = c.withSession ? m->OpenDriver() : m->OpenDeviceWithoutSessionAsync();
  if (c.error != S_OK) {
    EXPECT_EQ(test_support::FailureCode([&] { op.get(); }), c.error);
  } else {
    EXPECT_EQ(op.get(), c.result);
  }
  EXPECT_EQ(Peer::DeviceId(*m), rt::hstring(c.id));
  EXPECT_EQ(Peer::Device(*m), nullptr);
  EXPECT_FALSE(Peer::HasSession(*m));
  EXPECT_EQ(m->GetErrorString(), rt::hstring());
}

INSTANTIATE_TEST_SUITE_P(Discovery, CMiscDiscoveryTest, testing::ValuesIn(DiscoveryCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CMiscDiscovery, OpensForReadAndWriteAndReplacesTheInterface) {
  bool firstGone = false;
  DWORD asked = 0;
  // The opener writes to locals by reference. They are declared before the publication and so
  // outlive it.
  auto first = Publish(u"FIRST", true, [&](DWORD access, rt::com_ptr<IDeviceIoControl>* out) {
    asked = access;
    *out = rt::make<StubDevice>(&firstGone);
    return S_OK;
  });
  rt::com_ptr<CMisc> m = rt::make<CMisc>();
  ASSERT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
  EXPECT_EQ(asked, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(Peer::DeviceId(*m), rt::hstring(u"FIRST"));
  IDeviceIoControl* opened = Peer::Device(*m);
  ASSERT_NE(opened, nullptr);

  // A failed attempt keeps the open interface.
  auto second = Publish(u"SECOND", true, rt::devices::FailsToOpen(E_ACCESSDENIED));
  // SECOND was published while FIRST was still there, so FIRST has to go before the next search,
  // which would otherwise find two interfaces.
  first.Withdraw();
  EXPECT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_DRIVER_ACCESS_DENIED);
  // After a failed opening the stored identifier and the open interface belong to different
  // devices: the identifier names the last interface found, the pointer the last one opened.
  EXPECT_EQ(Peer::DeviceId(*m), rt::hstring(u"SECOND"));
  EXPECT_EQ(Peer::Device(*m), opened);
  EXPECT_FALSE(firstGone);

  // A successful one releases it.
  second.Withdraw();
  rt::com_ptr<IDeviceIoControl> third = rt::make<StubDevice>();
  auto pub = Publish(u"THIRD", true, rt::devices::OpensTo(third));
  EXPECT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
  EXPECT_EQ(Peer::Device(*m), third.get());
  // The object held the last reference to the first stub, so replacing the interface destroys it.
  // This also proves that the failed attempt before had not released it.
  EXPECT_TRUE(firstGone);
}

// Model-number block edge cases, against canned blocks.
struct ModelCase {
  const char* name = nullptr;
  std::function<void(std::vector<std::uint8_t>&)> fill = nullptr;  // the block returned (128 bytes, or fewer)
  HRESULT hr = S_OK;
  std::uint8_t type = MODEL_NO_ID;
  MiscError result = MISC_SUCCESS;
  // The start value of the vector doubles as the sign that nothing was written, which differs from
  // an empty text that was.
  std::u16string text = u"unset";    // strInfo[0] afterwards
  const char16_t* stored = nullptr;  // GetErrorString afterwards
  // Counted from just before GetModelNumber; 0 fails none. The BIOS version first takes a buffer
  // of its own and then one for UTF-16, so 1 gives MISC_NO_MEMORY and 2 makes the call throw
  // E_OUTOFMEMORY. Other types have only the UTF-16 buffer, so there 1 already throws.
  unsigned failHeap = 0;             // the nth allocation of the call fails
  HRESULT fails = S_OK;              // the call fails as a whole with this code
  const char* charset = "ISO-8859-1";
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// Writes the bytes without a terminating zero and without growing the block, so the text must fit.
// A text ends at the zeros the block was created with, or runs into the next field if it fills its
// own.
void Put(std::vector<std::uint8_t>& b, std::size_t at, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
}

// The BIOS version takes all five of its bytes, so no zero separates it from the serial number
// behind it. A reader that relied on a terminator would return both fields as one text.
void FullBlock(std::vector<std::uint8_t>& b) {
  Put(b, ModelNumberBlock::kId, "ID-1234");
  Put(b, ModelNumberBlock::kBiosVersion, "1.2.3");
  Put(b, ModelNumberBlock::kSerial, "SN0001");
  Put(b, ModelNumberBlock::kModel, "ABC");
  Put(b, ModelNumberBlock::kExtendedBios, "EX-BIOS");
  Put(b, ModelNumberBlock::kWwanId, "W");
  Put(b, ModelNumberBlock::kConfigurationId, "CFG");
}

// Offsets in the rows count from the start of the 128-byte block. The identifier starts at 4, and
// 23 characters fill it up to byte 26, so without a zero the text goes on into the BIOS version at
// 27. The configuration identifier starts at 92, and 36 characters reach byte 127, the last one.
// Here a positive HRESULT counts as success, unlike the creation result in discovery.
const ModelCase kModelCases[] = {
    {.name = "TheIdentifier", .fill = FullBlock, .type = MODEL_NO_ID, .text = u"ID-1234"},
    {.name = "TheModel", .fill = FullBlock, .type = MODEL_NO_MODEL, .text = u"ABC"},
    {.name = "TheSerialNumber", .fill = FullBlock, .type = MODEL_NO_SERIAL, .text = u"SN0001"},
    {.name = "TheBiosVersionIsFiveBytesBeforeTheSerialNumber", .fill = FullBlock, .type = MODEL_NO_BIOSVERSION,
     .text = u"1.2.3"},
    {.name = "TheExtendedBios", .fill = FullBlock, .type = MODEL_NO_EXBIOS, .text = u"EX-BIOS"},
    {.name = "TheWwanIdentifierIsOneByte", .fill = FullBlock, .type = MODEL_NO_WWAN_ID, .text = u"W"},
    {.name = "TheConfigurationIdentifier", .fill = FullBlock, .type = MODEL_NO_CONFIGURATION_ID, .text = u"CFG"},
    {.name = "TheBiosVersionEndsAtAZero",
     .fill = [](auto& b) { Put(b, 27, "12"); Put(b, 30, "45"); }, .type = MODEL_NO_BIOSVERSION, .text = u"12"},
    {.name = "TheConfigurationIdentifierRunsToByte127",
     .fill = [](auto& b) { Put(b, 92, std::string(36, 'C')); }, .type = MODEL_NO_CONFIGURATION_ID,
     .text = std::u16string(36, u'C')},
    {.name = "AnIdentifierWithoutAZeroRunsIntoTheBiosVersion",
     .fill = [](auto& b) { Put(b, 4, std::string(23, 'I')); Put(b, 27, "BIOS"); }, .type = MODEL_NO_ID,
     .text = std::u16string(23, u'I') + u"BIOS"},
    {.name = "AFirstByteOfZeroIsTheEmptyText", .fill = [](auto&) {}, .type = MODEL_NO_MODEL, .text = u""},
    {.name = "AShortReplyLeavesTheRestZero", .fill = [](auto& b) { b.resize(40); Put(b, 4, "ID"); },
     .type = MODEL_NO_MODEL, .text = u""},
    {.name = "AByteAbove0x7FConvertsThroughTheAnsiCodePage", .fill = [](auto& b) { Put(b, 40, "Caf\xE9"); },
     .type = MODEL_NO_MODEL, .text = u"Caf\u00E9"},
    {.name = "APositiveHresultIsSuccess", .fill = FullBlock, .hr = S_FALSE, .type = MODEL_NO_MODEL, .text = u"ABC"},
    {.name = "TypeSevenIsAnInvalidParameter", .fill = FullBlock, .type = MODEL_NO_MAX,
     .result = MISC_INVALID_PARAMETER},
    {.name = "Type255IsAnInvalidParameter", .fill = FullBlock, .type = 255, .result = MISC_INVALID_PARAMETER},
    {.name = "AFailedRequestIsUnknown", .fill = FullBlock, .hr = E_FAIL, .type = MODEL_NO_MODEL,
     .result = MISC_UNKNOWN, .stored = u"CMisc::CCMisc::GetModelNumber: DeviceIoControl failed."},
    {.name = "NoBiosVersionBufferIsNoMemory", .fill = FullBlock, .type = MODEL_NO_BIOSVERSION,
     .result = MISC_NO_MEMORY, .stored = u"CMisc::CCMisc::GetModelNumber: HeapAlloc failed.", .failHeap = 1},
    {.name = "NoUtf16BufferFailsTheCallWithOutOfMemory", .fill = FullBlock, .type = MODEL_NO_MODEL,
     .failHeap = 1, .fails = E_OUTOFMEMORY},
    {.name = "NoUtf16BufferForTheBiosVersionFailsTheCallWithOutOfMemory", .fill = FullBlock,
     .type = MODEL_NO_BIOSVERSION, .failHeap = 2, .fails = E_OUTOFMEMORY},
    // In this character set the four bytes give six UTF-16 characters: more than the buffer holds.
    {.name = "AFailedConversionIsUnknownWithoutText", .fill = [](auto& b) { Put(b, 40, "\xC0\xE9\xC0\xE9"); },
     .type = MODEL_NO_MODEL, .result = MISC_UNKNOWN, .charset = "ISCII,version=2"},
};

class CMiscModelNumberTest : public testing::TestWithParam<ModelCase> {
 protected:
  // The character set and the armed allocation failure are global and would otherwise reach the
  // tests that follow.
  void TearDown() override {
    platform::test::FailHeapAllocation(0);
    platform::test::SetAnsiCharset(std::nullopt);
  }
};

TEST_P(CMiscModelNumberTest, ReadsTheBlockOnceAndReturnsTheSelectedText) {
  const ModelCase& c = GetParam();
  platform::test::SetAnsiCharset(c.charset);
  rt::com_ptr<ScriptedDevice> device = rt::make<ScriptedDevice>();
  auto pub = Publish(u"MODEL", true, rt::devices::OpensTo(device));
  rt::com_ptr<CMisc> m = rt::make<CMisc>();
  ASSERT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
  std::vector<std::uint8_t> block(ModelNumberBlock::kSize, 0);
  c.fill(block);
  device->Push(test_support::Reply{block, c.hr, std::nullopt});
  rt::com_ptr<rt::IVector<rt::hstring>> text = TextVector();
  // Taken after the setup has made its allocations, so the comparison at the end covers
  // GetModelNumber alone. It also holds for the rows that throw, where the buffers must be
  // released on the way out.
  const long live = platform::test::LiveHeapBlocks();

  platform::test::FailHeapAllocation(c.failHeap);
  // A value no row expects. When the call throws, nothing is assigned, so the result is compared
  // only for rows that return.
  MiscError result = MISC_ERROR_MAX;
  EXPECT_EQ(test_support::FailureCode([&] { result = m->GetModelNumber(c.type, text); }), c.fails);
  platform::test::FailHeapAllocation(0);
  if (c.fails == S_OK) {
    EXPECT_EQ(result, c.result);
  }
  EXPECT_EQ(text->GetAt(0).str(), c.text);
  EXPECT_EQ(m->GetErrorString(), rt::hstring(c.stored));
  // One request is made even for an invalid type: the type is judged only after the block has been
  // read. ASSERT is needed because the next line takes the last exchange, which must exist.
  ASSERT_EQ(device->Calls(), 1u);
  const auto sent = device->Exchanges().back();
  EXPECT_EQ(sent.controlCode, IOCTL_MISC_GET_MODEL_NUMBER);
  EXPECT_TRUE(sent.input.empty());
  EXPECT_EQ(sent.outputSize, ModelNumberBlock::kSize);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(ModelNumber, CMiscModelNumberTest, testing::ValuesIn(kModelCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CMiscModelNumber, NoDeviceInterfaceIsNotOpenedAndSendsNothing) {
  rt::com_ptr<CMisc> m = rt::make<CMisc>();
  EXPECT_EQ(m->GetModelNumber(MODEL_NO_ID, TextVector()), MISC_NOT_OPENED);
  EXPECT_EQ(m->GetErrorString(), rt::hstring(u"CMisc::CCMisc::GetModelNumber: m_DeviceIoControl is NULL."));
}

// The missing element or vector shows only when the text is stored, so the request has been sent
// by then: one more device call for each attempt. No error text is stored, because the request
// itself succeeded.
TEST(CMiscModelNumber, AVectorWithoutElementOrNoVectorFailsAfterTheRequest) {
  rt::com_ptr<ScriptedDevice> device = rt::make<ScriptedDevice>();
  auto pub = Publish(u"MODEL", true, rt::devices::OpensTo(device));
  rt::com_ptr<CMisc> m = rt::make<CMisc>();
  ASSERT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
  device->Push(test_support::Reply{std::vector<std::uint8_t>(128, 0x41), S_OK, std::nullopt});
  rt::com_ptr<rt::IVector<rt::hstring>> empty = rt::single_threaded_vector<rt::hstring>({});
  EXPECT_EQ(test_support::FailureCode([&] { m->GetModelNumber(MODEL_NO_MODEL, empty); }), E_BOUNDS);
  EXPECT_EQ(device->Calls(), 1u);
  device->Push(test_support::Reply{std::vector<std::uint8_t>(128, 0x41), S_OK, std::nullopt});
  EXPECT_EQ(test_support::FailureCode([&] { m->GetModelNumber(MODEL_NO_MODEL, nullptr); }), E_POINTER);
  EXPECT_EQ(device->Calls(), 2u);
  EXPECT_EQ(m->GetErrorString(), rt::hstring());
}

TEST_F(CMiscTest, ModelNumberTextsOfTheSimulatedDriver) {
  driver->SetModelNumberTexts({"ID", "Model", "SN", "V1.02", "EXB", "W", "CONFIG"});
  ASSERT_EQ(misc->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
  // Indexed by the type value, so the order must match the MODEL_NO_ constants, and a new type
  // below MODEL_NO_MAX needs an entry here as well.
  const std::u16string expected[] = {u"ID", u"Model", u"SN", u"V1.02", u"EXB", u"W", u"CONFIG"};
  for (std::uint8_t type = 0; type < MODEL_NO_MAX; ++type) {
    auto text = TextVector();
    EXPECT_EQ(misc->GetModelNumber(type, text), MISC_SUCCESS);
    EXPECT_EQ(text->GetAt(0).str(), expected[type]) << int(type);
  }
}

// Callers that break the one-call-at-a-time rule (overlapping requests of the
// application closing and reopening while timer calls run) get results, not a
// crash: a call keeps the session it started with alive.
TEST_F(CMiscTest, OverlappingCloseOpenAndTimerCalls) {
  // Replaces the fixture's hook, which appends to an unguarded vector and would now be called from
  // three threads at once.
  platform::test::SetSleepHook([](DWORD) {});
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  // Makes the first 50 replies busy, so that resends, and not just single sends, overlap with the
  // closing and reopening.
  driver->ReplyBusy(50);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        Bytes err = ByteVector(), timer = ByteVector();
        MiscError r = misc->GetUSBCameraLightAutoOffTime(err, timer);
        // MISC_NOT_OPENED comes from a call that starts between close and reopen, and MISC_UNKNOWN
        // is accepted for one whose session ends under it.
        EXPECT_TRUE(r == MISC_SUCCESS || r == MISC_NOT_OPENED || r == MISC_UNKNOWN) << r;
        r = misc->SetUSBCameraLightAutoOffTime(err, 3);
        EXPECT_TRUE(r == MISC_SUCCESS || r == MISC_NOT_OPENED || r == MISC_UNKNOWN) << r;
        misc->GetErrorString();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    misc->CloseDriver();
    // EXPECT and not ASSERT: an early return would destroy threads that were not joined, which
    // ends the program through std::terminate.
    EXPECT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  }
  stop = true;
  // The threads use locals and the fixture by reference, so they are joined before either goes
  // away. The last close comes after that, when no call can still be using a session, and only
  // then must the count of open sessions be 0.
  for (auto& t : callers) t.join();
  misc->CloseDriver();
  EXPECT_EQ(driver->OpenSessions(), 0u);
}

// The whole road through the built library: activation by name (the manifest
// beside the program), the simulated driver, set 6, read it back, close.
TEST_F(CMiscTest, ActivatedByNameFromTheLibrary) {
  rt::com_ptr<__ICMiscPublicNonVirtuals> lib =
      rt::ActivateInstance<__ICMiscPublicNonVirtuals>(u"Veldaris.Devices.Misc.CMisc");
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->GetRuntimeClassName(), rt::hstring(u"Veldaris.Devices.Misc.CMisc"));
  EXPECT_EQ(lib->GetInt(), 4u);
  ASSERT_EQ(lib->OpenDriver().get(), MISC_SUCCESS);
  EXPECT_EQ(driver->EstablishedSessions(), 1u);

  Bytes err = ByteVector(), timer = ByteVector();
  EXPECT_EQ(lib->SetUSBCameraLightAutoOffTime(err, 6), MISC_SUCCESS);
  EXPECT_EQ(err->GetAt(0), 0);
  // A fresh vector, so that the 0 checked below must come from the read and cannot be left over
  // from the set.
  err = ByteVector();
  EXPECT_EQ(lib->GetUSBCameraLightAutoOffTime(err, timer), MISC_SUCCESS);
  EXPECT_EQ(err->GetAt(0), 0);
  EXPECT_EQ(timer->GetAt(0), 6);
  EXPECT_EQ(driver->Timer(), 6);
  lib->CloseDriver();
  EXPECT_EQ(driver->OpenSessions(), 0u);
  EXPECT_EQ(Calls(IOCTL_MISC_END_SESSION), 1u);
  EXPECT_EQ(lib->GetErrorString(), rt::hstring());

  // Weak references.
  rt::com_ptr<__ICMiscPublicNonVirtuals> other =
      rt::ActivateInstance<__ICMiscPublicNonVirtuals>(u"Veldaris.Devices.Misc.CMisc");
  rt::weak_ref<__ICMiscPublicNonVirtuals> weak(other);
  // The strong reference from weak.get() is a temporary that ends with this statement. That leaves
  // other as the only owner, so clearing it destroys the object and the weak reference then yields
  // nothing.
  EXPECT_EQ(weak.get().get(), other.get());
  other = nullptr;
  EXPECT_FALSE(weak.get());
}

}  // namespace
