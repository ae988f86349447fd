/*
 * Brings JSON bytes to UTF-8 in two steps: the first bytes settle the encoding and mark length,
 * then the body after the mark is copied or converted. UTF-16 is checked while it is converted;
 * UTF-8 is copied unchecked for the tokeniser to judge.
 */
#include "platform/json/json_encoding.h"

#include "platform/json/serialization_exception.h"

namespace platform::json {
namespace {

// Writes one to four bytes by the size of c. The caller must pass a valid code point, as
// surrogates are not tested here.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string DecodeUtf16(std::span<const std::uint8_t> bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) throw SerializationException("The UTF-16 text has an odd number of bytes.");
  auto unit = [&](std::size_t i) -> char16_t {
    std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
    return static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  };
  const std::size_t units = bytes.size() / 2;
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
        // written as F0 9F 98 80.
        AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a low surrogate standing first, or a high one at the end or without a low one
    // after it.
    if (u >= 0xD800 && u <= 0xDFFF) throw SerializationException("The UTF-16 text holds an unpaired surrogate.");
    AppendUtf8(out, u);
  }
  return out;
}

}  // namespace

DetectedEncoding DetectEncoding(std::span<const std::uint8_t> bytes) noexcept {
  // Marks are tested first because they hold no zero byte and would otherwise fall through to
  // UTF-8.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return {TextEncoding::Utf8, 3};
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return {TextEncoding::Utf16LE, 2};
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return {TextEncoding::Utf16BE, 2};
  if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] != 0) return {TextEncoding::Utf16BE, 0};
  // For example, 7B 00 is '{' in little-endian order.
  if (bytes.size() >= 2 && bytes[0] != 0 && bytes[1] == 0) return {TextEncoding::Utf16LE, 0};
  return {TextEncoding::Utf8, 0};
}

std::string DecodeToUtf8(std::span<const std::uint8_t> bytes) {
  const DetectedEncoding detected = DetectEncoding(bytes);
  std::span<const std::uint8_t> body = bytes.subspan(detected.bomLength);
  switch (detected.encoding) {
    case TextEncoding::Utf16LE: return DecodeUtf16(body, false);
    case TextEncoding::Utf16BE: return DecodeUtf16(body, true);
    case TextEncoding::Utf8: break;
  }
  return std::string(body.begin(), body.end());
}

}  // namespace platform::json
