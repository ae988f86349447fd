/*
 * Converts text between UTF-8 and UTF-16 in one forward pass each way, putting U+FFFD where the
 * input is ill-formed instead of rejecting the whole text.
 */
#include "platform/runtime/hstring.h"

namespace rt {

// Both conversions write into room for the longest result and trim it after:
// a UTF-8 byte gives at most one UTF-16 unit, a UTF-16 unit at most three bytes.
hstring to_hstring(std::string_view s) {
  std::u16string out(s.size(), u'\0');
  char16_t* w = out.data();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned c = byte(i);
    // The number of continuation bytes the lead byte announces; 99 marks a byte that cannot lead,
    // such as 0x80.
    unsigned need = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 99;
    char32_t cp = need == 0 ? c : need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
    // i + need indexes the sequence's last byte, so a sequence cut short by the end is refused
    // before it is read.
    bool ok = need != 99 && i + need < s.size();
    for (unsigned k = 1; ok && k <= need; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past
    // Unicode's end. Testing ok first keeps need == 99 from indexing kMin.
    if (ok && (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      *w++ = u'\uFFFD';
      // Skips one byte only, so good text after a bad lead survives: E2 82 41 gives U+FFFD twice,
      // then A.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      *w++ = char16_t(0xD800 + (cp >> 10));
      *w++ = char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      *w++ = char16_t(cp);
    }
    i += need + 1;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return hstring(std::move(out));
}

std::string to_string(std::u16string_view s) {
  std::string out(3 * s.size(), '\0');
  char* w = out.data();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner becomes U+FFFD, three bytes in UTF-8, so it still fits the
      // room reserved.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      *w++ = char(cp);
    } else if (cp < 0x800) {
      *w++ = char(0xC0 | (cp >> 6));
      *w++ = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *w++ = char(0xE0 | (cp >> 12));
      *w++ = char(0x80 | ((cp >> 6) & 0x3F));
      *w++ = char(0x80 | (cp & 0x3F));
    } else {
      *w++ = char(0xF0 | (cp >> 18));
      *w++ = char(0x80 | ((cp >> 12) & 0x3F));
      *w++ = char(0x80 | ((cp >> 6) & 0x3F));
      *w++ = char(0x80 | (cp & 0x3F));
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

}  // namespace rt
