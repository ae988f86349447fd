/*
 * Checks how the camera-light data contracts are read from JSON, how they are written to it, and
 * which names the contract table gives them. Each read case goes from the table through
 * ReadContract, which picks the contract type, to ReadAs, which turns the outcome into a Read
 * value that is compared with the expected one. The writing tests call the serializer directly and
 * compare whole texts, so spacing counts too. The culture test joins both directions and changes
 * the current culture, so it puts the saved one back when it ends.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app-service/DataContractTable.h"
#include "app-service/JsonSerializer.h"
#include "platform/globalization/culture.h"
#include "platform/json/serialization_exception.h"

namespace {

using namespace GranitorSDK::Service::AppService::Services::CameraLight;
using platform::json::DataContract;
using platform::json::SerializationException;
using Text = std::optional<rt::hstring>;

// Google Test accepts only letters, digits and underscores in the name of a parameterized test,
// and the names must differ. "time -1" becomes "time__1", so two cases whose names differ only in
// punctuation would clash.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested) {
  std::string n = tested.param.name;
  // The cast is needed because isalnum is undefined for negative values, which a signed char can
  // hold.
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

// What reading a text gives: a failure, no object, or the object's member
// (-1 for the contracts without members, 0 or 1 for a Boolean).
struct Read {
  // Equality compares all three fields, so a failure keeps the defaults of the other two, as
  // kFails does.
  bool fails = false;
  bool object = true;
  int member = -1;
  friend bool operator==(const Read&, const Read&) = default;
  // Google Test finds this by argument-dependent lookup for its failure messages. The failure is
  // tested first because such a value also has object set to true.
  friend void PrintTo(const Read& r, std::ostream* os) {
    *os << (r.fails ? "fails" : !r.object ? "no object" : "member " + std::to_string(r.member));
  }
};
constexpr Read kFails{.fails = true};
constexpr Read kNoObject{.object = false};
constexpr Read Member(int v) { return {.member = v}; }

// Only SerializationException counts as a failed read. Another exception leaves the function, and
// Google Test reports it as a failure of the test, so a case that expects kFails cannot pass on
// the wrong kind of error.
template <class T>
Read ReadAs(const Text& text) {
  std::optional<T> value;
  try {
    value = JsonSerializer::Deserialize<T>(text);
  } catch (const SerializationException&) {
    return kFails;
  }
  if (!value) return kNoObject;
  // The member is found by the getter the type has, and if constexpr drops the other branches, so
  // contracts without that getter still compile. A contract whose getter has a new name would fall
  // through to -1 until a branch is added here.
  if constexpr (requires { value->Time(); }) return Member(value->Time());
  // A Boolean becomes 1 or 0 to fit the same field, so an absent "turned_on" and a false one both
  // give Member(0).
  if constexpr (requires { value->IsTurnedOn(); }) return Member(value->IsTurnedOn() ? 1 : 0);
  return Member(-1);
}

enum class Contract { Empty, TimeRequest, TimeResponse, TurnedOn };

struct ReadCase {
  std::string name;
  // Most rows read the time request, so they leave this out.
  Contract contract = Contract::TimeRequest;
  // An empty optional means no text at all, which is a different case from the empty text u"".
  Text text = u"{}";
  // The default equals Member(-1): an object was read and it has no member to report.
  Read expected = {};
};

// Without this, Google Test would print the bytes of the struct for a failing case.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadContract : public ::testing::TestWithParam<ReadCase> {};

// The contract is a run-time value while ReadAs needs a type, hence the switch. An enumerator
// without a case here would leave the result at its default, which looks like a contract without
// members.
TEST_P(ReadContract, FollowsTheContractRules) {
  const ReadCase& c = GetParam();
  Read got;
  switch (c.contract) {
    case Contract::Empty: got = ReadAs<SetCameraLightOnRequestData>(c.text); break;
    case Contract::TimeRequest: got = ReadAs<TurnCameraLightOnForTimeRequestData>(c.text); break;
    case Contract::TimeResponse: got = ReadAs<GetCameraLightTimeResponseData>(c.text); break;
    case Contract::TurnedOn: got = ReadAs<IsCameraLightOnResponseData>(c.text); break;
  }
  EXPECT_EQ(got, c.expected);
}

// The rows fix when a number is refused rather than cut down: 256 would become 0 in one byte, -1
// would become 255, and 4294967302 is 2^32 + 6, so it would become 6 in 32 bits. Repeats are
// refused for a declared member only, whatever the second value is, while undeclared members may
// repeat and are skipped with everything inside them. An absent member keeps its default, but a
// null one fails.
INSTANTIATE_TEST_SUITE_P(
    Json, ReadContract,
    ::testing::ValuesIn(std::vector<ReadCase>{
        {.name = "empty object keeps time 0", .text = u"{}", .expected = Member(0)},
        {.name = "time 255", .text = u"{\"time\":255}", .expected = Member(255)},
        {.name = "time 0", .text = u"{\"time\":0}", .expected = Member(0)},
        {.name = "time 256", .text = u"{\"time\":256}", .expected = kFails},
        {.name = "time -1", .text = u"{\"time\":-1}", .expected = kFails},
        {.name = "smallest 32-bit time", .text = u"{\"time\":-2147483648}", .expected = kFails},
        {.name = "time beyond 32 bits", .text = u"{\"time\":4294967302}", .expected = kFails},
        {.name = "time given twice", .text = u"{\"time\":5,\"time\":6}", .expected = kFails},
        {.name = "time given twice, the second null", .text = u"{\"time\":5,\"time\":null}", .expected = kFails},
        {.name = "time given twice, the second not a number", .text = u"{\"time\":5,\"time\":\"x\"}",
         .expected = kFails},
        {.name = "time null", .text = u"{\"time\":null}", .expected = kFails},
        {.name = "names with regard to case", .text = u"{\"Time\":6}", .expected = Member(0)},
        {.name = "names whole", .text = u"{\"time \":6,\"tim\":7}", .expected = Member(0)},
        {.name = "skipped member with its whole value", .text = u"{\"x\":{\"time\":9},\"time\":7}", .expected = Member(7)},
        {.name = "skipped arrays", .text = u"{\"x\":[{\"time\":9},[null,{\"time\":8}]],\"time\":4}",
         .expected = Member(4)},
        {.name = "other members repeat freely", .text = u"{\"a\":1,\"a\":[2],\"time\":3,\"a\":null}",
         .expected = Member(3)},
        {.name = "type hint skipped like any member", .text = u"{\"__type\":\"X:#Y\",\"time\":3}", .expected = Member(3)},
        {.name = "time with a fraction", .text = u"{\"time\":6.0}", .expected = kFails},
        {.name = "time with an exponent", .text = u"{\"time\":6e0}", .expected = kFails},
        {.name = "time as a string", .text = u"{\"time\":\"6\"}", .expected = kFails},
        {.name = "time as a Boolean", .text = u"{\"time\":true}", .expected = kFails},
        {.name = "time as an object", .text = u"{\"time\":{}}", .expected = kFails},
        {.name = "white space around", .text = u" { \"time\" : 12 } ", .expected = Member(12)},
        {.name = "byte-order mark", .text = u"\uFEFF{\"time\":12}", .expected = Member(12)},
        {.name = "top-level null", .text = u"null", .expected = kNoObject},
        {.name = "top-level array", .text = u"[{\"time\":1}]", .expected = kFails},
        {.name = "top-level string", .text = u"\"{}\"", .expected = kFails},
        {.name = "top-level number", .text = u"6", .expected = kFails},
        {.name = "top-level Boolean", .text = u"false", .expected = kFails},
        {.name = "text after the object", .text = u"{\"time\":1}x", .expected = kFails},
        {.name = "empty text", .text = u"", .expected = kFails},
        {.name = "no text", .text = std::nullopt, .expected = kFails},
        {.name = "not JSON", .text = u"time=6", .expected = kFails},
        {.name = "response contract reads the same way", .contract = Contract::TimeResponse, .text = u"{\"time\":200}",
         .expected = Member(200)},
        {.name = "no members, any object", .contract = Contract::Empty, .text = u"{\"a\":1,\"a\":[2]}",
         .expected = Member(-1)},
        {.name = "no members, a time of any kind", .contract = Contract::Empty, .text = u"{\"time\":null,\"time\":-5}",
         .expected = Member(-1)},
        {.name = "no members, top-level null", .contract = Contract::Empty, .text = u"null", .expected = kNoObject},
        {.name = "no members, top-level array", .contract = Contract::Empty, .text = u"[]", .expected = kFails},
        {.name = "no members, no text", .contract = Contract::Empty, .text = std::nullopt, .expected = kFails},
        {.name = "turned_on true", .contract = Contract::TurnedOn, .text = u"{\"turned_on\":true}", .expected = Member(1)},
        {.name = "turned_on false", .contract = Contract::TurnedOn, .text = u"{\"turned_on\":false}",
         .expected = Member(0)},
        {.name = "turned_on absent", .contract = Contract::TurnedOn, .text = u"{\"turnedOn\":true}", .expected = Member(0)},
        {.name = "turned_on as a string", .contract = Contract::TurnedOn, .text = u"{\"turned_on\":\"true\"}",
         .expected = kFails},
        {.name = "turned_on as a number", .contract = Contract::TurnedOn, .text = u"{\"turned_on\":1}",
         .expected = kFails},
        {.name = "turned_on null", .contract = Contract::TurnedOn, .text = u"{\"turned_on\":null}", .expected = kFails},
        {.name = "turned_on twice", .contract = Contract::TurnedOn, .text = u"{\"turned_on\":true,\"turned_on\":true}",
         .expected = kFails},
    }),
    CaseName<ReadCase>);

// The time, request and on objects are shared by the rows through references, so the order of rows
// matters: the row that expects "time":0 must run before the one that sets 6.
TEST(Json, WritesTheContractTexts) {
  GetCameraLightTimeResponseData time;
  TurnCameraLightOnForTimeRequestData request;
  IsCameraLightOnResponseData on;
  // Each row holds a function, not a finished text, so a setter runs only when the loop reaches
  // its row. std::function gives the lambdas, each of its own type, one common type.
  const std::pair<std::function<rt::hstring()>, const char16_t*> cases[] = {
      {[] { return JsonSerializer::Serialize(SetCameraLightOnRequestData()); }, u"{}"},
      {[] { return JsonSerializer::Serialize(SetCameraLightOnResponseData()); }, u"{}"},
      {[] { return JsonSerializer::Serialize(SetCameraLightOffRequestData()); }, u"{}"},
      {[] { return JsonSerializer::Serialize(SetCameraLightOffResponseData()); }, u"{}"},
      {[] { return JsonSerializer::Serialize(GetCameraLightTimeRequestData()); }, u"{}"},
      {[] { return JsonSerializer::Serialize(TurnCameraLightOnForTimeResponseData()); }, u"{}"},
      {[&] { return JsonSerializer::Serialize(time); }, u"{\"time\":0}"},
      {[&] { time.SetTime(6); return JsonSerializer::Serialize(time); }, u"{\"time\":6}"},
      {[&] { time.SetTime(255); return JsonSerializer::Serialize(time); }, u"{\"time\":255}"},
      {[&] { request.SetTime(10); return JsonSerializer::Serialize(request); }, u"{\"time\":10}"},
      {[&] { return JsonSerializer::Serialize(on); }, u"{\"turned_on\":false}"},
      {[&] { on.SetIsTurnedOn(true); return JsonSerializer::Serialize(on); }, u"{\"turned_on\":true}"},
  };
  // The function is called once per row, and a mismatch does not stop the rows after it.
  for (const auto& [write, text] : cases) EXPECT_EQ(write(), rt::hstring(text));
}

// Numbers are written and read without regard to the current culture.
TEST(Json, NumbersIgnoreTheCulture) {
  const std::string saved = platform::globalization::CurrentCultureName();
  // Both directions are tried under each culture, and the streamed name tells which one failed.
  for (const char* culture : {"de-DE", "ar-SA", "fr-CH", "tr-TR"}) {
    platform::globalization::SetCurrentCulture(culture);
    GetCameraLightTimeResponseData time;
    time.SetTime(123);
    EXPECT_EQ(JsonSerializer::Serialize(time), rt::hstring(u"{\"time\":123}")) << culture;
    EXPECT_EQ(ReadAs<TurnCameraLightOnForTimeRequestData>(u"{\"time\":123}"), Member(123)) << culture;
  }
  // EXPECT checks let the loop run to its end, so this line is reached after a mismatch. An ASSERT
  // would return early and leave the last culture set for later tests.
  platform::globalization::SetCurrentCulture(saved);
}

// The expected names are written out as text instead of being derived from the types, so renaming
// a class together with its contract name shows up here.
TEST(Json, ContractTable) {
  constexpr std::string_view ns = "http://schemas.datacontract.org/2004/07/GranitorSDK.Service.AppService.Services.CameraLight";
  EXPECT_EQ(DataContract<SetCameraLightOnRequestData>::Name, "SetCameraLightOnRequestData");
  EXPECT_EQ(DataContract<SetCameraLightOnResponseData>::Name, "SetCameraLightOnResponseData");
  EXPECT_EQ(DataContract<SetCameraLightOffRequestData>::Name, "SetCameraLightOffRequestData");
  EXPECT_EQ(DataContract<SetCameraLightOffResponseData>::Name, "SetCameraLightOffResponseData");
  EXPECT_EQ(DataContract<GetCameraLightTimeRequestData>::Name, "GetCameraLightTimeRequestData");
  EXPECT_EQ(DataContract<GetCameraLightTimeResponseData>::Name, "GetCameraLightTimeResponseData");
  EXPECT_EQ(DataContract<TurnCameraLightOnForTimeRequestData>::Name, "TurnCameraLightOnForTimeRequestData");
  EXPECT_EQ(DataContract<TurnCameraLightOnForTimeResponseData>::Name, "TurnCameraLightOnForTimeResponseData");
  EXPECT_EQ(DataContract<IsCameraLightOnResponseData>::Name, "IsCameraLightOnResponseData");
  EXPECT_EQ(DataContract<SetCameraLightOnRequestData>::Namespace, ns);
  EXPECT_EQ(DataContract<IsCameraLightOnResponseData>::Namespace, ns);
  EXPECT_TRUE(DataContract<SetCameraLightOffResponseData>::Members.empty());
  // These are the member names as they stand in the JSON text, such as {"time":6}, and not the
  // names of the C++ getters.
  EXPECT_EQ(DataContract<GetCameraLightTimeResponseData>::Members[0], "time");
  EXPECT_EQ(DataContract<TurnCameraLightOnForTimeRequestData>::Members[0], "time");
  EXPECT_EQ(DataContract<IsCameraLightOnResponseData>::Members[0], "turned_on");
}

}  // namespace
