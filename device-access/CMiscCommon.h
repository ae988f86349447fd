#pragma once
// The driver session: the handshake that authenticates the component to the system-interface
// driver and agrees a session key, and the capsule transport that carries every later request
// enciphered with that key. The message layouts are in device-access/protocol/.
//
// One transport call at a time: EncapsuledDeviceIoControl and EndSession hold m_Lock for their
// whole duration, so overlapping calls cannot race on the message id, the cipher context, or a
// context that EndSession is freeing. The handshake takes the lock only where it changes the
// session's state, so a capsule call during the handshake is refused, not queued behind it.
//
// The handshake runs on the thread pool and keeps an object owned by a std::shared_ptr alive
// until it ends.
#include <cstdint>
#include <memory>
#include <mutex>

#include "device-access/protocol/MessageCapsule.h"
#include "device-access/MiscError.h"
#include "device-access/primitives/blowfish.h"
#include "platform/core/types.h"
#include "platform/devices/IDeviceIoControl.h"
#include "platform/runtime/async_operation.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"

namespace MiscCommon {

// The primitives the session calls. The defaults are the component's own; tests replace single
// entries to reach the failure paths that the real primitives never take.
struct SessionPrimitives {
  bool (*hdrand_init)();
  std::int32_t (*hdrand_test)();
  std::uint32_t (*hdrand)();
  bool (*pow2mod)(std::uint32_t*, std::uint32_t, const std::uint32_t*, std::uint32_t,
                  const std::uint32_t*, std::uint32_t);
  bool (*powmod)(std::uint32_t*, std::uint32_t, const std::uint32_t*, std::uint32_t,
                 const std::uint32_t*, std::uint32_t, const std::uint32_t*, std::uint32_t);
  bool (*BlowfishInitialize)(BlowfishContext*, const std::uint8_t*, std::uint32_t);
  bool (*BlowfishEncipher)(const BlowfishContext*, std::uint32_t*, std::uint32_t*);
  bool (*BlowfishDecipher)(const BlowfishContext*, std::uint32_t*, std::uint32_t*);
};
const SessionPrimitives& DefaultSessionPrimitives();

class CMiscCommonTestPeer;

class CMiscCommon : public std::enable_shared_from_this<CMiscCommon> {
 public:
  // Takes its own reference on the device interface (which may be null).
  explicit CMiscCommon(rt::com_ptr<rt::devices::IDeviceIoControl> deviceIoControl);
  // Zeroes and frees a context still held; sends nothing to the driver.
  ~CMiscCommon();
  CMiscCommon(const CMiscCommon&) = delete;
  CMiscCommon& operator=(const CMiscCommon&) = delete;

  // Runs _Initialize on the thread pool; the operation completes with its result and holds a
  // reference to the object until then.
  rt::IAsyncOperation<MiscError> InitializeAsync();
  // Ends an established session with the driver; nothing is sent without one.
  void EndSession();
  // Replaces the last-error text; a null text gives the empty text.
  void SetErrorText(const char16_t* text);

  // Sends one device-control request inside a capsule and copies the driver's output bytes to
  // output. False leaves the reason in the thread's last-error value. input and output may be
  // the same buffer.
  bool EncapsuledDeviceIoControl(std::uint32_t controlCode, const BYTE* input,
                                 std::uint32_t inputLength, BYTE* output,
                                 std::uint32_t outputLength, std::uint32_t* returned);

 private:
  friend class CMiscCommonTestPeer;
  struct Handshake;  // the handshake's working memory, wiped when it ends
  struct CipherDirection;

  MiscError _Initialize();
  // One helper per handshake message; each stores its failure's text and returns its result.
  MiscError _SendIni1(Handshake& h);
  MiscError _SendIni2(Handshake& h);
  MiscError _SendIni3(Handshake& h);

  // A new zero-filled capsule for a payload of length bytes (copied in when given), with its
  // payload and total lengths set; null when it cannot be allocated.
  BYTE* _InitializeMessageCapsule(const BYTE* payload, std::uint32_t length);
  MiscError _Encrypt(BYTE* capsule);
  // bufferLength is the size of the block the capsule lives in: a total length beyond it (or
  // below 16) is refused, so deciphering stays inside the block. So is a capsule whose first
  // min(payload length, wanted) payload bytes run past the deciphered blocks.
  MiscError _Decrypt(BYTE* capsule, std::uint32_t bufferLength, std::uint32_t wanted);
  // Runs the cipher over the capsule's blocks in ascending order.
  MiscError _CipherBlocks(BYTE* capsule, std::uint32_t total, const CipherDirection& direction);

  void SendEndSession(std::uint32_t sessionId);
  static void ReleaseContext(BlowfishContext* context);
  void SetInitializeError(const char16_t* rest);

  std::uint32_t m_SessionId = 0;
  std::uint32_t m_MessageId = 0;
  BlowfishContext* m_BlowfishContext = nullptr;
  rt::com_ptr<rt::devices::IDeviceIoControl> m_DeviceIoControl;
  std::uint32_t m_SessionRequired = 1;
  rt::hstring m_ErrorText;

  std::mutex m_Lock;           // session state and transport; see the top of the file
  std::mutex m_ErrorTextLock;  // m_ErrorText only; taken last, never held while taking m_Lock
  const SessionPrimitives* m_Primitives = &DefaultSessionPrimitives();
};

}  // namespace MiscCommon
