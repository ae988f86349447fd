#include "device-access/CMiscCommon.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "device-access/primitives/bignum.h"
#include "device-access/primitives/hdrand.h"
#include "platform/core/clock.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "simulator/SysifDriver.h"
#include "tests/support/scripted_device.h"

namespace MiscCommon {

// Reaches the session's fields and internals for the tests.
class CMiscCommonTestPeer {
 public:
  static MiscError Initialize(CMiscCommon& s) { return s._Initialize(); }
  static std::uint32_t SessionId(const CMiscCommon& s) { return s.m_SessionId; }
  static std::uint32_t MessageId(const CMiscCommon& s) { return s.m_MessageId; }
  static bool HasContext(const CMiscCommon& s) { return s.m_BlowfishContext != nullptr; }
  static std::uint32_t SessionRequired(const CMiscCommon& s) { return s.m_SessionRequired; }
  static std::u16string ErrorText(const CMiscCommon& s) { return s.m_ErrorText.str(); }
  static void SetPrimitives(CMiscCommon& s, const SessionPrimitives* p) { s.m_Primitives = p; }
  static void SetSessionRequired(CMiscCommon& s, std::uint32_t v) { s.m_SessionRequired = v; }
  static MiscError Encrypt(CMiscCommon& s, BYTE* capsule) { return s._Encrypt(capsule); }
  static MiscError Decrypt(CMiscCommon& s, BYTE* capsule, std::uint32_t bufferLength) {
    return s._Decrypt(capsule, bufferLength);
  }
  // An established session with a known key, as the handshake would leave it.
  static void Establish(CMiscCommon& s, std::uint32_t sessionId, const std::uint8_t key[16]) {
    auto* context = static_cast<BlowfishContext*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BlowfishContext)));
    BlowfishInitialize(context, key, 16);
    s.m_SessionId = sessionId;
    s.m_BlowfishContext = context;
    s.m_MessageId = 0;
  }
};

}  // namespace MiscCommon

namespace {

using MiscCommon::CMiscCommon;
using Peer = MiscCommon::CMiscCommonTestPeer;
using simulator::SysifDriver;
using test_support::Exchange;
using test_support::GetLe32;
using test_support::PutLe32;
using test_support::Reply;
using test_support::ScriptedDevice;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kCounter = 0x0123456789ABCDEF;
constexpr SYSTEMTIME kTime = {2024, 5, 3, 16, 13, 45, 7, 321};
constexpr std::uint8_t kTestKey[16] = {0x10, 0x92, 0x23, 0xB4, 0x45, 0xD6, 0x67, 0xF8,
                                       0x09, 0x8A, 0x1B, 0x9C, 0x2D, 0xAE, 0x3F, 0xC0};
constexpr std::uint32_t kTestSession = 0xC0FFEE01;
constexpr const char16_t* kInitPrefix = u"MiscCommon::CMiscCommon::_Initialize: ";

std::vector<Exchange> WithCode(const std::vector<Exchange>& all, std::uint32_t code) {
  std::vector<Exchange> out;
  for (const auto& e : all)
    if (e.controlCode == code) out.push_back(e);
  return out;
}

// A camera-light timer packet: read (set = false) or set to `time`.
Bytes TimerPacket(bool set, std::uint8_t time) {
  return {0x91, 0x02, 10, 0, 10, 0, 0, 0, std::uint8_t(set ? 1 : 0), std::uint8_t(set ? time : 0)};
}

// Every heap block freed while it lives: its size and whether it was all zeros.
class FreedBlocks {
 public:
  struct Block {
    SIZE_T size;
    bool zero;
  };
  FreedBlocks() {
    platform::test::SetHeapFreeObserver([this](const BYTE* data, SIZE_T size) {
      std::lock_guard guard(lock_);
      blocks_.push_back({size, std::all_of(data, data + size, [](BYTE b) { return b == 0; })});
    });
  }
  ~FreedBlocks() { platform::test::SetHeapFreeObserver(nullptr); }
  std::vector<Block> OfSize(SIZE_T size) {
    std::lock_guard guard(lock_);
    std::vector<Block> out;
    for (const Block& b : blocks_)
      if (b.size == size) out.push_back(b);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<Block> blocks_;
};

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv(MiscCommon::kPskSetting);
    driver = SysifDriver::Create();
    device = rt::make<ScriptedDevice>();
    device->SetBacking(driver);
    liveBefore = platform::test::LiveHeapBlocks();
  }
  void TearDown() override {
    platform::test::FailHeapAllocation(0);
    unsetenv(MiscCommon::kPskSetting);
  }

  rt::com_ptr<SysifDriver> driver;
  rt::com_ptr<ScriptedDevice> device;
  long liveBefore = 0;
};

// ---- Against the driver's side ---------------------------------------------------------------

TEST_F(SessionTest, HandshakeEstablishesTheSession) {
  CMiscCommon session(device);
  EXPECT_EQ(Peer::SessionRequired(session), 1u);
  EXPECT_FALSE(Peer::HasContext(session));
  EXPECT_EQ(session.InitializeAsync().get(), MISC_SUCCESS);

  const auto calls = device->Exchanges();
  ASSERT_EQ(calls.size(), 4u);  // probe, "Ini1", "Ini2", "Ini3"
  for (const auto& e : calls) EXPECT_EQ(e.controlCode, IOCTL_MISC_SESSION);
  EXPECT_TRUE(calls[0].input.empty());
  EXPECT_EQ(calls[0].outputSize, 0u);
  EXPECT_TRUE(Peer::HasContext(session));
  EXPECT_EQ(Peer::SessionId(session), GetLe32(calls[1].output, 0));
  EXPECT_EQ(Peer::MessageId(session), 0u);
  EXPECT_EQ(Peer::SessionRequired(session), 1u);
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
  EXPECT_TRUE(Peer::ErrorText(session).empty());
}

TEST_F(SessionTest, ProbeOtherThanNotSupportedStillRunsTheHandshake) {
  for (HRESULT probe : {S_OK, E_INVALIDARG}) {
    auto scripted = rt::make<ScriptedDevice>();
    scripted->SetBacking(driver);
    scripted->Push(Reply{{}, probe, std::nullopt});
    CMiscCommon session(scripted);
    EXPECT_EQ(Peer::Initialize(session), MISC_SUCCESS) << probe;
    EXPECT_EQ(scripted->Calls(), 4u);
    session.EndSession();
  }
}

TEST_F(SessionTest, UnencipheredModeSendsCapsulesInClear) {
  driver->SetSessionsSupported(false);
  driver->SetTimer(9);
  CMiscCommon session(device);
  EXPECT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  EXPECT_EQ(device->Calls(), 1u);
  EXPECT_EQ(Peer::SessionRequired(session), 0u);
  EXPECT_FALSE(Peer::HasContext(session));

  for (std::uint32_t round = 0; round < 2; ++round) {
    Bytes packet = TimerPacket(false, 0);
    std::uint32_t returned = 99;
    ASSERT_TRUE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                  packet.data(), 10, &returned));
    EXPECT_EQ(returned, 10u);
    EXPECT_EQ(packet[0], 0);
    EXPECT_EQ(packet[9], 9);
    // In clear: the message id, the size and the packet itself are readable in the capsule.
    const Exchange sent = device->Exchanges().back();
    EXPECT_EQ(GetLe32(sent.input, 8), 0u);           // session id
    EXPECT_EQ(GetLe32(sent.input, 12), round);       // message id
    EXPECT_EQ(GetLe32(sent.input, 16), 34u);         // message size
    EXPECT_EQ(Bytes(sent.input.begin() + 32, sent.input.begin() + 42), TimerPacket(false, 0));
  }
  EXPECT_EQ(Peer::MessageId(session), 2u);
  session.EndSession();  // nothing to end
  EXPECT_TRUE(WithCode(device->Exchanges(), IOCTL_MISC_END_SESSION).empty());
}

TEST_F(SessionTest, TimerSetThenReadThroughCapsules) {
  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  const std::uint32_t sessionId = Peer::SessionId(session);

  Bytes set = TimerPacket(true, 200);
  std::uint32_t returned = 0;
  ASSERT_TRUE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, set.data(), 10,
                                                set.data(), 10, &returned));
  EXPECT_EQ(set[0], 0);
  EXPECT_EQ(driver->Timer(), 200);
  Bytes read = TimerPacket(false, 0);
  ASSERT_TRUE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, read.data(), 10,
                                                read.data(), 10, &returned));
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(read[0], 0);
  EXPECT_EQ(read[9], 200);

  // The first capsule carries message id 0 and the session id of the "Ini1" reply.
  const auto messages = driver->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].messageId, 0u);
  EXPECT_EQ(messages[1].messageId, 1u);
  EXPECT_EQ(messages[0].sessionId, sessionId);
  EXPECT_EQ(messages[0].input, TimerPacket(true, 200));
  EXPECT_EQ(Peer::MessageId(session), 2u);

  // A 10-byte input with a 10-byte output: 56-byte request capsule, 32-byte reply capsule,
  // header and last 4 bytes in clear.
  const auto capsules = WithCode(device->Exchanges(), IOCTL_MISC_ENCAPSULED);
  ASSERT_EQ(capsules.size(), 2u);
  EXPECT_EQ(capsules[0].input.size(), 56u);
  EXPECT_EQ(GetLe32(capsules[0].input, 0), 34u);
  EXPECT_EQ(GetLe32(capsules[0].input, 4), 56u);
  EXPECT_EQ(GetLe32(capsules[0].input, 8), sessionId);
  EXPECT_EQ(GetLe32(capsules[0].input, 52), 0u);
  EXPECT_EQ(capsules[0].outputSize, 32u);
}

TEST_F(SessionTest, EndSessionSendsOnceThenNothing) {
  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  const std::uint32_t sessionId = Peer::SessionId(session);
  FreedBlocks freed;
  session.EndSession();
  session.EndSession();

  const auto ends = WithCode(device->Exchanges(), IOCTL_MISC_END_SESSION);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].input.size(), 4u);
  EXPECT_EQ(GetLe32(ends[0].input, 0), sessionId);
  EXPECT_EQ(ends[0].outputSize, 0u);
  EXPECT_EQ(driver->OpenSessions(), 0u);
  EXPECT_EQ(Peer::SessionId(session), 0u);
  EXPECT_EQ(Peer::MessageId(session), 0u);
  EXPECT_FALSE(Peer::HasContext(session));
  EXPECT_EQ(Peer::SessionRequired(session), 1u);
  const auto contexts = freed.OfSize(sizeof(BlowfishContext));
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_TRUE(contexts[0].zero);

  Bytes packet = TimerPacket(false, 0);
  std::uint32_t returned = 0;
  SetLastError(0);
  EXPECT_FALSE(session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                 packet.data(), 10, &returned));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Peer::ErrorText(session),
            u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: Session Not Initialized.");
}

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

// ---- The transcript against an independent computation --------------------------------------

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// Little-endian bytes <-> GMP.
void Import(Mpz& z, const std::uint8_t* bytes, std::size_t n) { mpz_import(z.v, n, -1, 1, 0, 0, bytes); }
Bytes Export(const Mpz& z, std::size_t n) {
  Bytes out(n, 0);
  std::size_t count = 0;
  mpz_export(out.data(), &count, -1, 1, 0, 0, z.v);
  return out;
}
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
Bytes Slice(const Bytes& v, std::size_t at, std::size_t n) {
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

struct TranscriptCase {
  const char* name;
  const char* pskSetting;  // null: the built-in key
  std::uint32_t ini1Tail;
};

class TranscriptTest : public SessionTest, public testing::WithParamInterface<TranscriptCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    platform::test::SetSystemTime(kTime);
    platform::test::SetPerformanceCounter(kCounter);
  }
  void TearDown() override {
    platform::test::SetSystemTime(std::nullopt);
    platform::test::SetPerformanceCounter(std::nullopt);
    SessionTest::TearDown();
  }
};

TEST_P(TranscriptTest, MatchesGmpAndOpenSsl) {
  const TranscriptCase& c = GetParam();
  Bytes psk;
  if (c.pskSetting) {
    setenv(MiscCommon::kPskSetting, c.pskSetting, 1);
    for (int i = 0; i < 16; ++i) psk.push_back(std::uint8_t(std::stoi(std::string(c.pskSetting + 2 * i, 2), nullptr, 16)));
  } else {
    std::uint8_t table[MiscCommon::kPskTableBytes];
    const std::uint8_t* key = MiscCommon::WritePskTable(table);
    psk.assign(key, key + 16);
  }
  driver->SetIni1ReplyTail(c.ini1Tail);

  // With the clock fixed, the handshake's 12 draws are the pool's first 12 after seeding.
  ASSERT_TRUE(hdrand_init());
  std::uint32_t draws[13];
  for (auto& d : draws) d = hdrand();

  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  EXPECT_EQ(hdrand(), draws[12]) << "exactly 12 words drawn after re-seeding";

  const auto calls = device->Exchanges();
  ASSERT_EQ(calls.size(), 4u);
  const Bytes& ini1 = calls[1].input;
  const Bytes& ini1Reply = calls[1].output;
  const Bytes& ini2 = calls[2].input;
  const Bytes& ini2Reply = calls[2].output;
  const Bytes& ini3 = calls[3].input;
  const Bytes& ini3Reply = calls[3].output;
  ASSERT_EQ(ini1.size(), 160u);
  ASSERT_EQ(calls[1].outputSize, 160u);
  ASSERT_EQ(ini2.size(), 28u);
  ASSERT_EQ(calls[2].outputSize, 20u);
  ASSERT_EQ(ini3.size(), 24u);
  ASSERT_EQ(calls[3].outputSize, 8u);
  EXPECT_EQ(Slice(ini1, 0, 4), (Bytes{'I', 'n', 'i', '1'}));
  EXPECT_EQ(Slice(ini2, 0, 4), (Bytes{'I', 'n', 'i', '2'}));
  EXPECT_EQ(Slice(ini3, 0, 4), (Bytes{'I', 'n', 'i', '3'}));
  const std::uint32_t sessionId = GetLe32(ini1Reply, 0);
  EXPECT_EQ(GetLe32(ini2, 4), sessionId);
  EXPECT_EQ(GetLe32(ini3, 4), sessionId);
  EXPECT_EQ(GetLe32(ini1Reply, 156), c.ini1Tail);

  // A = 2^x mod P, x the first three draws; Nc the next five.
  Mpz p, x, a, b, k, two;
  const char* kOakley2 =
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
      "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
      "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
      "FFFFFFFFFFFFFFFF";
  mpz_set_str(p.v, kOakley2, 16);
  EXPECT_EQ(mpz_probab_prime_p(p.v, 25), 1);
  mpz_import(x.v, 3, -1, 4, 0, 0, draws);
  mpz_set_ui(two.v, 2);
  mpz_powm(a.v, two.v, x.v, p.v);
  EXPECT_EQ(Slice(ini1, 4, 132), Export(a, 132));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(GetLe32(ini1, 136 + 4 * i), draws[3 + i]);
  EXPECT_EQ(GetLe32(ini1, 156), 0u);

  // K1, Mc and Md by OpenSSL; the driver's Md is accepted only because it matches.
  const Bytes aBytes = Slice(ini1, 4, 132), bBytes = Slice(ini1Reply, 4, 132);
  const Bytes k1 = Hmac(psk, Cat(Slice(ini1, 136, 24), Slice(ini1Reply, 136, 24)));
  EXPECT_EQ(Slice(ini2, 8, 20), Hmac(k1, Cat(aBytes, bBytes)));
  EXPECT_EQ(ini2Reply, Hmac(k1, Cat(bBytes, aBytes)));

  // KEK = SHA-1(B^x mod P)[0..16); E deciphers under KEK to SK (the last four draws), and the
  // driver's answer deciphers under SK to Z.
  Import(b, bBytes.data(), 132);
  mpz_powm(k.v, b.v, x.v, p.v);
  const Bytes kBytes = Export(k, 132);
  std::uint8_t digest[20];
  SHA1(kBytes.data(), kBytes.size(), digest);
  BlowfishContext bf;
  BlowfishInitialize(&bf, digest, 16);
  for (std::size_t block = 0; block < 2; ++block) {
    std::uint32_t l = GetLe32(ini3, 8 + 8 * block), r = GetLe32(ini3, 12 + 8 * block);
    BlowfishDecipher(&bf, &l, &r);
    EXPECT_EQ(l, draws[8 + 2 * block]);
    EXPECT_EQ(r, draws[9 + 2 * block]);
  }
  std::uint8_t sk[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sk[4 * i + j] = std::uint8_t(draws[8 + i] >> (8 * j));
  BlowfishInitialize(&bf, sk, 16);
  std::uint32_t l = GetLe32(ini3Reply, 0), r = GetLe32(ini3Reply, 4);
  BlowfishDecipher(&bf, &l, &r);
  EXPECT_EQ(l, MiscCommon::Z[0]);
  EXPECT_EQ(r, MiscCommon::Z[1]);
  session.EndSession();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TranscriptTest,
    testing::Values(TranscriptCase{"BuiltInKey", nullptr, 0},
                    TranscriptCase{"KeyFromSetting", "00112233445566778899aabbccddeeFF", 0},
                    TranscriptCase{"NonZeroIni1Tail", nullptr, 0xA5C3E10Fu}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SessionKeys, PIsTheOakleyPrimeWithAZeroTopWord) {
  EXPECT_EQ(MiscCommon::P[0], 0xFFFFFFFFu);
  EXPECT_EQ(MiscCommon::P[29], 0xC90FDAA2u);
  EXPECT_EQ(MiscCommon::P[32], 0u);
}

TEST(SessionKeys, PskTableHoldsTheKeyAtAnUnalignedOffset) {
  unsetenv(MiscCommon::kPskSetting);
  EXPECT_NE(MiscCommon::kPskOffset % 4, 0u);
  std::uint8_t table[MiscCommon::kPskTableBytes];
  EXPECT_EQ(MiscCommon::WritePskTable(table), table + MiscCommon::kPskOffset);
  for (const char* bad : {"", "0011", "00112233445566778899aabbccddeeffa", "00112233445566778899aabbccddeeGG"}) {
    setenv(MiscCommon::kPskSetting, bad, 1);
    EXPECT_EQ(MiscCommon::WritePskTable(table), nullptr) << '"' << bad << '"';
  }
  unsetenv(MiscCommon::kPskSetting);
}

// ---- Handshake failures ----------------------------------------------------------------------

// Primitives that fail on demand: each counts its calls and fails on the chosen one (0 = never).
struct Steer {
  static inline bool initFails, pow2Fails, powFails;
  static inline int testResult;
  static inline int testCalls;
  static inline int keyFailsOn, keyCalls, encFailsOn, encCalls, decFailsOn, decCalls;
  static void Reset() {
    initFails = pow2Fails = powFails = false;
    testResult = 1;
    testCalls = keyFailsOn = keyCalls = encFailsOn = encCalls = decFailsOn = decCalls = 0;
  }
  static const MiscCommon::SessionPrimitives* Table() {
    static const MiscCommon::SessionPrimitives table = {
        [] { return !initFails && hdrand_init(); },
        [] {
          ++testCalls;
          return testResult == 1 ? hdrand_test() : std::int32_t(testResult);
        },
        hdrand,
        [](std::uint32_t* d, std::uint32_t dl, const std::uint32_t* e, std::uint32_t el,
           const std::uint32_t* m, std::uint32_t ml) { return !pow2Fails && pow2mod(d, dl, e, el, m, ml); },
        [](std::uint32_t* d, std::uint32_t dl, const std::uint32_t* b, std::uint32_t bl,
           const std::uint32_t* e, std::uint32_t el, const std::uint32_t* m, std::uint32_t ml) {
          return !powFails && powmod(d, dl, b, bl, e, el, m, ml);
        },
        [](BlowfishContext* c, const std::uint8_t* k, std::uint32_t n) {
          return ++keyCalls != keyFailsOn && BlowfishInitialize(c, k, n);
        },
        [](const BlowfishContext* c, std::uint32_t* l, std::uint32_t* r) {
          return ++encCalls != encFailsOn && BlowfishEncipher(c, l, r);
        },
        [](const BlowfishContext* c, std::uint32_t* l, std::uint32_t* r) {
          return ++decCalls != decFailsOn && BlowfishDecipher(c, l, r);
        },
    };
    return &table;
  }
};

struct HandshakeFailure {
  const char* name;
  std::function<void(ScriptedDevice&, SysifDriver&)> setup;
  const char16_t* text;  // after the prefix
  MiscError result;
  bool endsSession;
  bool freesContext;
};

const HandshakeFailure kHandshakeFailures[] = {
    {"PskSettingMalformed", [](auto&, auto&) { setenv(MiscCommon::kPskSetting, "not-a-key", 1); },
     u"MISC_SESSION_PSK is not 32 hexadecimal digits.", MISC_UNKNOWN, false, false},
    {"SeedingFailed", [](auto&, auto&) { Steer::initFails = true; }, u"hdrand_init failed",
     MISC_UNKNOWN, false, false},
    {"SelfTestFailedSixteenTimes", [](auto&, auto&) { Steer::testResult = -1; },
     u"hdrand_test failed 16 times", MISC_UNKNOWN, false, false},
    {"Pow2modFalse", [](auto&, auto&) { Steer::pow2Fails = true; }, u"pow2mod failed.",
     MISC_UNKNOWN, false, false},
    {"Ini1CallFailed",
     [](ScriptedDevice& d, auto&) {
       d.PushForward();
       d.PushFailure(E_FAIL);
     },
     u"DeviceIoControl failed.", MISC_UNKNOWN, false, false},
    {"WorkBufferNotAllocated", [](auto&, auto&) { platform::test::FailHeapAllocation(1); },
     u"HeapAlloc (phase2) failed.", MISC_NO_MEMORY, true, false},
    {"Ini2CallFailed",
     [](ScriptedDevice& d, auto&) {
       d.PushForward();
       d.PushForward();
       d.PushFailure(E_ACCESSDENIED);
     },
     u"DeviceIoControl (phase2) failed.", MISC_UNKNOWN, true, false},
    {"DriverProofDiffersInItsLastByte", [](auto&, SysifDriver& s) { s.SetWrongMd(true); },
     u"Driver Authentication Failed.", MISC_DRIVER_NOT_FOUND, true, false},
    {"PowmodFalse", [](auto&, auto&) { Steer::powFails = true; },
     u"Key Encryption Key calculation failed.", MISC_DRIVER_NOT_FOUND, true, false},
    {"ContextNotAllocated", [](auto&, auto&) { platform::test::FailHeapAllocation(2); },
     u"HeapAlloc (phase3) failed.", MISC_NO_MEMORY, true, false},
    {"FirstKeyScheduleFalse", [](auto&, auto&) { Steer::keyFailsOn = 1; },
     u"BlowfishInitialize (1st time) failed.", MISC_UNKNOWN, true, true},
    {"EncipheringSkFalse", [](auto&, auto&) { Steer::encFailsOn = 2; }, u"BlowfishEncipher failed.",
     MISC_UNKNOWN, true, true},
    {"Ini3CallFailed",
     [](ScriptedDevice& d, auto&) {
       for (int i = 0; i < 3; ++i) d.PushForward();
       d.PushFailure(E_FAIL);
     },
     u"DeviceIoControl (phase3) failed.", MISC_UNKNOWN, true, true},
    {"SecondKeyScheduleFalse", [](auto&, auto&) { Steer::keyFailsOn = 2; },
     u"BlowfishInitialize (2nd time) failed.", MISC_UNKNOWN, true, true},
    {"DecipheringFalse", [](auto&, auto&) { Steer::decFailsOn = 1; }, u"BlowfishDecipher failed.",
     MISC_UNKNOWN, true, true},
    {"AnswerNotZ", [](auto&, SysifDriver& s) { s.SetWrongZ(true); }, u"BlowfishDecipher failed.",
     MISC_UNKNOWN, true, true},
};

class HandshakeFailureTest : public SessionTest,
                             public testing::WithParamInterface<HandshakeFailure> {};

TEST_P(HandshakeFailureTest, ReportsTextResultAndEndsTheSessionAsRequired) {
  const HandshakeFailure& row = GetParam();
  Steer::Reset();
  CMiscCommon session(device);
  Peer::SetPrimitives(session, Steer::Table());
  row.setup(*device, *driver);
  FreedBlocks freed;

  EXPECT_EQ(Peer::Initialize(session), row.result);
  EXPECT_EQ(Peer::ErrorText(session), std::u16string(kInitPrefix) + row.text);
  EXPECT_EQ(device->Pending(), 0u);

  const auto calls = device->Exchanges();
  const auto ends = WithCode(calls, IOCTL_MISC_END_SESSION);
  if (row.endsSession) {
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].input, Slice(calls.at(1).output, 0, 4)) << "the Ini1 reply's session id";
  } else {
    EXPECT_TRUE(ends.empty());
  }
  EXPECT_EQ(driver->OpenSessions(), 0u);
  if (row.name == std::string("SelfTestFailedSixteenTimes")) {
    EXPECT_EQ(Steer::testCalls, 16);
  }

  // The session keeps its construction values; the context, if made, left as zeros.
  EXPECT_EQ(Peer::SessionId(session), 0u);
  EXPECT_FALSE(Peer::HasContext(session));
  EXPECT_EQ(Peer::SessionRequired(session), 1u);
  const auto contexts = freed.OfSize(sizeof(BlowfishContext));
  EXPECT_EQ(contexts.size(), row.freesContext ? 1u : 0u);
  for (const auto& c : contexts) EXPECT_TRUE(c.zero);
  for (const auto& w : freed.OfSize(264)) EXPECT_TRUE(w.zero);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandshakeFailureTest, testing::ValuesIn(kHandshakeFailures),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SessionTest, NoDeviceInterfaceIsNotOpenedWithoutText) {
  CMiscCommon session(nullptr);
  EXPECT_EQ(Peer::Initialize(session), MISC_NOT_OPENED);
  EXPECT_TRUE(Peer::ErrorText(session).empty());
}

TEST_F(SessionTest, SelfTestPassingOnItsSixteenthCallIsEnough) {
  Steer::Reset();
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

TEST_F(SessionTest, WorkBufferIsZeroWhenFreedOnSuccess) {
  FreedBlocks freed;
  CMiscCommon session(device);
  ASSERT_EQ(Peer::Initialize(session), MISC_SUCCESS);
  const auto work = freed.OfSize(264);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(work[0].zero);
  session.EndSession();
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

// ---- Capsule transport against the scripted fake ---------------------------------------------

// A reply capsule as a driver would write it: payloadLength and totalLength as given (the
// total defaults to the proper one), the payload enciphered under kTestKey when `encipher`.
Bytes ReplyCapsule(const Bytes& payload, bool encipher, std::optional<std::uint32_t> claimedLength = {},
                   std::optional<std::uint32_t> total = {}) {
  const std::uint32_t proper = payload.empty() ? 16 : std::uint32_t((payload.size() + 7) / 8 * 8 + 16);
  Bytes out(proper, 0);
  PutLe32(out, 0, claimedLength.value_or(std::uint32_t(payload.size())));
  PutLe32(out, 4, total.value_or(proper));
  PutLe32(out, 8, kTestSession);
  std::copy(payload.begin(), payload.end(), out.begin() + 12);
  if (encipher) {
    BlowfishContext bf;
    BlowfishInitialize(&bf, kTestKey, 16);
    for (std::uint32_t at = 12; at + 8 <= proper - 4; at += 8) {
      std::uint32_t l = GetLe32(out, at), r = GetLe32(out, at + 4);
      BlowfishEncipher(&bf, &l, &r);
      PutLe32(out, at, l);
      PutLe32(out, at + 4, r);
    }
  }
  return out;
}

// The request message inside a capsule sent under kTestKey.
Bytes OpenRequest(const Bytes& capsule) {
  BlowfishContext bf;
  BlowfishInitialize(&bf, kTestKey, 16);
  Bytes area(capsule.begin() + 12, capsule.end() - 4);
  for (std::size_t at = 0; at + 8 <= area.size(); at += 8) {
    std::uint32_t l = GetLe32(area, at), r = GetLe32(area, at + 4);
    BlowfishDecipher(&bf, &l, &r);
    PutLe32(area, at, l);
    PutLe32(area, at + 4, r);
  }
  area.resize(GetLe32(capsule, 0));
  return area;
}

class CapsuleTest : public testing::Test {
 protected:
  void SetUp() override {
    Steer::Reset();
    device = rt::make<ScriptedDevice>();
    session = std::make_unique<CMiscCommon>(device);
    Peer::Establish(*session, kTestSession, kTestKey);
    Peer::SetPrimitives(*session, Steer::Table());
    liveBefore = platform::test::LiveHeapBlocks();
  }
  void TearDown() override { platform::test::FailHeapAllocation(0); }

  rt::com_ptr<ScriptedDevice> device;
  std::unique_ptr<CMiscCommon> session;
  long liveBefore = 0;
};

TEST_F(CapsuleTest, TenBytesEachWayGiveTheDocumentedSizes) {
  device->Push([](const Exchange& e) {
    EXPECT_EQ(e.input.size(), 56u);
    EXPECT_EQ(e.outputSize, 32u);
    EXPECT_EQ(GetLe32(e.input, 0), 34u);
    EXPECT_EQ(GetLe32(e.input, 4), 56u);
    EXPECT_EQ(GetLe32(e.input, 8), kTestSession);
    EXPECT_EQ(GetLe32(e.input, 52), 0u);
    const Bytes message = OpenRequest(e.input);
    EXPECT_EQ(GetLe32(message, 0), 0u);   // message id
    EXPECT_EQ(GetLe32(message, 4), 34u);  // message size
    EXPECT_EQ(GetLe32(message, 8), IOCTL_MISC_CALL_FUNCTION);
    EXPECT_EQ(GetLe32(message, 12), 10u);
    EXPECT_EQ(GetLe32(message, 16), 10u);
    EXPECT_EQ(Slice(message, 20, 10), TimerPacket(true, 77));
    EXPECT_EQ(GetLe32(message, 30), 0u);
    SetLastError(4321);  // what the platform left after the call
    Bytes reply = TimerPacket(true, 77);
    reply[0] = 0;
    return Reply{ReplyCapsule(reply, true), S_OK, std::nullopt};
  });
  Bytes packet = TimerPacket(true, 77);  // input and output are one buffer
  std::uint32_t returned = 0;
  SetLastError(0);
  ASSERT_TRUE(session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                 packet.data(), 10, &returned));
  EXPECT_EQ(GetLastError(), 4321u);
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(packet[0], 0);
  EXPECT_EQ(packet[9], 77);
  EXPECT_EQ(Peer::MessageId(*session), 1u);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

TEST_F(CapsuleTest, NoInputNoOutput) {
  device->Push([](const Exchange& e) {
    EXPECT_EQ(e.input.size(), 40u);
    EXPECT_EQ(GetLe32(e.input, 0), 24u);
    EXPECT_EQ(e.outputSize, 16u);
    return Reply{ReplyCapsule({}, true), S_OK, std::nullopt};
  });
  std::uint32_t returned = 5;
  EXPECT_TRUE(session->EncapsuledDeviceIoControl(0x1234, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
}

TEST_F(CapsuleTest, SessionsOffTravelInClearAndTakeAnEmptyReply) {
  CMiscCommon clear(device);
  Peer::SetSessionRequired(clear, 0);
  device->Push(Reply{});  // the driver writes nothing
  Bytes packet = TimerPacket(false, 0);
  std::uint32_t returned = 5;
  EXPECT_TRUE(clear.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                              packet.data(), 10, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(packet, TimerPacket(false, 0));
  const Exchange sent = device->Exchanges().at(0);
  EXPECT_EQ(GetLe32(sent.input, 8), 0u);
  EXPECT_EQ(Slice(sent.input, 32, 10), TimerPacket(false, 0));
  EXPECT_EQ(Peer::MessageId(clear), 1u);
}

constexpr DWORD kUnset = 0xDEAD;  // last-error value before the call
constexpr const char16_t* kUnchanged = u"(earlier text)";

struct CapsuleFailure {
  const char* name;
  std::function<void(ScriptedDevice&, CMiscCommon&)> setup;
  int argument;  // 0 valid; 1 input without length; 2 length without input; 3 output without
                 // length; 4 length without output; 5 no returned count
  DWORD lastError;
  const char16_t* text;
  bool sent;
  bool advances;
  std::uint32_t returned = 0;
};

const CapsuleFailure kCapsuleFailures[] = {
    {"InputWithoutLength", nullptr, 1, ERROR_INVALID_PARAMETER,
     u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n", false, false},
    {"LengthWithoutInput", nullptr, 2, ERROR_INVALID_PARAMETER,
     u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n", false, false},
    {"OutputWithoutLength", nullptr, 3, ERROR_INVALID_PARAMETER,
     u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n", false, false},
    {"LengthWithoutOutput", nullptr, 4, ERROR_INVALID_PARAMETER,
     u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n", false, false},
    {"NoReturnedCount", nullptr, 5, ERROR_INVALID_PARAMETER,
     u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n", false, false},
    {"SessionNotInitialized", [](auto&, CMiscCommon& s) { s.EndSession(); }, 0, ERROR_ACCESS_DENIED,
     u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: Session Not Initialized.", false, false},
    {"MessageNotAllocated", [](auto&, auto&) { platform::test::FailHeapAllocation(1); }, 0,
     ERROR_NOT_ENOUGH_MEMORY, u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: HeapAlloc failed.\n",
     false, false},
    {"RequestCapsuleNotAllocated", [](auto&, auto&) { platform::test::FailHeapAllocation(2); }, 0,
     ERROR_NOT_ENOUGH_MEMORY, u"MiscCommon::CMiscCommon::_InitializeMessageCapsule: HeapAlloc failed.",
     false, false},
    {"EncipheringBlockTwoFailed", [](auto&, auto&) { Steer::encFailsOn = 3; }, 0, ERROR_INTERNAL_ERROR,
     u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Encipher failed. i = 2", false, false},
    {"ReplyCapsuleNotAllocated", [](auto&, auto&) { platform::test::FailHeapAllocation(3); }, 0,
     kUnset, u"MiscCommon::CMiscCommon::_InitializeMessageCapsule: HeapAlloc failed.", false, false},
    {"CallFailed", [](ScriptedDevice& d, auto&) { d.PushFailure(E_ACCESSDENIED); }, 0, kUnset,
     u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: DeviceIoControlSync Error hr =-2147024891",
     true, false},
    {"ReplyWrittenNot", [](ScriptedDevice& d, auto&) { d.Push(Reply{}); }, 0, ERROR_INTERNAL_ERROR,
     u"MiscCommon::CMiscCommon::_Decrypt: capsule is NULL", true, true},
    {"ReplyTotalBeyondItsBuffer",
     [](ScriptedDevice& d, auto&) { d.Push(Reply{ReplyCapsule(Bytes(10, 1), true, {}, 40), S_OK, {}}); },
     0, ERROR_INTERNAL_ERROR, u"MiscCommon::CMiscCommon::_Decrypt: capsule is NULL", true, true},
    {"DecipheringBlockOneFailed",
     [](ScriptedDevice& d, auto&) {
       Steer::decFailsOn = 2;
       d.Push(Reply{ReplyCapsule(Bytes(10, 1), true), S_OK, {}});
     },
     0, ERROR_INTERNAL_ERROR, u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Decipher failed. i = 1",
     true, true},
    {"ReplyLongerThanOutput",
     [](ScriptedDevice& d, auto&) { d.Push(Reply{ReplyCapsule(Bytes(10, 0xAB), true, 11), S_OK, {}}); },
     0, ERROR_MORE_DATA, kUnchanged, true, true, 10},
};

class CapsuleFailureTest : public CapsuleTest, public testing::WithParamInterface<CapsuleFailure> {};

TEST_P(CapsuleFailureTest, ReportsLastErrorAndText) {
  const CapsuleFailure& row = GetParam();
  session->SetErrorText(kUnchanged);
  if (row.setup) row.setup(*device, *session);
  const long live = platform::test::LiveHeapBlocks();

  Bytes in = TimerPacket(false, 0);
  Bytes out(10, 0);
  std::uint32_t returned = 77;
  const BYTE* input = row.argument == 2 ? nullptr : in.data();
  const std::uint32_t inputLength = row.argument == 1 ? 0 : 10;
  BYTE* output = row.argument == 4 ? nullptr : out.data();
  const std::uint32_t outputLength = row.argument == 3 ? 0 : 10;
  std::uint32_t* count = row.argument == 5 ? nullptr : &returned;
  SetLastError(kUnset);
  EXPECT_FALSE(session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, input, inputLength,
                                                  output, outputLength, count));
  EXPECT_EQ(GetLastError(), row.lastError);
  EXPECT_EQ(Peer::ErrorText(*session), row.text);
  EXPECT_EQ(WithCode(device->Exchanges(), IOCTL_MISC_ENCAPSULED).size(), row.sent ? 1u : 0u);
  EXPECT_EQ(Peer::MessageId(*session), row.advances ? 1u : 0u);
  if (row.argument == 0 && row.name != std::string("SessionNotInitialized")) {
    EXPECT_EQ(returned, row.returned);
  }
  if (row.lastError == ERROR_MORE_DATA) {
    EXPECT_EQ(out, Bytes(10, 0xAB));
  }
  EXPECT_EQ(platform::test::LiveHeapBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(Rows, CapsuleFailureTest, testing::ValuesIn(kCapsuleFailures),
                         [](const auto& row) { return std::string(row.param.name); });

// An input length whose message size would not fit 32 bits has no block: refused
// as an allocation failure before the input is read.
TEST_F(CapsuleTest, SizesBeyondThirtyTwoBitsAreAllocationFailures) {
  std::uint8_t small[4] = {};
  std::uint32_t returned = 0;
  for (std::uint32_t length : {0xFFFFFFFFu, 0xFFFFFFE8u}) {
    SetLastError(0);
    EXPECT_FALSE(session->EncapsuledDeviceIoControl(0x1, small, length, small, 4, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << length;
  }
  EXPECT_EQ(device->Calls(), 0u);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), liveBefore);
}

TEST_F(CapsuleTest, NoDeviceInterface) {
  CMiscCommon orphan(nullptr);
  Peer::Establish(orphan, kTestSession, kTestKey);
  Bytes packet = TimerPacket(false, 0);
  std::uint32_t returned = 0;
  SetLastError(kUnset);
  EXPECT_FALSE(orphan.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet.data(), 10,
                                                packet.data(), 10, &returned));
  EXPECT_EQ(GetLastError(), kUnset);
  EXPECT_EQ(Peer::ErrorText(orphan), u"m_DeviceIoControl is NULL");
  EXPECT_EQ(Peer::MessageId(orphan), 0u);
}

TEST_F(CapsuleTest, EncryptAndDecryptRefuseNoCapsuleAndNoContext) {
  struct Row {
    bool encrypt, capsule, context;
    MiscError result;
    const char16_t* text;
  };
  const Row rows[] = {
      {true, false, true, MISC_INVALID_PARAMETER, u"MiscCommon::CMiscCommon::_Encrypt: capsule is NULL"},
      {false, false, true, MISC_INVALID_PARAMETER, u"MiscCommon::CMiscCommon::_Decrypt: capsule is NULL"},
      {true, true, false, MISC_NOT_OPENED,
       u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Context is not initialized."},
      {false, true, false, MISC_NOT_OPENED,
       u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Context is not initialized."},
  };
  for (const Row& row : rows) {
    CMiscCommon s(device);
    if (row.context) Peer::Establish(s, 1, kTestKey);
    Bytes capsule(24, 0);
    PutLe32(capsule, 4, 24);
    BYTE* p = row.capsule ? capsule.data() : nullptr;
    const MiscError r = row.encrypt ? Peer::Encrypt(s, p) : Peer::Decrypt(s, p, 24);
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(Peer::ErrorText(s), row.text);
  }
}

}  // namespace
