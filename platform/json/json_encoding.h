#pragma once
// The encoding of a JSON byte stream, taken from its first bytes: a byte-order
// mark (EF BB BF, FF FE, FE FF) says it outright; otherwise a zero first byte
// before a non-zero one means UTF-16 big-endian, a non-zero first byte before
// a zero one UTF-16 little-endian, and anything else (one byte or none
// included) UTF-8. JSON text starts with an ASCII character, so the zero byte
// of its first UTF-16 unit shows the byte order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform::json {

enum class TextEncoding { Utf8, Utf16LE, Utf16BE };

struct DetectedEncoding {
  TextEncoding encoding;
  std::size_t bomLength;  // bytes of the byte-order mark, 0 when there is none
};

DetectedEncoding DetectEncoding(std::span<const std::uint8_t> bytes) noexcept;

// The text as UTF-8, without its byte-order mark. UTF-8 passes unchanged (the
// JSON reader checks it); UTF-16 with an odd byte count or an unpaired
// surrogate fails with SerializationException.
std::string DecodeToUtf8(std::span<const std::uint8_t> bytes);

}  // namespace platform::json
