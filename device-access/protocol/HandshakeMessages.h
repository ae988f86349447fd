#pragma once
// The session handshake's messages on IOCTL_MISC_SESSION and the end-of-session request: byte
// offsets and sizes. Every 32-bit field is little-endian; a tag is four ASCII bytes; a big
// number is kNumberWords little-endian words, least significant first.
#include <cstdint>

namespace MiscCommon {

inline constexpr std::uint32_t kNumberWords = 33;
inline constexpr std::uint32_t kNumberBytes = kNumberWords * 4;
inline constexpr std::uint32_t kNonceBytes = 20;
inline constexpr std::uint32_t kProofBytes = 20;
inline constexpr std::uint32_t kSessionKeyBytes = 16;

inline constexpr char kTagIni1[5] = "Ini1";
inline constexpr char kTagIni2[5] = "Ini2";
inline constexpr char kTagIni3[5] = "Ini3";
inline constexpr std::uint32_t kTagBytes = 4;

// "Ini1": the client's public value A and nonce Nc, then 4 zero bytes.
struct Ini1Request {
  static constexpr std::uint32_t kTag = 0;
  static constexpr std::uint32_t kPublicValue = 4;
  static constexpr std::uint32_t kNonce = 136;
  static constexpr std::uint32_t kZero = 156;  // 4 bytes
  static constexpr std::uint32_t kSize = 160;
};

// The driver's answer: session id, its public value B and nonce Nd, then 4 bytes that enter
// the authentication key as received.
struct Ini1Reply {
  static constexpr std::uint32_t kSessionId = 0;
  static constexpr std::uint32_t kPublicValue = 4;
  static constexpr std::uint32_t kNonce = 136;
  static constexpr std::uint32_t kTrailer = 156;  // 4 bytes
  static constexpr std::uint32_t kSize = 160;
};

// The authentication key is keyed over both nonce fields with their trailing 4 bytes.
inline constexpr std::uint32_t kNonceFieldBytes = Ini1Request::kSize - Ini1Request::kNonce;

// "Ini2": the client's proof Mc; the answer is the driver's proof Md.
struct Ini2Request {
  static constexpr std::uint32_t kTag = 0;
  static constexpr std::uint32_t kSessionId = 4;
  static constexpr std::uint32_t kProof = 8;
  static constexpr std::uint32_t kSize = 28;
};
struct Ini2Reply {
  static constexpr std::uint32_t kProof = 0;
  static constexpr std::uint32_t kSize = 20;
};

// "Ini3": the session key enciphered under the key-encryption key, two cipher blocks; the answer
// is one block, the fixed value Z enciphered under the session key.
struct Ini3Request {
  static constexpr std::uint32_t kTag = 0;
  static constexpr std::uint32_t kSessionId = 4;
  static constexpr std::uint32_t kEncipheredKey = 8;  // blocks at 8 and 16
  static constexpr std::uint32_t kSize = 24;
};
struct Ini3Reply {
  static constexpr std::uint32_t kAnswer = 0;
  static constexpr std::uint32_t kSize = 8;
};

// IOCTL_MISC_END_SESSION: the session id, no output.
struct EndSessionRequest {
  static constexpr std::uint32_t kSessionId = 0;
  static constexpr std::uint32_t kSize = 4;
};

}  // namespace MiscCommon
