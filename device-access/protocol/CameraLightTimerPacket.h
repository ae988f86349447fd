#pragma once
// The misc-function packet that reads or sets the camera light's switch-off time, carried inside
// a capsule with IOCTL_MISC_CALL_FUNCTION, and the driver's status byte in its reply.
#include <array>
#include <cstdint>

namespace MiscCommon {

// Byte 0 of a misc-function reply.
inline constexpr std::uint8_t kStatusSuccess = 0;
inline constexpr std::uint8_t kStatusBusy = 4;

// Every misc-function packet: its header, then the function's data. Both 16-bit lengths count
// the whole packet; the reply overwrites it from offset 0.
struct MiscPacket {
  static constexpr std::uint32_t kStatus = 0;        // reply: the driver's status byte
  static constexpr std::uint32_t kFunction = 0;
  static constexpr std::uint32_t kSubCode = 1;
  static constexpr std::uint32_t kInputLength = 2;   // 16 bits: bytes sent from offset 0
  static constexpr std::uint32_t kOutputLength = 4;  // 16 bits: bytes the driver may write back
  static constexpr std::uint32_t kData = 8;
};

// Misc function 0x91, sub-code 0x02, 10 bytes; both 16-bit lengths cover the whole packet.
struct CameraLightTimerPacket {
  static constexpr std::uint32_t kSize = 10;
  static constexpr std::uint8_t kFunction = 0x91;
  static constexpr std::uint8_t kSubCode = 0x02;
  static constexpr std::uint32_t kStatus = 0;        // reply: the driver's status (request: kFunction)
  static constexpr std::uint32_t kFunctionAt = 0;
  static constexpr std::uint32_t kSubCodeAt = 1;
  static constexpr std::uint32_t kInputLength = 2;   // 16 bits
  static constexpr std::uint32_t kOutputLength = 4;  // 16 bits
  static constexpr std::uint32_t kOperation = 8;
  static constexpr std::uint32_t kTime = 9;
  static constexpr std::uint8_t kRead = 0;
  static constexpr std::uint8_t kSet = 1;

  // A request; the time is sent only by a set.
  static std::array<std::uint8_t, kSize> Make(std::uint8_t operation, std::uint8_t time) {
    std::array<std::uint8_t, kSize> p{};
    p[kFunctionAt] = kFunction;
    p[kSubCodeAt] = kSubCode;
    p[kInputLength] = kSize;
    p[kOutputLength] = kSize;
    p[kOperation] = operation;
    p[kTime] = time;
    return p;
  }
};

}  // namespace MiscCommon
