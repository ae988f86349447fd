#pragma once
// Device-control codes of the system-interface driver: device type 0x22,
// buffered method, any access.
#include <cstdint>

inline constexpr std::uint32_t IOCTL_MISC_SESSION = 0x222000;           // probe and handshake
inline constexpr std::uint32_t IOCTL_MISC_END_SESSION = 0x222004;       // end of session
inline constexpr std::uint32_t IOCTL_MISC_ENCAPSULED = 0x222008;        // message capsule
inline constexpr std::uint32_t IOCTL_MISC_GET_MODEL_NUMBER = 0x222940;  // model-number block
inline constexpr std::uint32_t IOCTL_MISC_CALL_FUNCTION = 0x222944;     // misc-function packet
