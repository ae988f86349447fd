/*
 * Exercises the simulated driver in two ways: through the component, whose requests a recording
 * device passes on to the driver, and with raw requests given to it directly. Client ties the
 * first way together, and its recorded exchanges supply genuine messages that tests then alter or
 * replay. The parameterised tests send one bad request per row and check that it is refused and
 * what must not change with it, such as the timer or the working session. The rest cover random
 * draws, the limits of the session table and the replies that a test can set on the driver.
 */
#include "simulator/SysifDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "platform/core/last_error.h"
#include "tests/simulator/sysif_driver_test_peer.h"
#include "tests/support/scripted_device.h"

namespace {

using MiscCommon::CMiscCommon;
using simulator::CallKind;
using simulator::ModelNumberTexts;
using simulator::ReplyShape;
using simulator::SysifDriver;
using simulator::SysifDriverTestPeer;
using test_support::Exchange;
using test_support::GetLe32;
using test_support::PutLe32;
using test_support::ScriptedDevice;
using Bytes = std::vector<std::uint8_t>;

// Goes straight to the driver, with no component between. The size of out is the buffer size the
// driver sees, so callers size it first; an empty vector goes as a null pointer with length 0.
HRESULT Call(SysifDriver& d, std::uint32_t code, const Bytes& in, Bytes& out) {
  return d.DeviceIoControlSync(code, in.empty() ? nullptr : in.data(), std::uint32_t(in.size()),
                               out.empty() ? nullptr : out.data(), std::uint32_t(out.size()), nullptr);
}

// Byte 8 selects set or read and byte 9 carries the time: TimerPacket(true, 5) ends in 1, 5 and a
// read ends in 0, 0. The reply comes back over the same ten bytes, with the status in byte 0 and
// the timer in byte 9.
Bytes TimerPacket(bool set, std::uint8_t time) {
  return {0x91, 0x02, 10, 0, 10, 0, 0, 0, std::uint8_t(set ? 1 : 0), std::uint8_t(set ? time : 0)};
}

// A session established with the driver through the component, and the recorded exchanges.
struct Client {
  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::com_ptr<ScriptedDevice> device = rt::make<ScriptedDevice>();
  // Declared last, so it is destroyed first, while the device and driver it talks to still exist.
  std::unique_ptr<CMiscCommon> session;
  Client() {
    device->SetBacking(driver);
    session = std::make_unique<CMiscCommon>(device);
  }
  MiscError Open() { return session->InitializeAsync().get(); }
  // Input and output are the same buffer, so after a reply the packet no longer holds the request.
  bool Timer(Bytes& packet) {
    std::uint32_t returned = 0;
    return session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                              packet.data(), 10, &returned);
  }
  // Searches from the newest exchange back. Without a match the result is an empty Exchange, so a
  // caller that wants a real capsule has to send one first.
  Exchange Last(std::uint32_t code) {
    const auto all = device->Exchanges();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->controlCode == code) return *it;
    return {};
  }
};

// The next call goes to the driver changed by tamper, as a peer on the wire would change it.
void PushTampered(Client& c, std::function<void(Bytes&)> tamper) {
  // The function runs later, when the next request arrives. It therefore holds its own copy of
  // tamper but only a reference to the Client, which must still exist then. The reply buffer gets
  // the size that the component asked for.
  c.device->Push([&c, tamper](const Exchange& e) {
    Bytes in = e.input, out(e.outputSize, 0);
    tamper(in);
    test_support::Reply r;
    r.result = Call(*c.driver, e.controlCode, in, out);
    r.bytes = out;
    return r;
  });
}

// Requests a real driver refuses: each is sent after a good handshake and must fail with a
// failure HRESULT, leaving the established session usable.
struct Hostile {
  const char* name;
  // Runs after a good handshake and one timer call. The code starts as 0 and both buffers start
  // empty; what a row does not set stays so.
  std::function<void(Client&, std::uint32_t& code, Bytes& in, Bytes& out)> make;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

// The recorded exchanges follow the order of the handshake: Ini1 is exchange 1, Ini2 is 2 and Ini3
// is 3. A row that copies one of them, or the last capsule, starts from a message the driver
// accepted once, so the change or the repetition is what it refuses.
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
       // A starts at offset 4 with its lowest byte, so this makes A = 1. Any power of 1 is 1, so
       // the shared value would not depend on the driver's exponent.
       in[4] = 1;
       out.assign(160, 0);
     }},
    {"Ini1AOfPMinusOne", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in.assign(160, 0);
       std::memcpy(in.data(), "Ini1", 4);
       for (std::size_t i = 0; i < 33; ++i) PutLe32(in, 4 + 4 * i, MiscCommon::P[i]);
       // The low word of P is all ones, so its lowest byte goes from 0xFF to 0xFE with no borrow.
       // Powers of P - 1 are only 1 or P - 1 modulo P.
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
    {"Ini1ReservedBytesNotZero", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_SESSION;
       in = c.device->Exchanges().at(1).input;
       in[156] = 1;
       out.assign(160, 0);
     }},
    {"CapsuleClearTailNotZero", [](Client& c, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in = c.Last(IOCTL_MISC_ENCAPSULED).input;
       in.back() = 1;
       out.assign(32, 0);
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
       // The capsule is 56 bytes long, but its total field at offset 4 now says 48.
       PutLe32(in, 4, 48);
       out.assign(32, 0);
     }},
    {"CapsulePayloadTooSmall", [](Client&, auto& code, Bytes& in, Bytes& out) {
       code = IOCTL_MISC_ENCAPSULED;
       in.assign(32, 0);
       PutLe32(in, 0, 16);
       // The total agrees with the 32 bytes sent, which leaves the payload size of 16 as the
       // fault.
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
       // Byte 13 lies behind the 12-byte header, so the header stays as it was and the change is
       // in the enciphered part.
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
  // Must come before make: the capsule rows copy the last capsule, and 5 is the value that the
  // refused request must leave alone.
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

// A handshake message changed on the wire is refused and leaves no session behind.
struct HandshakeTamper {
  const char* name;
  std::size_t call;    // 1: "Ini1", 2: "Ini2"
  std::size_t offset;  // byte flipped
  HRESULT refusal;
};

void PrintTo(const HandshakeTamper& t, std::ostream* os) { *os << t.name; }

const HandshakeTamper kHandshakeTampers[] = {
    {.name = "Ini1ReservedByteNotZero", .call = 1, .offset = 157, .refusal = E_INVALIDARG},
    {.name = "Ini1LastReservedByteNotZero", .call = 1, .offset = 159, .refusal = E_INVALIDARG},
    {.name = "ClientProofLastByte", .call = 2, .offset = 27, .refusal = E_ACCESSDENIED},
};

class HandshakeTamperTest : public testing::TestWithParam<HandshakeTamper> {};

TEST_P(HandshakeTamperTest, IsRefusedAndDropsTheSession) {
  const HandshakeTamper& t = GetParam();
  Client c;
  // Lets the calls before the one to change go through as they are: with call = 2, exchanges 0 and
  // 1 are forwarded and the tampered push meets Ini2. All of this must be queued before Open.
  for (std::size_t i = 0; i < t.call; ++i) c.device->PushForward();
  PushTampered(c, [&](Bytes& in) { in[t.offset] ^= 1; });
  EXPECT_EQ(c.Open(), MISC_UNKNOWN);
  EXPECT_EQ(c.device->Exchanges().at(t.call).result, t.refusal);
  EXPECT_EQ(c.driver->OpenSessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandshakeTamperTest, testing::ValuesIn(kHandshakeTampers),
                         [](const auto& row) { return std::string(row.param.name); });

// A capsule changed on the wire where a real driver insists on zeros is refused; the next
// capsule, which carries the same message id, is answered.
struct CapsuleTamper {
  const char* name;
  // False makes the driver run without sessions, so the payload is not enciphered and a flipped
  // byte reaches the driver's zero checks directly.
  bool sessions;
  std::size_t offset;  // in the 56-byte capsule of a timer packet
  HRESULT refusal;
};

void PrintTo(const CapsuleTamper& t, std::ostream* os) { *os << t.name; }

// The 56 bytes are a 12-byte header, 40 bytes of payload at 12 to 51 and a clear tail at 52 to 55.
// The payload's padding begins at 46. In the enciphered row, offset 50 is in the last 8-byte
// block, 44 to 51, so changing it spoils the padding after deciphering.
const CapsuleTamper kCapsuleTampers[] = {
    {.name = "ClearTailNotZero", .sessions = true, .offset = 55, .refusal = E_INVALIDARG},
    {.name = "ClearTailNotZeroWithoutSessions", .sessions = false, .offset = 52,
     .refusal = E_INVALIDARG},
    {.name = "PaddingNotZero", .sessions = false, .offset = 51,
     .refusal = HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    {.name = "PaddingFirstByteNotZero", .sessions = false, .offset = 46,
     .refusal = HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    {.name = "MessageZeroWordNotZero", .sessions = false, .offset = 12 + 30,
     .refusal = HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    {.name = "EncipheredPaddingBlock", .sessions = true, .offset = 50,
     .refusal = HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
};

class CapsuleTamperTest : public testing::TestWithParam<CapsuleTamper> {};

TEST_P(CapsuleTamperTest, IsRefusedAndTheSessionGoesOn) {
  const CapsuleTamper& t = GetParam();
  Client c;
  c.driver->SetSessionsSupported(t.sessions);
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  // Queued after Open, so the handshake passes unchanged and the timer capsule is the one hit.
  PushTampered(c, [&](Bytes& in) {
    ASSERT_EQ(in.size(), 56u);
    in[t.offset] ^= 0x20;
  });
  Bytes packet = TimerPacket(true, 9);
  EXPECT_FALSE(c.Timer(packet));
  EXPECT_EQ(c.Last(IOCTL_MISC_ENCAPSULED).result, t.refusal);
  EXPECT_EQ(c.driver->Timer(), 0);
  packet = TimerPacket(true, 9);
  EXPECT_TRUE(c.Timer(packet));
  EXPECT_EQ(c.driver->Timer(), 9);
}

INSTANTIATE_TEST_SUITE_P(Rows, CapsuleTamperTest, testing::ValuesIn(kCapsuleTampers),
                         [](const auto& row) { return std::string(row.param.name); });

// The driver's own key: a key other than the component's fails the client's proof.
TEST(SysifDriver, PresharedKeyIsItsOwnOption) {
  std::uint8_t table[MiscCommon::kPskTableBytes];
  const std::uint8_t* shared = MiscCommon::WritePskTable(table);
  std::array<std::uint8_t, 16> key{};
  std::copy(shared, shared + 16, key.begin());
  struct Row {
    const char* name;
    std::uint8_t flip;
    MiscError result;
  };
  for (const Row& row : {Row{"the shared key", 0, MISC_SUCCESS}, Row{"a wrong key", 1, MISC_UNKNOWN}}) {
    SCOPED_TRACE(row.name);
    Client c;
    std::array<std::uint8_t, 16> k = key;
    k[15] ^= row.flip;
    c.driver->SetPresharedKey(k);
    EXPECT_EQ(c.Open(), row.result);
    if (row.result != MISC_SUCCESS) {
      // Exchange 2 is Ini2, which carries the client's proof, so a wrong key passes Ini1 and shows
      // only here.
      EXPECT_EQ(c.device->Exchanges().at(2).result, E_ACCESSDENIED) << "client proof refused";
    }
    EXPECT_EQ(c.driver->EstablishedSessions(), row.result == MISC_SUCCESS ? 1u : 0u);
  }
}

// The driver's exponent is a positive number of full size, so its public value B never
// degenerates (with a negative exponent B was 0 and every session shared K = 0).
TEST(SysifDriver, ExponentIsPositiveAndOfFullSize) {
  auto driver = SysifDriver::Create();
  for (int i = 0; i < 1000; ++i) {
    const simulator::DriverDraws draws = SysifDriverTestPeer::Draw(*driver);
    // The exponent is 32 big-endian bytes with the top bit of the first one set, so it is at least
    // 2^255 and cannot shrink to a shorter number.
    ASSERT_EQ(draws.exponent.size(), 32u);
    ASSERT_GE(draws.exponent[0], 0x80);
    ASSERT_NE(draws.sessionId, 0u);
  }
}

// B as a little-endian number compared with P - k.
int CompareWithPMinus(const Bytes& reply, std::uint32_t k) {
  std::uint32_t p[33];
  std::copy(MiscCommon::P, MiscCommon::P + 33, p);
  p[0] -= k;  // the low word of P is all ones
  // Words are compared from the highest down, and the first difference decides. The test comes
  // before the decrement, so the body sees 32 down to 0 and the unsigned index does not wrap
  // inside the loop. B follows the four-byte session id, hence the offset of 4.
  for (std::size_t i = 33; i-- > 0;) {
    const std::uint32_t b = GetLe32(reply, 4 + 4 * i);
    if (b != p[i]) return b < p[i] ? -1 : 1;
  }
  return 0;
}

// Every byte not set here is 0, including the reserved ones that must be. The default A = 2 lies
// just above the refused 1.
Bytes Ini1Request(std::uint32_t a0 = 2) {
  Bytes in(160, 0);
  std::memcpy(in.data(), "Ini1", 4);
  PutLe32(in, 4, a0);
  return in;
}

TEST(SysifDriver, PublicValueStaysInTwoToPMinusTwo) {
  auto driver = SysifDriver::Create();
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 200; ++i) {
    Bytes out(160, 0);
    ASSERT_EQ(Call(*driver, IOCTL_MISC_SESSION, Ini1Request(), out), S_OK);
    bool aboveOne = false;
    // True when B is 2 or more: either the low word exceeds 1 or some higher word is not 0.
    for (std::size_t w = 0; w < 33; ++w) aboveOne = aboveOne || GetLe32(out, 4 + 4 * w) > (w == 0 ? 1u : 0u);
    ASSERT_TRUE(aboveOne) << "B = 0 or 1";
    ASSERT_LE(CompareWithPMinus(out, 2), 0) << "B above P - 2";
    ids.push_back(GetLe32(out, 0));
  }
  // Session ids are drawn at random: none is 0, none repeats, they do not count up.
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids side by side and the smallest in front, so neighbours reveal a repeat
  // and the front reveals a 0. If the 200 ids were a plain count, last minus first would be
  // exactly 199.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(ids.front(), 0u);
  EXPECT_NE(ids.back() - ids.front(), ids.size() - 1);
}

// Exponents whose B would be 1 (0, and the order of the subgroup that 2 generates) are never
// answered, even when a test fixes them.
TEST(SysifDriver, DegenerateFixedExponentIsRefused) {
  Bytes q(128, 0);  // (P - 1) / 2, big-endian
  // Turns P's little-endian words into big-endian bytes: the lowest byte of P[0] lands in q[127],
  // the highest of P[31] in q[0].
  for (std::size_t i = 0; i < 32; ++i)
    for (int b = 0; b < 4; ++b) q[127 - (4 * i + std::size_t(b))] = std::uint8_t(MiscCommon::P[i] >> (8 * b));
  // Shifts the whole number right by one bit. Going from the last byte to the first, each byte
  // takes the low bit of its left neighbour before that neighbour is shifted: 01 FF becomes 00 FF.
  // P is odd, so the lost bit is exactly the 1 that (P - 1) / 2 subtracts.
  for (std::size_t i = 128; i-- > 0;) q[i] = std::uint8_t(q[i] >> 1 | (i > 0 ? q[i - 1] << 7 : 0));
  for (const Bytes& exponent : {Bytes{0}, q}) {
    auto driver = SysifDriver::Create();
    simulator::DriverDraws draws;
    draws.exponent = exponent;
    draws.sessionId = 7;
    SysifDriverTestPeer::FixDraws(*driver, draws);
    Bytes out(160, 0);
    EXPECT_LT(Call(*driver, IOCTL_MISC_SESSION, Ini1Request(), out), 0);
    EXPECT_EQ(out, Bytes(160, 0));
    EXPECT_EQ(driver->OpenSessions(), 0u);
  }
}

// A full table gives up half-done handshakes before an established session.
TEST(SysifDriver, FullTableDropsHalfDoneHandshakesFirst) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  // One slot is taken, so kMaxSessions - 1 requests fill the table and the remaining kMaxSessions
  // + 1 each need an entry dropped.
  for (std::size_t i = 0; i < 2 * SysifDriver::kMaxSessions; ++i) {
    Bytes out(160, 0);
    ASSERT_EQ(Call(*c.driver, IOCTL_MISC_SESSION, Ini1Request(), out), S_OK);
    ASSERT_LE(c.driver->OpenSessions(), SysifDriver::kMaxSessions);
  }
  EXPECT_EQ(c.driver->OpenSessions(), SysifDriver::kMaxSessions);
  Bytes packet = TimerPacket(true, 3);
  EXPECT_TRUE(c.Timer(packet)) << "the established session survived";
}

// With only established sessions, the least recently used one goes.
TEST(SysifDriver, FullTableEvictsTheLeastRecentlyUsedSession) {
  auto driver = SysifDriver::Create();
  std::vector<std::unique_ptr<CMiscCommon>> sessions;
  for (std::size_t i = 0; i < SysifDriver::kMaxSessions; ++i) {
    sessions.push_back(std::make_unique<CMiscCommon>(driver));
    ASSERT_EQ(sessions.back()->InitializeAsync().get(), MISC_SUCCESS);
  }
  auto timer = [](CMiscCommon& s) {
    Bytes packet = TimerPacket(false, 0);
    std::uint32_t returned = 0;
    return s.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10, packet.data(),
                                       10, &returned);
  };
  ASSERT_TRUE(timer(*sessions[0]));  // session 1 is now the least recently used
  CMiscCommon newest(driver);
  ASSERT_EQ(newest.InitializeAsync().get(), MISC_SUCCESS);
  EXPECT_EQ(driver->OpenSessions(), SysifDriver::kMaxSessions);
  EXPECT_TRUE(timer(*sessions[0]));
  EXPECT_TRUE(timer(newest));
  SetLastError(0);
  EXPECT_FALSE(timer(*sessions[1]));
  EXPECT_EQ(GetLastError(), 0u) << "refused by the driver (E_ACCESSDENIED), not by the component";
  EXPECT_TRUE(timer(*sessions[2]));
}

// Random requests of every kind and size, on top of an established session. The driver never
// writes past the output buffer, never reports more bytes than the buffer holds, keeps its
// tables bounded, and the session still works afterwards.
TEST(SysifDriver, RandomRequestsKeepTheDriversInvariants) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  Bytes packet = TimerPacket(true, 77);
  ASSERT_TRUE(c.Timer(packet));
  const Bytes good = c.Last(IOCTL_MISC_ENCAPSULED).input;
  // A constant seed gives the same 20000 requests on every run, so the call number in a failure
  // message leads back to the same request.
  std::mt19937 rng(12345);
  const std::uint32_t codes[] = {IOCTL_MISC_SESSION, IOCTL_MISC_END_SESSION, IOCTL_MISC_ENCAPSULED,
                                 IOCTL_MISC_GET_MODEL_NUMBER, 0x222FFC};
  constexpr std::size_t kGuard = 16;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t code = codes[rng() % 5];
    Bytes in(rng() % 200);
    const auto outSize = std::uint32_t(rng() % 200);
    for (auto& b : in) b = std::uint8_t(rng());
    if (code == IOCTL_MISC_ENCAPSULED && rng() % 2) {  // keep the header plausible
      in = good;
      // The position starts behind the 12-byte header, and the mask is 1 to 255, never 0, so the
      // byte really changes.
      in[12 + rng() % (in.size() - 12)] ^= std::uint8_t(1 + rng() % 255);
    }
    if (code == IOCTL_MISC_SESSION && in.size() >= 4) std::memcpy(in.data(), (rng() % 2) ? "Ini1" : "Ini2", 4);
    // The driver is told outSize, not the true length; the 16 bytes of 0xCD behind it show any
    // write beyond the buffer.
    Bytes out(outSize + kGuard, 0xCD);
    std::uint32_t returned = 0xFFFFFFFF;
    const HRESULT hr = c.driver->DeviceIoControlSync(code, in.empty() ? nullptr : in.data(),
                                                     std::uint32_t(in.size()),
                                                     outSize ? out.data() : nullptr, outSize, &returned);
    ASSERT_LE(returned, outSize) << "call " << i;
    if (FAILED(hr)) {
      ASSERT_EQ(returned, 0u) << "call " << i;
    }
    ASSERT_EQ(Bytes(out.end() - kGuard, out.end()), Bytes(kGuard, 0xCD)) << "call " << i;
    ASSERT_LE(c.driver->OpenSessions(), SysifDriver::kMaxSessions);
    ASSERT_LE(c.driver->Messages().size(), SysifDriver::kMessageLogLimit);
  }
  EXPECT_EQ(c.driver->Timer(), 77);
  packet = TimerPacket(false, 0);
  EXPECT_TRUE(c.Timer(packet)) << "the session still works";
  EXPECT_EQ(packet[9], 77);
}

TEST(SysifDriver, BusyThenNormal) {
  Client c;
  ASSERT_EQ(c.Open(), MISC_SUCCESS);
  c.driver->ReplyBusy(2);
  // Busy is a successful call with status 4 in byte 0, not a failed one: two such replies come
  // first, then a 0.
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
  // Short hands over 1 byte and is still a success. Oversized fails but reports 10, the full size
  // of the caller's buffer, while a total beyond the buffer fails and reports 0.
  const Row rows[] = {
      {.shape = ReplyShape::Short, .shortLength = 1, .ok = true, .lastError = 0, .returned = 1},
      {.shape = ReplyShape::Oversized, .shortLength = 0, .ok = false, .lastError = ERROR_MORE_DATA,
       .returned = 10},
      {.shape = ReplyShape::TotalBeyondBuffer, .shortLength = 0, .ok = false,
       .lastError = ERROR_INTERNAL_ERROR, .returned = 0},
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
  // The explicit length keeps the final zero in the expected text. The five bytes at 27 end right
  // before 32, where the next text begins, so 1.23A has no terminator.
  EXPECT_EQ(text(4, 8), std::string("ID-0042\0", 8));
  EXPECT_EQ(text(27, 5), "1.23A");
  EXPECT_EQ(text(32, 8), std::string("SN12345\0", 8));
  EXPECT_EQ(text(40, 8), std::string("Model X\0", 8));
  EXPECT_EQ(text(80, 4), std::string("EXB\0", 4));
  EXPECT_EQ(text(91, 1), "W");
  EXPECT_EQ(text(92, 6), std::string("CFG-9\0", 6));
  // Eight characters leave no room for the terminator in the 8-byte field at 32; SN12345 with its
  // seven just fits.
  EXPECT_THROW(driver->SetModelNumberTexts({"", "", "12345678", "", "", "", ""}), platform::hresult_error);

  driver->SetModelNumberReplyLength(40);
  std::uint32_t returned = 0;
  Bytes shortOut(128, 0);
  EXPECT_EQ(driver->DeviceIoControlSync(IOCTL_MISC_GET_MODEL_NUMBER, nullptr, 0, shortOut.data(), 128, &returned), S_OK);
  EXPECT_EQ(returned, 40u);
  // In a full block the first letter of the model name stands at 40, so a 0 there shows that the
  // driver stopped after 40 bytes.
  EXPECT_EQ(shortOut[40], 0);
}

TEST(SysifDriver, Unenciphered) {
  Client c;
  c.driver->SetSessionsSupported(false);
  Bytes none;
  // Asked directly, the driver refuses the session request, yet Open below succeeds: the component
  // goes on without a session and sends its capsules unenciphered.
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
