#pragma once
// The driver session: the handshake that authenticates the component to the system-interface
// driver and agrees a session key, and the capsule transport that carries every later request
// enciphered with that key.
//
// Wire layouts (every multi-byte field little-endian):
//   probe        IOCTL_MISC_SESSION, no input, no output
//   "Ini1"       in 160: tag, A (132), Nc (20), 4 zero    out 160: session id, B (132), Nd (20), 4
//   "Ini2"       in 28: tag, session id, Mc (20)          out 20: Md
//   "Ini3"       in 24: tag, session id, E (16)           out 8: Z enciphered under SK
//   end          IOCTL_MISC_END_SESSION, in 4: session id
//   capsule      IOCTL_MISC_ENCAPSULED, a MessageCapsule each way (layouts below)
//
// One transport call at a time: EncapsuledDeviceIoControl and EndSession hold m_Lock for their
// whole duration, so overlapping calls cannot race on the message id, the cipher context, or a
// context that EndSession is freeing. The handshake takes the lock only where it changes the
// session's state, so a capsule call during the handshake is refused, not queued behind it.
#include <cstdint>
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

class CMiscCommon {
 public:
  // Takes its own reference on the device interface (which may be null).
  explicit CMiscCommon(rt::com_ptr<rt::devices::IDeviceIoControl> deviceIoControl);
  // Zeroes and frees a context still held; sends nothing to the driver.
  ~CMiscCommon();
  CMiscCommon(const CMiscCommon&) = delete;
  CMiscCommon& operator=(const CMiscCommon&) = delete;

  // Runs _Initialize on the thread pool; the operation completes with its result. The object
  // must outlive the operation (its owner waits for it).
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

  MiscError _Initialize();
  // A new zero-filled capsule for a payload of length bytes (copied in when given), with its
  // payload and total lengths set; null when it cannot be allocated.
  BYTE* _InitializeMessageCapsule(const BYTE* payload, std::uint32_t length);
  MiscError _Encrypt(BYTE* capsule);
  // bufferLength is the size of the block the capsule lives in: a total length beyond it (or
  // below 16) is refused, so deciphering stays inside the block.
  MiscError _Decrypt(BYTE* capsule, std::uint32_t bufferLength);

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
