/*
 * Tests the JSON layer from raw bytes to typed objects and back. Two parameterised suites run
 * tables of byte sequences, one through encoding detection and decoding, the other through the
 * whole serializer. The serializer reaches the test's own Probe type through a DataContract
 * specialisation, which reads and writes the members with JsonReader and JsonWriter. Two plain
 * tests use the reader and the writer directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/data_contract_json_serializer.h"
#include "platform/json/json_encoding.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/json/serialization_exception.h"

namespace {

using namespace platform::json;
using Bytes = std::vector<std::uint8_t>;

// A test name from a case's name: letters and digits kept, anything else '_'.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested) {
  // GoogleTest accepts only letters, digits and underscores here and needs the names within a
  // suite to be unique, so two cases must not differ in punctuation alone. For example, "UTF-8
  // with mark" becomes UTF_8_with_mark.
  std::string n = tested.param.name;
  // The cast is needed because isalnum is undefined for negative char values.
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

// Copies the bytes without validation, so a case can also pass malformed UTF-8.
Bytes Utf8(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Writes each code unit as two bytes in the chosen order: the brace 0x007B becomes 7B 00 in little
// endian and 00 7B in big endian. The mark goes through the same path, so it comes out as FF FE or
// FE FF. Surrogates are not paired up or checked, which lets a case contain a lone one.
Bytes Utf16(std::u16string_view s, bool bigEndian, bool bom) {
  Bytes b;
  auto put = [&](char16_t u) {
    const auto hi = static_cast<std::uint8_t>(u >> 8), lo = static_cast<std::uint8_t>(u & 0xFF);
    b.push_back(bigEndian ? hi : lo);
    b.push_back(bigEndian ? lo : hi);
  };
  if (bom) put(0xFEFF);
  for (char16_t u : s) put(u);
  return b;
}

// A contract of the test's own: one integer member "v", the other members skipped.
struct Probe {
  // Stays -1 when the text has no member "v".
  std::int32_t v = -1;
  int members = 0;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed around it. It must also come before the first use of the serializer
// with Probe.
template <>
struct platform::json::DataContract<Probe> {
  static constexpr std::string_view Name = "Probe";
  static constexpr std::string_view Namespace = "http://schemas.datacontract.org/2004/07/Tests";
  static constexpr std::array<std::string_view, 1> Members{"v"};
  // Each turn of the loop consumes exactly one value, either by reading it or by skipping it
  // whole, so that the reader stands at the next name. A repeated member overwrites the earlier
  // one: {"v":1,"v":2} gives 2.
  static Probe Read(JsonReader& r) {
    Probe p;
    std::string name;
    while (r.ReadMemberName(name)) {
      ++p.members;
      if (name == "v")
        p.v = r.ReadInt32();
      else
        r.Skip();
    }
    return p;
  }
  // Writes only the member and its value; the braces around them come from the serializer.
  static void Write(JsonWriter& w, const Probe& p) {
    w.WriteMemberName("v");
    w.WriteUnsigned(static_cast<std::uint64_t>(p.v));
  }
};

namespace {

// Encoding detection and decoding.
struct EncodingCase {
  // The defaults let a case name just the fields it needs with designated initialisers.
  const char* name = "";
  Bytes bytes = {};
  TextEncoding encoding = TextEncoding::Utf8;
  std::size_t bom = 0;
  std::optional<std::string> utf8 = std::nullopt;  // nullopt: decoding fails
};

// Without this GoogleTest would print the raw bytes of the struct. It is found by
// argument-dependent lookup, so it has to stay in the namespace of the case type.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, IsTakenFromTheBytes) {
  const EncodingCase& c = GetParam();
  // Detection is checked for the failing cases too, because it succeeds even where decoding then
  // throws.
  const DetectedEncoding d = DetectEncoding(c.bytes);
  EXPECT_EQ(d.encoding, c.encoding);
  EXPECT_EQ(d.bomLength, c.bom);
  if (c.utf8) {
    EXPECT_EQ(DecodeToUtf8(c.bytes), *c.utf8);
  } else {
    EXPECT_THROW(DecodeToUtf8(c.bytes), SerializationException);
  }
}

// Without a mark, the place of the zero byte tells the byte order: 7B 00 is little endian and 00
// 5B is big endian. The three bytes 7B 00 7D are therefore detected as UTF-16 LE, yet they cannot
// be decoded because half a code unit is left over. The decoded text leaves out the mark, and the
// pair D83D DCA1 becomes the four UTF-8 bytes F0 9F 92 A1.
INSTANTIATE_TEST_SUITE_P(
    Json, Encoding,
    ::testing::ValuesIn(std::vector<EncodingCase>{
        {.name = "UTF-8 without mark", .bytes = Utf8("{}"), .encoding = TextEncoding::Utf8, .bom = 0, .utf8 = "{}"},
        {.name = "UTF-8 with mark", .bytes = Utf8("\xEF\xBB\xBF{}"), .encoding = TextEncoding::Utf8, .bom = 3, .utf8 = "{}"},
        {.name = "empty", .bytes = {}, .encoding = TextEncoding::Utf8, .bom = 0, .utf8 = ""},
        {.name = "one byte", .bytes = Utf8("5"), .encoding = TextEncoding::Utf8, .bom = 0, .utf8 = "5"},
        {.name = "UTF-16 LE without mark", .bytes = Utf16(u"{\"é\":1}", false, false),
         .encoding = TextEncoding::Utf16LE, .bom = 0, .utf8 = "{\"\xC3\xA9\":1}"},
        {.name = "UTF-16 LE with mark", .bytes = Utf16(u"{}", false, true), .encoding = TextEncoding::Utf16LE,
         .bom = 2, .utf8 = "{}"},
        {.name = "UTF-16 BE without mark", .bytes = Utf16(u"[1]", true, false), .encoding = TextEncoding::Utf16BE,
         .bom = 0, .utf8 = "[1]"},
        {.name = "UTF-16 BE with mark and a surrogate pair", .bytes = Utf16(u"\"\U0001F4A1\"", true, true),
         .encoding = TextEncoding::Utf16BE, .bom = 2, .utf8 = "\"\xF0\x9F\x92\xA1\""},
        {.name = "UTF-16 with an odd byte count", .bytes = Bytes{'{', 0, '}'}, .encoding = TextEncoding::Utf16LE,
         .bom = 0, .utf8 = std::nullopt},
        {.name = "UTF-16 with an unpaired surrogate", .bytes = Utf16(u"\"\xD800\"", false, false),
         .encoding = TextEncoding::Utf16LE, .bom = 0, .utf8 = std::nullopt},
    }),
    CaseName<EncodingCase>);

// Reading through a contract: well-formedness, the top-level rules, conversions.
struct ReadCase {
  const char* name = "";
  Bytes text = {};
  std::int32_t v = -1;  // the member read; -1: absent
  bool object = true;             // false: no object (top-level null)
  // When set, v and object are not looked at, since the test returns after the throw check.
  bool fails = false;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Read : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Read, FollowsTheReaderRules) {
  const ReadCase& c = GetParam();
  DataContractJsonSerializer<Probe> serializer;
  if (c.fails) {
    EXPECT_THROW(serializer.ReadObject(c.text), SerializationException);
    return;
  }
  std::optional<Probe> p = serializer.ReadObject(c.text);
  // Must be an ASSERT-style stop on mismatch, as there is no member to compare when the object is
  // missing.
  ASSERT_EQ(p.has_value(), c.object);
  if (p) {
    EXPECT_EQ(p->v, c.v);
  }
}

// Nested(2) is [[]]. The table uses a depth of 100000, at which a reader that recursed once per
// level would risk exhausting the stack.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The failing cases cover both malformed text and valid JSON of the wrong kind. 6.0 and 6e0 are
// refused although their value is whole, and 18446744073709551616 is one more than 64 unsigned
// bits can hold. In the invalid UTF-8 case C3 needs a continuation byte and 28 is not one; it must
// fail even though the member "x" is merely skipped. The smallest value is written as a
// subtraction because 2147483648 does not fit a 32-bit int literal.
INSTANTIATE_TEST_SUITE_P(
    Json, Read,
    ::testing::ValuesIn(std::vector<ReadCase>{
        {.name = "an object", .text = Utf8("{\"v\":7}"), .v = 7},
        {.name = "white space around", .text = Utf8(" \r\n\t{ \"v\" : 7 }\n"), .v = 7},
        {.name = "members in text order", .text = Utf8("{\"v\":1,\"v\":2}"), .v = 2},
        {.name = "nested values skipped whole", .text = Utf8("{\"x\":{\"v\":9,\"y\":[{\"v\":8}]},\"v\":3}"), .v = 3},
        {.name = "deep nesting skipped", .text = Utf8("{\"x\":" + Nested(100000) + ",\"v\":4}"), .v = 4},
        {.name = "top-level null", .text = Utf8(" null "), .object = false},
        {.name = "UTF-16 LE", .text = Utf16(u"{\"v\":12}", false, false), .v = 12},
        {.name = "UTF-16 BE with mark", .text = Utf16(u"{\"v\":13}", true, true), .v = 13},
        {.name = "UTF-8 with mark", .text = Utf8("\xEF\xBB\xBF{\"v\":14}"), .v = 14},
        {.name = "largest 32-bit value", .text = Utf8("{\"v\":2147483647}"), .v = 2147483647},
        {.name = "smallest 32-bit value", .text = Utf8("{\"v\":-2147483648}"), .v = -2147483647 - 1},
        {.name = "minus zero", .text = Utf8("{\"v\":-0}"), .v = 0},
        {.name = "empty", .text = {}, .fails = true},
        {.name = "only white space", .text = Utf8("  "), .fails = true},
        {.name = "not JSON", .text = Utf8("v=1"), .fails = true},
        {.name = "an unclosed object", .text = Utf8("{\"v\":1"), .fails = true},
        {.name = "a trailing comma", .text = Utf8("{\"v\":1,}"), .fails = true},
        {.name = "a comment", .text = Utf8("{/*c*/\"v\":1}"), .fails = true},
        {.name = "text after the object", .text = Utf8("{\"v\":1} x"), .fails = true},
        {.name = "a second object", .text = Utf8("{}{}"), .fails = true},
        {.name = "text after null", .text = Utf8("null null"), .fails = true},
        {.name = "top-level array", .text = Utf8("[]"), .fails = true},
        {.name = "top-level string", .text = Utf8("\"{}\""), .fails = true},
        {.name = "top-level number", .text = Utf8("5"), .fails = true},
        {.name = "top-level Boolean", .text = Utf8("true"), .fails = true},
        {.name = "invalid UTF-8 in a string", .text = Utf8("{\"x\":\"\xC3\x28\",\"v\":1}"), .fails = true},
        {.name = "beyond 32 bits", .text = Utf8("{\"v\":2147483648}"), .fails = true},
        {.name = "below 32 bits", .text = Utf8("{\"v\":-2147483649}"), .fails = true},
        {.name = "beyond 64 bits", .text = Utf8("{\"v\":18446744073709551616}"), .fails = true},
        {.name = "a fraction", .text = Utf8("{\"v\":6.0}"), .fails = true},
        {.name = "an exponent", .text = Utf8("{\"v\":6e0}"), .fails = true},
        {.name = "a number overflowing a double", .text = Utf8("{\"v\":1e999}"), .fails = true},
        {.name = "a number in a string", .text = Utf8("{\"v\":\"6\"}"), .fails = true},
        {.name = "a Boolean for a number", .text = Utf8("{\"v\":true}"), .fails = true},
        {.name = "an object for a number", .text = Utf8("{\"v\":{}}"), .fails = true},
        {.name = "a leading zero", .text = Utf8("{\"v\":06}"), .fails = true},
        {.name = "a plus sign", .text = Utf8("{\"v\":+6}"), .fails = true},
    }),
    CaseName<ReadCase>);

TEST(Json, BooleansAreTheTwoLiteralsOnly) {
  for (auto [text, expected] : {std::pair{"true", true}, std::pair{"false", false}}) {
    JsonReader r(Tokenize(text));
    EXPECT_EQ(r.ReadBoolean(), expected);
    // Reading the literal must consume the only token.
    EXPECT_TRUE(r.AtEnd());
  }
  // All of these are well-formed JSON, so tokenizing succeeds and the exception has to come from
  // the type check in ReadBoolean.
  for (const char* text : {"1", "0", "\"true\"", "null", "[]"}) {
    JsonReader r(Tokenize(text));
    EXPECT_THROW(r.ReadBoolean(), SerializationException) << text;
  }
}

// The caller supplies only names and values in turn; the writer adds the commas and colons itself.
// The name with a quote and a backslash must come out escaped, and 18446744073709551615 is the
// largest 64-bit unsigned value.
TEST(Json, WritesCompactObjects) {
  JsonWriter w;
  w.WriteStartObject();
  w.WriteMemberName("a");
  w.WriteUnsigned(0);
  w.WriteMemberName("b\"\\");
  w.WriteBoolean(false);
  w.WriteMemberName("c");
  w.WriteStartObject();
  w.WriteEndObject();
  w.WriteMemberName("d");
  w.WriteUnsigned(18446744073709551615u);
  w.WriteEndObject();
  EXPECT_EQ(w.Text(), "{\"a\":0,\"b\\\"\\\\\":false,\"c\":{},\"d\":18446744073709551615}");

  Bytes stream;
  // Only what the contract writes appears in the output, so the members counter of Probe is absent
  // from it.
  DataContractJsonSerializer<Probe>().WriteObject(stream, Probe{.v = 255});
  EXPECT_EQ(std::string(stream.begin(), stream.end()), "{\"v\":255}");
}

}  // namespace
