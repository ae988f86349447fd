#include "simulator/SysifDriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "platform/core/last_error.h"
#include "tests/support/scripted_device.h"

namespace {

using MiscCommon::CMiscCommon;
using simulator::CallKind;
using simulator::ModelNumberTexts;
using simulator::ReplyShape;
using simulator::SysifDriver;
using test_support::Exchange;
using test_support::GetLe32;
using test_support::PutLe32;
using test_support::ScriptedDevice;
using Bytes = std::vector<std::uint8_t>;

HRESULT Call(SysifDriver& d, std::uint32_t code, const Bytes& in, Bytes& out) {
  return d.DeviceIoControlSync(code, in.empty() ? nullptr : in.data(), std::uint32_t(in.size()),
                               out.empty() ? nullptr : out.data(), std::uint32_t(out.size()), nullptr);
}

Bytes TimerPacket(bool set, std::uint8_t time) {
  return {0x91, 0x02, 10, 0, 10, 0, 0, 0, std::uint8_t(set ? 1 : 0), std::uint8_t(set ? time : 0)};
}

// A session established with the driver through the component, and the recorded exchanges.
struct Client {
  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::com_ptr<ScriptedDevice> device = rt::make<ScriptedDevice>();
  std::unique_ptr<CMiscCommon> session;
  Client() {
    device->SetBacking(driver);
    session = std::make_unique<CMiscCommon>(device);
  }
  MiscError Open() { return session->InitializeAsync().get(); }
  bool Timer(Bytes& packet) {
    std::uint32_t returned = 0;
    return session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                              packet.data(), 10, &returned);
  }
  Exchange Last(std::uint32_t code) {
    const auto all = device->Exchanges();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->controlCode == code) return *it;
    return {};
  }
};

// Requests a real driver refuses: each is sent after a good handshake and must fail with a
// failure HRESULT, leaving the established session usable.
struct Hostile {
  const char* name;
  std::function<void(Client&, std::uint32_t& code, Bytes& in, Bytes& out)> make;
};

const Hostile kHostile[] = {
    {"UnknownControlCode", [](Client&, auto& code, auto&, auto&) { code = 0x222FFC; }},
    {"ShortTag", [](Client&, auto& code, Bytes& in, auto&) { code = IOCTL_MISC_SESSION; in = {'I', 'n'}; }},
    {"WrongTag", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in.assign(160, 0);
       std::memcpy(in.data(), "Ini9", 4);
       out.assign(160, 0);
     }},
    {"Ini1WrongSize", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in = c.device->Exchanges().at(1).input;
       in.pop_back();
       out.assign(160, 0);
     }},
    {"Ini1ShortOutput", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in = c.device->Exchanges().at(1).input;
       out.assign(159, 0);
     }},
    {"Ini1AOfOne", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in.assign(160, 0);
       std::memcpy(in.data(), "Ini1", 4);
       in[4] = 1;
       out.assign(160, 0);
     }},
    {"Ini1AOfPMinusOne", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in.assign(160, 0);
       std::memcpy(in.data(), "Ini1", 4);
       for (std::size_t i = 0; i < 33; ++i) PutLe32(in, 4 + 4 * i, MiscCommon::P[i]);
       in[4] -= 1;
       out.assign(160, 0);
     }},
    {"Ini2UnknownSession", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in = c.device->Exchanges().at(2).input;
       PutLe32(in, 4, 0x12345678);
       out.assign(20, 0);
     }},
    {"Ini2Replayed", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in = c.device->Exchanges().at(2).input;
       out.assign(20, 0);
     }},
    {"Ini3Replayed", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in = c.device->Exchanges().at(3).input;
       out.assign(8, 0);
     }},
    {"EndUnknownSession", [](Client&, auto& code, Bytes& in, auto&) {
       code = IOCTL_MISC_END_SESSION;
       in = {1, 2, 3, 4};
     }},
    {"EndWrongSize", [](Client&, auto& code, Bytes& in, auto&) {
       code = IOCTL_MISC_END_SESSION;
       in = {1, 2, 3};
     }},
    {"CapsuleTooShort", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in.assign(15, 0);
       out.assign(32, 0);
     }},
    {"CapsuleTotalDisagrees", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in = c.Last(IOCTL_MISC_ENCAPSULED).input;
       PutLe32(in, 4, 48);
       out.assign(32, 0);
     }},
    {"CapsulePayloadTooSmall", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in.assign(32, 0);
       PutLe32(in, 0, 16);
       PutLe32(in, 4, 32);
       out.assign(32, 0);
     }},
    {"CapsuleUnknownSession", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in = c.Last(IOCTL_MISC_ENCAPSULED).input;
       PutLe32(in, 8, 0);
       out.assign(32, 0);
     }},
    {"CapsuleReplayed", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in = c.Last(IOCTL_MISC_ENCAPSULED).input;  // message id already used
       out.assign(32, 0);
     }},
    {"CapsuleTampered", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in = c.Last(IOCTL_MISC_ENCAPSULED).input;
       in[13] ^= 0x40;
       out.assign(32, 0);
     }},
    {"CapsuleReplyBufferTooSmall", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in = c.Last(IOCTL_MISC_ENCAPSULED).input;
       out.assign(24, 0);
     }},
    {"ModelNumberWithInput", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_GET_MODEL_NUMBER;
       in = {1};
       out.assign(128, 0);
     }},
    {"ModelNumberShortBuffer", [](Client&, auto& code, Bytes&, Bytes& out) {
       code = IOCTL_MISC_GET_MODEL_NUMBER;
       out.assign(127, 0);
     }},
};

class HostileTest : public testing::TestWithParam<Hostile> {};

TEST_P(HostileTest, IsRefusedAndChangesNothing) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  Bytes packet = TimerPacket(true, 5);
  ASSERT_TRUE(c.Timer(packet));
  std::uint32_t code = 0;
  Bytes in, out;
  GetParam().make(c, code, in, out);
  const std::size_t sessions = c.driver->OpenSessions();
  EXPECT_LT(Call(*c.driver, code, in, out), 0);
  EXPECT_EQ(c.driver->OpenSessions(), sessions);
  EXPECT_EQ(c.driver->Timer(), 5);
  packet = TimerPacket(false, 0);
  EXPECT_TRUE(c.Timer(packet)) << "the session still works";
  EXPECT_EQ(packet[9], 5);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTest, testing::ValuesIn(kHostile),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SysifDriver, WrongClientProofIsRefusedAndDropsTheSession) {
  Client c;
  c.device->PushForward();  // probe
  c.device->PushForward();  // "Ini1"
  c.device->Push([&](const Exchange& e) {
    Bytes in = e.input;
    in[27] ^= 1;  // last byte of Mc
    Bytes out(20, 0);
    test_support::Reply r;
    r.result = Call(*c.driver, IOCTL_MISC_SESSION, in, out);
    return r;
  });
  EXPECT_EQ(c.Open(), MISC_UNKNOWN);
  EXPECT_EQ(c.device->Exchanges().at(2).result, E_ACCESSDENIED);
  EXPECT_EQ(c.driver->OpenSessions(), 0u);
}

// Random requests of every kind, random sizes: refused or answered, never a crash (ASan).
TEST(SysifDriver, SurvivesRandomInput) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  Bytes packet = TimerPacket(false, 0);
  ASSERT_TRUE(c.Timer(packet));
  const Bytes good = c.Last(IOCTL_MISC_ENCAPSULED).input;
  std::mt19937 rng(12345);
  const std::uint32_t codes[] = {IOCTL_MISC_SESSION, IOCTL_MISC_END_SESSION, IOCTL_MISC_ENCAPSULED,
                                 IOCTL_MISC_GET_MODEL_NUMBER};
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t code = codes[rng() % 4];
    Bytes in(rng() % 200), out(rng() % 200);
    for (auto& b : in) b = std::uint8_t(rng());
    if (code == IOCTL_MISC_ENCAPSULED && rng() % 2) {  // keep the header plausible
      in = good;
      in[12 + rng() % (in.size() - 12)] ^= std::uint8_t(1 + rng() % 255);
    }
    if (code == IOCTL_MISC_SESSION && in.size() >= 4) std::memcpy(in.data(), "Ini1", 4);
    Call(*c.driver, code, in, out);
  }
}

TEST(SysifDriver, BusyThenNormal) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  c.driver->ReplyBusy(2);
  for (std::uint8_t expected : {std::uint8_t{4}, std::uint8_t{4}, std::uint8_t{0}}) {
    Bytes packet = TimerPacket(true, 30);
    ASSERT_TRUE(c.Timer(packet));
    EXPECT_EQ(packet[0], expected);
  }
  EXPECT_EQ(c.driver->Timer(), 30);
}

TEST(SysifDriver, StatusOfChoiceAndOtherFunctions) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  c.driver->SetTimer(8);
  c.driver->SetStatus(2);
  Bytes packet = TimerPacket(true, 30);
  ASSERT_TRUE(c.Timer(packet));
  EXPECT_EQ(packet[0], 2);
  EXPECT_EQ(c.driver->Timer(), 8) << "an absent device does nothing";
  c.driver->SetStatus(std::nullopt);
  packet = {0x42, 0x01, 10, 0, 10, 0, 0, 0, 0, 0};
  ASSERT_TRUE(c.Timer(packet));
  EXPECT_NE(packet[0], 0);
}

TEST(SysifDriver, FailNextFailsThatKindOnly) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  c.driver->FailNext(CallKind::Capsule, E_FAIL, 1);
  Bytes packet = TimerPacket(false, 0);
  EXPECT_FALSE(c.Timer(packet));
  EXPECT_TRUE(c.Timer(packet));
  EXPECT_EQ(c.driver->Messages().at(0).messageId, 0u);
}

TEST(SysifDriver, ReplyShapes) {
  struct Row {
    ReplyShape shape;
    std::uint32_t shortLength;
    bool ok;
    DWORD lastError;
    std::uint32_t returned;
  };
  const Row rows[] = {
      {ReplyShape::Short, 1, true, 0, 1},
      {ReplyShape::Oversized, 0, false, ERROR_MORE_DATA, 10},
      {ReplyShape::TotalBeyondBuffer, 0, false, ERROR_INTERNAL_ERROR, 0},
  };
  for (const Row& row : rows) {
    Client c;
    ASSERT_EQ(c.Open(), MISC_SUCCESS);
    c.driver->SetTimer(3);
    c.driver->SetCapsuleReplyShape(row.shape, row.shortLength);
    Bytes packet = TimerPacket(false, 0);
    std::uint32_t returned = 99;
    SetLastError(0);
    EXPECT_EQ(c.session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                   packet.data(), 10, &returned),
              row.ok);
    if (!row.ok) {
      EXPECT_EQ(GetLastError(), row.lastError);
    }
    EXPECT_EQ(returned, row.returned);
    EXPECT_LE(c.Last(IOCTL_MISC_ENCAPSULED).output.size(), 32u);
  }
}

TEST(SysifDriver, ModelNumberBlockLayout) {
  auto driver = SysifDriver::Create();
  driver->SetModelNumberTexts({"ID-0042", "Model X", "SN12345", "1.23A", "EXB", "W", "CFG-9"});
  Bytes out(128, 0xEE);
  ASSERT_EQ(Call(*driver, IOCTL_MISC_GET_MODEL_NUMBER, {}, out), S_OK);
  auto text = [&](std::size_t at, std::size_t n) {
    return std::string(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
  };
  EXPECT_EQ(text(4, 8), std::string("ID-0042\0", 8));
  EXPECT_EQ(text(27, 5), "1.23A");
  EXPECT_EQ(text(32, 8), std::string("SN12345\0", 8));
  EXPECT_EQ(text(40, 8), std::string("Model X\0", 8));
  EXPECT_EQ(text(80, 4), std::string("EXB\0", 4));
  EXPECT_EQ(text(91, 1), "W");
  EXPECT_EQ(text(92, 6), std::string("CFG-9\0", 6));
  EXPECT_THROW(driver->SetModelNumberTexts({"", "", "12345678", "", "", "", ""}), platform::hresult_error);

  driver->SetModelNumberReplyLength(40);
  std::uint32_t returned = 0;
  Bytes shortOut(128, 0);
  EXPECT_EQ(driver->DeviceIoControlSync(IOCTL_MISC_GET_MODEL_NUMBER, nullptr, 0, shortOut.data(), 128, &returned), S_OK);
  EXPECT_EQ(returned, 40u);
  EXPECT_EQ(shortOut[40], 0);
}

TEST(SysifDriver, Unenciphered) {
  Client c;
  c.driver->SetSessionsSupported(false);
  Bytes none;
  EXPECT_EQ(Call(*c.driver, IOCTL_MISC_SESSION, {}, none), static_cast<HRESULT>(0x80070032u));
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  Bytes packet = TimerPacket(true, 12);
  ASSERT_TRUE(c.Timer(packet));
  EXPECT_EQ(c.driver->Timer(), 12);
  Bytes ini1(160, 0), out(160, 0);
  std::memcpy(ini1.data(), "Ini1", 4);
  EXPECT_EQ(Call(*c.driver, IOCTL_MISC_SESSION, ini1, out), static_cast<HRESULT>(0x80070032u));
}

}  // namespace
