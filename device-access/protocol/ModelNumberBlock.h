#pragma once
// The model-number block: the 128-byte reply of IOCTL_MISC_GET_MODEL_NUMBER (no input).
#include <cstdint>

namespace MiscCommon {

struct ModelNumberBlock {
  static constexpr std::uint32_t kSize = 128;
  static constexpr std::uint32_t kId = 4;
  static constexpr std::uint32_t kSerial = 32;
  static constexpr std::uint32_t kBiosVersion = 27;
  static constexpr std::uint32_t kBiosVersionLength = 5;  // not terminated
  static constexpr std::uint32_t kModel = 40;
  static constexpr std::uint32_t kExtendedBios = 80;
  static constexpr std::uint32_t kWwanId = 91;  // one byte
  static constexpr std::uint32_t kConfigurationId = 92;
  static constexpr std::uint32_t kTextCount = 7;
  // Text offsets in the order of the model-number selector: identifier, model, serial number,
  // BIOS version, extended BIOS, WWAN identifier, configuration identifier.
  static constexpr std::uint32_t kOffsets[kTextCount] = {kId, kModel, kSerial, kBiosVersion,
                                                         kExtendedBios, kWwanId, kConfigurationId};
};

}  // namespace MiscCommon
