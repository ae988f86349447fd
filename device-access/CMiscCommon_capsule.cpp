// The driver session's capsule transport.
#include <cstring>
#include <string>

#include "device-access/CMiscCommon.h"
#include "device-access/HeapBlock.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/WireBlock.h"
#include "platform/core/byte_order.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"

namespace MiscCommon {

namespace {

using platform::LoadLe32;
using platform::StoreLe32;

std::u16string WithNumber(const char16_t* text, long long n) {
  std::u16string s(text);
  for (char c : std::to_string(n)) s += char16_t(c);
  return s;
}

}  // namespace

BYTE* CMiscCommon::_InitializeMessageCapsule(const BYTE* payload, std::uint32_t length) {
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
  if (payload) std::memcpy(capsule + MessageCapsule::kPayload, payload, length);
  return capsule;
}

MiscError CMiscCommon::_Encrypt(BYTE* capsule) {
  if (capsule == nullptr) {
    SetErrorText(u"MiscCommon::CMiscCommon::_Encrypt: capsule is NULL");
    return MISC_INVALID_PARAMETER;
  }
  if (m_BlowfishContext == nullptr) {
    SetErrorText(u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Context is not initialized.");
    return MISC_NOT_OPENED;
  }
  const std::uint32_t blocks =
      (LoadLe32(capsule + MessageCapsule::kTotalLength) - MessageCapsule::kOverhead) / 8;
  auto step = [this](std::uint32_t* left, std::uint32_t* right) {
    return m_Primitives->BlowfishEncipher(m_BlowfishContext, left, right);
  };
  for (std::uint32_t i = 0; i < blocks; ++i) {
    if (!MiscCommon::CipherBlock(capsule + MessageCapsule::kPayload + 8 * i, step)) {
      SetErrorText(WithNumber(u"MiscCommon::CMiscCommon::_Encrypt: BlowFish Encipher failed. i = ", i)
                       .c_str());
      return MISC_UNKNOWN;
    }
  }
  return MISC_SUCCESS;
}

MiscError CMiscCommon::_Decrypt(BYTE* capsule, std::uint32_t bufferLength) {
  // The total length comes from the driver: below 16 or beyond the block it is no capsule.
  const std::uint32_t total =
      capsule && bufferLength >= MessageCapsule::kOverhead
          ? LoadLe32(capsule + MessageCapsule::kTotalLength)
          : 0;
  if (total < MessageCapsule::kOverhead || total > bufferLength) {
    SetErrorText(u"MiscCommon::CMiscCommon::_Decrypt: capsule is NULL");
    return MISC_INVALID_PARAMETER;
  }
  if (m_BlowfishContext == nullptr) {
    SetErrorText(u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Context is not initialized.");
    return MISC_NOT_OPENED;
  }
  const std::uint32_t blocks = (total - MessageCapsule::kOverhead) / 8;
  auto step = [this](std::uint32_t* left, std::uint32_t* right) {
    return m_Primitives->BlowfishDecipher(m_BlowfishContext, left, right);
  };
  for (std::uint32_t i = 0; i < blocks; ++i) {
    if (!MiscCommon::CipherBlock(capsule + MessageCapsule::kPayload + 8 * i, step)) {
      SetErrorText(WithNumber(u"MiscCommon::CMiscCommon::_Decrypt: BlowFish Decipher failed. i = ", i)
                       .c_str());
      return MISC_UNKNOWN;
    }
  }
  return MISC_SUCCESS;
}

bool CMiscCommon::EncapsuledDeviceIoControl(std::uint32_t controlCode, const BYTE* input,
                                            std::uint32_t inputLength, BYTE* output,
                                            std::uint32_t outputLength, std::uint32_t* returned) {
  std::lock_guard guard(m_Lock);

  // 1, 2. Arguments and session.
  if ((input == nullptr) != (inputLength == 0) || (output == nullptr) != (outputLength == 0) ||
      returned == nullptr) {
    SetErrorText(u"MiscCommon::EncapsuledDeviceIoControl: Invalid Argument(s).\n");
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (m_SessionRequired && m_BlowfishContext == nullptr) {
    SetErrorText(u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: Session Not Initialized.");
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *returned = 0;

  // 4. The request message. A size that does not fit its 32-bit field cannot be had.
  // The message and both capsules are freed however the call ends.
  const std::uint64_t messageSize = std::uint64_t(inputLength) + EncapsuledRequest::kOverhead;
  HeapBlock messageBlock;
  if (messageSize <= UINT32_MAX) messageBlock = HeapBlock(messageSize);
  if (messageBlock.get() == nullptr) {
    SetErrorText(u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: HeapAlloc failed.\n");
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  BYTE* message = messageBlock.get();
  StoreLe32(message + EncapsuledRequest::kMessageId, m_MessageId);
  StoreLe32(message + EncapsuledRequest::kMessageSize, std::uint32_t(messageSize));
  StoreLe32(message + EncapsuledRequest::kControlCode, controlCode);
  StoreLe32(message + EncapsuledRequest::kInputLength, inputLength);
  StoreLe32(message + EncapsuledRequest::kOutputLength, outputLength);
  if (inputLength) std::memcpy(message + EncapsuledRequest::kInput, input, inputLength);

  // 5, 6. The request capsule, enciphered while a session is required.
  HeapBlock requestBlock = HeapBlock::Adopt(_InitializeMessageCapsule(message, std::uint32_t(messageSize)));
  BYTE* request = requestBlock.get();
  if (request == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  StoreLe32(request + MessageCapsule::kSessionId, m_SessionId);
  if (m_SessionRequired && _Encrypt(request) != MISC_SUCCESS) {
    SetLastError(ERROR_INTERNAL_ERROR);
    return false;
  }

  // 7. The reply capsule, zeroed whole for the driver to fill.
  HeapBlock replyBlock = HeapBlock::Adopt(_InitializeMessageCapsule(nullptr, outputLength));
  BYTE* reply = replyBlock.get();
  if (reply == nullptr) return false;
  const std::uint32_t replyLength = LoadLe32(reply + MessageCapsule::kTotalLength);
  std::memset(reply, 0, replyLength);

  // 8-11. One device-control call; the message id counts every call that succeeds.
  if (!m_DeviceIoControl) {
    SetErrorText(u"m_DeviceIoControl is NULL");
    return false;
  }
  std::uint32_t bytesReturned = 0;
  const HRESULT hr = m_DeviceIoControl->DeviceIoControlSync(
      IOCTL_MISC_ENCAPSULED, request,
      LoadLe32(request + MessageCapsule::kTotalLength), reply, replyLength,
      &bytesReturned);
  const DWORD lastError = GetLastError();
  if (FAILED(hr)) {
    SetErrorText(
        WithNumber(u"MiscCommon::CMiscCommon::EncapsuledDeviceIoControl: DeviceIoControlSync Error hr =",
                   hr)
            .c_str());
    return false;
  }
  ++m_MessageId;

  // 12, 13. Decipher the reply and hand out its payload.
  if (m_SessionRequired && _Decrypt(reply, replyLength) != MISC_SUCCESS) {
    SetLastError(ERROR_INTERNAL_ERROR);
    return false;
  }
  const std::uint32_t n = LoadLe32(reply + MessageCapsule::kPayloadLength);
  if (n > outputLength) {
    if (outputLength) std::memcpy(output, reply + MessageCapsule::kPayload, outputLength);
    *returned = outputLength;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  if (n) std::memcpy(output, reply + MessageCapsule::kPayload, n);
  *returned = n;
  SetLastError(lastError);
  return true;
}

}  // namespace MiscCommon
