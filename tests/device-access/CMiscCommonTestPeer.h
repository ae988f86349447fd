#pragma once
// Reaches the driver session's fields and internals for tests and fuzz targets.
#include <cstdint>
#include <string>

#include "device-access/CMiscCommon.h"
#include "device-access/primitives/blowfish.h"
#include "platform/core/heap.h"

namespace MiscCommon {

// Reaches the session's fields and internals for the tests.
class CMiscCommonTestPeer {
 public:
  static MiscError Initialize(CMiscCommon& s) { return s._Initialize(); }
  static std::uint32_t SessionId(const CMiscCommon& s) { return s.m_SessionId; }
  static std::uint32_t MessageId(const CMiscCommon& s) { return s.m_MessageId; }
  static bool HasContext(const CMiscCommon& s) { return s.m_BlowfishContext != nullptr; }
  static std::uint32_t SessionRequired(const CMiscCommon& s) { return s.m_SessionRequired; }
  static std::u16string ErrorText(const CMiscCommon& s) { return s.m_ErrorText.str(); }
  static void SetPrimitives(CMiscCommon& s, const SessionPrimitives* p) { s.m_Primitives = p; }
  static void SetSessionRequired(CMiscCommon& s, std::uint32_t v) { s.m_SessionRequired = v; }
  static MiscError Encrypt(CMiscCommon& s, BYTE* capsule) { return s._Encrypt(capsule); }
  static MiscError Decrypt(CMiscCommon& s, BYTE* capsule, std::uint32_t bufferLength,
                           std::uint32_t wanted) {
    return s._Decrypt(capsule, bufferLength, wanted);
  }
  // An established session with a known key, as the handshake would leave it.
  static void Establish(CMiscCommon& s, std::uint32_t sessionId, const std::uint8_t key[16]) {
    auto* context = static_cast<BlowfishContext*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BlowfishContext)));
    BlowfishInitialize(context, key, 16);
    s.m_SessionId = sessionId;
    s.m_BlowfishContext = context;
    s.m_MessageId = 0;
  }
};

}  // namespace MiscCommon
