// The driver session's capsule transport.
#include <algorithm>
#include <cstring>
#include <string>

#include "device-access/CMiscCommon.h"
#include "device-access/HeapBlock.h"
#include "device-access/protocol/MessageCapsule.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/WireBlock.h"
#include "platform/core/byte_order.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"

namespace MiscCommon {

namespace {

using platform::LoadLe32;
using platform::StoreLe32;

// Takes a long long so that one helper serves both an unsigned block index and a signed HRESULT. A
// failing HRESULT therefore appears as negative decimal: 0x80070005 is appended as -2147024891.
// Digits and the minus sign are ASCII, so widening each char gives the right UTF-16 unit.
std::u16string WithNumber(const char16_t* text, long long n) {
  std::u16string s(text);
  for (char c : std::to_string(n)) s += char16_t(c);
  return s;
}

// Stores the text (when given) and the last-error value of a refused call.
bool Refuse(CMiscCommon& session, const char16_t* text, DWORD lastError) {
  // A null text keeps the more exact one that a failed helper has already stored. The last-error
  // value is set second, so nothing done while storing the text can overwrite it.
  if (text) session.SetErrorText(text);
  SetLastError(lastError);
  return false;
}

}  // namespace

// The texts and the cipher step of one direction of the capsule cipher.
struct CMiscCommon::CipherDirection {
  const char16_t* noContext;
  // A prefix ending in "i = "; the index of the failing block is appended to it.
  const char16_t* blockFailed;
  // A pointer to a member of the primitives table, not to a function, so it is resolved through
  // m_Primitives at each block and a replaced table entry takes effect.
  decltype(SessionPrimitives::BlowfishEncipher) SessionPrimitives::*step;
};

BYTE* CMiscCommon::_InitializeMessageCapsule(const BYTE* payload, std::uint32_t length) {
  // Kept in 64 bits so that a length near the 32-bit limit shows up as too large instead of
  // wrapping to a small allocation. Such a length then takes the same path as a failed allocation.
  const std::uint64_t total = CapsuleLength(length);
  BYTE* capsule = total > UINT32_MAX ? nullptr
                                     : static_cast<BYTE*>(HeapAlloc(GetProcessHeap(),
                                                                    HEAP_ZERO_MEMORY, total));
  if (capsule == nullptr) {
    SetErrorText(u"MiscCommon::CMiscCommon::_InitializeMessageCapsule: HeapAlloc failed.");
    return nullptr;
  }
  StoreLe32(capsule + MessageCapsule::kPayloadLength, length);
  StoreLe32(capsule + MessageCapsule::kTotalLength, std::uint32_t(total));
  // Without a payload the area keeps the zeros from HEAP_ZERO_MEMORY. The caller owns the returned
  // block and has to free it.
  if (payload) std::memcpy(capsule + MessageCapsule::kPayload, payload, length);
  return capsule;
}

MiscError CMiscCommon::_CipherBlocks(BYTE* capsule, std::uint32_t total,
                                     const CipherDirection& direction) {
  if (m_BlowfishContext == nullptr) {
    SetErrorText(direction.noContext);
    return MISC_NOT_OPENED;
  }
  auto step = [&](std::uint32_t* left, std::uint32_t* right) {
    return (m_Primitives->*direction.step)(m_BlowfishContext, left, right);
  };
  // The total must be at least kOverhead or this unsigned subtraction wraps; _Decrypt checks that
  // before calling. A total of 40 leaves 24 bytes, so blocks 0 to 2 are processed.
  const std::uint32_t blocks = (total - MessageCapsule::kOverhead) / 8;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    // Works in place and stops at the first failure, leaving earlier blocks converted and later
    // ones not, so the capsule is of no use after an error.
    if (!CipherBlock(capsule + MessageCapsule::kPayload + 8 * i, step)) {
      SetErrorText(WithNumber(direction.blockFailed, i).c_str());
      return MISC_UNKNOWN;
    }
  }
  return MISC_SUCCESS;
}

MiscError CMiscCommon::_Encrypt(BYTE* capsule) {
  static constexpr CipherDirection kEncipher = {
      u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Context is not initialized.",
      u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Encipher failed. i = ",
      &SessionPrimitives::BlowfishEncipher};
  if (capsule == nullptr) {
    SetErrorText(u"MiscCommon::CMiscCommon::_Encrypt: capsule is NULL");
    return MISC_INVALID_PARAMETER;
  }
  return _CipherBlocks(capsule, LoadLe32(capsule + MessageCapsule::kTotalLength), kEncipher);
}

MiscError CMiscCommon::_Decrypt(BYTE* capsule, std::uint32_t bufferLength, std::uint32_t wanted) {
  static constexpr CipherDirection kDecipher = {
      u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Context is not initialized.",
      u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Decipher failed. i = ",
      &SessionPrimitives::BlowfishDecipher};
  // Both lengths come from the driver: a total below 16 or beyond the block, or payload bytes
  // to be handed out that lie past the deciphered blocks, make it no capsule.
  const bool readable = capsule && bufferLength >= MessageCapsule::kOverhead;
  // An unreadable capsule counts as total 0, which the check below refuses, so its header is not
  // read.
  const std::uint32_t total = readable ? LoadLe32(capsule + MessageCapsule::kTotalLength) : 0;
  // A payload longer than wanted is no error here: with payload length 100 and wanted 64, only 64
  // bytes must be covered, which needs a total of at least 80. The caller reports the excess.
  const std::uint32_t used =
      readable ? std::min(LoadLe32(capsule + MessageCapsule::kPayloadLength), wanted) : 0;
  // The order matters: the first test keeps the subtraction in the last one from wrapping.
  if (total < MessageCapsule::kOverhead || total > bufferLength ||
      used > total - MessageCapsule::kOverhead) {
    SetErrorText(u"MiscCommon::CMiscCommon::_Decrypt: capsule is NULL");
    return MISC_INVALID_PARAMETER;
  }
  return _CipherBlocks(capsule, total, kDecipher);
}

bool CMiscCommon::EncapsuledDeviceIoControl(std::uint32_t controlCode, const BYTE* input,
                                            std::uint32_t inputLength, BYTE* output,
                                            std::uint32_t outputLength, std::uint32_t* returned) {
  // std::mutex is not recursive, so the helpers called below must not take m_Lock themselves.
  std::lock_guard guard(m_Lock);
  // A pointer must be null exactly when its length is 0, so later code can test the length alone.
  if ((input == nullptr) != (inputLength == 0) || (output == nullptr) != (outputLength == 0) ||
      returned == nullptr)
    return Refuse(*this, u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n",
                  ERROR_INVALID_PARAMETER);
  if (m_SessionRequired && m_BlowfishContext == nullptr)
    return Refuse(*this,
                  u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: Session Not Initialized.",
                  ERROR_ACCESS_DENIED);
  *returned = 0;

  // The request message. A size that does not fit its 32-bit field cannot be had. The message
  // and both capsules are wiped and freed however the call ends.
  const std::uint64_t messageSize = std::uint64_t(inputLength) + EncapsuledRequest::kOverhead;
  HeapBlock messageBlock;
  // An oversized message leaves the block empty and ends in the same refusal as a failed
  // allocation.
  if (messageSize <= UINT32_MAX) messageBlock = HeapBlock(messageSize);
  BYTE* message = messageBlock.get();
  if (message == nullptr)
    return Refuse(*this, u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: HeapAlloc failed.\n",
                  ERROR_NOT_ENOUGH_MEMORY);
  StoreLe32(message + EncapsuledRequest::kMessageId, m_MessageId);
  StoreLe32(message + EncapsuledRequest::kMessageSize, std::uint32_t(messageSize));
  StoreLe32(message + EncapsuledRequest::kControlCode, controlCode);
  StoreLe32(message + EncapsuledRequest::kInputLength, inputLength);
  StoreLe32(message + EncapsuledRequest::kOutputLength, outputLength);
  // Input is copied before output is written, which is what lets both be the same buffer.
  if (inputLength) std::memcpy(message + EncapsuledRequest::kInput, input, inputLength);

  // The request capsule, enciphered while a session is required.
  HeapBlock requestBlock = HeapBlock::Adopt(
      _InitializeMessageCapsule(message, std::uint32_t(messageSize)), CapsuleLength(messageSize));
  BYTE* request = requestBlock.get();
  if (request == nullptr) return Refuse(*this, nullptr, ERROR_NOT_ENOUGH_MEMORY);
  StoreLe32(request + MessageCapsule::kSessionId, m_SessionId);
  if (m_SessionRequired && _Encrypt(request) != MISC_SUCCESS)
    return Refuse(*this, nullptr, ERROR_INTERNAL_ERROR);

  // The reply capsule, zeroed whole for the driver to fill.
  const std::uint32_t replyLength = std::uint32_t(CapsuleLength(outputLength));
  HeapBlock replyBlock = HeapBlock::Adopt(_InitializeMessageCapsule(nullptr, outputLength), replyLength);
  BYTE* reply = replyBlock.get();
  if (reply == nullptr) return false;
  // Also clears the two lengths just stored, so they cannot pass for the driver's answer. If the
  // driver writes nothing, the total stays 0 and _Decrypt refuses the reply.
  std::memset(reply, 0, replyLength);

  // One device-control call; the message id counts every call that succeeds.
  if (!m_DeviceIoControl) {
    SetErrorText(u"m_DeviceIoControl is NULL");
    return false;
  }
  std::uint32_t bytesReturned = 0;
  const HRESULT hr = m_DeviceIoControl->DeviceIoControlSync(
      IOCTL_MISC_ENCAPSULED, request, std::uint32_t(requestBlock.size()), reply, replyLength,
      &bytesReturned);
  // Read at once, because later calls may change it; the success path restores it at the end.
  const DWORD lastError = GetLastError();
  if (FAILED(hr)) {
    SetErrorText(WithNumber(u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: "
                            u"DeviceIoControlSync Error hr =",
                            hr)
                     .c_str());
    return false;
  }
  // A failed call returns before this, so the next request carries the same id again. A reply that
  // fails to decipher has already used up its id.
  ++m_MessageId;

  // Decipher the reply and hand out its payload.
  if (m_SessionRequired && _Decrypt(reply, replyLength, outputLength) != MISC_SUCCESS)
    return Refuse(*this, nullptr, ERROR_INTERNAL_ERROR);
  const std::uint32_t n = LoadLe32(reply + MessageCapsule::kPayloadLength);
  // Bounds the copy by the caller's buffer, whatever length the driver reports. With n = 100 and
  // outputLength = 64, the caller gets 64 bytes, *returned = 64, and false with ERROR_MORE_DATA.
  const std::uint32_t copied = std::min(n, outputLength);
  if (copied) std::memcpy(output, reply + MessageCapsule::kPayload, copied);
  *returned = copied;
  if (n > outputLength) return Refuse(*this, nullptr, ERROR_MORE_DATA);
  SetLastError(lastError);
  return true;
}

}  // namespace MiscCommon
