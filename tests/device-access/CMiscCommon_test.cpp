// The driver session's handshake and end of session, against the simulated driver, scripted
// devices and an independent computation of the transcript (GMP and OpenSSL).
#include "device-access/CMiscCommon.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device-access/protocol/CameraLightTimerPacket.h"
#include "device-access/protocol/HandshakeMessages.h"
#include "device-access/protocol/MessageCapsule.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "platform/core/clock.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "simulator/SysifDriver.h"
#include "tests/device-access/CMiscCommon_test_support.h"
#include "tests/support/mpz.h"
#include "tests/support/scripted_device.h"

namespace {

using namespace session_test;
using MiscCommon::CameraLightTimerPacket;
using MiscCommon::CMiscCommon;
using MiscCommon::Ini1Reply;
using MiscCommon::Ini1Request;
using MiscCommon::Ini2Request;
using MiscCommon::Ini3Request;
using MiscCommon::kNumberBytes;
using MiscCommon::kNumberWords;
using MiscCommon::MessageCapsule;
using simulator::SysifDriver;
using test_support::Exchange;
using test_support::GetLe32;
using test_support::PutLe32;
using test_support::Reply;
using test_support::ScriptedDevice;

// TranscriptTest pins the counter and the clock to these two values. The handshake seeds the
// random pool again, and with the time fixed that seeding restarts the same sequence, so the test
// can draw the expected words beforehand.
constexpr std::int64_t kCounter = 0x0123456789ABCDEF;
constexpr SYSTEMTIME kTime = {2024, 5, 3, 16, 13, 45, 7, 321};
constexpr const char16_t* kInitPrefix = u"MiscCommon::CMiscCommon::_Initialize: ";

// Returns a packet as a byte vector, so that a test can hand over one mutable buffer as both input
// and output, and can also compare a fresh packet with the bytes that reached the driver.
Bytes TimerPacket(std::uint8_t operation, std::uint8_t time) {
  const auto p = CameraLightTimerPacket::Make(operation, time);
  return Bytes(p.begin(), p.end());
}

// Shared ground for the tests below: a simulated driver behind a scripted device. Calls that a
// script does not answer go through to the driver, and the device records each exchange, so a test
// can replace a single reply and still run the rest of the handshake for real.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    driver = SysifDriver::Create();
    device = rt::make<ScriptedDevice>();
    device->SetBacking(driver);
    // Taken last, once the driver and device exist, so that a later comparison counts only blocks
    // that the session itself left behind.
    liveBefore = platform::test::LiveHeapBlocks();
  }
  // A row that arms a heap failure may end before the failing allocation is reached. Clearing it
  // here keeps it from striking the next test.
  void TearDown() override { platform::test::FailHeapAllocation(0); }

  rt::com_ptr<SysifDriver> driver;
  rt::com_ptr<ScriptedDevice> device;
  long liveBefore = 0;
};

// ---- Against the simulated driver ------------------------------------------------------------

TEST_F(SessionTest, TheHandshakeEstablishesASessionWithTheIni1ReplysId) {
  // The session is held by a shared_ptr because the handshake started by InitializeAsync takes its
  // own reference to it. Tests that call Peer::Initialize get the result back directly and can use
  // a plain local object.
  auto session = std::make_shared<CMiscCommon>(device);
  EXPECT_EQ(Peer::SessionRequired(*session), 1u);
  EXPECT_FALSE(Peer::HasContext(*session));
  EXPECT_EQ(session->InitializeAsync().get(), MISC_SUCCESS);

  const auto calls = device->Exchanges();
  ASSERT_EQ(calls.size(), 4u);  // probe, "Ini1", "Ini2", "Ini3"
  for (const auto& e : calls) EXPECT_EQ(e.controlCode, IOCTL_MISC_SESSION);
  // The probe uses the same control code as the three handshake messages. What sets it apart is
  // that it carries neither input nor room for output.
  EXPECT_TRUE(calls[0].input.empty());
  EXPECT_EQ(calls[0].outputSize, 0u);
  EXPECT_TRUE(Peer::HasContext(*session));
  // The id is chosen by the driver. It is compared with the bytes of the recorded Ini1 reply, not
  // with a constant, so the test holds whatever id the simulator gives out.
  EXPECT_EQ(Peer::SessionId(*session), GetLe32(calls[1].output, Ini1Reply::kSessionId));
  EXPECT_EQ(Peer::MessageId(*session), 0u);
  EXPECT_EQ(Peer::SessionRequired(*session), 1u);
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
  EXPECT_TRUE(Peer::ErrorText(*session).empty());
}

// Only a "not supported" answer turns sessions off. A probe that succeeds, or that fails in
// another way, must not drop the session into clear mode, so both kinds are tried here.
TEST_F(SessionTest, AProbeOtherThanNotSupportedStillRunsTheHandshake) {
  for (HRESULT probe : {S_OK, E_INVALIDARG}) {
    auto scripted = rt::make<ScriptedDevice>();
    scripted->SetBacking(driver);
    // Answers the first call alone. The three handshake messages find the script empty and reach
    // the driver, which gives the four calls expected below.
    scripted->Push(Reply{{}, probe, std::nullopt});
    CMiscCommon session(scripted);
    EXPECT_EQ(Peer::Initialize(session), MISC_SUCCESS) << probe;
    EXPECT_EQ(scripted->Calls(), 4u);
    session.EndSession();
  }
}

// When the driver refuses the probe as unsupported, initialisation succeeds after that one call,
// with no context and with the session requirement cleared. Later capsules then carry session id 0
// and an unenciphered payload.
TEST_F(SessionTest, ADriverWithoutSessionsTakesCapsulesInClear) {
  driver->SetSessionsSupported(false);
  driver->SetTimer(9);
  CMiscCommon session(device);
  EXPECT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  EXPECT_EQ(device->Calls(), 1u);
  EXPECT_EQ(Peer::SessionRequired(session), 0u);
  EXPECT_FALSE(Peer::HasContext(session));

  for (std::uint32_t round = 0; round < 2; ++round) {
    Bytes packet = TimerPacket(CameraLightTimerPacket::kRead, 0);
    // Starts at a value the call cannot return for a 10-byte packet, so the check for 10 proves
    // that the count was written in both rounds.
    std::uint32_t returned = 99;
    ASSERT_TRUE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                  packet.data(), 10, &returned));
    EXPECT_EQ(returned, 10u);
    EXPECT_EQ(packet[CameraLightTimerPacket::kStatus], 0);
    EXPECT_EQ(packet[CameraLightTimerPacket::kTime], 9);
    // In clear: the message id and the packet itself are readable in the capsule.
    const Exchange sent = device->Exchanges().back();
    EXPECT_EQ(GetLe32(sent.input, MessageCapsule::kSessionId), 0u);
    // The payload opens with the message id, followed at kInput by the caller's packet. Round 0
    // must show id 0 and round 1 id 1: messages are counted even where no session exists.
    EXPECT_EQ(GetLe32(sent.input, MessageCapsule::kPayload), round);
    EXPECT_EQ(Slice(sent.input, MessageCapsule::kPayload + MiscCommon::EncapsuledRequest::kInput, 10),
              TimerPacket(CameraLightTimerPacket::kRead, 0));
  }
  EXPECT_EQ(Peer::MessageId(session), 2u);
  session.EndSession();  // nothing to end
  EXPECT_TRUE(WithCode(device->Exchanges(), IOCTL_MISC_END_SESSION).empty());
}

// Sends a set and then a read through one session. The value 200 coming back shows that both
// directions decipher correctly, and the driver's log shows the ids 0 and 1, with the session's
// own counter left at 2 for the next message.
TEST_F(SessionTest, TheFirstCapsulesCarryMessageIdsFromZeroAndTheSessionId) {
  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  const std::uint32_t sessionId = Peer::SessionId(session);

  Bytes set = TimerPacket(CameraLightTimerPacket::kSet, 200);
  std::uint32_t returned = 0;
  ASSERT_TRUE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, set.data(), 10,
                                                set.data(), 10, &returned));
  EXPECT_EQ(driver->Timer(), 200);
  Bytes read = TimerPacket(CameraLightTimerPacket::kRead, 0);
  ASSERT_TRUE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, read.data(), 10,
                                                read.data(), 10, &returned));
  EXPECT_EQ(read[CameraLightTimerPacket::kTime], 200);

  const auto messages = driver->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].messageId, 0u);
  EXPECT_EQ(messages[1].messageId, 1u);
  EXPECT_EQ(messages[0].sessionId, sessionId);
  // Compared with a fresh packet because `set` was also the output buffer and now holds the reply.
  EXPECT_EQ(messages[0].input, TimerPacket(CameraLightTimerPacket::kSet, 200));
  EXPECT_EQ(Peer::MessageId(session), 2u);
}

TEST_F(SessionTest, EndSessionSendsTheSessionIdOnceThenNothing) {
  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  const std::uint32_t sessionId = Peer::SessionId(session);
  // Must exist before the end of session, since it reports on blocks freed during its lifetime.
  // The context is then picked out by its size, and `zero` tells whether it had been wiped by the
  // time it was freed.
  FreedBlocks freed;
  session.EndSession();
  session.EndSession();

  const auto ends = WithCode(device->Exchanges(), IOCTL_MISC_END_SESSION);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].input.size(), MiscCommon::EndSessionRequest::kSize);
  EXPECT_EQ(GetLe32(ends[0].input, MiscCommon::EndSessionRequest::kSessionId), sessionId);
  EXPECT_EQ(ends[0].outputSize, 0u);
  EXPECT_EQ(driver->OpenSessions(), 0u);
  EXPECT_EQ(Peer::SessionId(session), 0u);
  EXPECT_EQ(Peer::MessageId(session), 0u);
  EXPECT_FALSE(Peer::HasContext(session));
  // The requirement stays set after the end. Were it cleared, the next transport call would be
  // sent in clear, as with a driver without sessions, instead of being refused as it is below.
  EXPECT_EQ(Peer::SessionRequired(session), 1u);
  const auto contexts = freed.OfSize(sizeof(BlowfishContext));
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_TRUE(contexts[0].zero);

  Bytes packet = TimerPacket(CameraLightTimerPacket::kRead, 0);
  std::uint32_t returned = 0;
  // Clears the thread's error first, so that ERROR_ACCESS_DENIED can only come from the refused
  // call and not from something earlier.
  SetLastError(0);
  EXPECT_FALSE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                 packet.data(), 10, &returned));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Peer::ErrorText(session),
            u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: Session Not Initialized.");
}

TEST_F(SessionTest, AFailingEndOfSessionRequestStillEndsTheSession) {
  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  // Queued after the handshake, so the next call to the device, the end-of-session request, is the
  // one that fails. The local state must be dropped all the same, and the failure leaves no error
  // text.
  device->PushFailure(E_FAIL);
  FreedBlocks freed;
  session.EndSession();
  EXPECT_EQ(WithCode(device->Exchanges(), IOCTL_MISC_END_SESSION).size(), 1u);
  EXPECT_EQ(Peer::SessionId(session), 0u);
  EXPECT_FALSE(Peer::HasContext(session));
  EXPECT_TRUE(Peer::ErrorText(session).empty());
  ASSERT_EQ(freed.OfSize(sizeof(BlowfishContext)).size(), 1u);
  EXPECT_TRUE(freed.OfSize(sizeof(BlowfishContext))[0].zero);
}

// Destruction is not a substitute for EndSession: it wipes and frees the context but makes no
// device call, so the driver is not told. An owner who wants the driver's side closed has to call
// EndSession first.
TEST_F(SessionTest, DestroyingAnEstablishedSessionWipesItsContextAndSendsNothing) {
  auto session = std::make_unique<CMiscCommon>(device);
  ASSERT_EQ(Peer::Initialize(*session), MISC_SUCCESS);
  FreedBlocks freed;
  const std::size_t calls = device->Calls();
  session.reset();
  EXPECT_EQ(device->Calls(), calls);
  const auto contexts = freed.OfSize(sizeof(BlowfishContext));
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_TRUE(contexts[0].zero);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

// The handshake runs on the pool; an owner that stops waiting and drops the session must not
// free it under the running handshake.
TEST_F(SessionTest, TheHandshakeKeepsTheSessionAliveWhenItsOwnerLetsGo) {
  // The two latches fix the order of events. `inIni1` opens when the handshake is inside its Ini1
  // call, and `released` holds it there until the owner has dropped its reference, so the drop
  // happens in the middle of the handshake on every run.
  std::latch inIni1(1), released(1);
  device->PushForward();  // the probe
  // Passes the request to the driver by hand, because a plain PushForward could not wait on the
  // latch. The captured locals stay valid because op.get() below waits for the handshake to finish
  // before the test returns.
  device->Push([&](const Exchange& e) {
    inIni1.count_down();
    released.wait();
    Bytes out(e.outputSize);
    driver->DeviceIoControlSync(e.controlCode, e.input.data(), std::uint32_t(e.input.size()),
                                out.data(), e.outputSize, nullptr);
    return Reply{out, S_OK, std::nullopt};
  });
  auto session = std::make_shared<CMiscCommon>(device);
  std::weak_ptr<CMiscCommon> watch = session;
  rt::IAsyncOperation<MiscError> op = session->InitializeAsync();
  inIni1.wait();
  session.reset();
  EXPECT_FALSE(watch.expired()) << "the running handshake holds its own reference";
  released.count_down();
  EXPECT_EQ(op.get(), MISC_SUCCESS);
  // The pool may still hold the last reference a moment longer: end the session now, so that its
  // context is not freed under a later test's heap count.
  if (std::shared_ptr<CMiscCommon> left = watch.lock()) left->EndSession();
}

TEST_F(SessionTest, TheWorkBufferIsZeroWhenFreedOnSuccess) {
  FreedBlocks freed;
  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  // The work buffer is recognised by its size, room for two big numbers. Exactly one such block
  // may be freed during a successful handshake, and it must be zero by then, since it has served
  // the key calculation.
  const auto work = freed.OfSize(2 * kNumberBytes);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(work[0].zero);
  session.EndSession();
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

TEST_F(SessionTest, NoDeviceInterfaceIsNotOpenedWithoutText) {
  CMiscCommon session(nullptr);
  EXPECT_EQ(Peer::Initialize(session), MISC_NOT_OPENED);
  EXPECT_TRUE(Peer::ErrorText(session).empty());
}

// The self-test gets sixteen tries. Here calls 1 to 15 return -1 and call 16 returns 1, so the
// handshake goes on; the failure table below covers the case where the sixteenth fails too.
TEST_F(SessionTest, ASelfTestPassingOnItsSixteenthCallIsEnough) {
  // Static because the replacement has to be a lambda without captures to fit the primitive's
  // function pointer. It is set to 0 separately, as a static initialiser would not run again if
  // the test were repeated in one process.
  static int calls;
  calls = 0;
  static const MiscCommon::SessionPrimitives table = [] {
    MiscCommon::SessionPrimitives t = MiscCommon::DefaultSessionPrimitives();
    t.hdrand_test = [] { return ++calls < 16 ? -1 : 1; };
    return t;
  }();
  CMiscCommon session(device);
  Peer::SetPrimitives(session, &table);
  EXPECT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  EXPECT_EQ(calls, 16);
  session.EndSession();
}

// ---- The transcript against an independent computation --------------------------------------

using test_support::Mpz;

// Little-endian bytes <-> GMP.
void Import(Mpz& z, const std::uint8_t* bytes, std::size_t n) { mpz_import(z.v, n, -1, 1, 0, 0, bytes); }
// Gives the number as exactly n bytes, lowest first. mpz_export writes only the bytes the value
// needs, so the zero fill supplies the rest: 5 with n = 4 becomes 05 00 00 00. The value must fit
// in n bytes, or the export would write past the end.
Bytes Export(const Mpz& z, std::size_t n) {
  Bytes out(n, 0);
  std::size_t count = 0;
  mpz_export(out.data(), &count, -1, 1, 0, 0, z.v);
  return out;
}
// HMAC with SHA-1, hence the fixed 20 bytes. It takes the place of the session's own code in K1
// and in both proofs, so an error there cannot cancel itself out in the comparison.
Bytes Hmac(const Bytes& key, const Bytes& data) {
  Bytes out(20);
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// Spells words out lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22
// 11. The transcript test uses it to turn raw draws into the bytes of x and SK.
Bytes LeWords(const std::uint32_t* words, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < 4; ++b) out.push_back(std::uint8_t(words[i] >> (8 * b)));
  return out;
}

// The modulus written as 256 hex digits, highest first, which makes 1024 bits. The test parses it
// with GMP and compares the result with the session's own P, so the later checks do not rest on
// the table they are checking.
constexpr const char* kOakley2 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
    "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
    "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";

// A copy of the stack below the caller, taken before anything else runs there: what the calls
// the caller made before have left in it.
constexpr std::size_t kStackCopyBytes = 64 * 1024;
// A global, not a local: an array of this size on the stack would lie over the very area that is
// to be examined.
std::array<std::uint8_t, kStackCopyBytes> g_stackCopy;
// Kept out of line so that it has a frame of its own just below the caller's. The address
// sanitizer is switched off for it because it deliberately reads stack memory that belongs to no
// live object.
__attribute__((noinline, no_sanitize_address)) void CopyStackBelowCaller() {
  // The volatile reads must be carried out one by one, so the compiler cannot turn the loop into a
  // library call whose own frame would overwrite part of the area.
  const volatile std::uint8_t* here =
      static_cast<const volatile std::uint8_t*>(__builtin_frame_address(0));
  // Runs from the lowest address up to the byte just under this frame, so secrets keep their byte
  // order in the copy and the caller's own locals stay outside it.
  for (std::size_t i = 0; i < kStackCopyBytes; ++i) g_stackCopy[i] = here[i - kStackCopyBytes];
}
// Finds a secret only as one unbroken run of bytes in the order given. Callers therefore pass it
// as it would lie in memory, and a partial copy goes unnoticed.
bool StackCopyHolds(const Bytes& secret) {
  return std::search(g_stackCopy.begin(), g_stackCopy.end(), secret.begin(), secret.end()) !=
         g_stackCopy.end();
}

// `ini1Tail` is the value the driver puts in the trailer of its Ini1 reply. K1 is computed over 24
// bytes from the nonce's offset, so a non-zero trailer shows whether the session feeds in what it
// received or merely assumes zeros.
struct TranscriptCase {
  const char* name = nullptr;
  std::uint32_t ini1Tail = 0;
};
void PrintTo(const TranscriptCase& c, std::ostream* os) { *os << c.name; }

class TranscriptTest : public SessionTest, public testing::WithParamInterface<TranscriptCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    platform::test::SetSystemTime(kTime);
    platform::test::SetPerformanceCounter(kCounter);
  }
  // Gives the real clock and counter back before the base teardown, so that later tests do not
  // seed the pool with the fixed time.
  void TearDown() override {
    platform::test::SetSystemTime(std::nullopt);
    platform::test::SetPerformanceCounter(std::nullopt);
    SessionTest::TearDown();
  }
};

// Predicts the handshake's random draws, runs it against the driver, then recomputes each message
// from those draws and the recorded replies. With x known, the test can follow both sides: A, K1,
// the proofs, the shared number, KEK and at last SK.
TEST_P(TranscriptTest, EveryMessageMatchesGmpAndOpenSslAndNoSecretStaysOnTheStack) {
  const TranscriptCase& c = GetParam();
  std::uint8_t table[MiscCommon::kPskTableBytes];
  const std::uint8_t* key = MiscCommon::WritePskTable(table);
  const Bytes psk(key, key + MiscCommon::kPskLength);
  // The key with table bytes on both sides: only a copy of the whole table holds this.
  const Bytes pskInTable(key - 4, key + MiscCommon::kPskLength + 4);
  driver->SetIni1ReplyTail(c.ini1Tail);

  // With the clock fixed, the handshake's 12 draws are the pool's first 12 after seeding.
  ASSERT_TRUE(hdrand_init());
  // Draws 0 to 2 form x, 3 to 7 the nonce and 8 to 11 SK. The thirteenth is not used by the
  // handshake: if the next word drawn afterwards equals draws[12], exactly twelve were taken.
  std::uint32_t draws[13];
  for (auto& d : draws) d = hdrand();

  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  // Has to follow the handshake directly. Further calls made in between would reuse the same stack
  // area and could overwrite a secret left there, so that the checks at the end would pass
  // wrongly.
  CopyStackBelowCaller();
  EXPECT_EQ(hdrand(), draws[12]) << "exactly 12 words drawn after re-seeding";

  const auto calls = device->Exchanges();
  ASSERT_EQ(calls.size(), 4u);
  const Bytes& ini1 = calls[1].input;
  const Bytes& ini1Reply = calls[1].output;
  const Bytes& ini2 = calls[2].input;
  const Bytes& ini2Reply = calls[2].output;
  const Bytes& ini3 = calls[3].input;
  const Bytes& ini3Reply = calls[3].output;
  ASSERT_EQ(ini1.size(), Ini1Request::kSize);
  ASSERT_EQ(calls[1].outputSize, Ini1Reply::kSize);
  ASSERT_EQ(ini2.size(), Ini2Request::kSize);
  ASSERT_EQ(calls[2].outputSize, MiscCommon::Ini2Reply::kSize);
  ASSERT_EQ(ini3.size(), Ini3Request::kSize);
  ASSERT_EQ(calls[3].outputSize, MiscCommon::Ini3Reply::kSize);
  EXPECT_EQ(Slice(ini1, 0, 4), (Bytes{'I', 'n', 'i', '1'}));
  EXPECT_EQ(Slice(ini2, 0, 4), (Bytes{'I', 'n', 'i', '2'}));
  EXPECT_EQ(Slice(ini3, 0, 4), (Bytes{'I', 'n', 'i', '3'}));
  const std::uint32_t sessionId = GetLe32(ini1Reply, Ini1Reply::kSessionId);
  EXPECT_EQ(GetLe32(ini2, Ini2Request::kSessionId), sessionId);
  EXPECT_EQ(GetLe32(ini3, Ini3Request::kSessionId), sessionId);
  EXPECT_EQ(GetLe32(ini1Reply, Ini1Reply::kTrailer), c.ini1Tail);

  // A = 2^x mod P, x the first three draws; Nc the next five.
  Mpz p, x, a, b, k, two;
  mpz_set_str(p.v, kOakley2, 16);
  EXPECT_EQ(mpz_probab_prime_p(p.v, 25), 1);
  EXPECT_EQ(Export(p, kNumberBytes), LeWords(MiscCommon::P, kNumberWords));
  // Lowest word first, so x = d0 + d1 * 2^32 + d2 * 2^64, an exponent of at most 96 bits.
  mpz_import(x.v, 3, -1, 4, 0, 0, draws);
  mpz_set_ui(two.v, 2);
  mpz_powm(a.v, two.v, x.v, p.v);
  EXPECT_EQ(Slice(ini1, Ini1Request::kPublicValue, kNumberBytes), Export(a, kNumberBytes));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(GetLe32(ini1, Ini1Request::kNonce + 4 * i), draws[3 + i]);
  EXPECT_EQ(GetLe32(ini1, Ini1Request::kZero), 0u);

  // K1, Mc and Md by OpenSSL; the driver's Md is accepted only because it matches.
  const Bytes aBytes = Slice(ini1, Ini1Request::kPublicValue, kNumberBytes);
  const Bytes bBytes = Slice(ini1Reply, Ini1Reply::kPublicValue, kNumberBytes);
  const Bytes k1 = Hmac(psk, Cat(Slice(ini1, Ini1Request::kNonce, 24), Slice(ini1Reply, Ini1Reply::kNonce, 24)));
  EXPECT_EQ(Slice(ini2, Ini2Request::kProof, 20), Hmac(k1, Cat(aBytes, bBytes)));
  // The two proofs use the same key with the public values in opposite order, A then B for the
  // client and B then A for the driver. Sending the client's proof back therefore does not pass as
  // the driver's.
  const Bytes md = Hmac(k1, Cat(bBytes, aBytes));
  EXPECT_EQ(ini2Reply, md);

  // KEK = SHA-1(B^x mod P)[0..16); E deciphers under KEK to SK (the last four draws), and the
  // driver's answer deciphers under SK to Z.
  Import(b, bBytes.data(), kNumberBytes);
  mpz_powm(k.v, b.v, x.v, p.v);
  const Bytes kBytes = Export(k, kNumberBytes);
  std::uint8_t digest[20];
  SHA1(kBytes.data(), kBytes.size(), digest);
  // SHA-1 yields 20 bytes, of which the first 16 are the key; the last four are dropped.
  const Bytes kek(digest, digest + 16);
  BlowfishContext bf;
  BlowfishInitialize(&bf, digest, 16);
  // The 16-byte SK travels as two 8-byte blocks enciphered independently, with no chaining. Block
  // 0 must give draws 8 and 9, block 1 draws 10 and 11.
  for (std::size_t block = 0; block < 2; ++block) {
    std::uint32_t l = GetLe32(ini3, Ini3Request::kEncipheredKey + 8 * block);
    std::uint32_t r = GetLe32(ini3, Ini3Request::kEncipheredKey + 4 + 8 * block);
    BlowfishDecipher(&bf, &l, &r);
    EXPECT_EQ(l, draws[8 + 2 * block]);
    EXPECT_EQ(r, draws[9 + 2 * block]);
  }
  const Bytes sk = LeWords(draws + 8, 4);
  // From here on the roles change: KEK has done its work once SK is across, and the driver shows
  // that it recovered SK by enciphering the two words of Z under it.
  BlowfishInitialize(&bf, sk.data(), 16);
  std::uint32_t l = GetLe32(ini3Reply, 0), r = GetLe32(ini3Reply, 4);
  BlowfishDecipher(&bf, &l, &r);
  EXPECT_EQ(l, MiscCommon::Z[0]);
  EXPECT_EQ(r, MiscCommon::Z[1]);

  // The handshake's own copies of the secrets are wiped before it returns.
  EXPECT_FALSE(StackCopyHolds(pskInTable)) << "the key table";
  EXPECT_FALSE(StackCopyHolds(LeWords(draws, 3))) << "x";
  EXPECT_FALSE(StackCopyHolds(kBytes)) << "K";
  EXPECT_FALSE(StackCopyHolds(k1)) << "K1";
  EXPECT_FALSE(StackCopyHolds(md)) << "Md";
  EXPECT_FALSE(StackCopyHolds(kek)) << "KEK";
  EXPECT_FALSE(StackCopyHolds(sk)) << "SK";
  session.EndSession();
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, TranscriptTest,
    testing::Values(TranscriptCase{.name = "WithZeroIni1Trailer", .ini1Tail = 0},
                    TranscriptCase{.name = "WithAnIni1TrailerThatEntersK1", .ini1Tail = 0xA5C3E10Fu}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Handshake failures ----------------------------------------------------------------------

using Setup = std::function<void(ScriptedDevice&, SysifDriver&)>;

using Number = std::array<std::uint32_t, kNumberWords>;

// An "Ini1" reply whose public value B is `b`. An accepted B is answered by a proof that cannot
// match; a refused one by the proof a driver holding the key computes (so only the value itself
// is refused, at the key calculation). Both end the session.
Setup Ini1ReplyWithB(Number b, bool accepted = false) {
  // Captures by value, because the table of failures keeps the returned function long after the
  // arguments are gone.
  return [b, accepted](ScriptedDevice& d, SysifDriver&) {
    d.PushForward();  // the probe
    // Links the two callbacks: the Ini1 one stores the request, and the Ini2 one needs its nonce
    // and public value for the proof. Shared ownership keeps it alive after this setup has
    // returned, when the callbacks run.
    auto ini1Request = std::make_shared<Bytes>();
    Bytes reply(Ini1Reply::kSize, 0);
    // An arbitrary non-zero id, which the test then expects to find in the end-of-session request.
    // The rest of the reply, its nonce field included, stays zero.
    PutLe32(reply, Ini1Reply::kSessionId, 0x5E55);
    for (std::uint32_t i = 0; i < kNumberWords; ++i) PutLe32(reply, Ini1Reply::kPublicValue + 4 * i, b[i]);
    d.Push([ini1Request, reply](const test_support::Exchange& request) {
      *ini1Request = request.input;
      return Reply{reply, S_OK, std::nullopt};
    });
    if (accepted) {
      d.Push(Reply{Bytes(MiscCommon::Ini2Reply::kSize, 0), S_OK, std::nullopt});
    } else {
      // The proof has to be right here, since a wrong one would stop the handshake with "Driver
      // Authentication Failed." before it ever looked at B, and the row would no longer test the
      // refusal of B.
      d.Push([ini1Request, reply](const test_support::Exchange&) {
        std::uint8_t table[MiscCommon::kPskTableBytes];
        const std::uint8_t* psk = MiscCommon::WritePskTable(table);
        const Bytes key(psk, psk + MiscCommon::kPskLength);
        const Bytes k1 = Hmac(key, Cat(Slice(*ini1Request, Ini1Request::kNonce, MiscCommon::kNonceFieldBytes),
                                       Slice(reply, Ini1Reply::kNonce, MiscCommon::kNonceFieldBytes)));
        const Bytes md = Hmac(k1, Cat(Slice(reply, Ini1Reply::kPublicValue, kNumberBytes),
                                      Slice(*ini1Request, Ini1Request::kPublicValue, kNumberBytes)));
        return Reply{md, S_OK, std::nullopt};
      });
    }
    d.Push(Reply{});  // end of session
  };
}
// A number whose lowest word is `low` and whose top word is `top`.
Number Words(std::uint32_t low, std::uint32_t top = 0) {
  // Words in between stay zero. Words(2) is simply 2, while Words(7, 0x80000000) has 7 in its
  // lowest word and the highest bit of the whole number set.
  Number w{};
  w[0] = low;
  w[kNumberWords - 1] = top;
  return w;
}
// P - n for n of 0 to 2 (P's lowest word is all ones: no borrow).
Number PMinus(std::uint32_t n) {
  Number w;
  std::copy(std::begin(MiscCommon::P), std::end(MiscCommon::P), w.begin());
  // With a lowest word of 0xFFFFFFFF, PMinus(2) ends in 0xFFFFFFFD and the other words are
  // unchanged.
  w[0] -= n;
  return w;
}

// One way for the handshake to fail, with what must be seen afterwards. The defaults describe a
// failure after the Ini1 reply but before the context exists: a session is open and must be ended,
// and there is no context to free.
struct HandshakeFailure {
  const char* name = nullptr;
  Setup setup = nullptr;
  const char16_t* text = nullptr;  // after the prefix
  MiscError result = MISC_SUCCESS;
  bool endsSession = true;
  // Set for failures from the first key schedule onwards, when the context has been allocated. It
  // makes the test expect exactly one freed block of that size.
  bool freesContext = false;
  bool driverInvolved = true;  // the driver saw the whole exchange, its end of session included
};
void PrintTo(const HandshakeFailure& row, std::ostream* os) { *os << row.name; }

// Lets the first calls through, so that the reply pushed next hits a chosen message: after 1 call
// it is Ini1, after 2 Ini2, after 3 Ini3, or the end-of-session request if the driver's proof was
// wrong.
auto Forward(int calls) {
  return [calls](ScriptedDevice& d) {
    for (int i = 0; i < calls; ++i) d.PushForward();
  };
}

// Rows follow the order of the handshake's steps. The heap rows depend on the order of allocation,
// the work buffer being the first and the context the second, and the key-schedule rows on KEK
// coming before SK. A new allocation or schedule placed earlier would make them hit another step.
const HandshakeFailure kHandshakeFailures[] = {
    {.name = "SeedingThatFailsStopsBeforeIni1",
     .setup = [](auto&, auto&) { Steer::initFails = true; },
     .text = u"hdrand_init failed", .result = MISC_UNKNOWN, .endsSession = false},
    {.name = "ASelfTestFailingSixteenTimesStopsBeforeIni1",
     .setup = [](auto&, auto&) { Steer::testResult = -1; },
     .text = u"hdrand_test failed 16 times", .result = MISC_UNKNOWN, .endsSession = false},
    {.name = "Pow2modFailingStopsBeforeIni1",
     .setup = [](auto&, auto&) { Steer::pow2Fails = true; },
     .text = u"pow2mod failed.", .result = MISC_UNKNOWN, .endsSession = false},
    {.name = "AFailedIni1CallEndsNoSession",
     .setup = [](ScriptedDevice& d, auto&) { Forward(1)(d); d.PushFailure(E_FAIL); },
     .text = u"DeviceIoControl failed.", .result = MISC_UNKNOWN, .endsSession = false},
    {.name = "ADriverValueBOfZeroIsRefusedAtTheKeyCalculation",
     .setup = Ini1ReplyWithB(Words(0)), .text = u"Key Encryption Key calculation failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "ADriverValueBOfOneIsRefusedAtTheKeyCalculation",
     .setup = Ini1ReplyWithB(Words(1)), .text = u"Key Encryption Key calculation failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "ADriverValueBOfPMinusOneIsRefusedAtTheKeyCalculation",
     .setup = Ini1ReplyWithB(PMinus(1)), .text = u"Key Encryption Key calculation failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "ADriverValueBOfPIsRefusedAtTheKeyCalculation",
     .setup = Ini1ReplyWithB(PMinus(0)), .text = u"Key Encryption Key calculation failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "ADriverValueBAbovePIsRefusedAtTheKeyCalculation",
     .setup = Ini1ReplyWithB(Words(0, 1)), .text = u"Key Encryption Key calculation failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "ANegativeDriverValueBIsRefusedAtTheKeyCalculation",
     .setup = Ini1ReplyWithB(Words(7, 0x80000000u)), .text = u"Key Encryption Key calculation failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "ADriverValueBOfTwoIsAcceptedAndTheProofChecked",
     .setup = Ini1ReplyWithB(Words(2), true), .text = u"Driver Authentication Failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "ADriverValueBOfPMinusTwoIsAcceptedAndTheProofChecked",
     .setup = Ini1ReplyWithB(PMinus(2), true), .text = u"Driver Authentication Failed.",
     .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "NoWorkBufferEndsTheSession",
     .setup = [](auto&, auto&) { platform::test::FailHeapAllocation(1); },
     .text = u"HeapAlloc (phase2) failed.", .result = MISC_NO_MEMORY},
    {.name = "AFailedIni2CallEndsTheSession",
     .setup = [](ScriptedDevice& d, auto&) { Forward(2)(d); d.PushFailure(E_ACCESSDENIED); },
     .text = u"DeviceIoControl (phase2) failed.", .result = MISC_UNKNOWN},
    {.name = "ADriverProofDifferingInItsLastByteEndsTheSession",
     .setup = [](auto&, SysifDriver& s) { s.SetWrongMd(true); },
     .text = u"Driver Authentication Failed.", .result = MISC_DRIVER_NOT_FOUND},
    {.name = "AFailingEndOfSessionRequestIsIgnored",
     .setup = [](ScriptedDevice& d, SysifDriver& s) { s.SetWrongMd(true); Forward(3)(d); d.PushFailure(E_FAIL); },
     .text = u"Driver Authentication Failed.", .result = MISC_DRIVER_NOT_FOUND, .driverInvolved = false},
    {.name = "PowmodFailingEndsTheSession",
     .setup = [](auto&, auto&) { Steer::powFails = true; },
     .text = u"Key Encryption Key calculation failed.", .result = MISC_DRIVER_NOT_FOUND},
    {.name = "NoContextEndsTheSession",
     .setup = [](auto&, auto&) { platform::test::FailHeapAllocation(2); },
     .text = u"HeapAlloc (phase3) failed.", .result = MISC_NO_MEMORY},
    {.name = "AFailingFirstKeyScheduleReleasesTheContext",
     .setup = [](auto&, auto&) { Steer::keyFailsOn = 1; },
     .text = u"BlowfishInitialize (1st time) failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "AFailureEncipheringTheFirstKeyBlockFreesTheContext",
     .setup = [](auto&, auto&) { Steer::encFailsOn = 1; },
     .text = u"BlowfishEncipher failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "AFailureEncipheringTheSecondKeyBlockFreesTheContext",
     .setup = [](auto&, auto&) { Steer::encFailsOn = 2; },
     .text = u"BlowfishEncipher failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "AFailedIni3CallFreesTheContext",
     .setup = [](ScriptedDevice& d, auto&) { Forward(3)(d); d.PushFailure(E_FAIL); },
     .text = u"DeviceIoControl (phase3) failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "AFailingSecondKeyScheduleReleasesTheContext",
     .setup = [](auto&, auto&) { Steer::keyFailsOn = 2; },
     .text = u"BlowfishInitialize (2nd time) failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "AFailingDecipheringReleasesTheContext",
     .setup = [](auto&, auto&) { Steer::decFailsOn = 1; },
     .text = u"BlowfishDecipher failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "AnAnswerWhoseLeftHalfIsNotZIsRefused",
     .setup = [](auto&, auto&) { Steer::flipLeft = 1; },
     .text = u"BlowfishDecipher failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "AnAnswerWhoseRightHalfIsNotZIsRefused",
     .setup = [](auto&, auto&) { Steer::flipRight = 0x80000000u; },
     .text = u"BlowfishDecipher failed.", .result = MISC_UNKNOWN, .freesContext = true},
    {.name = "ADriverAnsweringSomethingOtherThanZIsRefused",
     .setup = [](auto&, SysifDriver& s) { s.SetWrongZ(true); },
     .text = u"BlowfishDecipher failed.", .result = MISC_UNKNOWN, .freesContext = true},
};

class HandshakeFailureTest : public SessionTest,
                             public testing::WithParamInterface<HandshakeFailure> {};

TEST_P(HandshakeFailureTest, StoresItsTextReturnsItsResultAndEndsTheSessionWhenOneIsOpen) {
  const HandshakeFailure& row = GetParam();
  // The steering switches are static and would carry over from the previous row, so they are
  // cleared before this row's setup sets its own.
  Steer::Reset();
  CMiscCommon session(device);
  Peer::SetPrimitives(session, Steer::Table());
  row.setup(*device, *driver);
  FreedBlocks freed;

  EXPECT_EQ(Peer::Initialize(session), row.result);
  EXPECT_EQ(Peer::ErrorText(session), std::u16string(kInitPrefix) + row.text);
  // A reply left in the script would mean that the handshake stopped earlier than the row intends,
  // even if the text and result happened to match.
  EXPECT_EQ(device->Pending(), 0u) << "the script ran as written";

  const auto calls = device->Exchanges();
  const auto ends = WithCode(calls, IOCTL_MISC_END_SESSION);
  if (row.endsSession) {
    // Ending is attempted once even when that request itself fails. Comparing the whole input with
    // the four id bytes also checks that nothing else is sent.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].input, Slice(calls.at(1).output, Ini1Reply::kSessionId, 4))
        << "the Ini1 reply's session id";
  } else {
    EXPECT_TRUE(ends.empty());
  }
  // Skipped where the script answered in the driver's place or failed the end request, since the
  // driver's own count then says nothing about the session's behaviour.
  if (row.driverInvolved) {
    EXPECT_EQ(driver->OpenSessions(), 0u);
  }
  // True for the self-test row alone: it checks that the handshake gives up after the sixteenth
  // failure, neither sooner nor later.
  if (Steer::testResult == -1) {
    EXPECT_EQ(Steer::testCalls, 16);
  }

  // The session keeps its construction values; the context, if made, is zero when freed.
  EXPECT_EQ(Peer::SessionId(session), 0u);
  EXPECT_FALSE(Peer::HasContext(session));
  EXPECT_EQ(Peer::SessionRequired(session), 1u);
  const auto contexts = freed.OfSize(sizeof(BlowfishContext));
  EXPECT_EQ(contexts.size(), row.freesContext ? 1u : 0u);
  for (const auto& context : contexts) EXPECT_TRUE(context.zero);
  // No count is required here, because rows that fail before the work buffer is allocated free
  // none and the loop then has nothing to check.
  for (const auto& work : freed.OfSize(2 * kNumberBytes)) EXPECT_TRUE(work.zero);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeFailureTest, testing::ValuesIn(kHandshakeFailures),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
