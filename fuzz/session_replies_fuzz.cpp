// The driver session's reply handling: the handshake and the capsule transport of
// MiscCommon::CMiscCommon against a fake driver whose every answer the input may replace. The
// fake driver answers honestly by default (deterministically: fixed exponent, fixed nonces, a
// fixed clock for the component's random pool), and checks what the session sends it.
//
// Properties: with honest answers the handshake succeeds and every capsule call returns the
// driver's bytes; whatever the answers, the session's requests stay well formed, a session
// that fails after "Ini1" ends it with the driver, no capsule leaves without an established
// session where one is required, no call writes beyond its output or reports more than it
// holds, and no heap block is left once the session is gone.
//
// The session's two exponentiations run in GMP under powmod's contract: the component's own
// cost about 0.1 s per handshake under the sanitizers, and have their own target.
//
// Input: a flags byte (sessions not supported, a capsule call before the handshake, the
// handshake through InitializeAsync), then per device call a directive byte (honest; honest
// with patched bytes; raw bytes; a failure code) with its operands, interleaved with the
// capsule calls' parameters as the run asks for them.
#include <gmp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/primitives/bignum.h"
#include "device-access/primitives/blowfish.h"
#include "device-access/protocol/HandshakeMessages.h"
#include "device-access/protocol/MessageCapsule.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "device-access/protocol/WireBlock.h"
#include "fuzz/fuzz_input.h"
#include "platform/core/byte_order.h"
#include "platform/core/clock.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "tests/device-access/CMiscCommonTestPeer.h"
#include "tests/support/mpz.h"

namespace {

using fuzz::Check;
using fuzz::Fail;
using fuzz::FuzzInput;
using MiscCommon::CapsuleLength;
using MiscCommon::EncapsuledRequest;
using MiscCommon::MessageCapsule;
using platform::LoadLe32;
using platform::StoreLe32;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWords = MiscCommon::kModulusWords;
constexpr std::uint32_t kNumberBytes = MiscCommon::kNumberBytes;
constexpr std::uint32_t kFirstSessionId = 0x5E550001;
constexpr std::uint64_t kDriverExponent = 0xD1CEB00C5EED5EEDull;

using test_support::Mpz;

void FromWords(mpz_t out, const std::uint32_t* words, std::uint32_t n) {
  mpz_import(out, n, -1, sizeof(std::uint32_t), 0, 0, words);
  if (n && (words[n - 1] & 0x80000000u)) {
    Mpz wrap;
    mpz_ui_pow_ui(wrap.v, 2, 32 * n);
    mpz_sub(out, out, wrap.v);
  }
}

// powmod's contract computed by GMP, for runs that leave the big integers to their own target:
// the values as two's-complement words, 1 for e = 0, 0 for e < 0 or a = 0, else a^e mod |m|.
bool GmpPowMod(std::uint32_t* dst, std::uint32_t dstLength, const std::uint32_t* base,
               std::uint32_t baseLength, const std::uint32_t* exponent, std::uint32_t exponentLength,
               const std::uint32_t* modulus, std::uint32_t modulusLength) {
  if (!dst || !base || !exponent || !modulus) return false;
  if (baseLength > BN_MAX_WORDS || exponentLength > BN_MAX_WORDS || modulusLength > BN_MAX_WORDS)
    return false;
  Mpz a, e, m, r;
  FromWords(a.v, base, baseLength);
  FromWords(e.v, exponent, exponentLength);
  FromWords(m.v, modulus, modulusLength);
  if (mpz_sgn(e.v) == 0) {
    mpz_set_ui(r.v, 1);
  } else if (mpz_sgn(e.v) < 0 || mpz_sgn(a.v) == 0 || mpz_sgn(m.v) == 0) {
    mpz_set_ui(r.v, 0);
  } else {
    mpz_abs(m.v, m.v);
    mpz_powm(r.v, a.v, e.v, m.v);
  }
  // Words the non-negative result needs with its sign bit, at least one.
  const std::uint32_t need =
      mpz_sgn(r.v) == 0 ? 1 : std::uint32_t(mpz_sizeinbase(r.v, 2)) / 32 + 1;
  if (need > dstLength) return false;
  std::vector<std::uint32_t> words(need, 0);
  mpz_export(words.data(), nullptr, -1, sizeof(std::uint32_t), 0, 0, r.v);
  std::memcpy(dst, words.data(), need * sizeof(std::uint32_t));
  return true;
}

bool GmpPow2Mod(std::uint32_t* dst, std::uint32_t dstLength, const std::uint32_t* exponent,
                std::uint32_t exponentLength, const std::uint32_t* modulus,
                std::uint32_t modulusLength) {
  const std::uint32_t two = 2;
  return GmpPowMod(dst, dstLength, &two, 1, exponent, exponentLength, modulus, modulusLength);
}

const MiscCommon::SessionPrimitives& GmpPrimitives() {
  static const MiscCommon::SessionPrimitives primitives = [] {
    MiscCommon::SessionPrimitives p = MiscCommon::DefaultSessionPrimitives();
    p.pow2mod = GmpPow2Mod;
    p.powmod = GmpPowMod;
    return p;
  }();
  return primitives;
}

// base^kDriverExponent mod P as 132 little-endian bytes.
void DriverPower(const std::uint8_t* baseBytes, std::uint8_t out[kNumberBytes]) {
  std::uint32_t base[kWords];
  platform::LoadWords(base, baseBytes, kWords);
  Mpz b, p, e, r;
  mpz_import(b.v, kWords, -1, 4, 0, 0, base);
  mpz_import(p.v, kWords, -1, 4, 0, 0, MiscCommon::P);
  mpz_set_ui(e.v, std::uint32_t(kDriverExponent >> 32));
  mpz_mul_2exp(e.v, e.v, 32);
  mpz_add_ui(e.v, e.v, std::uint32_t(kDriverExponent));
  mpz_powm(r.v, b.v, e.v, p.v);
  std::uint32_t words[kWords] = {};
  mpz_export(words, nullptr, -1, 4, 0, 0, r.v);
  platform::StoreWords(out, words, kWords);
}

Bytes Hmac(const std::uint8_t* key, std::size_t keyLength, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  HMAC(EVP_sha1(), key, int(keyLength), data.data(), data.size(), out.data(), &length);
  // OpenSSL keeps state with the calling thread, which may be a pool thread that outlives
  // OpenSSL's clean-up at exit (LeakSanitizer would report it): release it now.
  OPENSSL_thread_stop();
  out.resize(length);
  return out;
}

Bytes Cat(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
  Bytes out(a, a + an);
  out.insert(out.end(), b, b + bn);
  return out;
}

void Cipher(const BlowfishContext& context, std::uint8_t* block, bool encipher) {
  MiscCommon::CipherBlock(block, [&](std::uint32_t* l, std::uint32_t* r) {
    return encipher ? BlowfishEncipher(&context, l, r) : BlowfishDecipher(&context, l, r);
  });
}

// Byte i of the honest answer to a capsule request.
std::uint8_t AnswerByte(std::uint32_t controlCode, std::uint32_t messageId, std::uint32_t i) {
  return std::uint8_t(i * 31 + controlCode + messageId * 7);
}

// What a capsule call asked for, as the fake driver must see it.
struct PendingCall {
  std::uint32_t controlCode = 0;
  Bytes input;
  std::uint32_t outputLength = 0;
};

class FuzzedDriver final : public rt::implements<FuzzedDriver, rt::devices::IDeviceIoControl> {
 public:
  FuzzedDriver(FuzzInput& in, bool sessionsSupported) : in_(in), sessionsSupported_(sessionsSupported) {}

  // The client's view, which the harness keeps.
  bool honest = true;               // every answer so far as an honest driver gives it
  bool clearCapsules = false;       // the probe answered "not supported"
  bool ini1Answered = false;        // "Ini1" answered with success: the client holds a session id
  std::uint32_t sentSessionId = 0;  // the session id as the client received it
  std::vector<std::uint32_t> endedSessions;
  bool mayReceiveCapsules = false;  // set by the harness once the client may send them
  std::uint32_t capsulesAnswered = 0;  // capsule calls that succeeded: the next message id
  const PendingCall* pending = nullptr;
  std::size_t calls = 0;

  HRESULT DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                              std::uint32_t inputSize, std::uint8_t* output,
                              std::uint32_t outputSize, std::uint32_t* bytesReturned) override {
    ++calls;
    Check(input != nullptr || inputSize == 0, "input is given whenever it has a size");
    Check(output != nullptr || outputSize == 0, "output is given whenever it has a size");
    Bytes reply(outputSize, 0);
    HRESULT hr = Honest(controlCode, input, inputSize, outputSize, reply);
    std::uint32_t returned = outputSize;

    const std::uint8_t directive = in_.Byte();
    bool write = true;
    switch (directive & 3) {
      case 0: break;
      case 1: {  // patch bytes of the honest answer
        const unsigned patches = 1 + in_.Byte() % 8;
        for (unsigned i = 0; i < patches && outputSize; ++i) {
          const std::uint32_t at = in_.Le16() % outputSize;
          reply[at] = in_.Byte();
        }
        honest = false;
        break;
      }
      case 2: {  // raw bytes, at most the output's size
        const std::uint32_t n = in_.Le16() % (outputSize + 1);
        reply = in_.Bytes(n);
        returned = n;
        hr = (directive & 4) ? S_FALSE : S_OK;
        honest = false;
        break;
      }
      case 3: {  // a failure (or success) code, the output written or not
        static constexpr HRESULT kCodes[] = {
            E_FAIL, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), HRESULT_FROM_WIN32(ERROR_BUSY),
            E_ACCESSDENIED, E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_MORE_DATA), S_FALSE, S_OK};
        hr = kCodes[in_.Byte() % std::size(kCodes)];
        write = directive & 4;
        honest = false;
        break;
      }
    }
    if (directive & 8) {
      returned = in_.Le32();
      honest = false;
    }
    if (write && output && !reply.empty())
      std::memcpy(output, reply.data(), std::min<std::size_t>(reply.size(), outputSize));
    if (bytesReturned) *bytesReturned = returned;

    // What the client takes from the answer.
    if (controlCode == IOCTL_MISC_SESSION && inputSize == 0)
      clearCapsules = hr == HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    if (controlCode == IOCTL_MISC_SESSION && IsTag(input, inputSize, MiscCommon::kTagIni1) &&
        SUCCEEDED(hr)) {
      ini1Answered = true;
      sentSessionId = LoadLe32(output);
      // K1 and the proofs are over the bytes as the client holds them.
      std::memcpy(ini1Reply_, output, sizeof ini1Reply_);
    }
    if (controlCode == IOCTL_MISC_ENCAPSULED && SUCCEEDED(hr)) ++capsulesAnswered;
    return hr;
  }

 private:
  static bool IsTag(const std::uint8_t* input, std::uint32_t size, const char (&tag)[5]) {
    return size >= 4 && std::memcmp(input, tag, 4) == 0;
  }

  HRESULT Honest(std::uint32_t code, const std::uint8_t* input, std::uint32_t inputSize,
                 std::uint32_t outputSize, Bytes& reply) {
    using namespace MiscCommon;
    switch (code) {
      case IOCTL_MISC_SESSION:
        if (inputSize == 0) {
          Check(outputSize == 0, "the probe has no output");
          return sessionsSupported_ ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
        }
        if (IsTag(input, inputSize, kTagIni1)) return Ini1(input, inputSize, outputSize, reply);
        if (IsTag(input, inputSize, kTagIni2)) return Ini2(input, inputSize, outputSize, reply);
        if (IsTag(input, inputSize, kTagIni3)) return Ini3(input, inputSize, outputSize, reply);
        Fail("a handshake message carries one of the three tags");
      case IOCTL_MISC_END_SESSION:
        Check(inputSize == EndSessionRequest::kSize && outputSize == 0,
              "the end of a session is 4 bytes in, nothing out");
        endedSessions.push_back(LoadLe32(input));
        established_ = false;
        return S_OK;
      case IOCTL_MISC_ENCAPSULED:
        return Capsule(input, inputSize, outputSize, reply);
      default:
        Fail("the session sends only its own control codes");
    }
  }

  HRESULT Ini1(const std::uint8_t* input, std::uint32_t inputSize, std::uint32_t outputSize,
               Bytes& reply) {
    using namespace MiscCommon;
    Check(inputSize == Ini1Request::kSize && outputSize == Ini1Reply::kSize, "Ini1 sizes");
    for (std::uint32_t i = Ini1Request::kZero; i < Ini1Request::kSize; ++i)
      Check(input[i] == 0, "Ini1 ends in 4 zero bytes");
    Check(input[Ini1Request::kPublicValue + kNumberBytes - 1] == 0, "A is below P (top word 0)");
    std::memcpy(ini1Request_, input, sizeof ini1Request_);
    StoreLe32(reply.data(), kFirstSessionId + sessionsIssued_++);
    std::uint8_t two[kNumberBytes] = {2};
    DriverPower(two, reply.data() + Ini1Reply::kPublicValue);
    for (std::uint32_t i = 0; i < kNonceBytes; ++i) reply[Ini1Reply::kNonce + i] = std::uint8_t(0xD0 + i);
    return S_OK;
  }

  // K1 over both nonce fields, from the request sent and the reply as the client holds it.
  Bytes K1() const {
    using namespace MiscCommon;
    std::uint8_t pskTable[kPskTableBytes];
    const std::uint8_t* psk = WritePskTable(pskTable);
    Check(psk != nullptr, "the built-in pre-shared key is there");
    return Hmac(psk, kPskLength,
                Cat(ini1Request_ + Ini1Request::kNonce, kNonceFieldBytes,
                    ini1Reply_ + Ini1Reply::kNonce, kNonceFieldBytes));
  }

  HRESULT Ini2(const std::uint8_t* input, std::uint32_t inputSize, std::uint32_t outputSize,
               Bytes& reply) {
    using namespace MiscCommon;
    Check(inputSize == Ini2Request::kSize && outputSize == Ini2Reply::kSize, "Ini2 sizes");
    Check(ini1Answered, "Ini2 follows an answered Ini1");
    Check(LoadLe32(input + Ini2Request::kSessionId) == sentSessionId,
          "Ini2 carries the session id the client received");
    const Bytes k1 = K1();
    const std::uint8_t* a = ini1Request_ + Ini1Request::kPublicValue;
    const std::uint8_t* b = ini1Reply_ + Ini1Reply::kPublicValue;
    const Bytes mc = Hmac(k1.data(), k1.size(), Cat(a, kNumberBytes, b, kNumberBytes));
    Check(std::memcmp(input + Ini2Request::kProof, mc.data(), kProofBytes) == 0,
          "the client's proof is HMAC(K1, A || B) over the bytes it received");
    const Bytes md = Hmac(k1.data(), k1.size(), Cat(b, kNumberBytes, a, kNumberBytes));
    std::memcpy(reply.data(), md.data(), kProofBytes);
    return S_OK;
  }

  HRESULT Ini3(const std::uint8_t* input, std::uint32_t inputSize, std::uint32_t outputSize,
               Bytes& reply) {
    using namespace MiscCommon;
    Check(inputSize == Ini3Request::kSize && outputSize == Ini3Reply::kSize, "Ini3 sizes");
    Check(LoadLe32(input + Ini3Request::kSessionId) == sentSessionId,
          "Ini3 carries the session id the client received");
    // KEK = SHA-1(A^y mod P), the first 16 bytes; SK = E deciphered under it.
    std::uint8_t k[kNumberBytes];
    DriverPower(ini1Request_ + Ini1Request::kPublicValue, k);
    std::uint8_t kek[SHA_DIGEST_LENGTH];
    SHA1(k, sizeof k, kek);
    OPENSSL_thread_stop();
    BlowfishContext context;
    BlowfishInitialize(&context, kek, kSessionKeyBytes);
    std::uint8_t sk[kSessionKeyBytes];
    std::memcpy(sk, input + Ini3Request::kEncipheredKey, sizeof sk);
    Cipher(context, sk, false);
    Cipher(context, sk + 8, false);
    BlowfishInitialize(&session_, sk, kSessionKeyBytes);
    StoreLe32(reply.data(), Z[0]);
    StoreLe32(reply.data() + 4, Z[1]);
    Cipher(session_, reply.data(), true);
    established_ = true;
    return S_OK;
  }

  HRESULT Capsule(const std::uint8_t* input, std::uint32_t inputSize, std::uint32_t outputSize,
                  Bytes& reply) {
    Check(mayReceiveCapsules, "no capsule leaves without an established session where one is required");
    Check(clearCapsules || established_, "an enciphered capsule follows a completed handshake");
    Check(pending != nullptr, "a capsule comes from a capsule call");
    const PendingCall& call = *pending;
    Check(inputSize >= MessageCapsule::kOverhead, "a request capsule holds its header");
    const std::uint32_t payloadLength = LoadLe32(input + MessageCapsule::kPayloadLength);
    Check(LoadLe32(input + MessageCapsule::kTotalLength) == inputSize &&
              inputSize == CapsuleLength(payloadLength),
          "the request capsule's lengths agree with its size");
    Check(LoadLe32(input + MessageCapsule::kSessionId) == (clearCapsules ? 0 : sentSessionId),
          "the capsule carries the session id (0 in clear)");
    Check(outputSize == CapsuleLength(call.outputLength), "the reply capsule fits the output asked for");

    Bytes payload(input + MessageCapsule::kPayload, input + inputSize - 4);
    if (!clearCapsules)
      for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) Cipher(session_, payload.data() + i, false);
    Check(payloadLength == call.input.size() + EncapsuledRequest::kOverhead,
          "the message is the input and 24 bytes");
    Check(LoadLe32(payload.data() + EncapsuledRequest::kMessageId) == capsulesAnswered,
          "the message id counts the capsule calls that succeeded");
    Check(LoadLe32(payload.data() + EncapsuledRequest::kMessageSize) == payloadLength &&
              LoadLe32(payload.data() + EncapsuledRequest::kControlCode) == call.controlCode &&
              LoadLe32(payload.data() + EncapsuledRequest::kInputLength) == call.input.size() &&
              LoadLe32(payload.data() + EncapsuledRequest::kOutputLength) == call.outputLength,
          "the message header holds the call's code and lengths");
    Check(std::equal(call.input.begin(), call.input.end(), payload.begin() + EncapsuledRequest::kInput),
          "the message carries the call's input");
    for (std::uint32_t i = 0; i < 4; ++i)
      Check(payload[EncapsuledRequest::kInput + call.input.size() + i] == 0, "the message ends in 4 zero bytes");

    StoreLe32(reply.data() + MessageCapsule::kPayloadLength, call.outputLength);
    StoreLe32(reply.data() + MessageCapsule::kTotalLength, outputSize);
    StoreLe32(reply.data() + MessageCapsule::kSessionId, clearCapsules ? 0 : sentSessionId);
    for (std::uint32_t i = 0; i < call.outputLength; ++i)
      reply[MessageCapsule::kPayload + i] = AnswerByte(call.controlCode, capsulesAnswered, i);
    if (!clearCapsules)
      for (std::uint32_t i = MessageCapsule::kPayload; i + 8 + 4 <= outputSize; i += 8)
        Cipher(session_, reply.data() + i, true);
    return S_OK;
  }

  FuzzInput& in_;
  bool sessionsSupported_;
  std::uint32_t sessionsIssued_ = 0;
  std::uint8_t ini1Request_[MiscCommon::Ini1Request::kSize] = {};
  std::uint8_t ini1Reply_[MiscCommon::Ini1Reply::kSize] = {};
  BlowfishContext session_ = {};
  bool established_ = false;
};

void FixClock() {
  static const bool fixed = [] {
    platform::test::SetPerformanceCounter(0x0123456789ABCDEF);
    platform::test::SetSystemTime(SYSTEMTIME{2026, 12, 0, 27, 18, 0, 0, 0});
    return true;
  }();
  (void)fixed;
}

// One capsule call with fuzzed parameters; checks what the caller gets back.
void CapsuleCall(FuzzInput& in, MiscCommon::CMiscCommon& session, FuzzedDriver& driver,
                 bool established) {
  PendingCall call;
  const std::uint8_t codeByte = in.Byte();
  call.controlCode = codeByte < 0xC0 ? IOCTL_MISC_CALL_FUNCTION : in.Le32();
  call.input = in.Bytes(in.Le16() % 300);
  call.outputLength = in.Le16() % 300;
  const std::uint8_t shape = in.Byte() % 8;

  // Shapes: 0-3 separate buffers, 4 one buffer for input and output, 5 input null with a
  // length, 6 no returned count, 7 output null with a length.
  const bool shared = shape == 4;
  if (shared) call.outputLength = std::max<std::uint32_t>(call.outputLength, std::uint32_t(call.input.size()));
  Bytes output(call.outputLength, 0xEE);
  if (shared) std::copy(call.input.begin(), call.input.end(), output.begin());
  const std::uint8_t* input = call.input.empty() ? nullptr : shared ? output.data() : call.input.data();
  std::uint8_t* out = output.empty() ? nullptr : output.data();
  std::uint32_t inputLength = std::uint32_t(call.input.size());
  std::uint32_t returned = 0xFFFFFFFF;
  std::uint32_t* returnedOut = &returned;
  bool valid = true;
  if (shape == 5 && inputLength) {
    input = nullptr;
    valid = false;
  }
  if (shape == 6) {
    returnedOut = nullptr;
    valid = false;
  }
  if (shape == 7 && call.outputLength) {
    out = nullptr;
    valid = false;
  }

  driver.pending = &call;
  const std::size_t callsBefore = driver.calls;
  const bool honestBefore = driver.honest;
  SetLastError(0xBADC0DE);
  const bool ok = session.EncapsuledDeviceIoControl(call.controlCode, input, inputLength, out,
                                                    call.outputLength, returnedOut);
  const DWORD lastError = GetLastError();
  driver.pending = nullptr;

  if (!valid) {
    Check(!ok && lastError == ERROR_INVALID_PARAMETER && driver.calls == callsBefore,
          "invalid arguments are refused before the device is called");
    return;
  }
  if (!established) {
    Check(!ok && lastError == ERROR_ACCESS_DENIED && driver.calls == callsBefore,
          "without a session the call is refused before the device is called");
    return;
  }
  Check(driver.calls == callsBefore + 1, "one capsule call is one device call");
  Check(returned <= call.outputLength, "the count returned never exceeds the output");
  if (honestBefore && driver.honest) {
    Check(ok && returned == call.outputLength, "an honest answer is handed out whole");
    for (std::uint32_t i = 0; i < call.outputLength; ++i)
      Check(output[i] == AnswerByte(call.controlCode, driver.capsulesAnswered - 1, i),
            "the output is the driver's answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixClock();
  FuzzInput in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool sessionsSupported = !(flags & 1);
  const bool callBeforeHandshake = flags & 2;
  const bool asynchronous = flags & 4;

  const long blocksBefore = platform::test::LiveHeapBlocks();
  {
    rt::com_ptr<FuzzedDriver> driver = rt::make<FuzzedDriver>(in, sessionsSupported);
    auto session = std::make_unique<MiscCommon::CMiscCommon>(driver);
    MiscCommon::CMiscCommonTestPeer::SetPrimitives(*session, &GmpPrimitives());

    if (callBeforeHandshake) CapsuleCall(in, *session, *driver, false);

    const MiscError result = asynchronous ? session->InitializeAsync().get()
                                          : MiscCommon::CMiscCommonTestPeer::Initialize(*session);
    Check(result >= MISC_SUCCESS && result < MISC_ERROR_MAX, "the handshake gives a MiscError");
    if (driver->honest) Check(result == MISC_SUCCESS, "with honest answers the handshake succeeds");
    const bool ended = std::find(driver->endedSessions.begin(), driver->endedSessions.end(),
                                 driver->sentSessionId) != driver->endedSessions.end();
    if (result != MISC_SUCCESS && driver->ini1Answered)
      Check(ended, "a handshake that fails after Ini1 ends the session with the driver");
    if (result == MISC_SUCCESS) Check(driver->endedSessions.empty(), "a session that opens is not ended");

    const bool established = result == MISC_SUCCESS;
    driver->mayReceiveCapsules = established;
    const unsigned calls = in.Byte() % 6;
    for (unsigned i = 0; i < calls; ++i) CapsuleCall(in, *session, *driver, established);

    const std::size_t endsBefore = driver->endedSessions.size();
    session->EndSession();
    const bool encrypted = established && !driver->clearCapsules;
    Check(driver->endedSessions.size() == endsBefore + (encrypted ? 1 : 0),
          "EndSession ends an established session once and sends nothing otherwise");
    session->EndSession();
    Check(driver->endedSessions.size() == endsBefore + (encrypted ? 1 : 0), "a second EndSession sends nothing");
    driver->mayReceiveCapsules = !encrypted && established;
    CapsuleCall(in, *session, *driver, !encrypted && established);
  }
  Check(platform::test::LiveHeapBlocks() == blocksBefore, "no heap block is left behind");
  return 0;
}
