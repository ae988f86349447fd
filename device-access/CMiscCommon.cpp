// The driver session: construction, the handshake and the end of a session.
#include "device-access/CMiscCommon.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <string>

#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "device-access/primitives/bignum.h"
#include "device-access/protocol/WireBlock.h"
#include "platform/core/byte_order.h"
#include "device-access/primitives/hdrand.h"
#include "device-access/primitives/sha1.h"
#include "platform/core/heap.h"
#include "platform/runtime/pool_task.h"

namespace MiscCommon {

namespace {

using platform::LoadLe32;
using platform::StoreLe32;

constexpr std::uint32_t kWorkBufferSize = 264;                      // B and A, 132 bytes each
constexpr std::uint32_t kNumberBytes = kModulusWords * 4;

void StoreTag(BYTE* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

}  // namespace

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

void CMiscCommon::ReleaseContext(BlowfishContext* context) {
  explicit_bzero(context, sizeof *context);
  HeapFree(GetProcessHeap(), 0, context);
}

void CMiscCommon::SetErrorText(const char16_t* text) {
  rt::hstring fresh(text);
  std::lock_guard guard(m_ErrorTextLock);
  m_ErrorText = std::move(fresh);
}

void CMiscCommon::SetInitializeError(const char16_t* rest) {
  SetErrorText((std::u16string(u"MiscCommon::CMiscCommon::_Initialize: ") + rest).c_str());
}

void CMiscCommon::SendEndSession(std::uint32_t sessionId) {
  BYTE request[4];
  StoreLe32(request, sessionId);
  m_DeviceIoControl->DeviceIoControlSync(IOCTL_MISC_END_SESSION, request, sizeof request, nullptr,
                                         0, nullptr);
}

rt::IAsyncOperation<MiscError> CMiscCommon::InitializeAsync() {
  return rt::create_async([this] { return _Initialize(); });
}

MiscError CMiscCommon::_Initialize() {
  const SessionPrimitives& prim = *m_Primitives;

  // 1. No device interface: nothing to talk to.
  if (!m_DeviceIoControl) return MISC_NOT_OPENED;
  rt::devices::IDeviceIoControl& device = *m_DeviceIoControl;

  // 2. Probe: a driver that does not support sessions takes capsules in clear.
  if (device.DeviceIoControlSync(IOCTL_MISC_SESSION, nullptr, 0, nullptr, 0, nullptr) ==
      HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)) {
    std::lock_guard guard(m_Lock);
    m_SessionRequired = 0;
    return MISC_SUCCESS;
  }

  // The pre-shared key, from its setting or the built-in table.
  BYTE pskTable[kPskTableBytes];
  const BYTE* psk = WritePskTable(pskTable);
  if (psk == nullptr) {
    SetInitializeError(u"MISC_SESSION_PSK is not 32 hexadecimal digits.");
    return MISC_UNKNOWN;
  }

  // 3, 4. Seed the random pool and run its self-test.
  if (!prim.hdrand_init()) {
    SetInitializeError(u"hdrand_init failed");
    return MISC_UNKNOWN;
  }
  bool tested = false;
  for (int i = 0; i < 16 && !tested; ++i) tested = prim.hdrand_test() != -1;
  if (!tested) {
    SetInitializeError(u"hdrand_test failed 16 times");
    return MISC_UNKNOWN;
  }

  // 5. The client exponent x (96 bits) and nonce Nc.
  std::uint32_t x[4] = {};
  for (int i = 0; i < 3; ++i) x[i] = prim.hdrand();
  BYTE ini1Request[160] = {};
  BYTE ini1Reply[160] = {};
  StoreTag(ini1Request, "Ini1");
  for (int i = 0; i < 5; ++i) StoreLe32(ini1Request + 136 + 4 * i, prim.hdrand());

  // 6. A = 2^x mod P.
  std::uint32_t a[kModulusWords] = {};
  if (!prim.pow2mod(a, kModulusWords, x, 4, P, kModulusWords)) {
    SetInitializeError(u"pow2mod failed.");
    return MISC_UNKNOWN;
  }
  platform::StoreWords(ini1Request + 4, a, kModulusWords);

  // 7. "Ini1": the driver answers with its session id, B and Nd.
  if (FAILED(device.DeviceIoControlSync(IOCTL_MISC_SESSION, ini1Request, sizeof ini1Request,
                                        ini1Reply, sizeof ini1Reply, nullptr))) {
    SetInitializeError(u"DeviceIoControl failed.");
    return MISC_UNKNOWN;
  }
  // From here on the driver holds a session: every failure ends it.
  const std::uint32_t sessionId = LoadLe32(ini1Reply);
  auto fail = [&](const char16_t* rest, MiscError result) {
    SetInitializeError(rest);
    SendEndSession(sessionId);
    return result;
  };

  // 8. The keyed-hash work buffer.
  auto* work = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kWorkBufferSize));
  if (work == nullptr) return fail(u"HeapAlloc (phase2) failed.", MISC_NO_MEMORY);

  // 9, 10. K1 over both nonce fields; Md over B then A; Mc over A then B.
  BYTE ini2Request[28] = {};
  BYTE ini2Reply[20] = {};
  StoreTag(ini2Request, "Ini2");
  StoreLe32(ini2Request + 4, sessionId);
  Sha1Context sha;
  BYTE k1[SHA1_DIGEST_SIZE];
  BYTE md[SHA1_DIGEST_SIZE];
  std::memcpy(work, ini1Request + 136, 24);
  std::memcpy(work + 24, ini1Reply + 136, 24);
  hmac_sha1(&sha, psk, kPskLength, work, 48, k1);
  explicit_bzero(work, kWorkBufferSize);
  std::memcpy(work, ini1Reply + 4, kNumberBytes);
  std::memcpy(work + kNumberBytes, ini1Request + 4, kNumberBytes);
  hmac_sha1(&sha, k1, sizeof k1, work, kWorkBufferSize, md);
  explicit_bzero(work, kWorkBufferSize);
  std::memcpy(work, ini1Request + 4, kNumberBytes);
  std::memcpy(work + kNumberBytes, ini1Reply + 4, kNumberBytes);
  hmac_sha1(&sha, k1, sizeof k1, work, kWorkBufferSize, ini2Request + 8);
  explicit_bzero(work, kWorkBufferSize);
  HeapFree(GetProcessHeap(), 0, work);

  // 11. "Ini2": the driver answers with its proof.
  if (FAILED(device.DeviceIoControlSync(IOCTL_MISC_SESSION, ini2Request, sizeof ini2Request,
                                        ini2Reply, sizeof ini2Reply, nullptr)))
    return fail(u"DeviceIoControl (phase2) failed.", MISC_UNKNOWN);

  // 12. The driver's proof must be Md (compared in constant time).
  BYTE difference = 0;
  for (std::uint32_t i = 0; i < SHA1_DIGEST_SIZE; ++i) difference |= BYTE(ini2Reply[i] ^ md[i]);
  if (difference != 0) return fail(u"Driver Authentication Failed.", MISC_DRIVER_NOT_FOUND);

  // 13, 14. K = B^x mod P; KEK = the first 16 bytes of SHA-1 over K.
  std::uint32_t b[kModulusWords];
  platform::LoadWords(b, ini1Reply + 4, kModulusWords);
  std::uint32_t k[kModulusWords] = {};
  if (!prim.powmod(k, kModulusWords, b, kModulusWords, x, 4, P, kModulusWords))
    return fail(u"Key Encryption Key calculation failed.", MISC_DRIVER_NOT_FOUND);
  BYTE kBytes[kNumberBytes];
  platform::StoreWords(kBytes, k, kModulusWords);
  BYTE kek[SHA1_DIGEST_SIZE];
  sha1_init(&sha);
  sha1_update(&sha, kBytes, kNumberBytes);
  sha1_final(&sha);
  sha1_get_digest(&sha, kek);

  // 15, 16. The cipher context, keyed with KEK.
  auto* context = static_cast<BlowfishContext*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BlowfishContext)));
  if (context == nullptr) return fail(u"HeapAlloc (phase3) failed.", MISC_NO_MEMORY);
  if (!prim.BlowfishInitialize(context, kek, 16)) {
    ReleaseContext(context);
    return fail(u"BlowfishInitialize (1st time) failed.", MISC_UNKNOWN);
  }

  // 17, 18. The session key SK, sent as E = SK enciphered under KEK, two blocks.
  BYTE ini3Request[24] = {};
  BYTE ini3Reply[8] = {};
  StoreTag(ini3Request, "Ini3");
  StoreLe32(ini3Request + 4, sessionId);
  BYTE sk[16];
  for (int i = 0; i < 4; ++i) StoreLe32(sk + 4 * i, prim.hdrand());
  std::memcpy(ini3Request + 8, sk, sizeof sk);
  auto encipher = [&](std::uint32_t* left, std::uint32_t* right) {
    return prim.BlowfishEncipher(context, left, right);
  };
  const bool enciphered = MiscCommon::CipherBlock(ini3Request + 8, encipher) &&
                          MiscCommon::CipherBlock(ini3Request + 16, encipher);
  explicit_bzero(context, sizeof *context);
  if (!enciphered) {
    HeapFree(GetProcessHeap(), 0, context);
    return fail(u"BlowfishEncipher failed.", MISC_UNKNOWN);
  }

  // 19. "Ini3": the driver answers with Z enciphered under SK.
  if (FAILED(device.DeviceIoControlSync(IOCTL_MISC_SESSION, ini3Request, sizeof ini3Request,
                                        ini3Reply, sizeof ini3Reply, nullptr))) {
    HeapFree(GetProcessHeap(), 0, context);
    return fail(u"DeviceIoControl (phase3) failed.", MISC_UNKNOWN);
  }

  // 20, 21. Key the context with SK and check the driver's answer.
  if (!prim.BlowfishInitialize(context, sk, 16)) {
    ReleaseContext(context);
    return fail(u"BlowfishInitialize (2nd time) failed.", MISC_UNKNOWN);
  }
  auto decipher = [&](std::uint32_t* left, std::uint32_t* right) {
    return prim.BlowfishDecipher(context, left, right);
  };
  const bool deciphered = MiscCommon::CipherBlock(ini3Reply, decipher);
  if (!deciphered || LoadLe32(ini3Reply) != Z[0] || LoadLe32(ini3Reply + 4) != Z[1]) {
    ReleaseContext(context);
    return fail(u"BlowfishDecipher failed.", MISC_UNKNOWN);
  }

  // 22. Established.
  std::lock_guard guard(m_Lock);
  m_SessionId = sessionId;
  m_BlowfishContext = context;
  m_MessageId = 0;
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
