#include "device-access/CMisc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/protocol/MiscIoctl.h"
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
class CMiscTestPeer {
 public:
  static rt::hstring DeviceId(CMisc& m) { return m.m_DeviceId; }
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
using Peer = CMiscTestPeer;
using Bytes = rt::com_ptr<rt::IVector<std::uint8_t>>;

constexpr char16_t kClass[] = u"{80DCC0C5-BD3E-4bc0-8A06-11EAE4AE7224}";
constexpr char16_t kNoDevice[] = u"CMisc::CallMiscFunction: m_DeviceIoControl is NULL\n";
constexpr char16_t kNoSession[] = u"CMisc::CallMiscFunction: m_MiscSession is NULL\n";
constexpr char16_t kTransportFailed[] = u"CMisc::CallMiscFunction: DeviceIoControl failed.\n";

Bytes ByteVector(std::uint8_t v = 0xAA) { return rt::single_threaded_vector<std::uint8_t>({v}); }
rt::com_ptr<rt::IVector<rt::hstring>> TextVector() { return rt::single_threaded_vector<rt::hstring>({u"unset"}); }

// The simulated driver behind a recording wire, published as the one interface of the driver's class.
class CMiscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire->SetBacking(driver);
    publication = MiscCommon::PublishSystemInterfaceDevice(wire);
    platform::test::SetSleepHook([this](DWORD ms) { sleeps.push_back(ms); });
  }
  void TearDown() override {
    platform::test::SetSleepHook({});
    platform::test::FailHeapAllocation(0);
  }

  std::size_t Calls(std::uint32_t code) const {
    std::size_t n = 0;
    for (const auto& e : wire->Exchanges()) n += e.controlCode == code;
    return n;
  }

  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::com_ptr<ScriptedDevice> wire = rt::make<ScriptedDevice>();
  DeviceInterfacePublication publication;
  std::vector<DWORD> sleeps;
  rt::com_ptr<CMisc> misc = rt::make<CMisc>();
};

enum class State { New, DeviceOpen, SessionOpen, AfterClose, HandshakeFailed };

struct StateCase {
  const char* name;
  State state;
  MiscError timer;              // result of both timer calls
  const char16_t* text;         // their stored text (null: none)
  MiscError model;              // GetModelNumber
  std::size_t driverSessions;   // sessions the driver holds open
};

TEST_F(CMiscTest, StateTable) {
  const StateCase cases[] = {
      {"new", State::New, MISC_NOT_OPENED, kNoDevice, MISC_NOT_OPENED, 0},
      {"device open", State::DeviceOpen, MISC_NOT_OPENED, kNoSession, MISC_SUCCESS, 0},
      {"session open", State::SessionOpen, MISC_SUCCESS, nullptr, MISC_SUCCESS, 1},
      {"after close", State::AfterClose, MISC_NOT_OPENED, kNoSession, MISC_SUCCESS, 0},
      {"handshake failed", State::HandshakeFailed, MISC_NOT_OPENED, kNoSession, MISC_SUCCESS, 0},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::com_ptr<CMisc> m = rt::make<CMisc>();
    driver->SetWrongMd(c.state == State::HandshakeFailed);
    switch (c.state) {
      case State::New: break;
      case State::DeviceOpen: ASSERT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS); break;
      case State::SessionOpen: ASSERT_EQ(m->OpenDriver().get(), MISC_SUCCESS); break;
      case State::AfterClose:
        ASSERT_EQ(m->OpenDriver().get(), MISC_SUCCESS);
        m->CloseDriver();
        break;
      case State::HandshakeFailed: ASSERT_EQ(m->OpenDriver().get(), MISC_DRIVER_NOT_FOUND); break;
    }
    driver->SetWrongMd(false);
    EXPECT_EQ(m->GetInt(), 4u);
    EXPECT_EQ(Peer::HasSession(*m), c.state == State::SessionOpen);
    EXPECT_EQ(Peer::Device(*m) != nullptr, c.state != State::New);
    EXPECT_EQ(m->GetErrorString(), rt::hstring());  // opening stores no text
    EXPECT_EQ(driver->OpenSessions(), c.driverSessions);

    const std::size_t capsules = Calls(IOCTL_MISC_ENCAPSULED);
    Bytes err = ByteVector(), timer = ByteVector();
    EXPECT_EQ(m->GetUSBCameraLightAutoOffTime(err, timer), c.timer);
    EXPECT_EQ(m->SetUSBCameraLightAutoOffTime(err, 6), c.timer);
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
}

TEST_F(CMiscTest, ReopenAfterCloseRunsANewSession) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  misc->CloseDriver();
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  EXPECT_EQ(Calls(IOCTL_MISC_SESSION), 2u * 4u);  // probe and three handshake steps, twice
  Bytes err = ByteVector();
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 9), MISC_SUCCESS);
  EXPECT_EQ(err->GetAt(0), 0);
  EXPECT_EQ(driver->Timer(), 9);
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
  EXPECT_EQ(Calls(IOCTL_MISC_END_SESSION), 1u);
}

TEST_F(CMiscTest, FailureTextSurvivesLaterSuccess) {
  Bytes err = ByteVector();
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 1), MISC_NOT_OPENED);
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(err, 1), MISC_SUCCESS);
  EXPECT_EQ(misc->GetErrorString(), rt::hstring(kNoDevice));
}

TEST_F(CMiscTest, HandshakeOutcomes) {
  struct Case {
    const char* name;
    std::function<void(SysifDriver&)> fault;
    MiscError result;
  } cases[] = {
      {"sessions not supported", [](SysifDriver& d) { d.SetSessionsSupported(false); }, MISC_SUCCESS},
      {"Ini1 fails", [](SysifDriver& d) { d.FailNext(CallKind::Ini1, E_FAIL); }, MISC_UNKNOWN},
      {"wrong proof", [](SysifDriver& d) { d.SetWrongMd(true); }, MISC_DRIVER_NOT_FOUND},
      {"wrong answer", [](SysifDriver& d) { d.SetWrongZ(true); }, MISC_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::com_ptr<SysifDriver> d = SysifDriver::Create();
    c.fault(*d);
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

TEST_F(CMiscTest, CallMiscFunctionFailures) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  std::uint8_t packet[10] = {0x91, 2, 10, 0, 10, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::function<MiscError()> call;
    MiscError result;
    const char16_t* text;
  } cases[] = {
      {"no packet", [&] { return Peer::Call(*misc, nullptr, 10); }, MISC_INVALID_PARAMETER,
       u"CMisc::CallMiscFunction: pPacket is NULL\n"},
      {"size 0", [&] { return Peer::Call(*misc, packet, 0); }, MISC_INVALID_PARAMETER,
       u"CMisc::CallMiscFunction: sizePacket is 0\n"},
      {"no saved copy",
       [&] {
         platform::test::FailHeapAllocation(1);
         return Peer::Call(*misc, packet, 10);
       },
       MISC_NO_MEMORY, u"CMisc::CallMiscFunction: HeapAlloc failed\n"},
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
  const char* name;
  std::function<void(SysifDriver&, ScriptedDevice&)> fault;
  bool set;  // set (with value 255) or read
  MiscError result;
  std::uint8_t status;  // bErrorRet[0] (0xAA: not written)
  std::uint8_t timer;   // bTimerRet[0] (0xAA: not written)
  std::size_t capsules;
  std::size_t sleeps;
  DWORD lastError = 0;  // checked when not 0
};

TEST_F(CMiscTest, TimerCalls) {
  const TimerCase cases[] = {
      {"read", [](SysifDriver& d, ScriptedDevice&) { d.SetTimer(6); }, false, MISC_SUCCESS, 0, 6, 1, 0},
      {"read, device absent", [](SysifDriver& d, ScriptedDevice&) { d.SetStatus(2); }, false, MISC_SUCCESS, 2,
       0xAA, 1, 0},
      {"set 255", [](SysifDriver&, ScriptedDevice&) {}, true, MISC_SUCCESS, 0, 0xAA, 1, 0},
      {"busy, then done", [](SysifDriver& d, ScriptedDevice&) { d.ReplyBusy(1); }, false, MISC_SUCCESS, 0, 0, 2,
       1},
      {"busy twice", [](SysifDriver& d, ScriptedDevice&) { d.ReplyBusy(2); }, false, MISC_SUCCESS, 4, 0xAA, 2, 1},
      {"set busy twice", [](SysifDriver& d, ScriptedDevice&) { d.ReplyBusy(2); }, true, MISC_SUCCESS, 4, 0xAA, 2,
       1},
      {"zero-byte reply", [](SysifDriver& d, ScriptedDevice&) { d.SetCapsuleReplyShape(ReplyShape::Short, 0); },
       false, MISC_SUCCESS, 0x91, 0xAA, 1, 0},
      {"transport fails", [](SysifDriver&, ScriptedDevice& w) { w.PushFailure(E_FAIL); }, false, MISC_UNKNOWN,
       0xAA, 0xAA, 1, 0},
      {"transport fails on the resend",
       [](SysifDriver& d, ScriptedDevice& w) {
         d.ReplyBusy(1);
         w.PushForward();
         w.PushFailure(E_FAIL);
       },
       true, MISC_UNKNOWN, 0xAA, 0xAA, 2, 1},
      {"reply too long", [](SysifDriver& d, ScriptedDevice&) { d.SetCapsuleReplyShape(ReplyShape::Oversized); },
       false, MISC_UNKNOWN, 0xAA, 0xAA, 1, 0, ERROR_MORE_DATA},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver = SysifDriver::Create();
    wire = rt::make<ScriptedDevice>();
    wire->SetBacking(driver);
    publication = MiscCommon::PublishSystemInterfaceDevice(wire);
    rt::com_ptr<CMisc> m = rt::make<CMisc>();
    ASSERT_EQ(m->OpenDriver().get(), MISC_SUCCESS);
    c.fault(*driver, *wire);
    sleeps.clear();
    const std::size_t before = Calls(IOCTL_MISC_ENCAPSULED);

    Bytes err = ByteVector(), timer = ByteVector();
    MiscError r = c.set ? m->SetUSBCameraLightAutoOffTime(err, 255) : m->GetUSBCameraLightAutoOffTime(err, timer);
    const DWORD lastError = GetLastError();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(err->GetAt(0), c.status);
    EXPECT_EQ(timer->GetAt(0), c.timer);
    EXPECT_EQ(Calls(IOCTL_MISC_ENCAPSULED) - before, c.capsules);
    EXPECT_EQ(sleeps, std::vector<DWORD>(c.sleeps, 100));
    EXPECT_EQ(m->GetErrorString(), rt::hstring(r == MISC_SUCCESS ? nullptr : kTransportFailed));
    if (c.lastError) {
      EXPECT_EQ(lastError, c.lastError);
    }

    // What reached the driver: the request, and on a resend the same bytes again.
    std::vector<simulator::ReceivedMessage> sent = driver->Messages();
    const std::vector<std::uint8_t> request = {0x91, 2, 10, 0, 10, 0, 0, 0, std::uint8_t(c.set),
                                               std::uint8_t(c.set ? 0xFF : 0)};
    for (const auto& msg : sent) {
      EXPECT_EQ(msg.controlCode, IOCTL_MISC_CALL_FUNCTION);
      EXPECT_EQ(msg.outputLength, 10u);
      EXPECT_EQ(msg.input, request);
    }
    if (c.set && c.result == MISC_SUCCESS && c.status == 0) {
      EXPECT_EQ(driver->Timer(), 255);
    }
  }
}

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
  explicit StubDevice(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~StubDevice() override {
    if (destroyed_) *destroyed_ = true;
  }
  HRESULT DeviceIoControlSync(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t,
                              std::uint32_t*) override {
    return E_NOTIMPL;
  }

 private:
  bool* destroyed_;
};

DeviceInterfacePublication Publish(const char16_t* id, bool enabled, rt::devices::DeviceOpener open,
                                   HRESULT createResult = S_OK) {
  return rt::devices::PublishDeviceInterface(
      {.id = id, .interfaceClass = kClass, .enabled = enabled, .open = std::move(open), .createResult = createResult});
}

TEST(CMiscDiscovery, Outcomes) {
  rt::com_ptr<IDeviceIoControl> device = rt::make<StubDevice>();
  struct Case {
    const char* name;
    std::function<std::vector<DeviceInterfacePublication>()> publish;
    HRESULT searchFailure;
    MiscError result;     // S_OK searches give a result ...
    HRESULT error;        // ... others end the operation in the error state with this code
    const char16_t* id;   // m_DeviceId afterwards
  };
  auto one = [&](const char16_t* id, bool enabled, rt::devices::DeviceOpener open, HRESULT create = S_OK) {
    return [=] {
      std::vector<DeviceInterfacePublication> v;
      v.push_back(Publish(id, enabled, open, create));
      return v;
    };
  };
  const Case cases[] = {
      {"none", [] { return std::vector<DeviceInterfacePublication>(); }, S_OK, MISC_DRIVER_NOT_FOUND, S_OK, u""},
      {"two",
       [&] {
         std::vector<DeviceInterfacePublication> v;
         v.push_back(Publish(u"A", true, rt::devices::OpensTo(device)));
         v.push_back(Publish(u"B", true, rt::devices::OpensTo(device)));
         return v;
       },
       S_OK, MISC_DRIVER_NOT_FOUND, S_OK, u""},
      {"one disabled", one(u"A", false, rt::devices::OpensTo(device)), S_OK, MISC_DRIVER_NOT_FOUND, S_OK, u""},
      {"access denied", one(u"A", true, rt::devices::FailsToOpen(E_ACCESSDENIED)), S_OK, MISC_DRIVER_ACCESS_DENIED,
       S_OK, u"A"},
      {"opening fails", one(u"A", true, rt::devices::FailsToOpen(E_FAIL)), S_OK, MISC_UNKNOWN, S_OK, u"A"},
      {"creation refused", one(u"A", true, rt::devices::OpensTo(device), E_FAIL), S_OK, MISC_UNKNOWN, S_OK, u"A"},
      {"creation positive", one(u"A", true, rt::devices::OpensTo(device), S_FALSE), S_OK, MISC_UNKNOWN, S_OK, u"A"},
      {"search invalid argument", one(u"A", true, rt::devices::OpensTo(device)), E_INVALIDARG, MISC_UNKNOWN, S_OK,
       u""},
      {"search canceled", one(u"A", true, rt::devices::OpensTo(device)), HRESULT_FROM_WIN32(ERROR_CANCELLED), MISC_NOT_CALLED,
       S_OK, u""},
      {"search fails", one(u"A", true, rt::devices::OpensTo(device)), E_ACCESSDENIED, MISC_SUCCESS, E_ACCESSDENIED,
       u""},
  };
  for (const Case& c : cases) {
    for (bool withSession : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withSession ? " (OpenDriver)" : " (device only)"));
      auto published = c.publish();
      rt::com_ptr<CMisc> m = rt::make<CMisc>();
      if (c.searchFailure != S_OK) rt::devices::test::FailNextDeviceSearch(c.searchFailure);
      rt::IAsyncOperation<MiscError> op = withSession ? m->OpenDriver() : m->OpenDeviceWithoutSessionAsync();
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
  }
}

TEST(CMiscDiscovery, OpensForReadAndWriteAndReplacesTheInterface) {
  bool firstGone = false;
  DWORD asked = 0;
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
  first.Withdraw();
  EXPECT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_DRIVER_ACCESS_DENIED);
  EXPECT_EQ(Peer::DeviceId(*m), rt::hstring(u"SECOND"));
  EXPECT_EQ(Peer::Device(*m), opened);
  EXPECT_FALSE(firstGone);

  // A successful one releases it.
  second.Withdraw();
  rt::com_ptr<IDeviceIoControl> third = rt::make<StubDevice>();
  auto pub = Publish(u"THIRD", true, rt::devices::OpensTo(third));
  EXPECT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
  EXPECT_EQ(Peer::Device(*m), third.get());
  EXPECT_TRUE(firstGone);
}

// Model-number block edge cases, against canned blocks.
struct ModelCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> fill;  // the block the driver returns (128 bytes, or fewer)
  HRESULT hr;
  std::uint8_t type;
  MiscError result;
  std::u16string text;         // strInfo[0] afterwards
  const char16_t* stored = nullptr;  // GetErrorString afterwards
  unsigned failHeap = 0;
};

void Put(std::vector<std::uint8_t>& b, std::size_t at, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
}

TEST(CMiscModelNumber, Block) {
  auto full = [](std::vector<std::uint8_t>& b) {
    Put(b, 4, "ID-1234");
    Put(b, 27, "1.2.3");
    Put(b, 32, "SN0001");
    Put(b, 40, "ABC");
    Put(b, 80, "EX-BIOS");
    Put(b, 91, "W");
    Put(b, 92, "CFG");
  };
  const ModelCase cases[] = {
      {"identifier", full, S_OK, MODEL_NO_ID, MISC_SUCCESS, u"ID-1234"},
      {"model", full, S_OK, MODEL_NO_MODEL, MISC_SUCCESS, u"ABC"},
      {"serial", full, S_OK, MODEL_NO_SERIAL, MISC_SUCCESS, u"SN0001"},
      {"BIOS version: five bytes, then the serial", full, S_OK, MODEL_NO_BIOSVERSION, MISC_SUCCESS, u"1.2.3"},
      {"extended BIOS", full, S_OK, MODEL_NO_EXBIOS, MISC_SUCCESS, u"EX-BIOS"},
      {"WWAN identifier: one byte", full, S_OK, MODEL_NO_WWAN_ID, MISC_SUCCESS, u"W"},
      {"configuration identifier", full, S_OK, MODEL_NO_CONFIGURATION_ID, MISC_SUCCESS, u"CFG"},
      {"BIOS version ends at a zero", [](auto& b) { Put(b, 27, "12"); Put(b, 30, "45"); }, S_OK,
       MODEL_NO_BIOSVERSION, MISC_SUCCESS, u"12"},
      {"configuration identifier to byte 127", [](auto& b) { Put(b, 92, std::string(36, 'C')); }, S_OK,
       MODEL_NO_CONFIGURATION_ID, MISC_SUCCESS, std::u16string(36, u'C')},
      {"identifier without a zero runs into the BIOS version",
       [](auto& b) { Put(b, 4, std::string(23, 'I')); Put(b, 27, "BIOS"); }, S_OK, MODEL_NO_ID, MISC_SUCCESS,
       std::u16string(23, u'I') + u"BIOS"},
      {"first byte zero", [](auto&) {}, S_OK, MODEL_NO_MODEL, MISC_SUCCESS, u""},
      {"short reply", [](auto& b) { b.resize(40); Put(b, 4, "ID"); }, S_OK, MODEL_NO_MODEL, MISC_SUCCESS, u""},
      {"byte above 0x7F", [](auto& b) { Put(b, 40, "Caf\xE9"); }, S_OK, MODEL_NO_MODEL, MISC_SUCCESS, u"Caf\u00E9"},
      {"type 7", full, S_OK, MODEL_NO_MAX, MISC_INVALID_PARAMETER, u"unset"},
      {"type 255", full, S_OK, 255, MISC_INVALID_PARAMETER, u"unset"},
      {"request fails", full, E_FAIL, MODEL_NO_MODEL, MISC_UNKNOWN, u"unset",
       u"CMisc::CCMisc::GetModelNumber: DeviceIoControl failed."},
      {"no BIOS buffer", full, S_OK, MODEL_NO_BIOSVERSION, MISC_NO_MEMORY, u"unset",
       u"CMisc::CCMisc::GetModelNumber: HeapAlloc failed.", 1},
  };
  platform::test::SetAnsiCharset("ISO-8859-1");
  rt::com_ptr<ScriptedDevice> device = rt::make<ScriptedDevice>();
  auto pub = Publish(u"MODEL", true, rt::devices::OpensTo(device));
  rt::com_ptr<CMisc> m = rt::make<CMisc>();

  rt::com_ptr<rt::IVector<rt::hstring>> text = TextVector();
  EXPECT_EQ(m->GetModelNumber(MODEL_NO_ID, text), MISC_NOT_OPENED);
  EXPECT_EQ(m->GetErrorString(), rt::hstring(u"CMisc::CCMisc::GetModelNumber: m_DeviceIoControl is NULL."));
  ASSERT_EQ(m->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
  EXPECT_EQ(device->Calls(), 0u);

  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::com_ptr<CMisc> fresh = rt::make<CMisc>();
    ASSERT_EQ(fresh->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
    std::vector<std::uint8_t> block(128, 0);
    c.fill(block);
    device->Push(test_support::Reply{block, c.hr, std::nullopt});
    const std::size_t calls = device->Calls();
    text = TextVector();
    platform::test::FailHeapAllocation(c.failHeap);
    EXPECT_EQ(fresh->GetModelNumber(c.type, text), c.result);
    platform::test::FailHeapAllocation(0);
    EXPECT_EQ(device->Calls(), calls + 1);
    EXPECT_EQ(text->GetAt(0).str(), c.text);
    EXPECT_EQ(fresh->GetErrorString(), rt::hstring(c.stored));
    const auto exchanges = device->Exchanges();
    EXPECT_EQ(exchanges.back().controlCode, IOCTL_MISC_GET_MODEL_NUMBER);
    EXPECT_TRUE(exchanges.back().input.empty());
    EXPECT_EQ(exchanges.back().outputSize, 128u);
  }
  EXPECT_EQ(platform::test::LiveHeapBlocks(), 0);

  device->Push(test_support::Reply{std::vector<std::uint8_t>(128, 0x41), S_OK, std::nullopt});
  rt::com_ptr<rt::IVector<rt::hstring>> empty = rt::single_threaded_vector<rt::hstring>({});
  EXPECT_EQ(test_support::FailureCode([&] { m->GetModelNumber(MODEL_NO_MODEL, empty); }), E_BOUNDS);
  platform::test::SetAnsiCharset(std::nullopt);
}

TEST_F(CMiscTest, ModelNumberTextsOfTheSimulatedDriver) {
  driver->SetModelNumberTexts({"ID", "Model", "SN", "V1.02", "EXB", "W", "CONFIG"});
  ASSERT_EQ(misc->OpenDeviceWithoutSessionAsync().get(), MISC_SUCCESS);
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
  platform::test::SetSleepHook([](DWORD) {});
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  driver->ReplyBusy(50);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        Bytes err = ByteVector(), timer = ByteVector();
        MiscError r = misc->GetUSBCameraLightAutoOffTime(err, timer);
        EXPECT_TRUE(r == MISC_SUCCESS || r == MISC_NOT_OPENED || r == MISC_UNKNOWN) << r;
        r = misc->SetUSBCameraLightAutoOffTime(err, 3);
        EXPECT_TRUE(r == MISC_SUCCESS || r == MISC_NOT_OPENED || r == MISC_UNKNOWN) << r;
        misc->GetErrorString();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    misc->CloseDriver();
    EXPECT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  }
  stop = true;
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
  EXPECT_EQ(weak.get().get(), other.get());
  other = nullptr;
  EXPECT_FALSE(weak.get());
}

}  // namespace
