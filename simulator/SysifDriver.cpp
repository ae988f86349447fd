#include "simulator/SysifDriver.h"

// SHA1_* are deprecated in OpenSSL 3; they keep the digest context in our hands, so the
// key-encryption key's input can be wiped from it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device-access/protocol/CameraLightTimerPacket.h"
#include "device-access/protocol/HandshakeMessages.h"
#include "device-access/protocol/MessageCapsule.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/ModelNumberBlock.h"
#include "device-access/protocol/SessionKeys.h"
#include "platform/core/byte_order.h"
#include "platform/core/exception.h"
#include "platform/core/secure_wipe.h"
#include "simulator/DriverCipher.h"
#include "simulator/DriverKeyAgreement.h"

namespace simulator {

namespace {

using MiscCommon::CameraLightTimerPacket;
using MiscCommon::EncapsuledRequest;
using MiscCommon::Ini1Reply;
using MiscCommon::Ini1Request;
using MiscCommon::Ini2Request;
using MiscCommon::Ini3Request;
using MiscCommon::kNonceFieldBytes;
using MiscCommon::kNumberBytes;
using MiscCommon::kProofBytes;
using MiscCommon::MessageCapsule;
using platform::LoadLe16;
using platform::LoadLe32;
using platform::StoreLe32;

constexpr std::uint8_t kStatusUnsupported = 1;
constexpr std::uint32_t kDigestBytes = 20;

bool Random(void* out, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (length > 0) {
    const ssize_t n = getrandom(p, length, 0);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    p += n;
    length -= std::size_t(n);
  }
  return true;
}

bool Tag(const std::uint8_t* input, const char (&tag)[5]) { return std::memcmp(input, tag, 4) == 0; }

bool AllZero(const std::uint8_t* p, std::size_t n) {
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= p[i];
  return any == 0;
}

bool SameProof(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t d = 0;
  for (std::uint32_t i = 0; i < kProofBytes; ++i) d |= std::uint8_t(a[i] ^ b[i]);
  return d == 0;
}

bool HmacSha1(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
              std::size_t length, std::uint8_t out[kDigestBytes]) {
  unsigned int n = 0;
  return HMAC(EVP_sha1(), key, int(keyLength), data, length, out, &n) != nullptr &&
         n == kDigestBytes;
}

// SHA-1 over data; the context is wiped before it goes.
bool Sha1(const std::uint8_t* data, std::size_t length, std::uint8_t out[kDigestBytes]) {
  SHA_CTX context;
  const bool ok = SHA1_Init(&context) == 1 && SHA1_Update(&context, data, length) == 1 &&
                  SHA1_Final(out, &context) == 1;
  platform::SecureWipeObject(context);
  return ok;
}

// HMAC leaves OpenSSL state with the calling thread. The caller's thread may be a pool thread
// that outlives OpenSSL's own clean-up at exit, so the state is released when Ini1 is done.
struct ThreadStateRelease {
  ~ThreadStateRelease() { OPENSSL_thread_stop(); }
};

// Wipes a buffer of secrets when it goes out of scope.
template <class T>
struct Wiped {
  T value{};
  ~Wiped() { platform::SecureWipeObject(value); }
};

// The driver's draws, its exponent wiped when they go out of scope.
struct WipedDraws {
  DriverDraws value;
  ~WipedDraws() { platform::SecureWipe(value.exponent.data(), value.exponent.size()); }
};

}  // namespace

struct SysifDriver::Session {
  enum class State { AwaitIni2, AwaitIni3, Established } state = State::AwaitIni2;
  std::uint8_t mc[kProofBytes] = {};
  std::uint8_t md[kProofBytes] = {};
  std::uint8_t kek[kKeyBytes] = {};
  std::unique_ptr<DriverCipher> cipher;
  std::uint32_t nextMessageId = 0;
  std::uint64_t lastUse = 0;

  ~Session() {
    platform::SecureWipeObject(mc);
    platform::SecureWipeObject(md);
    platform::SecureWipeObject(kek);
  }
};

// A request message as parsed from a capsule.
struct SysifDriver::Request {
  std::uint32_t sessionId = 0;
  std::uint32_t messageId = 0;
  std::uint32_t controlCode = 0;
  std::uint32_t outputLength = 0;
  std::vector<std::uint8_t> input;
  Session* session = nullptr;  // null when sessions are off
};

SysifDriver::SysifDriver() = default;
SysifDriver::~SysifDriver() {
  if (psk_) platform::SecureWipeObject(*psk_);
}

void SysifDriver::SetSessionsSupported(bool supported) {
  std::lock_guard guard(lock_);
  sessionsSupported_ = supported;
}

void SysifDriver::SetPresharedKey(const std::array<std::uint8_t, kKeyBytes>& key) {
  std::lock_guard guard(lock_);
  psk_ = key;
}

void SysifDriver::SetModelNumberTexts(const ModelNumberTexts& texts) {
  using Block = MiscCommon::ModelNumberBlock;
  struct Field {
    const std::string& text;
    std::uint32_t offset, width;
  };
  const Field fields[] = {
      {texts.id, Block::kId, 22},
      {texts.biosVersion, Block::kBiosVersion, Block::kBiosVersionLength},
      {texts.serial, Block::kSerial, 7},
      {texts.model, Block::kModel, 39},
      {texts.exBios, Block::kExtendedBios, 10},
      {texts.wwanId, Block::kWwanId, 1},
      {texts.configurationId, Block::kConfigurationId, Block::kSize - Block::kConfigurationId},
  };
  std::uint8_t block[Block::kSize] = {};
  for (const Field& f : fields) {
    if (f.text.size() > f.width) throw platform::hresult_error(E_INVALIDARG);
    std::memcpy(block + f.offset, f.text.data(), f.text.size());
  }
  std::lock_guard guard(lock_);
  std::memcpy(modelBlock_, block, sizeof block);
}

void SysifDriver::SetTimer(std::uint8_t seconds) {
  std::lock_guard guard(lock_);
  timer_ = seconds;
}

std::uint8_t SysifDriver::Timer() const {
  std::lock_guard guard(lock_);
  return timer_;
}

void SysifDriver::SetIni1ReplyTail(std::uint32_t tail) {
  std::lock_guard guard(lock_);
  ini1Tail_ = tail;
}

void SysifDriver::FailNext(CallKind kind, HRESULT hr, unsigned times) {
  std::lock_guard guard(lock_);
  if (times == 0) faults_.erase(kind);
  else faults_[kind] = {hr, times};
}

void SysifDriver::ReplyBusy(unsigned times) {
  std::lock_guard guard(lock_);
  busy_ = times;
}

void SysifDriver::SetStatus(std::optional<std::uint8_t> status) {
  std::lock_guard guard(lock_);
  status_ = status;
}

void SysifDriver::SetWrongMd(bool wrong) {
  std::lock_guard guard(lock_);
  wrongMd_ = wrong;
}

void SysifDriver::SetWrongZ(bool wrong) {
  std::lock_guard guard(lock_);
  wrongZ_ = wrong;
}

void SysifDriver::SetCapsuleReplyShape(ReplyShape shape, std::uint32_t shortLength) {
  std::lock_guard guard(lock_);
  shape_ = shape;
  shortLength_ = shortLength;
}

void SysifDriver::SetModelNumberReplyLength(std::uint32_t length) {
  std::lock_guard guard(lock_);
  modelReplyLength_ = std::min<std::uint32_t>(length, sizeof modelBlock_);
}

std::vector<ReceivedMessage> SysifDriver::Messages() const {
  std::lock_guard guard(lock_);
  return {messages_.begin(), messages_.end()};
}

std::size_t SysifDriver::OpenSessions() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

std::size_t SysifDriver::EstablishedSessions() const {
  std::lock_guard guard(lock_);
  return std::size_t(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) {
    return s.second->state == Session::State::Established;
  }));
}

bool SysifDriver::TakeFault(CallKind kind, HRESULT& hr) {
  auto it = faults_.find(kind);
  if (it == faults_.end()) return false;
  hr = it->second.first;
  if (--it->second.second == 0) faults_.erase(it);
  return true;
}

SysifDriver::Session* SysifDriver::Find(std::uint32_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->lastUse = ++useClock_;
  return it->second.get();
}

// A full table gives up one session: the least recently used half-done handshake, else the
// least recently used established session (its client sees "access denied" on its next
// capsule). The kFreshHandshakes most recent handshakes are spared while another session can
// go, so handshakes that overlap on a table full of idle sessions do not push each other out.
void SysifDriver::MakeRoom() {
  if (sessions_.size() < kMaxSessions) return;
  std::vector<std::uint64_t> handshakes;
  for (const auto& [id, session] : sessions_)
    if (session->state != Session::State::Established) handshakes.push_back(session->lastUse);
  std::uint64_t freshFrom = ~std::uint64_t{0};  // last use from which a handshake is spared
  if (handshakes.size() >= kFreshHandshakes) {
    std::nth_element(handshakes.begin(), handshakes.end() - kFreshHandshakes, handshakes.end());
    freshFrom = *(handshakes.end() - kFreshHandshakes);
  } else if (!handshakes.empty()) {
    freshFrom = *std::min_element(handshakes.begin(), handshakes.end());
  }
  // Rank: a stale handshake first, then an established session, then a fresh handshake.
  auto rank = [&](const Session& s) {
    if (s.state == Session::State::Established) return 1;
    return s.lastUse < freshFrom ? 0 : 2;
  };
  auto victim = sessions_.begin();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const int r = rank(*it->second), v = rank(*victim->second);
    if (r < v || (r == v && it->second->lastUse < victim->second->lastUse)) victim = it;
  }
  sessions_.erase(victim);
}

// The exponent (random, positive, of full size), the nonce and a fresh non-zero session id.
bool SysifDriver::Draw(DriverDraws& draws) {
  if (fixedDraws_) {
    draws = *fixedDraws_;  // a session under the same id is replaced
    return true;
  }
  draws.exponent.assign(kExponentBytes, 0);
  if (!Random(draws.exponent.data(), kExponentBytes) ||
      !Random(draws.nonce.data(), draws.nonce.size()))
    return false;
  draws.exponent[0] |= 0x80;
  do {
    if (!Random(&draws.sessionId, sizeof draws.sessionId)) return false;
  } while (draws.sessionId == 0 || sessions_.count(draws.sessionId) != 0);
  return true;
}

HRESULT SysifDriver::DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                                         std::uint32_t inputSize, std::uint8_t* output,
                                         std::uint32_t outputSize, std::uint32_t* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  if ((input == nullptr && inputSize != 0) || (output == nullptr && outputSize != 0))
    return E_INVALIDARG;
  std::lock_guard guard(lock_);
  HRESULT hr;
  switch (controlCode) {
    case IOCTL_MISC_SESSION: return Handshake(input, inputSize, output, outputSize, bytesReturned);
    case IOCTL_MISC_END_SESSION:
      if (TakeFault(CallKind::EndSession, hr)) return hr;
      return EndSession(input, inputSize);
    case IOCTL_MISC_ENCAPSULED:
      if (TakeFault(CallKind::Capsule, hr)) return hr;
      return Capsule(input, inputSize, output, outputSize, bytesReturned);
    case IOCTL_MISC_GET_MODEL_NUMBER:
      if (TakeFault(CallKind::ModelNumber, hr)) return hr;
      if (inputSize != 0) return E_INVALIDARG;
      return ModelNumber(output, outputSize, bytesReturned);
    default: return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
  }
}

HRESULT SysifDriver::Handshake(const std::uint8_t* input, std::uint32_t inputSize,
                               std::uint8_t* output, std::uint32_t outputSize,
                               std::uint32_t* bytesReturned) {
  HRESULT hr;
  if (inputSize == 0) {
    if (TakeFault(CallKind::Probe, hr)) return hr;
    return sessionsSupported_ ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  if (inputSize < MiscCommon::kTagBytes) return E_INVALIDARG;

  struct Step {
    const char (&tag)[5];
    CallKind kind;
    std::uint32_t in, out;
    HRESULT (SysifDriver::*run)(const std::uint8_t*, std::uint8_t*);
  };
  const Step steps[] = {
      {MiscCommon::kTagIni1, CallKind::Ini1, Ini1Request::kSize, Ini1Reply::kSize, &SysifDriver::Ini1},
      {MiscCommon::kTagIni2, CallKind::Ini2, Ini2Request::kSize, MiscCommon::Ini2Reply::kSize,
       &SysifDriver::Ini2},
      {MiscCommon::kTagIni3, CallKind::Ini3, Ini3Request::kSize, MiscCommon::Ini3Reply::kSize,
       &SysifDriver::Ini3},
  };
  for (const Step& step : steps) {
    if (!Tag(input, step.tag)) continue;
    if (TakeFault(step.kind, hr)) return hr;
    if (!sessionsSupported_) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    if (inputSize != step.in) return E_INVALIDARG;
    if (outputSize < step.out) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    hr = (this->*step.run)(input, output);
    if (SUCCEEDED(hr) && bytesReturned) *bytesReturned = step.out;
    return hr;
  }
  return E_INVALIDARG;
}

HRESULT SysifDriver::Ini1(const std::uint8_t* input, std::uint8_t* output) {
  const std::uint8_t* a = input + Ini1Request::kPublicValue;
  if (!AllZero(input + Ini1Request::kZero, Ini1Request::kSize - Ini1Request::kZero) ||
      !PublicValueInRange(a))
    return E_INVALIDARG;

  Wiped<std::uint8_t[MiscCommon::kPskTableBytes]> table;
  const std::uint8_t* psk = psk_ ? psk_->data() : MiscCommon::WritePskTable(table.value);
  if (psk == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

  WipedDraws draws;
  std::uint8_t reply[Ini1Reply::kSize] = {};
  std::uint8_t* b = reply + Ini1Reply::kPublicValue;
  // 2 generates a subgroup of odd order, so B = 2^y never leaves 2..P-2 for the exponents
  // drawn; the check keeps that true whatever the draws.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8 || !Draw(draws.value)) return E_FAIL;
    PublicValue(draws.value.exponent.data(), draws.value.exponent.size(), b);
    if (PublicValueInRange(b)) break;
    if (fixedDraws_) return E_FAIL;
  }
  Wiped<std::uint8_t[kNumberBytes]> k;
  SharedValue(a, draws.value.exponent.data(), draws.value.exponent.size(), k.value);

  StoreLe32(reply + Ini1Reply::kSessionId, draws.value.sessionId);
  std::memcpy(reply + Ini1Reply::kNonce, draws.value.nonce.data(), MiscCommon::kNonceBytes);
  StoreLe32(reply + Ini1Reply::kTrailer, ini1Tail_);

  // K1 over both nonce fields, the proofs over A and B, KEK from K.
  auto session = std::make_unique<Session>();
  std::uint8_t nonces[2 * kNonceFieldBytes];
  std::memcpy(nonces, input + Ini1Request::kNonce, kNonceFieldBytes);
  std::memcpy(nonces + kNonceFieldBytes, reply + Ini1Reply::kNonce, kNonceFieldBytes);
  const ThreadStateRelease release;
  Wiped<std::uint8_t[kDigestBytes]> k1, digest;
  std::uint8_t pair[2 * kNumberBytes];
  bool ok = HmacSha1(psk, kKeyBytes, nonces, sizeof nonces, k1.value);
  std::memcpy(pair, a, kNumberBytes);
  std::memcpy(pair + kNumberBytes, b, kNumberBytes);
  ok = ok && HmacSha1(k1.value, kDigestBytes, pair, sizeof pair, session->mc);
  std::memcpy(pair, b, kNumberBytes);
  std::memcpy(pair + kNumberBytes, a, kNumberBytes);
  ok = ok && HmacSha1(k1.value, kDigestBytes, pair, sizeof pair, session->md);
  ok = ok && Sha1(k.value, kNumberBytes, digest.value);
  if (!ok) return E_FAIL;
  std::memcpy(session->kek, digest.value, kKeyBytes);

  MakeRoom();
  session->lastUse = ++useClock_;
  sessions_[draws.value.sessionId] = std::move(session);
  std::memcpy(output, reply, sizeof reply);
  return S_OK;
}

HRESULT SysifDriver::Ini2(const std::uint8_t* input, std::uint8_t* output) {
  const std::uint32_t id = LoadLe32(input + Ini2Request::kSessionId);
  Session* session = Find(id);
  if (session == nullptr || session->state != Session::State::AwaitIni2) return E_INVALIDARG;
  if (!SameProof(input + Ini2Request::kProof, session->mc)) {
    sessions_.erase(id);
    return E_ACCESSDENIED;
  }
  session->state = Session::State::AwaitIni3;
  std::memcpy(output, session->md, kProofBytes);
  if (wrongMd_) output[kProofBytes - 1] ^= 0x01;
  return S_OK;
}

HRESULT SysifDriver::Ini3(const std::uint8_t* input, std::uint8_t* output) {
  Session* session = Find(LoadLe32(input + Ini3Request::kSessionId));
  if (session == nullptr || session->state != Session::State::AwaitIni3) return E_INVALIDARG;

  // SK from E under KEK; the cipher keyed with SK answers Z.
  Wiped<std::uint8_t[kKeyBytes]> sk;
  std::memcpy(sk.value, input + Ini3Request::kEncipheredKey, kKeyBytes);
  {
    const DriverCipher kek(session->kek);
    kek.Decipher(sk.value);
    kek.Decipher(sk.value + 8);
  }
  platform::SecureWipeObject(session->kek);
  session->cipher = std::make_unique<DriverCipher>(sk.value);

  std::uint8_t answer[MiscCommon::Ini3Reply::kSize];
  StoreLe32(answer, MiscCommon::Z[0]);
  StoreLe32(answer + 4, MiscCommon::Z[1] ^ (wrongZ_ ? 1u : 0u));
  session->cipher->Encipher(answer);
  std::memcpy(output, answer, sizeof answer);
  session->state = Session::State::Established;
  session->nextMessageId = 0;
  return S_OK;
}

HRESULT SysifDriver::EndSession(const std::uint8_t* input, std::uint32_t inputSize) {
  if (!sessionsSupported_) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  if (inputSize != MiscCommon::EndSessionRequest::kSize) return E_INVALIDARG;
  return sessions_.erase(LoadLe32(input + MiscCommon::EndSessionRequest::kSessionId)) != 0
             ? S_OK
             : E_INVALIDARG;
}

HRESULT SysifDriver::Capsule(const std::uint8_t* input, std::uint32_t inputSize,
                             std::uint8_t* output, std::uint32_t outputSize,
                             std::uint32_t* bytesReturned) {
  Request request;
  HRESULT hr = ParseCapsule(input, inputSize, outputSize, request);
  if (FAILED(hr)) return hr;
  std::vector<std::uint8_t> reply = MiscFunction(request, hr);
  if (FAILED(hr)) return hr;
  WriteReply(request, std::move(reply), output, outputSize, bytesReturned);
  if (request.session) ++request.session->nextMessageId;
  if (messages_.size() == kMessageLogLimit) messages_.pop_front();
  messages_.push_back({request.sessionId, request.messageId, request.controlCode,
                       request.outputLength, std::move(request.input)});
  return S_OK;
}

// The capsule's lengths agree with each other and with the call, its session is established,
// its padding and clear tail are zero, and it deciphers to the next request message.
HRESULT SysifDriver::ParseCapsule(const std::uint8_t* input, std::uint32_t inputSize,
                                  std::uint32_t outputSize, Request& request) {
  if (inputSize < MessageCapsule::kOverhead) return E_INVALIDARG;
  const std::uint32_t payloadLength = LoadLe32(input + MessageCapsule::kPayloadLength);
  const std::uint32_t total = LoadLe32(input + MessageCapsule::kTotalLength);
  request.sessionId = LoadLe32(input + MessageCapsule::kSessionId);
  if (total != inputSize || payloadLength < EncapsuledRequest::kOverhead ||
      MiscCommon::CapsuleLength(payloadLength) != total || !AllZero(input + total - 4, 4))
    return E_INVALIDARG;

  if (sessionsSupported_) {
    request.session = Find(request.sessionId);
    if (request.session == nullptr || request.session->state != Session::State::Established)
      return E_ACCESSDENIED;
  } else if (request.sessionId != 0) {
    return E_INVALIDARG;
  }

  struct Area {
    std::vector<std::uint8_t> bytes;
    ~Area() { platform::SecureWipe(bytes.data(), bytes.size()); }
  } area{{input + MessageCapsule::kPayload, input + total - 4}};
  if (request.session)
    for (std::size_t i = 0; i + 8 <= area.bytes.size(); i += 8)
      request.session->cipher->Decipher(&area.bytes[i]);
  const std::uint8_t* message = area.bytes.data();
  request.messageId = LoadLe32(message + EncapsuledRequest::kMessageId);
  request.controlCode = LoadLe32(message + EncapsuledRequest::kControlCode);
  request.outputLength = LoadLe32(message + EncapsuledRequest::kOutputLength);
  const std::uint32_t inputLength = LoadLe32(message + EncapsuledRequest::kInputLength);
  if (LoadLe32(message + EncapsuledRequest::kMessageSize) != payloadLength ||
      std::uint64_t(inputLength) + EncapsuledRequest::kOverhead != payloadLength ||
      !AllZero(message + EncapsuledRequest::kInput + inputLength, 4) ||
      !AllZero(message + payloadLength, area.bytes.size() - payloadLength))
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (request.session && request.messageId != request.session->nextMessageId)
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // The reply buffer must hold a reply of the declared output length.
  if (MiscCommon::CapsuleLength(request.outputLength) > outputSize)
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  if (request.controlCode != IOCTL_MISC_CALL_FUNCTION)
    return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
  request.input.assign(message + EncapsuledRequest::kInput,
                       message + EncapsuledRequest::kInput + inputLength);
  return S_OK;
}

// The reply capsule, shaped as configured, never written past the buffer.
void SysifDriver::WriteReply(const Request& request, std::vector<std::uint8_t> reply,
                             std::uint8_t* output, std::uint32_t outputSize,
                             std::uint32_t* bytesReturned) {
  constexpr std::uint32_t kOverhead = MessageCapsule::kOverhead;
  std::uint32_t claimed = std::uint32_t(reply.size());
  if (shape_ == ReplyShape::Short) reply.resize(std::min<std::size_t>(reply.size(), shortLength_));
  if (shape_ == ReplyShape::Oversized) reply.push_back(0);
  if (shape_ == ReplyShape::Short || shape_ == ReplyShape::Oversized)
    claimed = std::uint32_t(reply.size());
  const std::uint32_t capacityBlocks = (outputSize - kOverhead) / 8;
  const std::uint32_t blocks =
      std::min<std::uint32_t>(std::uint32_t((reply.size() + 7) / 8), capacityBlocks);
  std::memset(output, 0, kOverhead + 8 * blocks);
  StoreLe32(output + MessageCapsule::kPayloadLength, claimed);
  StoreLe32(output + MessageCapsule::kTotalLength, kOverhead + 8 * blocks);
  StoreLe32(output + MessageCapsule::kSessionId, request.sessionId);
  std::uint8_t* payload = output + MessageCapsule::kPayload;
  std::memcpy(payload, reply.data(), std::min<std::size_t>(reply.size(), 8 * blocks));
  if (request.session)
    for (std::uint32_t i = 0; i < blocks; ++i) request.session->cipher->Encipher(payload + 8 * i);
  if (shape_ == ReplyShape::TotalBeyondBuffer)
    StoreLe32(output + MessageCapsule::kTotalLength, outputSize + 8);
  if (bytesReturned) *bytesReturned = kOverhead + 8 * blocks;
}

std::vector<std::uint8_t> SysifDriver::MiscFunction(const Request& request, HRESULT& hr) {
  using Timer = CameraLightTimerPacket;
  // Header: function, sub-code, input length, output length, both counting the whole packet.
  const std::vector<std::uint8_t>& packet = request.input;
  const std::uint32_t inputLength = std::uint32_t(packet.size());
  const std::uint32_t outputLength = request.outputLength;
  if (inputLength < 8 || LoadLe16(packet.data() + Timer::kInputLength) != inputLength ||
      LoadLe16(packet.data() + Timer::kOutputLength) != outputLength || outputLength == 0) {
    hr = E_INVALIDARG;
    return {};
  }
  const bool timer = packet[Timer::kFunctionAt] == Timer::kFunction &&
                     packet[Timer::kSubCodeAt] == Timer::kSubCode && inputLength >= Timer::kSize &&
                     outputLength >= Timer::kSize && packet[Timer::kOperation] <= Timer::kSet;
  if (!timer) {
    std::vector<std::uint8_t> reply(packet.begin(),
                                    packet.begin() + std::min(inputLength, outputLength));
    reply[Timer::kStatus] = kStatusUnsupported;
    return reply;
  }

  std::vector<std::uint8_t> reply(packet.begin(), packet.begin() + Timer::kSize);
  if (busy_ > 0) {
    --busy_;
    reply[Timer::kStatus] = MiscCommon::kStatusBusy;
    return reply;
  }
  reply[Timer::kStatus] = status_.value_or(MiscCommon::kStatusSuccess);
  if (reply[Timer::kStatus] != MiscCommon::kStatusSuccess) return reply;
  if (packet[Timer::kOperation] == Timer::kSet) timer_ = packet[Timer::kTime];
  reply[Timer::kTime] = timer_;
  return reply;
}

HRESULT SysifDriver::ModelNumber(std::uint8_t* output, std::uint32_t outputSize,
                                 std::uint32_t* bytesReturned) {
  if (outputSize < sizeof modelBlock_) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(output, modelBlock_, modelReplyLength_);
  if (bytesReturned) *bytesReturned = modelReplyLength_;
  return S_OK;
}

}  // namespace simulator
