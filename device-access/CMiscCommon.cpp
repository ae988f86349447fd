// The driver session: construction, the handshake and the end of a session.
#include "device-access/CMiscCommon.h"

#include <cstring>
#include <memory>
#include <string>

#include "device-access/HeapBlock.h"
#include "device-access/primitives/bignum.h"
#include "device-access/primitives/hdrand.h"
#include "device-access/primitives/sha1.h"
#include "device-access/protocol/HandshakeMessages.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "device-access/protocol/WireBlock.h"
#include "platform/core/byte_order.h"
#include "platform/core/heap.h"
#include "platform/core/secure_wipe.h"
#include "platform/runtime/pool_task.h"

namespace MiscCommon {

namespace {

using platform::LoadLe32;
using platform::StoreLe32;

constexpr std::uint32_t kExponentWords = 4;  // 96 random bits and a zero word
constexpr std::uint32_t kSelfTestTries = 16;
constexpr std::uint32_t kWorkBufferSize = 2 * kNumberBytes;  // B and A

void StoreTag(BYTE* p, const char (&tag)[5]) { std::memcpy(p, tag, kTagBytes); }

// -1, 0 or 1 as a is below, equal to or above b; both n words, least significant first.
int CompareWords(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n) {
  for (std::uint32_t i = n; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The driver's public value must lie in 2..P-2: 0, 1 and P-1 (and anything at or above P, which
// covers every value with its top bit set) would give a shared value that an onlooker knows.
bool IsUsablePublicValue(const std::uint32_t (&b)[kNumberWords]) {
  std::uint32_t two[kNumberWords] = {2};
  std::uint32_t pMinus2[kNumberWords];
  std::memcpy(pMinus2, P, sizeof pMinus2);
  for (std::uint32_t i = 0, borrow = 2; i < kNumberWords && borrow; ++i) {
    const std::uint32_t before = pMinus2[i];
    pMinus2[i] -= borrow;
    borrow = before < borrow ? 1 : 0;
  }
  return CompareWords(b, two, kNumberWords) >= 0 && CompareWords(b, pMinus2, kNumberWords) <= 0;
}

// Zeroes and frees a cipher context when its owner lets go of it.
struct ContextRelease {
  void operator()(BlowfishContext* context) const noexcept {
    platform::SecureWipeObject(*context);
    HeapFree(GetProcessHeap(), 0, context);
  }
};
using ContextOwner = std::unique_ptr<BlowfishContext, ContextRelease>;

}  // namespace

// Everything the handshake computes lives here, on the handshake thread's stack; the values are
// wiped together when the handshake ends, however it ends.
struct CMiscCommon::Handshake {
  struct Values {
    BYTE pskTable[kPskTableBytes];
    std::uint32_t x[kExponentWords];
    std::uint32_t b[kNumberWords];
    std::uint32_t k[kNumberWords];
    BYTE kBytes[kNumberBytes];
    BYTE k1[SHA1_DIGEST_SIZE];
    BYTE md[SHA1_DIGEST_SIZE];
    BYTE kek[SHA1_DIGEST_SIZE];
    BYTE sk[kSessionKeyBytes];
    Sha1Context sha;
    BYTE ini1Request[Ini1Request::kSize];
    BYTE ini1Reply[Ini1Reply::kSize];
    BYTE ini2Request[Ini2Request::kSize];
    BYTE ini2Reply[Ini2Reply::kSize];
    BYTE ini3Request[Ini3Request::kSize];  // holds SK in clear until it is enciphered
    BYTE ini3Reply[Ini3Reply::kSize];
  } v = {};
  std::uint32_t sessionId = 0;
  ContextOwner context;

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() { platform::SecureWipeObject(v); }
};

const SessionPrimitives& DefaultSessionPrimitives() {
  static const SessionPrimitives primitives = {
      hdrand_init, hdrand_test,        hdrand,           pow2mod,
      powmod,      BlowfishInitialize, BlowfishEncipher, BlowfishDecipher,
  };
  return primitives;
}

CMiscCommon::CMiscCommon(rt::com_ptr<rt::devices::IDeviceIoControl> deviceIoControl)
    : m_DeviceIoControl(std::move(deviceIoControl)) {}

CMiscCommon::~CMiscCommon() {
  if (m_BlowfishContext) ReleaseContext(m_BlowfishContext);
}

void CMiscCommon::ReleaseContext(BlowfishContext* context) { ContextRelease()(context); }

void CMiscCommon::SetErrorText(const char16_t* text) {
  rt::hstring fresh(text);
  std::lock_guard guard(m_ErrorTextLock);
  m_ErrorText = std::move(fresh);
}

void CMiscCommon::SetInitializeError(const char16_t* rest) {
  SetErrorText((std::u16string(u"MiscCommon::CMiscCommon::_Initialize: ") + rest).c_str());
}

void CMiscCommon::SendEndSession(std::uint32_t sessionId) {
  BYTE request[EndSessionRequest::kSize];
  StoreLe32(request + EndSessionRequest::kSessionId, sessionId);
  m_DeviceIoControl->DeviceIoControlSync(IOCTL_MISC_END_SESSION, request, sizeof request, nullptr,
                                         0, nullptr);
}

rt::IAsyncOperation<MiscError> CMiscCommon::InitializeAsync() {
  // The task holds its own reference, so an owner that stops waiting may drop the object. An
  // object that no shared_ptr owns (a test's, on its stack) must outlive the operation itself.
  if (std::shared_ptr<CMiscCommon> self = weak_from_this().lock())
    return rt::create_async([self] { return self->_Initialize(); });
  return rt::create_async([this] { return _Initialize(); });
}

MiscError CMiscCommon::_Initialize() {
  if (!m_DeviceIoControl) return MISC_NOT_OPENED;

  // A driver that does not support sessions takes capsules in clear.
  if (m_DeviceIoControl->DeviceIoControlSync(IOCTL_MISC_SESSION, nullptr, 0, nullptr, 0,
                                             nullptr) == HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)) {
    std::lock_guard guard(m_Lock);
    m_SessionRequired = 0;
    return MISC_SUCCESS;
  }

  Handshake h;
  MiscError result = _SendIni1(h);
  if (result != MISC_SUCCESS) return result;
  // From here on the driver holds a session: every failure ends it.
  result = _SendIni2(h);
  if (result == MISC_SUCCESS) result = _SendIni3(h);
  if (result != MISC_SUCCESS) {
    SendEndSession(h.sessionId);
    return result;
  }

  std::lock_guard guard(m_Lock);
  m_SessionId = h.sessionId;
  m_BlowfishContext = h.context.release();
  m_MessageId = 0;
  return MISC_SUCCESS;
}

// Seeds the random pool, draws x and Nc, and sends A and Nc; the driver answers with its
// session id, B and Nd.
MiscError CMiscCommon::_SendIni1(Handshake& h) {
  const SessionPrimitives& prim = *m_Primitives;
  auto& v = h.v;
  if (!prim.hdrand_init()) {
    SetInitializeError(u"hdrand_init failed");
    return MISC_UNKNOWN;
  }
  bool tested = false;
  for (std::uint32_t i = 0; i < kSelfTestTries && !tested; ++i) tested = prim.hdrand_test() != -1;
  if (!tested) {
    SetInitializeError(u"hdrand_test failed 16 times");
    return MISC_UNKNOWN;
  }

  for (std::uint32_t i = 0; i < 3; ++i) v.x[i] = prim.hdrand();
  StoreTag(v.ini1Request + Ini1Request::kTag, kTagIni1);
  for (std::uint32_t i = 0; i < kNonceBytes / 4; ++i)
    StoreLe32(v.ini1Request + Ini1Request::kNonce + 4 * i, prim.hdrand());

  std::uint32_t a[kNumberWords] = {};
  if (!prim.pow2mod(a, kNumberWords, v.x, kExponentWords, P, kNumberWords)) {
    SetInitializeError(u"pow2mod failed.");
    return MISC_UNKNOWN;
  }
  platform::StoreWords(v.ini1Request + Ini1Request::kPublicValue, a, kNumberWords);

  const bool sent = SUCCEEDED(m_DeviceIoControl->DeviceIoControlSync(
      IOCTL_MISC_SESSION, v.ini1Request, sizeof v.ini1Request, v.ini1Reply, sizeof v.ini1Reply,
      nullptr));
  if (!sent) {
    SetInitializeError(u"DeviceIoControl failed.");
    return MISC_UNKNOWN;
  }
  h.sessionId = LoadLe32(v.ini1Reply + Ini1Reply::kSessionId);
  platform::LoadWords(v.b, v.ini1Reply + Ini1Reply::kPublicValue, kNumberWords);
  return MISC_SUCCESS;
}

// Derives K1 from both nonce fields, proves the component with Mc and checks the driver's Md.
MiscError CMiscCommon::_SendIni2(Handshake& h) {
  auto& v = h.v;
  HeapBlock workBlock(kWorkBufferSize);  // wiped before it is freed
  BYTE* work = workBlock.get();
  if (work == nullptr) {
    SetInitializeError(u"HeapAlloc (phase2) failed.");
    return MISC_NO_MEMORY;
  }
  const BYTE* a = v.ini1Request + Ini1Request::kPublicValue;
  const BYTE* b = v.ini1Reply + Ini1Reply::kPublicValue;
  const BYTE* psk = WritePskTable(v.pskTable);
  std::memcpy(work, v.ini1Request + Ini1Request::kNonce, kNonceFieldBytes);
  std::memcpy(work + kNonceFieldBytes, v.ini1Reply + Ini1Reply::kNonce, kNonceFieldBytes);
  hmac_sha1(&v.sha, psk, kPskLength, work, 2 * kNonceFieldBytes, v.k1);
  platform::SecureWipe(work, kWorkBufferSize);
  std::memcpy(work, b, kNumberBytes);
  std::memcpy(work + kNumberBytes, a, kNumberBytes);
  hmac_sha1(&v.sha, v.k1, sizeof v.k1, work, kWorkBufferSize, v.md);
  platform::SecureWipe(work, kWorkBufferSize);
  std::memcpy(work, a, kNumberBytes);
  std::memcpy(work + kNumberBytes, b, kNumberBytes);
  StoreTag(v.ini2Request + Ini2Request::kTag, kTagIni2);
  StoreLe32(v.ini2Request + Ini2Request::kSessionId, h.sessionId);
  hmac_sha1(&v.sha, v.k1, sizeof v.k1, work, kWorkBufferSize, v.ini2Request + Ini2Request::kProof);
  workBlock.reset();

  if (FAILED(m_DeviceIoControl->DeviceIoControlSync(IOCTL_MISC_SESSION, v.ini2Request,
                                                    sizeof v.ini2Request, v.ini2Reply,
                                                    sizeof v.ini2Reply, nullptr))) {
    SetInitializeError(u"DeviceIoControl (phase2) failed.");
    return MISC_UNKNOWN;
  }
  // Compared in constant time.
  BYTE difference = 0;
  for (std::uint32_t i = 0; i < kProofBytes; ++i)
    difference |= BYTE(v.ini2Reply[Ini2Reply::kProof + i] ^ v.md[i]);
  if (difference != 0) {
    SetInitializeError(u"Driver Authentication Failed.");
    return MISC_DRIVER_NOT_FOUND;
  }
  return MISC_SUCCESS;
}

// Agrees K, sends the fresh session key enciphered under KEK, and checks that the driver answers
// Z under the session key. On success h.context holds the context keyed with the session key.
MiscError CMiscCommon::_SendIni3(Handshake& h) {
  const SessionPrimitives& prim = *m_Primitives;
  auto& v = h.v;
  // A degenerate B cannot give a key: refused before anything is enciphered under it.
  if (!IsUsablePublicValue(v.b) ||
      !prim.powmod(v.k, kNumberWords, v.b, kNumberWords, v.x, kExponentWords, P, kNumberWords)) {
    SetInitializeError(u"Key Encryption Key calculation failed.");
    return MISC_DRIVER_NOT_FOUND;
  }
  platform::StoreWords(v.kBytes, v.k, kNumberWords);
  sha1_init(&v.sha);
  sha1_update(&v.sha, v.kBytes, kNumberBytes);
  sha1_final(&v.sha);
  sha1_get_digest(&v.sha, v.kek);

  h.context.reset(static_cast<BlowfishContext*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BlowfishContext))));
  if (!h.context) {
    SetInitializeError(u"HeapAlloc (phase3) failed.");
    return MISC_NO_MEMORY;
  }
  BlowfishContext* context = h.context.get();
  if (!prim.BlowfishInitialize(context, v.kek, kSessionKeyBytes)) {
    SetInitializeError(u"BlowfishInitialize (1st time) failed.");
    return MISC_UNKNOWN;
  }

  for (std::uint32_t i = 0; i < kSessionKeyBytes / 4; ++i) StoreLe32(v.sk + 4 * i, prim.hdrand());
  StoreTag(v.ini3Request + Ini3Request::kTag, kTagIni3);
  StoreLe32(v.ini3Request + Ini3Request::kSessionId, h.sessionId);
  std::memcpy(v.ini3Request + Ini3Request::kEncipheredKey, v.sk, sizeof v.sk);
  auto encipher = [&](std::uint32_t* left, std::uint32_t* right) {
    return prim.BlowfishEncipher(context, left, right);
  };
  const bool enciphered = CipherBlock(v.ini3Request + Ini3Request::kEncipheredKey, encipher) &&
                          CipherBlock(v.ini3Request + Ini3Request::kEncipheredKey + 8, encipher);
  platform::SecureWipeObject(*context);  // the KEK's schedule is not needed again
  if (!enciphered) {
    SetInitializeError(u"BlowfishEncipher failed.");
    return MISC_UNKNOWN;
  }

  if (FAILED(m_DeviceIoControl->DeviceIoControlSync(IOCTL_MISC_SESSION, v.ini3Request,
                                                    sizeof v.ini3Request, v.ini3Reply,
                                                    sizeof v.ini3Reply, nullptr))) {
    SetInitializeError(u"DeviceIoControl (phase3) failed.");
    return MISC_UNKNOWN;
  }
  if (!prim.BlowfishInitialize(context, v.sk, kSessionKeyBytes)) {
    SetInitializeError(u"BlowfishInitialize (2nd time) failed.");
    return MISC_UNKNOWN;
  }
  auto decipher = [&](std::uint32_t* left, std::uint32_t* right) {
    return prim.BlowfishDecipher(context, left, right);
  };
  BYTE* answer = v.ini3Reply + Ini3Reply::kAnswer;
  if (!CipherBlock(answer, decipher) || LoadLe32(answer) != Z[0] || LoadLe32(answer + 4) != Z[1]) {
    SetInitializeError(u"BlowfishDecipher failed.");
    return MISC_UNKNOWN;
  }
  return MISC_SUCCESS;
}

void CMiscCommon::EndSession() {
  std::lock_guard guard(m_Lock);
  if (m_BlowfishContext == nullptr) return;
  SendEndSession(m_SessionId);
  m_SessionId = 0;
  m_MessageId = 0;
  ReleaseContext(m_BlowfishContext);
  m_BlowfishContext = nullptr;
}

}  // namespace MiscCommon
