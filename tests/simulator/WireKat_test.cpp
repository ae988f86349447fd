// The whole wire form pinned by a known answer: one handshake with fixed draws on both sides and
// one capsule exchange (a timer set and its reply). wire_kat.txt holds every message's bytes,
// computed once by wire_kat.py without the project's code. The component must send exactly the
// file's requests, and the simulated driver must answer exactly the file's replies, so a change
// of layout made on both sides alike fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "simulator/SysifDriver.h"
#include "tests/device-access/CMiscCommonTestPeer.h"
#include "tests/simulator/sysif_driver_test_peer.h"
#include "tests/support/scripted_device.h"


namespace {

using Bytes = std::vector<std::uint8_t>;
using MiscCommon::CMiscCommon;
using Peer = MiscCommon::CMiscCommonTestPeer;
using simulator::SysifDriver;
using simulator::SysifDriverTestPeer;
using test_support::Reply;
using test_support::ScriptedDevice;

// Control codes and the timer set, as numbers: the file pins the wire, not the headers.
constexpr std::uint32_t kSession = 0x222000, kEncapsuled = 0x222008, kCallFunction = 0x222944;
// Sent as the last byte of the request, and expected back from the driver's Timer() once the
// capsule has been handled.
constexpr std::uint8_t kTimerSet = 42;
const Bytes kTimerSetPacket = {0x91, 0x02, 10, 0, 10, 0, 0, 0, 1, kTimerSet};

// One entry per line, a name and its hex digits separated by whitespace; a repeated name keeps the
// last value. A file that cannot be opened gives an empty map, which SetUp then reports by name.
std::map<std::string, Bytes> LoadKat() {
  std::ifstream file(WIRE_KAT_FILE);
  std::map<std::string, Bytes> kat;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    Bytes bytes;
    // Two digits make one byte, so "0a1f" becomes 0x0a, 0x1f. Writing i + 1 < size() keeps an
    // empty string from wrapping below zero, and stoul throws on a pair that does not start with a
    // hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    kat[name] = bytes;
  }
  return kat;
}

// Little-endian read: 78 56 34 12 gives 0x12345678. The casts come before the shifts so that a
// high byte of 0x80 or more does not reach the sign bit of an int, and at() throws when fewer than
// four bytes remain.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b.at(at)) | std::uint32_t(b.at(at + 1)) << 8 |
         std::uint32_t(b.at(at + 2)) << 16 | std::uint32_t(b.at(at + 3)) << 24;
}

class WireKat : public testing::Test {
 protected:
  void SetUp() override {
    kat = LoadKat();
    // operator[] creates an empty entry for an absent name, so one check covers both missing and
    // empty values. A fatal failure here keeps the test body from running.
    for (const char* name : {"client_draws", "driver_exponent", "driver_nonce", "session_id",
                             "ini1_request", "ini1_reply", "ini2_request", "ini2_reply",
                             "ini3_request", "ini3_reply", "capsule_request", "capsule_reply"})
      ASSERT_FALSE(kat[name].empty()) << name << " missing from " << WIRE_KAT_FILE;
  }
  std::map<std::string, Bytes> kat;
};

// The component's twelve draws, replayed in order.
std::vector<std::uint32_t> g_draws;
std::size_t g_next = 0;
// A plain function holds no state, so the list and the position are globals that the test resets.
// Past the end it returns 0 and g_next stays at the list's size.
std::uint32_t FixedDraw() { return g_next < g_draws.size() ? g_draws[g_next++] : 0; }

TEST_F(WireKat, ComponentSendsExactlyTheFileRequests) {
  const Bytes& words = kat["client_draws"];
  g_draws.clear();
  g_next = 0;
  // Four bytes make one draw, so the twelve draws take 48 bytes of client_draws.
  for (std::size_t i = 0; i + 4 <= words.size(); i += 4) g_draws.push_back(Le32(words, i));
  MiscCommon::SessionPrimitives primitives = MiscCommon::DefaultSessionPrimitives();
  primitives.hdrand_init = [] { return true; };
  primitives.hdrand_test = []() -> std::int32_t { return 0; };
  primitives.hdrand = FixedDraw;

  auto device = rt::make<ScriptedDevice>();
  device->Push(Reply{});  // the probe: sessions wanted
  // Replies are queued in the order the component asks for them: with the probe, five in all,
  // matching the five exchanges checked below.
  for (const char* reply : {"ini1_reply", "ini2_reply", "ini3_reply", "capsule_reply"})
    device->Push(Reply{kat[reply], S_OK, std::nullopt});
  CMiscCommon session(device);
  // Passed by address; primitives is declared before session and so is destroyed after it.
  Peer::SetPrimitives(session, &primitives);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  // Checked before the capsule exchange, so the twelve draws belong to the handshake alone.
  EXPECT_EQ(g_next, 12u);

  // A copy, because the call below uses one buffer for input and output and the reply overwrites
  // it.
  Bytes packet = kTimerSetPacket;
  std::uint32_t returned = 0;
  ASSERT_TRUE(session.EncapsuledDeviceIoControl(kCallFunction, packet.data(), 10, packet.data(),
                                                10, &returned));
  EXPECT_EQ(returned, 10u);
  // The reply differs from the request only in its first byte, 0x91 turned to 0.
  EXPECT_EQ(packet, Bytes({0, 0x02, 10, 0, 10, 0, 0, 0, 1, kTimerSet}));

  const auto calls = device->Exchanges();
  // Fatal, because the indexing below relies on five entries.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].controlCode, kSession);
  EXPECT_TRUE(calls[0].input.empty());
  const char* requests[] = {"ini1_request", "ini2_request", "ini3_request", "capsule_request"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(requests[i]);
    // Entry 0 is the probe, so requests[i] is found at calls[i + 1]; i = 3 is the capsule, the
    // only one with the other control code.
    EXPECT_EQ(calls[i + 1].controlCode, i < 3 ? kSession : kEncapsuled);
    EXPECT_EQ(calls[i + 1].input, kat[requests[i]]);
  }
  // The component must offer an output buffer of exactly the reply's size, not merely one large
  // enough.
  EXPECT_EQ(calls[4].outputSize, kat["capsule_reply"].size());
  session.EndSession();
}

TEST_F(WireKat, DriverAnswersExactlyTheFileReplies) {
  auto driver = SysifDriver::Create();
  simulator::DriverDraws draws;
  draws.exponent = kat["driver_exponent"];
  // std::copy does not check the destination, so driver_nonce must not be longer than draws.nonce.
  std::copy(kat["driver_nonce"].begin(), kat["driver_nonce"].end(), draws.nonce.begin());
  draws.sessionId = Le32(kat["session_id"], 0);
  // Must come before the first step, since "Ini1" is what takes the draws.
  SysifDriverTestPeer::FixDraws(*driver, draws);

  EXPECT_EQ(driver->DeviceIoControlSync(kSession, nullptr, 0, nullptr, 0, nullptr), S_OK);
  struct Step {
    const char* request;
    const char* reply;
    std::uint32_t code;
  };
  // One driver handles all four in handshake order, and the capsule needs the session the first
  // three set up, so the first call that fails ends the test.
  for (const Step& step : {Step{"ini1_request", "ini1_reply", kSession},
                           Step{"ini2_request", "ini2_reply", kSession},
                           Step{"ini3_request", "ini3_reply", kSession},
                           Step{"capsule_request", "capsule_reply", kEncapsuled}}) {
    SCOPED_TRACE(step.request);
    const Bytes& in = kat[step.request];
    Bytes out(kat[step.reply].size(), 0);
    std::uint32_t returned = 0;
    ASSERT_EQ(driver->DeviceIoControlSync(step.code, in.data(), std::uint32_t(in.size()),
                                          out.data(), std::uint32_t(out.size()), &returned),
              S_OK);
    EXPECT_EQ(out, kat[step.reply]);
    EXPECT_EQ(returned, out.size());
  }
  // Beyond the reply bytes, the timer value must have reached the driver's state, through a single
  // session.
  EXPECT_EQ(driver->Timer(), kTimerSet);
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
}

}  // namespace
