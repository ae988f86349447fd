#pragma once
// The capsule transport's wire layouts, shared by the session and the driver's
// side: byte offsets of the request message and of the message capsule (every
// field a little-endian 32-bit word), and the capsule size rule.
#include <cstdint>

namespace MiscCommon {

// Request message: a header, the inner request's input bytes and 4 zero bytes.
struct EncapsuledRequest {
  static constexpr std::uint32_t kMessageId = 0;
  static constexpr std::uint32_t kMessageSize = 4;  // input length + 24
  static constexpr std::uint32_t kControlCode = 8;
  static constexpr std::uint32_t kInputLength = 12;
  static constexpr std::uint32_t kOutputLength = 16;
  static constexpr std::uint32_t kInput = 20;
  static constexpr std::uint32_t kOverhead = 24;
};

// Message capsule: a 12-byte header in clear, the payload rounded up to whole 8-byte blocks
// (enciphered while a session is required), and 4 bytes in clear.
struct MessageCapsule {
  static constexpr std::uint32_t kPayloadLength = 0;
  static constexpr std::uint32_t kTotalLength = 4;  // 16, or 16 + payload rounded up to 8
  static constexpr std::uint32_t kSessionId = 8;
  static constexpr std::uint32_t kPayload = 12;
  static constexpr std::uint32_t kOverhead = 16;
};

// The capsule size for a payload: 16, or 16 + the payload rounded up to 8.
// Computed in 64 bits, so a caller can see a size that does not fit the
// 32-bit total-length field.
constexpr std::uint64_t CapsuleLength(std::uint64_t payloadLength) {
  return payloadLength == 0 ? MessageCapsule::kOverhead
                            : (payloadLength + 7) / 8 * 8 + MessageCapsule::kOverhead;
}

}  // namespace MiscCommon
