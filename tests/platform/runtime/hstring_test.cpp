/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions. Well-formed text is compared
 * in bulk with what iconv produces, while ill-formed input is compared with small tables of
 * expected replacements. The last test covers null and empty construction.
 */
#include "platform/runtime/hstring.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

// Converts with glibc's iconv, an independent encoder.
std::string iconv_convert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Twice the input plus 16 bytes is ample: a UTF-32 character takes 4 bytes and needs at most 4
  // in UTF-8 or UTF-16. One iconv call therefore converts everything.
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  EXPECT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // dst_left counts the bytes iconv did not fill, so this trims the buffer to the converted text.
  out.resize(out.size() - dst_left);
  return out;
}

TEST(Hstring, AllScalarValuesMatchIconv) {
  std::u32string all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  // Reads the characters as raw memory, which matches the name UTF-32LE only on a little-endian
  // machine.
  std::string utf32(reinterpret_cast<const char*>(all.data()), all.size() * 4);
  std::string utf8 = iconv_convert("UTF-8", "UTF-32LE", utf32);
  std::string utf16_bytes = iconv_convert("UTF-16LE", "UTF-32LE", utf32);
  std::u16string utf16(utf16_bytes.size() / 2, u'\0');
  // Joins the bytes low first, so 3D D8 becomes 0xD83D. The casts to unsigned char keep bytes from
  // 0x80 up from being sign-extended into the high half.
  for (size_t i = 0; i < utf16.size(); ++i)
    utf16[i] = char16_t(static_cast<unsigned char>(utf16_bytes[2 * i]) |
                        static_cast<unsigned char>(utf16_bytes[2 * i + 1]) << 8);
  EXPECT_TRUE(rt::to_hstring(utf8).str() == utf16);
  EXPECT_TRUE(rt::to_string(utf16) == utf8);
}

// Each byte that does not start a well-formed sequence becomes one U+FFFD.
struct Utf8Case {
  const char* utf8;
  std::u16string utf16;
};
TEST(Hstring, IllFormedUtf8BecomesReplacementCharacters) {
  // Replacement goes byte by byte, not once per broken sequence: the truncated E2 82 gives two
  // U+FFFD. A valid byte after a broken lead is kept, as with the bracket after C3.
  const std::vector<Utf8Case> cases = {
      {"", u""},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xC0\xAF", u"\xFFFD\xFFFD"},                 // overlong
      {"\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},       // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},       // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // beyond U+10FFFF
      {"a\xE2\x82", u"a\xFFFD\xFFFD"},               // truncated
      {"\x80z", u"\xFFFDz"},                         // stray continuation byte
      {"\xFF\xFE", u"\xFFFD\xFFFD"},
      {"\xC3(", u"\xFFFD("},
  };
  for (const auto& c : cases) EXPECT_TRUE(rt::to_hstring(c.utf8).str() == c.utf16) << c.utf8;
}

struct Utf16Case {
  std::u16string utf16;
  const char* utf8;
};
TEST(Hstring, UnpairedSurrogatesBecomeReplacementCharacters) {
  // The literals around A are split because A is a hex digit and would otherwise join the escape
  // before it. The last row is the highest pair, U+10FFFF, and must survive unreplaced.
  const std::vector<Utf16Case> cases = {
      {u"\xD800" u"A", "\xEF\xBF\xBD" "A"},
      {u"\xDC00", "\xEF\xBF\xBD"},
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // pair in the wrong order
      {u"x\xDBFF", "x\xEF\xBF\xBD"},                  // high surrogate at the end
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::to_string(c.utf16), c.utf8);
}

TEST(Hstring, NullAndEmptyAreEqual) {
  // The cast gives the null a pointer type, so the constructor taking a character pointer is the
  // one tested.
  EXPECT_EQ(rt::hstring(static_cast<const char16_t*>(nullptr)), rt::hstring());
  EXPECT_EQ(rt::hstring(u""), rt::hstring());
}

}  // namespace
