// The simulated system-interface driver's request handling: any control code with any input
// and output sizes, raw or as the steps of a client that holds real sessions (handshakes done
// in the harness, capsules it builds and enciphers itself, so the capsule checks are reached
// with a session and in clear), under the driver's own faults.
//
// Properties: the driver never writes past the output size nor reports more bytes than it;
// a failure reports no bytes, leaves the output as it was and changes neither the timer nor
// the session table (but for a wrong proof, which ends its handshake); every result is S_OK or one of the driver's failure codes; its session
// table never holds more than kMaxSessions and its log never more than kMessageLogLimit; an
// established client's well-formed timer packet is answered in a reply capsule that deciphers
// to it, with the timer read or set as asked (or the busy / configured status, changing
// nothing).
//
// Input: a flags byte (bit 0: sessions not supported), then operations, each an opcode byte
// with its operands, until the input ends.
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device-access/protocol/CameraLightTimerPacket.h"
#include "device-access/protocol/HandshakeMessages.h"
#include "device-access/protocol/MessageCapsule.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SessionKeys.h"
#include "fuzz/fuzz_input.h"
#include "platform/core/byte_order.h"
#include "platform/core/hresult.h"
#include "simulator/DriverCipher.h"
#include "simulator/DriverKeyAgreement.h"
#include "simulator/SysifDriver.h"
#include "tests/simulator/sysif_driver_test_peer.h"

namespace {

using fuzz::Check;
using fuzz::FuzzInput;
using namespace MiscCommon;
using platform::LoadLe32;
using platform::StoreLe32;
using simulator::SysifDriver;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCanary = 32;
constexpr std::uint8_t kFill = 0xA5;

const HRESULT kDriverCodes[] = {
    S_OK,
    E_INVALIDARG,
    E_ACCESSDENIED,
    E_FAIL,
    HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
    HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
    HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
    HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION),
    HRESULT_FROM_WIN32(ERROR_BUSY),  // injected
};

struct Client {
  std::uint32_t id = 0;
  std::uint32_t next = 0;  // the next message id
  std::uint8_t sk[kSessionKeyBytes] = {};
  std::shared_ptr<simulator::DriverCipher> cipher;  // keyed with sk
  bool established = false;
};

// Handshakes per input: enough to overfill the session table, few enough to keep runs short.
constexpr unsigned kMaxHandshakes = 2 * SysifDriver::kMaxSessions + 8;

struct Harness {
  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  bool sessions = true;
  std::uint32_t issued = 0;  // session ids handed out: 0x5E550000 + n
  std::vector<Client> clients;
  std::size_t faults = 0;    // faults switched on: results may be injected ones
  bool unsure = false;       // a client's session may have been evicted or ended behind its back
  unsigned handshakes = 0;

  // One driver call with the sizes given; checks the properties every call keeps.
  HRESULT Call(std::uint32_t code, const Bytes& input, std::uint32_t outputSize, Bytes* output = nullptr,
               std::uint8_t shape = 0) {
    // Each "Ini1" draws the next session id and fixed values.
    simulator::DriverDraws draws;
    draws.exponent.assign(simulator::kExponentBytes, 0x5A);
    draws.exponent[0] = 0xC3;
    for (std::size_t i = 0; i < draws.nonce.size(); ++i) draws.nonce[i] = std::uint8_t(i * 13 + issued);
    draws.sessionId = 0x5E550000 + issued;
    simulator::SysifDriverTestPeer::FixDraws(*driver, draws);

    Bytes buffer(outputSize + kCanary, kFill);
    const std::uint8_t* in = (shape & 1) ? nullptr : input.empty() ? nullptr : input.data();
    std::uint8_t* out = (shape & 2) ? nullptr : buffer.data();
    std::uint32_t returned = 0xFFFFFFFF;
    const std::uint8_t timerBefore = driver->Timer();
    const std::size_t sessionsBefore = driver->OpenSessions();
    if (sessionsBefore == SysifDriver::kMaxSessions) unsure = true;
    const HRESULT hr = driver->DeviceIoControlSync(code, in, std::uint32_t(input.size()), out, outputSize,
                                                   (shape & 4) ? nullptr : &returned);
    if (hr == S_OK && code == IOCTL_MISC_SESSION && input.size() >= 4 && std::memcmp(input.data(), "Ini1", 4) == 0)
      ++issued;
    if (hr == S_OK && code == IOCTL_MISC_END_SESSION) unsure = true;
    Check(std::all_of(buffer.end() - kCanary, buffer.end(), [](std::uint8_t b) { return b == kFill; }),
          "the driver never writes past the output size");
    if (!(shape & 4)) Check(returned <= outputSize, "the driver never reports more bytes than the output holds");
    Check(std::find(std::begin(kDriverCodes), std::end(kDriverCodes), hr) != std::end(kDriverCodes),
          "the result is S_OK or one of the driver's codes");
    if (FAILED(hr)) {
      if (!(shape & 4)) Check(returned == 0, "a failure reports no bytes");
      Check(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == kFill; }),
            "a failure leaves the output as it was");
      Check(driver->Timer() == timerBefore, "a failure leaves the timer alone");
      // A wrong client proof ends its handshake; nothing else that fails drops a session.
      if (hr != E_ACCESSDENIED) Check(driver->OpenSessions() == sessionsBefore, "a failure keeps the sessions");
    }
    Check(driver->OpenSessions() <= SysifDriver::kMaxSessions, "the session table stays bounded");
    if (output) output->assign(buffer.begin(), buffer.end() - kCanary);
    return hr;
  }

  // The client's "Ini1", the same every time (its exponent is fixed).
  static const Bytes& MakeIni1(const std::uint8_t* exponent) {
    static const Bytes req = [&] {
      Bytes r(Ini1Request::kSize, 0);
      std::memcpy(r.data(), kTagIni1, 4);
      simulator::PublicValue(exponent, simulator::kExponentBytes, r.data() + Ini1Request::kPublicValue);
      for (std::uint32_t i = 0; i < kNonceBytes; ++i) r[Ini1Request::kNonce + i] = std::uint8_t(0x40 + i);
      return r;
    }();
    return req;
  }

  // A client handshake up to `steps` messages (3: established).
  void Handshake(unsigned steps, bool wrongProof) {
    std::uint8_t x[simulator::kExponentBytes];
    for (std::size_t i = 0; i < sizeof x; ++i) x[i] = std::uint8_t(0x91 ^ i);
    x[0] |= 0x80;
    if (++handshakes > kMaxHandshakes) return;
    const Bytes& req = MakeIni1(x);
    Bytes reply;
    if (Call(IOCTL_MISC_SESSION, req, Ini1Reply::kSize, &reply) != S_OK) return;
    Client c;
    c.id = LoadLe32(reply.data() + Ini1Reply::kSessionId);
    if (steps >= 2) {
      std::uint8_t table[kPskTableBytes];
      const std::uint8_t* psk = WritePskTable(table);
      std::uint8_t nonces[2 * kNonceFieldBytes], k1[20], mc[20];
      std::memcpy(nonces, req.data() + Ini1Request::kNonce, kNonceFieldBytes);
      std::memcpy(nonces + kNonceFieldBytes, reply.data() + Ini1Reply::kNonce, kNonceFieldBytes);
      unsigned n = 0;
      HMAC(EVP_sha1(), psk, kPskLength, nonces, sizeof nonces, k1, &n);
      Bytes pair(req.begin() + Ini1Request::kPublicValue, req.begin() + Ini1Request::kPublicValue + kNumberBytes);
      pair.insert(pair.end(), reply.begin() + Ini1Reply::kPublicValue, reply.begin() + Ini1Reply::kPublicValue + kNumberBytes);
      HMAC(EVP_sha1(), k1, sizeof k1, pair.data(), pair.size(), mc, &n);
      if (wrongProof) mc[3] ^= 1;
      Bytes ini2(Ini2Request::kSize, 0);
      std::memcpy(ini2.data(), kTagIni2, 4);
      StoreLe32(ini2.data() + Ini2Request::kSessionId, c.id);
      std::memcpy(ini2.data() + Ini2Request::kProof, mc, kProofBytes);
      if (Call(IOCTL_MISC_SESSION, ini2, Ini2Reply::kSize) != S_OK) return;
    }
    if (steps >= 3) {
      std::uint8_t k[kNumberBytes], digest[20];
      simulator::SharedValue(reply.data() + Ini1Reply::kPublicValue, x, sizeof x, k);
      SHA1(k, sizeof k, digest);
      for (std::uint32_t i = 0; i < kSessionKeyBytes; ++i) c.sk[i] = std::uint8_t(0x17 * (i + 1) + issued);
      Bytes ini3(Ini3Request::kSize, 0);
      std::memcpy(ini3.data(), kTagIni3, 4);
      StoreLe32(ini3.data() + Ini3Request::kSessionId, c.id);
      std::memcpy(ini3.data() + Ini3Request::kEncipheredKey, c.sk, kSessionKeyBytes);
      const simulator::DriverCipher kek(digest);
      kek.Encipher(ini3.data() + Ini3Request::kEncipheredKey);
      kek.Encipher(ini3.data() + Ini3Request::kEncipheredKey + 8);
      Bytes answer;
      if (Call(IOCTL_MISC_SESSION, ini3, Ini3Reply::kSize, &answer) != S_OK) return;
      c.cipher = std::make_shared<simulator::DriverCipher>(c.sk);
      c.cipher->Decipher(answer.data());
      c.established = LoadLe32(answer.data()) == Z[0];
    }
    if (steps < 3) return;
    if (clients.size() == 4) clients.erase(clients.begin());
    clients.push_back(c);
  }

  // One capsule from a client (or in clear), its fields possibly broken by the input.
  void Capsule(FuzzInput& in, Client* c) {
    const std::uint8_t how = in.Byte();
    Bytes packet;
    bool timer = false;
    std::uint8_t op = 0, time = 0;
    if (how & 1) {
      packet = in.Bytes(in.Byte() % 40);
    } else {
      op = in.Byte() % 3;  // 2: an operation the driver does not know
      time = in.Byte();
      const auto p = CameraLightTimerPacket::Make(op, time);
      packet.assign(p.begin(), p.end());
      timer = op <= 1;
    }
    const std::uint32_t outputLength = (how & 2) ? in.Le16() % 64 : std::uint32_t(packet.size() >= 6 ? platform::LoadLe16(packet.data() + 4) : 0);
    const std::uint32_t payload = std::uint32_t(packet.size()) + EncapsuledRequest::kOverhead;
    Bytes message(payload, 0);
    const std::uint32_t id = c ? c->next : 0;
    StoreLe32(message.data() + EncapsuledRequest::kMessageId, (how & 4) ? in.Le32() % 4 + id : id);
    StoreLe32(message.data() + EncapsuledRequest::kMessageSize, payload);
    StoreLe32(message.data() + EncapsuledRequest::kControlCode, (how & 8) ? in.Le32() : IOCTL_MISC_CALL_FUNCTION);
    StoreLe32(message.data() + EncapsuledRequest::kInputLength, std::uint32_t(packet.size()));
    StoreLe32(message.data() + EncapsuledRequest::kOutputLength, outputLength);
    std::copy(packet.begin(), packet.end(), message.begin() + EncapsuledRequest::kInput);
    if (how & 16) {
      const std::size_t at = in.Byte() % message.size();
      message[at] ^= std::uint8_t(1 + in.Byte() % 255);
    }

    const std::uint32_t total = std::uint32_t(CapsuleLength(payload));
    Bytes capsule(total, 0);
    StoreLe32(capsule.data() + MessageCapsule::kPayloadLength, payload);
    StoreLe32(capsule.data() + MessageCapsule::kTotalLength, total);
    StoreLe32(capsule.data() + MessageCapsule::kSessionId, c ? c->id : 0);
    std::copy(message.begin(), message.end(), capsule.begin() + MessageCapsule::kPayload);
    if (c && sessions)
      for (std::uint32_t i = MessageCapsule::kPayload; i + 8 + 4 <= total; i += 8) c->cipher->Encipher(capsule.data() + i);
    if (how & 32) {
      const std::size_t at = in.Byte() % capsule.size();
      capsule[at] ^= std::uint8_t(1 + in.Byte() % 255);
    }
    std::uint32_t outputSize = std::uint32_t(CapsuleLength(outputLength));
    if (how & 64) outputSize = std::uint32_t(std::max<int>(0, int(outputSize) + int(std::int8_t(in.Byte()))));

    const bool clean = !(how & (4 | 8 | 16 | 32 | 64)) && faults == 0 && !unsure && (!sessions || (c && c->established));
    const std::uint8_t timerBefore = driver->Timer();
    Bytes reply;
    const HRESULT hr = Call(IOCTL_MISC_ENCAPSULED, capsule, outputSize, &reply);
    if (SUCCEEDED(hr) && c) ++c->next;
    if (!clean || !timer || (how & 2)) return;
    Check(hr == S_OK, "a well-formed capsule of an established client is answered");
    const std::uint32_t returned = LoadLe32(reply.data() + MessageCapsule::kTotalLength);
    Check(returned <= outputSize && LoadLe32(reply.data() + MessageCapsule::kPayloadLength) == CameraLightTimerPacket::kSize &&
              LoadLe32(reply.data() + MessageCapsule::kSessionId) == (c ? c->id : 0),
          "the reply capsule's header fits the reply");
    if (c && sessions)
      for (std::uint32_t i = MessageCapsule::kPayload; i + 8 + 4 <= returned; i += 8) c->cipher->Decipher(reply.data() + i);
    const std::uint8_t* r = reply.data() + MessageCapsule::kPayload;
    Check(r[CameraLightTimerPacket::kSubCodeAt] == CameraLightTimerPacket::kSubCode &&
              r[CameraLightTimerPacket::kOperation] == op,
          "the reply deciphers to the packet sent");
    Check(r[CameraLightTimerPacket::kStatus] == kStatusSuccess, "a timer packet without faults succeeds");
    Check(r[CameraLightTimerPacket::kTime] == (op ? time : timerBefore) && driver->Timer() == (op ? time : timerBefore),
          "the timer is read or set as asked");
  }

  // Switches one of the driver's faults on or off.
  void Fault(FuzzInput& in) {
    const std::uint8_t which = in.Byte() % 9;
    const std::uint8_t arg = in.Byte();
    static constexpr simulator::CallKind kKinds[] = {
        simulator::CallKind::Probe,      simulator::CallKind::Ini1,    simulator::CallKind::Ini2,
        simulator::CallKind::Ini3,       simulator::CallKind::EndSession, simulator::CallKind::Capsule,
        simulator::CallKind::ModelNumber};
    ++faults;
    switch (which) {
      case 0:
        driver->FailNext(kKinds[arg % 7], arg & 0x80 ? HRESULT_FROM_WIN32(ERROR_BUSY) : E_FAIL,
                         arg >> 4 & 3);
        break;
      case 1: driver->ReplyBusy(arg % 4); break;
      case 2: driver->SetStatus(arg & 1 ? std::optional<std::uint8_t>(arg >> 1) : std::nullopt); break;
      case 3: driver->SetWrongMd(arg & 1); break;
      case 4: driver->SetWrongZ(arg & 1); break;
      case 5: driver->SetCapsuleReplyShape(simulator::ReplyShape(arg % 4), arg >> 2); break;
      case 6: driver->SetModelNumberReplyLength(arg); break;
      case 7: driver->SetTimer(arg); --faults; break;
      default: driver->SetSessionsSupported(arg & 1); sessions = arg & 1; break;
    }
  }

  // Any code, input and sizes; the input may start with a tag and a session id the driver knows.
  void Raw(FuzzInput& in) {
    static constexpr std::uint32_t kCodes[] = {IOCTL_MISC_SESSION, IOCTL_MISC_END_SESSION, IOCTL_MISC_ENCAPSULED,
                                               IOCTL_MISC_GET_MODEL_NUMBER, IOCTL_MISC_CALL_FUNCTION};
    const std::uint8_t pick = in.Byte();
    const std::uint32_t code = pick < 0xF0 ? kCodes[pick % std::size(kCodes)] : in.Le32();
    const std::uint8_t head = in.Byte();
    Bytes input;
    if (head & 1) {
      static const char* const kTags[] = {kTagIni1, kTagIni2, kTagIni3, "Ini4"};
      input.assign(kTags[head >> 1 & 3], kTags[head >> 1 & 3] + 4);
    }
    if (head & 8) {
      input.resize(input.size() + 4);
      StoreLe32(input.data() + input.size() - 4,
                clients.empty() ? 0x5E550000 + (head >> 4) : clients[(head >> 4) % clients.size()].id);
    }
    const Bytes rest = in.Bytes(in.Le16() % 300);
    input.insert(input.end(), rest.begin(), rest.end());
    const std::uint32_t outputSize = in.Le16() % 300;
    Call(code, input, outputSize, nullptr, in.Byte() & 7);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Harness h;
  const std::uint8_t flags = in.Byte();
  if (flags & 1) {
    h.sessions = false;
    h.driver->SetSessionsSupported(false);
  }
  for (unsigned ops = 0; !in.Empty() && ops < 64; ++ops) {
    const std::uint8_t op = in.Byte();
    switch (op % 8) {
      case 0: h.Raw(in); break;
      case 1: {
        const unsigned steps = 1 + in.Byte() % 3;
        h.Handshake(steps, in.Byte() == 0xFF);
        break;
      }
      case 2:
      case 3: {
        Client* c = h.clients.empty() || !h.sessions ? nullptr : &h.clients[in.Byte() % h.clients.size()];
        h.Capsule(in, c);
        break;
      }
      case 4: {
        if (h.clients.empty()) break;
        Bytes end(4);
        StoreLe32(end.data(), h.clients[in.Byte() % h.clients.size()].id);
        h.Call(IOCTL_MISC_END_SESSION, end, 0);
        break;
      }
      case 5: {  // a flood of handshakes that stop after "Ini1"
        const unsigned n = in.Byte() % 80;
        for (unsigned i = 0; i < n; ++i) h.Handshake(1, false);
        break;
      }
      case 6: {  // many capsules, more than the log keeps
        const std::size_t logBefore = h.driver->Messages().size();
        const unsigned n = 8u * in.Byte();
        const std::size_t at = in.Byte();
        Client* c = h.clients.empty() || !h.sessions ? nullptr : &h.clients[at % h.clients.size()];
        const Bytes timerRead = {0, 0};  // how: a timer packet; operation 0
        for (unsigned i = 0; i < n; ++i) {
          fuzz::FuzzInput fixed(timerRead.data(), timerRead.size());
          h.Capsule(fixed, c);
        }
        const std::size_t logAfter = h.driver->Messages().size();
        Check(logAfter <= SysifDriver::kMessageLogLimit && logAfter >= std::min(logBefore, logAfter),
              "the message log stays bounded");
        break;
      }
      default: h.Fault(in); break;
    }
  }
  Check(h.driver->Messages().size() <= SysifDriver::kMessageLogLimit, "the message log stays bounded");
  return 0;
}
