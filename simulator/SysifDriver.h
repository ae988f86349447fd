#pragma once
// The system-interface driver's side of the device-control protocol, as a device interface:
// the session probe, the "Ini1" / "Ini2" / "Ini3" handshake, the end of a session, message
// capsules carrying misc-function packets (the camera-light timer), and the model-number block.
//
// It is a second implementation of the protocol, as a real driver is: it shares with the
// component only the wire contract (layouts, P, Z and the default pre-shared key) and computes
// its side with OpenSSL and GMP. Every request is checked before it is used: a wrong tag or
// size, non-zero reserved bytes, an unknown session, a wrong client proof, a capsule that does
// not decipher to a well-formed request message is refused with a failure HRESULT and changes
// nothing. It holds at most kMaxSessions sessions (a new "Ini1" on a full table evicts the least
// recently used half-done handshake first, else the least recently used session) and logs the
// last kMessageLogLimit messages. Tests can steer faults into it. Thread-safe (one lock).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/IDeviceIoControl.h"

namespace simulator {

// What FailNext can make fail.
enum class CallKind { Probe, Ini1, Ini2, Ini3, EndSession, Capsule, ModelNumber };

// How the capsule reply is shaped (a fault for all but Normal).
enum class ReplyShape {
  Normal,
  Short,              // only the first ShortLength bytes of the reply packet
  Oversized,          // the payload length claims one byte more than the reply holds
  TotalBeyondBuffer,  // the total length claims 8 bytes more than the reply buffer has
};

// Texts of the model-number block (8-bit texts). Field widths, terminator included where the
// block has one: id 23 (offset 4), BIOS version 5 exactly (27, no terminator), serial 8 (32),
// model 40 (40), extended BIOS 11 (80), WWAN id 1 (91, no terminator), configuration id 36
// (92, the terminator may be left out).
struct ModelNumberTexts {
  std::string id, model, serial, biosVersion, exBios, wwanId, configurationId;
};

// One request message that a capsule carried, as the driver deciphered it.
struct ReceivedMessage {
  std::uint32_t sessionId = 0;
  std::uint32_t messageId = 0;
  std::uint32_t controlCode = 0;
  std::uint32_t outputLength = 0;
  std::vector<std::uint8_t> input;
};

// The values the driver draws for one "Ini1": its exponent (big-endian), its nonce and the
// session id. Fixed only by tests, through SysifDriverTestPeer.
struct DriverDraws {
  std::vector<std::uint8_t> exponent;
  std::array<std::uint8_t, 20> nonce{};
  std::uint32_t sessionId = 0;
};

class SysifDriverTestPeer;

class SysifDriver final : public rt::implements<SysifDriver, rt::devices::IDeviceIoControl> {
 public:
  static constexpr std::size_t kMaxSessions = 64;
  static constexpr std::size_t kMessageLogLimit = 1024;
  // Half-done handshakes spared by eviction (the most recent ones) while another session can go.
  static constexpr std::size_t kFreshHandshakes = 8;
  static constexpr std::size_t kKeyBytes = 16;

  // Sessions supported, timer 0, empty model-number texts, the default key, no faults.
  SysifDriver();
  ~SysifDriver() override;
  static rt::com_ptr<SysifDriver> Create() { return rt::make<SysifDriver>(); }

  // Configuration.
  // false: the probe answers HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) and capsules travel in
  // clear with session id 0.
  void SetSessionsSupported(bool supported);
  // The pre-shared key of later handshakes. By default the driver takes, at each "Ini1", the
  // key of the shared key table.
  void SetPresharedKey(const std::array<std::uint8_t, kKeyBytes>& key);
  // Fails with E_INVALIDARG when a text does not fit its field.
  void SetModelNumberTexts(const ModelNumberTexts& texts);
  void SetTimer(std::uint8_t seconds);
  std::uint8_t Timer() const;
  // The 4 bytes at the end of the "Ini1" reply (they enter K1 as sent).
  void SetIni1ReplyTail(std::uint32_t tail);

  // Faults.
  // The next `times` calls of that kind fail with hr, before anything is looked at.
  void FailNext(CallKind kind, HRESULT hr, unsigned times = 1);
  // The next `times` timer packets are answered busy (status 4), changing nothing.
  void ReplyBusy(unsigned times);
  // Every misc-function reply carries this status (2 = device absent); the work is done only
  // when it is 0. nullopt restores normal answers.
  void SetStatus(std::optional<std::uint8_t> status);
  // The "Ini2" reply differs from Md in its last byte.
  void SetWrongMd(bool wrong);
  // The "Ini3" answer deciphers to Z with its right half changed.
  void SetWrongZ(bool wrong);
  void SetCapsuleReplyShape(ReplyShape shape, std::uint32_t shortLength = 0);
  // The model-number reply writes only this many bytes (128 = all).
  void SetModelNumberReplyLength(std::uint32_t length);

  // Observation.
  // The last kMessageLogLimit messages, oldest first.
  std::vector<ReceivedMessage> Messages() const;
  // Sessions past "Ini1" and not ended (established or in the handshake).
  std::size_t OpenSessions() const;
  std::size_t EstablishedSessions() const;

  HRESULT DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input,
                              std::uint32_t inputSize, std::uint8_t* output,
                              std::uint32_t outputSize, std::uint32_t* bytesReturned) override;

 private:
  friend class SysifDriverTestPeer;
  struct Session;
  struct Request;

  bool TakeFault(CallKind kind, HRESULT& hr);
  HRESULT Handshake(const std::uint8_t* input, std::uint32_t inputSize, std::uint8_t* output,
                    std::uint32_t outputSize, std::uint32_t* bytesReturned);
  HRESULT Ini1(const std::uint8_t* input, std::uint8_t* output);
  HRESULT Ini2(const std::uint8_t* input, std::uint8_t* output);
  HRESULT Ini3(const std::uint8_t* input, std::uint8_t* output);
  HRESULT EndSession(const std::uint8_t* input, std::uint32_t inputSize);
  HRESULT Capsule(const std::uint8_t* input, std::uint32_t inputSize, std::uint8_t* output,
                  std::uint32_t outputSize, std::uint32_t* bytesReturned);
  HRESULT ParseCapsule(const std::uint8_t* input, std::uint32_t inputSize,
                       std::uint32_t outputSize, Request& request);
  void WriteReply(const Request& request, std::vector<std::uint8_t> reply, std::uint8_t* output,
                  std::uint32_t outputSize, std::uint32_t* bytesReturned);
  std::vector<std::uint8_t> MiscFunction(const Request& request, HRESULT& hr);
  HRESULT ModelNumber(std::uint8_t* output, std::uint32_t outputSize,
                      std::uint32_t* bytesReturned);
  bool Draw(DriverDraws& draws);
  void MakeRoom();
  Session* Find(std::uint32_t id);

  mutable std::mutex lock_;
  bool sessionsSupported_ = true;
  std::optional<std::array<std::uint8_t, kKeyBytes>> psk_;
  std::uint8_t timer_ = 0;
  std::uint32_t ini1Tail_ = 0;
  std::uint8_t modelBlock_[128] = {};
  std::uint32_t modelReplyLength_ = 128;
  std::map<CallKind, std::pair<HRESULT, unsigned>> faults_;
  unsigned busy_ = 0;
  std::optional<std::uint8_t> status_;
  bool wrongMd_ = false;
  bool wrongZ_ = false;
  ReplyShape shape_ = ReplyShape::Normal;
  std::uint32_t shortLength_ = 0;
  std::optional<DriverDraws> fixedDraws_;
  std::uint64_t useClock_ = 0;  // orders sessions by their last use
  std::map<std::uint32_t, std::unique_ptr<Session>> sessions_;
  std::deque<ReceivedMessage> messages_;
};

}  // namespace simulator
