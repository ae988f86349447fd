/*
 * Plays the driver's end of the device-control protocol in memory, so a client can run handshakes,
 * send capsules and read the model-number block against it. DeviceIoControlSync takes the one
 * lock, picks the request by its control code and calls private methods that rely on that lock
 * being held. Ini1 creates a session, Ini2 and Ini3 move it on, and only then does it carry
 * capsules; these steps refuse a session in another state. The setters change shared state under
 * the same lock, and what they set acts on later calls.
 */
#include "simulator/SysifDriver.h"

#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "device-access/protocol/MessageCapsule.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "device-access/primitives/bignum.h"
#include "device-access/protocol/WireBlock.h"
#include "platform/core/byte_order.h"
#include "device-access/primitives/sha1.h"
#include "platform/core/exception.h"

namespace simulator {

namespace {

using platform::LoadLe16;
using platform::LoadLe32;
using platform::StoreLe32;

constexpr std::size_t kMaxSessions = 64;
constexpr std::uint32_t kWords = MiscCommon::kModulusWords;
constexpr std::uint32_t kNumberBytes = kWords * 4;
constexpr std::uint32_t kExponentWords = 8;

// These go into byte 0 of a misc-function reply; the device call itself still returns S_OK.
constexpr std::uint8_t kStatusBusy = 4;
constexpr std::uint8_t kStatusUnsupported = 1;

// Sign of a - b over unsigned kWords-word numbers.
int Compare(const std::uint32_t* a, const std::uint32_t* b) {
  // Word 0 is the least significant, so the scan runs from the top word down and the first
  // difference decides.
  for (std::uint32_t i = kWords; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void Random(void* out, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(out);
  // getrandom may hand over fewer bytes than asked: after 20 of 32, p moves on by 20 and 12 are
  // still to come.
  while (length > 0) {
    const ssize_t n = getrandom(p, length, 0);
    if (n <= 0) continue;  // interrupted; the kernel's pool never runs dry
    p += n;
    length -= std::size_t(n);
  }
}

// Compares the four letters without the terminator, so input must hold at least 4 bytes. The array
// type makes the compiler refuse a tag of any other length.
bool Tag(const std::uint8_t* input, const char (&tag)[5]) { return std::memcmp(input, tag, 4) == 0; }

void Encipher(const BlowfishContext* context, std::uint8_t* block) {
  MiscCommon::CipherBlock(block, [context](std::uint32_t* l, std::uint32_t* r) {
    return BlowfishEncipher(context, l, r);
  });
}
void Decipher(const BlowfishContext* context, std::uint8_t* block) {
  MiscCommon::CipherBlock(block, [context](std::uint32_t* l, std::uint32_t* r) {
    return BlowfishDecipher(context, l, r);
  });
}

bool SameMac(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t d = 0;
  // Collects the differences instead of stopping at the first, so the time taken does not tell how
  // many leading bytes were right. One differing pair, such as 0x5A and 0x5B, leaves bit 0x01 set
  // in d.
  for (std::uint32_t i = 0; i < SHA1_DIGEST_SIZE; ++i) d |= std::uint8_t(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

// One handshake or established session. mc is the proof expected from the client in Ini2, md the
// one sent back, and kek deciphers the session key in Ini3. From then on context is keyed with
// that session key, and nextMessageId is the id the next capsule has to carry.
struct SysifDriver::Session {
  enum class State { AwaitIni2, AwaitIni3, Established } state = State::AwaitIni2;
  std::uint8_t mc[SHA1_DIGEST_SIZE] = {};
  std::uint8_t md[SHA1_DIGEST_SIZE] = {};
  std::uint8_t kek[16] = {};
  BlowfishContext context = {};
  std::uint32_t nextMessageId = 0;

  // Zeroing the whole object works only while its members are plain data; a member that owns
  // memory, such as a vector, would be ruined before its own destructor ran.
  ~Session() { explicit_bzero(this, sizeof *this); }
};

// Defined here, where Session is complete: destroying the map's unique_ptr needs the full type.
SysifDriver::SysifDriver() = default;
SysifDriver::~SysifDriver() = default;

// Sessions already in the table stay there, but while this is false the handshake steps and
// EndSession are refused.
void SysifDriver::SetSessionsSupported(bool supported) {
  std::lock_guard guard(lock_);
  sessionsSupported_ = supported;
}

// Builds the block aside and installs it only when all texts fit, so one text that is too long
// leaves the old block in force.
void SysifDriver::SetModelNumberTexts(const ModelNumberTexts& texts) {
  struct Field {
    const std::string& text;
    std::uint32_t offset, width;
  };
  // A width that stops one byte short of the next offset keeps a zero terminator: id fills at most
  // bytes 4 to 25, and byte 26 stays zero. biosVersion may fill 27 to 31, right up to serial at
  // 32.
  const Field fields[] = {
      {texts.id, 4, 22},      {texts.biosVersion, 27, 5}, {texts.serial, 32, 7},
      {texts.model, 40, 39},  {texts.exBios, 80, 10},     {texts.wwanId, 91, 1},
      {texts.configurationId, 92, 36},
  };
  std::uint8_t block[128] = {};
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

// A second call for the same kind replaces the pending fault. Zero times cancels it, which also
// keeps a zero count out of the map, where the decrement in TakeFault would wrap.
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

// Clamped to the size of the block, as ModelNumber copies this many bytes without checking again.
void SysifDriver::SetModelNumberReplyLength(std::uint32_t length) {
  std::lock_guard guard(lock_);
  modelReplyLength_ = std::min<std::uint32_t>(length, 128);
}

std::vector<ReceivedMessage> SysifDriver::Messages() const {
  std::lock_guard guard(lock_);
  return messages_;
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

// Uses up one pending failure; hr is written only when the result is true. With a count of 2, the
// first call leaves 1, the second removes the entry and the third goes through.
bool SysifDriver::TakeFault(CallKind kind, HRESULT& hr) {
  auto it = faults_.find(kind);
  if (it == faults_.end()) return false;
  hr = it->second.first;
  if (--it->second.second == 0) faults_.erase(it);
  return true;
}

// Passes over 0, the id of a capsule without a session, and ids still in use after the counter has
// wrapped. The loop ends because the table holds at most kMaxSessions entries.
std::uint32_t SysifDriver::NewSessionId() {
  for (;;) {
    const std::uint32_t id = nextSessionId_++;
    if (id != 0 && sessions_.find(id) == sessions_.end()) return id;
  }
}

HRESULT SysifDriver::DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                                         std::uint32_t inputSize, std::uint8_t* output,
                                         std::uint32_t outputSize, std::uint32_t* bytesReturned) {
  // Cleared before the checks, so a failing call reports no bytes.
  if (bytesReturned) *bytesReturned = 0;
  if ((input == nullptr && inputSize != 0) || (output == nullptr && outputSize != 0))
    return E_INVALIDARG;
  // Held until the request is answered. The methods called below must not lock again, since
  // std::mutex is not recursive.
  std::lock_guard guard(lock_);
  HRESULT hr;
  switch (controlCode) {
    // Handshake takes its own faults, because their kind depends on the tag in the input.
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
  if (inputSize < 4) return E_INVALIDARG;

  struct Step {
    const char (&tag)[5];
    CallKind kind;
    std::uint32_t in, out;
    HRESULT (SysifDriver::*run)(const std::uint8_t*, std::uint8_t*);
  };
  // The sizes add up from the fields: Ini1 is 4 tag + 132 number + 24 nonce field = 160, Ini2 is 4
  // tag + 4 id + 20 proof = 28, Ini3 is 4 tag + 4 id + 16 key = 24. The loop below enforces them,
  // so the Ini methods use fixed offsets without checking.
  const Step steps[] = {
      {"Ini1", CallKind::Ini1, 160, 160, &SysifDriver::Ini1},
      {"Ini2", CallKind::Ini2, 28, 20, &SysifDriver::Ini2},
      {"Ini3", CallKind::Ini3, 24, 8, &SysifDriver::Ini3},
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

// Draws the exponent y, computes B = 2^y and K = A^y mod P, and derives what the later steps need.
// K itself is not kept; only mc, md and kek outlive the call.
HRESULT SysifDriver::Ini1(const std::uint8_t* input, std::uint8_t* output) {
  if (sessions_.size() >= kMaxSessions) return HRESULT_FROM_WIN32(ERROR_BUSY);
  std::uint8_t pskTable[MiscCommon::kPskTableBytes];
  const std::uint8_t* psk = MiscCommon::WritePskTable(pskTable);
  if (psk == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

  // A must lie in 2 .. P - 2.
  std::uint32_t a[kWords];
  platform::LoadWords(a, input + 4, kWords);
  std::uint32_t two[kWords] = {2};
  std::uint32_t pMinus2[kWords];
  std::copy(MiscCommon::P, MiscCommon::P + kWords, pMinus2);
  pMinus2[0] -= 2;  // the low word of P is all ones
  // This leaves out 0, 1 and P - 1, whose powers are only 0, 1 or P - 1 and would make K
  // predictable.
  if (Compare(a, two) < 0 || Compare(a, pMinus2) > 0) return E_INVALIDARG;

  auto session = std::make_unique<Session>();
  std::uint32_t y[kExponentWords];
  Random(y, sizeof y);
  // Clears bit 31 and sets bit 30 of the top word: 0x9ABCDEF0 becomes 0x5ABCDEF0.
  y[kExponentWords - 1] = (y[kExponentWords - 1] & 0x7FFFFFFFu) | 0x40000000u;  // positive, full size
  std::uint32_t b[kWords] = {};
  std::uint32_t k[kWords] = {};
  if (!pow2mod(b, kWords, y, kExponentWords, MiscCommon::P, kWords) ||
      !powmod(k, kWords, a, kWords, y, kExponentWords, MiscCommon::P, kWords))
    return E_FAIL;
  explicit_bzero(y, sizeof y);

  const std::uint32_t id = NewSessionId();
  // Kept apart from output until the end, because input is still read below and would be
  // overwritten if a caller passed one buffer for both.
  std::uint8_t reply[160] = {};
  StoreLe32(reply, id);
  platform::StoreWords(reply + 4, b, kWords);
  Random(reply + 136, 20);
  StoreLe32(reply + 156, ini1Tail_);

  // K1 over both nonce fields, the proofs over A and B, KEK from K.
  Sha1Context sha;
  std::uint8_t nonces[48];
  std::memcpy(nonces, input + 136, 24);
  // 24 bytes take in the 20 random ones and the tail, so a changed tail changes K1 and both
  // proofs.
  std::memcpy(nonces + 24, reply + 136, 24);
  std::uint8_t k1[SHA1_DIGEST_SIZE];
  hmac_sha1(&sha, psk, MiscCommon::kPskLength, nonces, sizeof nonces, k1);
  std::uint8_t pair[2 * kNumberBytes];
  std::memcpy(pair, input + 4, kNumberBytes);
  std::memcpy(pair + kNumberBytes, reply + 4, kNumberBytes);
  hmac_sha1(&sha, k1, sizeof k1, pair, sizeof pair, session->mc);
  // The same numbers in the other order, so the client's own proof cannot be sent back to it as
  // the driver's.
  std::memcpy(pair, reply + 4, kNumberBytes);
  std::memcpy(pair + kNumberBytes, input + 4, kNumberBytes);
  hmac_sha1(&sha, k1, sizeof k1, pair, sizeof pair, session->md);
  std::uint8_t kBytes[kNumberBytes];
  platform::StoreWords(kBytes, k, kWords);
  sha1_init(&sha);
  sha1_update(&sha, kBytes, sizeof kBytes);
  sha1_final(&sha);
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_get_digest(&sha, digest);
  std::memcpy(session->kek, digest, sizeof session->kek);
  explicit_bzero(k, sizeof k);
  explicit_bzero(kBytes, sizeof kBytes);
  explicit_bzero(digest, sizeof digest);
  explicit_bzero(k1, sizeof k1);
  explicit_bzero(pskTable, sizeof pskTable);

  // Stored last: the failure returns above leave the table as it was, and the unique_ptr wipes
  // what was begun.
  sessions_[id] = std::move(session);
  std::memcpy(output, reply, sizeof reply);
  return S_OK;
}

HRESULT SysifDriver::Ini2(const std::uint8_t* input, std::uint8_t* output) {
  auto it = sessions_.find(LoadLe32(input + 4));
  if (it == sessions_.end() || it->second->state != Session::State::AwaitIni2)
    return E_INVALIDARG;
  Session& session = *it->second;
  // A wrong proof removes the session, so each Ini1 allows a single try. An unknown id or a wrong
  // state changes nothing.
  if (!SameMac(input + 8, session.mc)) {
    sessions_.erase(it);
    return E_ACCESSDENIED;
  }
  session.state = Session::State::AwaitIni3;
  std::memcpy(output, session.md, SHA1_DIGEST_SIZE);
  if (wrongMd_) output[SHA1_DIGEST_SIZE - 1] ^= 0x01;
  return S_OK;
}

HRESULT SysifDriver::Ini3(const std::uint8_t* input, std::uint8_t* output) {
  auto it = sessions_.find(LoadLe32(input + 4));
  if (it == sessions_.end() || it->second->state != Session::State::AwaitIni3)
    return E_INVALIDARG;
  Session& session = *it->second;

  // SK from E under KEK; then the context keyed with SK answers Z.
  std::uint8_t sk[16];
  std::memcpy(sk, input + 8, sizeof sk);
  // The 16 bytes are two cipher blocks, deciphered one by one. The second BlowfishInitialize
  // replaces the schedule made from kek, and the new one stays for the capsules of this session.
  BlowfishInitialize(&session.context, session.kek, sizeof session.kek);
  Decipher(&session.context, sk);
  Decipher(&session.context, sk + 8);
  BlowfishInitialize(&session.context, sk, sizeof sk);
  explicit_bzero(sk, sizeof sk);
  explicit_bzero(session.kek, sizeof session.kek);

  std::uint8_t answer[8];
  StoreLe32(answer, MiscCommon::Z[0]);
  StoreLe32(answer + 4, MiscCommon::Z[1] ^ (wrongZ_ ? 1u : 0u));
  Encipher(&session.context, answer);
  std::memcpy(output, answer, sizeof answer);
  session.state = Session::State::Established;
  session.nextMessageId = 0;
  return S_OK;
}

// Works in any state, so a half-done handshake can be ended as well. Erasing the entry also wipes
// its keys.
HRESULT SysifDriver::EndSession(const std::uint8_t* input, std::uint32_t inputSize) {
  if (!sessionsSupported_) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  if (inputSize != 4) return E_INVALIDARG;
  auto it = sessions_.find(LoadLe32(input));
  if (it == sessions_.end()) return E_INVALIDARG;
  sessions_.erase(it);
  return S_OK;
}

HRESULT SysifDriver::Capsule(const std::uint8_t* input, std::uint32_t inputSize,
                             std::uint8_t* output, std::uint32_t outputSize,
                             std::uint32_t* bytesReturned) {
  using MiscCommon::CapsuleLength;
  constexpr std::uint32_t kHeader = MiscCommon::MessageCapsule::kPayload;
  constexpr std::uint32_t kOverhead = MiscCommon::MessageCapsule::kOverhead;
  constexpr std::uint32_t kMessageHeader = MiscCommon::EncapsuledRequest::kInput;
  constexpr std::uint32_t kMessageOverhead = MiscCommon::EncapsuledRequest::kOverhead;

  // The capsule's header: lengths that agree with each other and with the call.
  if (inputSize < kOverhead) return E_INVALIDARG;
  const std::uint32_t payloadLength = LoadLe32(input);
  const std::uint32_t total = LoadLe32(input + 4);
  const std::uint32_t sessionId = LoadLe32(input + 8);
  // Besides agreeing with the call, the payload must be long enough for an empty request, which
  // keeps the fixed-offset reads of the message inside area.
  if (total != inputSize || payloadLength < kMessageOverhead ||
      CapsuleLength(payloadLength) != total)
    return E_INVALIDARG;

  Session* session = nullptr;
  if (sessionsSupported_) {
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || it->second->state != Session::State::Established)
      return E_ACCESSDENIED;
    session = it->second.get();
  } else if (sessionId != 0) {
    return E_INVALIDARG;
  }

  // The request message, deciphered.
  std::vector<std::uint8_t> area(input + kHeader, input + total - 4);
  if (session)
    for (std::size_t i = 0; i + 8 <= area.size(); i += 8) Decipher(&session->context, &area[i]);
  const std::uint8_t* message = area.data();
  const std::uint32_t messageId = LoadLe32(message);
  const std::uint32_t controlCode = LoadLe32(message + 8);
  const std::uint32_t innerInput = LoadLe32(message + 12);
  const std::uint32_t innerOutput = LoadLe32(message + 16);
  // The sum is done in 64 bits because innerInput comes from the wire: near 0xFFFFFFFF a 32-bit
  // sum would wrap and could match a small payload. It also bounds the read of the four bytes
  // after the input, which must be zero.
  if (LoadLe32(message + 4) != payloadLength ||
      std::uint64_t(innerInput) + kMessageOverhead != payloadLength ||
      LoadLe32(message + kMessageHeader + innerInput) != 0)
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // Ids run 0, 1, 2 and so on within a session and advance only when a capsule is answered. A
  // repeated or skipped id is refused, while a request that failed can be sent again under the
  // same id.
  if (session && messageId != session->nextMessageId) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // The reply buffer must hold a reply of the declared output length.
  if (CapsuleLength(innerOutput) > outputSize) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  if (controlCode != IOCTL_MISC_CALL_FUNCTION) return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);

  HRESULT hr = S_OK;
  std::vector<std::uint8_t> reply =
      MiscFunction(message + kMessageHeader, innerInput, innerOutput, hr);
  if (FAILED(hr)) return hr;
  // Logged only once the packet is accepted; busy and unsupported answers count as accepted.
  messages_.push_back({sessionId, messageId, controlCode, innerOutput,
                       std::vector<std::uint8_t>(message + kMessageHeader,
                                                 message + kMessageHeader + innerInput)});

  // The reply capsule, shaped as configured, never written past the buffer.
  std::uint32_t claimed = std::uint32_t(reply.size());
  if (shape_ == ReplyShape::Short) reply.resize(std::min<std::size_t>(reply.size(), shortLength_));
  if (shape_ == ReplyShape::Oversized) reply.push_back(0);
  if (shape_ == ReplyShape::Short || shape_ == ReplyShape::Oversized) claimed = std::uint32_t(reply.size());
  // Only whole blocks are written: a 10-byte reply takes (10 + 7) / 8 = 2 blocks, or fewer if the
  // buffer has no room for them.
  const std::uint32_t capacityBlocks = (outputSize - kOverhead) / 8;
  const std::uint32_t blocks =
      std::min<std::uint32_t>(std::uint32_t((reply.size() + 7) / 8), capacityBlocks);
  // Zeroed first, so the padding behind the reply is zero when its block is enciphered.
  std::memset(output, 0, kOverhead + 8 * blocks);
  StoreLe32(output, claimed);
  StoreLe32(output + 4, kOverhead + 8 * blocks);
  StoreLe32(output + 8, sessionId);
  std::memcpy(output + kHeader, reply.data(), std::min<std::size_t>(reply.size(), 8 * blocks));
  if (session)
    for (std::uint32_t i = 0; i < blocks; ++i) Encipher(&session->context, output + kHeader + 8 * i);
  // Changes only the stated total; the data and bytesReturned keep the size really written.
  if (shape_ == ReplyShape::TotalBeyondBuffer) StoreLe32(output + 4, outputSize + 8);
  if (bytesReturned) *bytesReturned = kOverhead + 8 * blocks;
  if (session) ++session->nextMessageId;
  return S_OK;
}

std::vector<std::uint8_t> SysifDriver::MiscFunction(const std::uint8_t* packet,
                                                    std::uint32_t inputLength,
                                                    std::uint32_t outputLength, HRESULT& hr) {
  // Header: function, sub-code, input length, output length, both counting the whole packet.
  if (inputLength < 8 || LoadLe16(packet + 2) != inputLength ||
      LoadLe16(packet + 4) != outputLength || outputLength == 0) {
    hr = E_INVALIDARG;
    return {};
  }
  // Byte 8 chooses the action: 0 reads the timer, 1 first sets it from byte 9. Both lengths must
  // therefore reach byte 9.
  const bool timer = packet[0] == 0x91 && packet[1] == 0x02 && inputLength >= 10 &&
                     outputLength >= 10 && packet[8] <= 1;
  if (!timer) {
    std::vector<std::uint8_t> reply(packet, packet + std::min(inputLength, outputLength));
    reply[0] = kStatusUnsupported;
    return reply;
  }

  std::vector<std::uint8_t> reply(packet, packet + 10);
  // Busy goes before the configured status and uses up one count; the timer stays as it is.
  if (busy_ > 0) {
    --busy_;
    reply[0] = kStatusBusy;
    return reply;
  }
  reply[0] = status_.value_or(0);
  if (reply[0] != 0) return reply;
  if (packet[8] == 1) timer_ = packet[9];
  // Set or read, byte 9 returns the timer now in force: with the timer at 6, a read that carries
  // 200 there gets 6 back.
  reply[9] = timer_;
  return reply;
}

HRESULT SysifDriver::ModelNumber(std::uint8_t* output, std::uint32_t outputSize,
                                 std::uint32_t* bytesReturned) {
  // Room for the full block is required even when fewer bytes are configured to be written.
  if (outputSize < sizeof modelBlock_) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(output, modelBlock_, modelReplyLength_);
  if (bytesReturned) *bytesReturned = modelReplyLength_;
  return S_OK;
}

}  // namespace simulator
