/*
 * Checks the translation between newline-ended JSON lines and the app service's value sets, in
 * both directions. Request lines come from a table: each row decodes either to a request with an
 * id and a message, or to a protocol error whose text and id must match. The encoding tests
 * compare exact output text, then read it back to show which value kinds survive and which widen.
 * The tests call the frame functions directly, so no socket or running service is involved.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "platform/appmodel/app_service_frame.h"

namespace {

using namespace platform::appmodel;
namespace frame = platform::appmodel::frame;

// One request line and what it decodes to: the message's "v" entry, or the
// protocol error's id and text.
struct DecodeCase {
  const char* name = "";
  std::string line = {};
  // Left empty when the decoded value is not worth spelling out; the test then checks only the id.
  // That differs from a present PropertyValue() with nothing in it, which stands for a JSON null.
  std::optional<PropertyValue> value = std::nullopt;  // the message's "v", for a request
  // For an error row this is the id the error must carry: 7 where the id was readable but the
  // message was not, and none where the id itself could not be used.
  std::optional<std::uint64_t> id = std::nullopt;
  std::string error = {};  // empty for a request
};

// GoogleTest finds this by name and prints the row's name in failures instead of the bytes of the
// struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const char* name) {
  std::string n;
  // GoogleTest allows only letters, digits and underscores in a parameter's name, so "id 2^53"
  // becomes "id_2_53". Names must stay distinct after this replacement. The cast is needed because
  // isalnum is undefined for negative char values.
  for (const char* ch = name; *ch; ++ch) n += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
  return n;
}

// A value set with one entry, wrapped as a value so that it can itself be an entry.
PropertyValue Set(const char16_t* key, PropertyValue value) {
  ValueSet s;
  s.Insert(key, std::move(value));
  return PropertyValue::CreateValueSet(s);
}

std::string Nested(int levels) {  // levels of arrays inside the message object
  // Nested(2) is "[[]]". The request object and the message object add two levels, so 62 arrays
  // reach the limit of 64 and 63 arrays exceed it.
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

const DecodeCase kDecodeCases[] = {
    {.name = "text", .line = R"({"id":1,"message":{"v":"caf\u00e9"}})", .value = PropertyValue::CreateString(u"caf\u00e9"), .id = 1},
    {.name = "integer", .line = R"({"id":1,"message":{"v":-9007199254740993}})", .value = PropertyValue::CreateInt64(-9007199254740993), .id = 1},
    {.name = "integer above the signed range", .line = R"({"id":1,"message":{"v":18446744073709551615}})",
     .value = PropertyValue::CreateUInt64(18446744073709551615ull), .id = 1},
    {.name = "fraction", .line = R"({"id":1,"message":{"v":1.5}})", .value = PropertyValue::CreateDouble(1.5), .id = 1},
    {.name = "integral value written as a fraction", .line = R"({"id":1,"message":{"v":2.0}})", .value = PropertyValue::CreateDouble(2.0), .id = 1},
    {.name = "true", .line = R"({"id":1,"message":{"v":true}})", .value = PropertyValue::CreateBoolean(true), .id = 1},
    {.name = "null", .line = R"({"id":1,"message":{"v":null}})", .value = PropertyValue(), .id = 1},
    {.name = "object", .line = R"({"id":1,"message":{"v":{"w":"x"}}})", .value = Set(u"w", PropertyValue::CreateString(u"x")), .id = 1},
    {.name = "array", .line = R"({"id":1,"message":{"v":[1,"a",null,[true]]}})",
     .value = PropertyValue::CreateArray({PropertyValue::CreateInt64(1), PropertyValue::CreateString(u"a"), PropertyValue(),
                                          PropertyValue::CreateArray({PropertyValue::CreateBoolean(true)})}),
     .id = 1},
    {.name = "id 0 and other members ignored", .line = R"({"x":1,"id":0,"message":{"v":"t"}})", .value = PropertyValue::CreateString(u"t"), .id = 0},
    {.name = "id 2^53", .line = R"({"id":9007199254740992,"message":{"v":"t"}})", .value = PropertyValue::CreateString(u"t"), .id = 9007199254740992ull},
    {.name = "64 levels deep", .line = R"({"id":1,"message":{"v":)" + Nested(62) + "}}", .value = std::nullopt, .id = 1},
    {.name = "not JSON", .line = R"({"id":1,"message":)", .error = frame::kNotJson},
    {.name = "empty line", .line = "", .error = frame::kNotJson},
    {.name = "ill-formed UTF-8", .line = "{\"id\":1,\"message\":{\"v\":\"\xff\"}}", .error = frame::kNotJson},
    {.name = "65 levels deep", .line = R"({"id":1,"message":{"v":)" + Nested(63) + "}}", .error = frame::kTooDeep},
    {.name = "not an object", .line = "[1]", .error = frame::kBadId},
    {.name = "no id", .line = R"({"message":{}})", .error = frame::kBadId},
    {.name = "id null", .line = R"({"id":null,"message":{}})", .error = frame::kBadId},
    {.name = "id a text", .line = R"({"id":"1","message":{}})", .error = frame::kBadId},
    {.name = "id negative", .line = R"({"id":-1,"message":{}})", .error = frame::kBadId},
    {.name = "id a fraction", .line = R"({"id":1.0,"message":{}})", .error = frame::kBadId},
    {.name = "id above 2^53", .line = R"({"id":9007199254740993,"message":{}})", .error = frame::kBadId},
    {.name = "no message", .line = R"({"id":7})", .id = 7, .error = frame::kBadMessage},
    {.name = "message a text", .line = R"({"id":7,"message":"{}"})", .id = 7, .error = frame::kBadMessage},
    {.name = "message an array", .line = R"({"id":7,"message":[]})", .id = 7, .error = frame::kBadMessage},
};

class DecodeRequest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRequest, Line) {
  const DecodeCase& c = GetParam();
  auto decoded = frame::DecodeRequest(c.line);
  // An empty error text marks a row that must decode to a request.
  if (c.error.empty()) {
    auto* request = std::get_if<frame::Request>(&decoded);
    // The error text is fetched only when the assertion fails, when the variant does hold an
    // error.
    ASSERT_NE(request, nullptr) << std::get<frame::ProtocolError>(decoded).text;
    EXPECT_EQ(request->id, *c.id);
    if (c.value) {
      EXPECT_TRUE(request->message.Lookup(u"v") == *c.value);
    }
    return;
  }
  auto* error = std::get_if<frame::ProtocolError>(&decoded);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, c.error);
  // Compared as optionals, so an id that should be absent fails if one is reported, even 0.
  EXPECT_EQ(error->id, c.id);
}

INSTANTIATE_TEST_SUITE_P(Frames, DecodeRequest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& p) { return CaseName(p.param.name); });

TEST(EncodeFrames, ResponsesAndErrors) {
  ValueSet message;
  message.Insert(u"error_code", PropertyValue());
  message.Insert(u"res_data", PropertyValue::CreateString(u"{\"time\":6}"));
  // The res_data value is a string that happens to contain JSON: it must stay a string with its
  // quotes escaped, not become a nested object. The closing newline belongs to the frame.
  EXPECT_EQ(frame::EncodeResponse(42, message), "{\"id\":42,\"message\":{\"error_code\":null,\"res_data\":\"{\\\"time\\\":6}\"}}\n");
  EXPECT_EQ(frame::EncodeError(std::nullopt, "line is not JSON"), "{\"id\":null,\"error\":\"line is not JSON\"}\n");
  EXPECT_EQ(frame::EncodeError(3, "x"), "{\"id\":3,\"error\":\"x\"}\n");
}

// Every kind of set value goes out in its JSON form, and what comes back in is
// the mapping's own kind for it.
TEST(EncodeFrames, EveryKindOfValue) {
  // The keys run from a to l in insertion order, so the expected text can list the entries in one
  // fixed order.
  ValueSet nested;
  nested.Insert(u"n", PropertyValue::CreateUInt8(7));
  ValueSet set;
  set.Insert(u"a", PropertyValue());
  set.Insert(u"b", PropertyValue::CreateString(u"\u00e9\"\n"));
  set.Insert(u"c", PropertyValue::CreateInt16(-2));
  set.Insert(u"d", PropertyValue::CreateUInt32(4000000000u));
  // The two 64-bit extremes would lose digits if they were written by way of a double.
  set.Insert(u"e", PropertyValue::CreateInt64(std::numeric_limits<std::int64_t>::min()));
  set.Insert(u"f", PropertyValue::CreateUInt64(std::numeric_limits<std::uint64_t>::max()));
  // 0.5 is exact in both float and double, so widening adds no digits to the text.
  set.Insert(u"g", PropertyValue::CreateSingle(0.5f));
  // JSON has no infinity, so it goes out as null.
  set.Insert(u"h", PropertyValue::CreateDouble(std::numeric_limits<double>::infinity()));
  set.Insert(u"i", PropertyValue::CreateChar16(u'x'));
  set.Insert(u"j", PropertyValue::CreateBoolean(false));
  set.Insert(u"k", PropertyValue::CreateValueSet(nested));
  set.Insert(u"l", PropertyValue::CreateArray({PropertyValue::CreateString(u"s")}));
  std::string json = frame::JsonFromSet(set);
  EXPECT_EQ(json,
            "{\"a\":null,\"b\":\"\u00e9\\\"\\n\",\"c\":-2,\"d\":4000000000,\"e\":-9223372036854775808,"
            "\"f\":18446744073709551615,\"g\":0.5,\"h\":null,\"i\":\"x\",\"j\":false,\"k\":{\"n\":7},\"l\":[\"s\"]}");
  std::optional<ValueSet> back = frame::SetFromJson(json);
  ASSERT_TRUE(back);
  // Integers come back as Int64 whatever width they had; -2 went in as Int16. UInt64 appears only
  // above the signed range, as for f.
  EXPECT_EQ(back->Lookup(u"c").Kind(), PropertyKind::Int64);
  EXPECT_EQ(back->Lookup(u"f").Kind(), PropertyKind::UInt64);
  EXPECT_EQ(back->Lookup(u"g").Kind(), PropertyKind::Double);
  EXPECT_EQ(back->Lookup(u"k").GetValueSet().Lookup(u"n").GetInt64(), 7);
  EXPECT_EQ(back->Lookup(u"l").GetArray().at(0).GetString(), rt::hstring(u"s"));
  // The kinds have widened, but a second encoding gives the same text, so the mapping settles
  // after one round trip.
  EXPECT_EQ(frame::JsonFromSet(*back), json);
  // A set needs an object at the top: a valid array is refused just like broken JSON.
  EXPECT_FALSE(frame::SetFromJson("[]"));
  EXPECT_FALSE(frame::SetFromJson("{"));
}

}  // namespace
