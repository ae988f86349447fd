// The nine data contracts' readers on any bytes, directly and as a request's data through the
// camera-light service (on a fake device controller), and their writers on any values.
//
// Properties: the serializer either reads the bytes or fails with SerializationException and
// nothing else; it reads them exactly when an independent reading (the encoding from the first
// bytes, the JSON read by nlohmann's SAX parser, the contract's rules on the top-level
// members) says so, with the member that reading finds; through the service, a request whose
// data does not read fails with CameraLight/InvalidRequestData (80020001), one that reads sets
// or reads the timer as the action says and answers the contract's text, and the text null for
// TurnCameraLightOnForTime fails with General/Unknown; every response written reads back as
// written.
//
// Input: a selector byte (contract in the low nibble, modulo 9; bit 4: through the service,
// the contract then naming action contract mod 5; bit 5: no data at all; bit 6: the turned_on
// written), the fake's timer byte (also the time written), then the request data's bytes.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app-service/CameraLightService.h"
#include "app-service/GranitorSDKServiceException.h"
#include "app-service/JsonSerializer.h"
#include "fuzz/fuzz_input.h"
#include "platform/json/serialization_exception.h"
#include "tests/app-service/FakeMiscController.h"

namespace {

using fuzz::Check;
using fuzz::Fail;
using nlohmann::json;
using namespace GranitorSDK::Service;
using namespace GranitorSDK::Service::AppService::Services::CameraLight;
using Bytes = std::vector<std::uint8_t>;

// The independent reading: how the contract rules see the text.
struct Reading {
  bool fails = false;
  bool isNull = false;     // the text null: no object
  std::optional<std::int64_t> time;  // the member's value when given once and valid
  std::optional<bool> turnedOn;
};

// The UTF-8 text that the bytes hold, or nullopt when their UTF-16 does not decode.
std::optional<std::string> Utf8Of(const Bytes& b) {
  bool le = false, be = false;
  std::size_t skip = 0;
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) skip = 3;
  else if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) le = true, skip = 2;
  else if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) be = true, skip = 2;
  else if (b.size() >= 2 && b[0] == 0 && b[1] != 0) be = true;
  else if (b.size() >= 2 && b[0] != 0 && b[1] == 0) le = true;
  if (!le && !be) return std::string(b.begin() + std::ptrdiff_t(skip), b.end());
  if ((b.size() - skip) % 2) return std::nullopt;
  std::u32string points;
  for (std::size_t i = skip; i < b.size(); i += 2) {
    const char32_t u = le ? char32_t(b[i] | b[i + 1] << 8) : char32_t(b[i] << 8 | b[i + 1]);
    if (u >= 0xDC00 && u < 0xE000) return std::nullopt;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 3 >= b.size()) return std::nullopt;
      const char32_t v = le ? char32_t(b[i + 2] | b[i + 3] << 8) : char32_t(b[i + 2] << 8 | b[i + 3]);
      if (v < 0xDC00 || v >= 0xE000) return std::nullopt;
      points.push_back(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      i += 2;
    } else {
      points.push_back(u);
    }
  }
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000) out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
    else
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)), out += char(0x80 | (c >> 6 & 0x3F)),
          out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// Records the top-level value and the values of the top-level object's members named `member`.
struct MemberSax : nlohmann::json_sax<json> {
  explicit MemberSax(std::string m) : member(std::move(m)) {}
  enum class Kind { Null, Boolean, Integer, Other };
  struct Value {
    Kind kind;
    std::int64_t integer = 0;
    bool boolean = false;
  };
  std::string member;
  int level = 0;
  bool topObject = false, topNull = false, pending = false;
  std::vector<Value> values;

  void Scalar(Value v) {
    if (level == 0) topNull = v.kind == Kind::Null;
    if (level == 1 && pending) values.push_back(v);
    if (level == 1) pending = false;
  }
  bool Open(bool object) {
    if (level == 0) topObject = object;
    if (level == 1 && pending) values.push_back({Kind::Other});
    if (level == 1) pending = false;
    ++level;
    return true;
  }
  bool null() override { return Scalar({Kind::Null}), true; }
  bool boolean(bool b) override { return Scalar({Kind::Boolean, 0, b}), true; }
  bool number_integer(number_integer_t n) override { return Scalar({Kind::Integer, n}), true; }
  bool number_unsigned(number_unsigned_t n) override {
    return Scalar(n <= 0x7FFFFFFF ? Value{Kind::Integer, std::int64_t(n)} : Value{Kind::Other}), true;
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar({Kind::Other}), true; }
  bool string(string_t&) override { return Scalar({Kind::Other}), true; }
  bool binary(binary_t&) override { return Scalar({Kind::Other}), true; }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    if (level == 1) pending = k == member;
    return true;
  }
  bool end_object() override { return --level, true; }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return --level, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// member: "time", "turned_on" or "" for a contract without members.
Reading Expect(const Bytes& bytes, const std::string& member) {
  Reading r;
  const std::optional<std::string> text = Utf8Of(bytes);
  if (!text) return r.fails = true, r;
  MemberSax sax(member.empty() ? std::string("\x01no member") : member);
  if (!json::sax_parse(*text, &sax)) return r.fails = true, r;
  if (sax.topNull) return r.isNull = true, r;
  if (!sax.topObject || sax.values.size() > 1) return r.fails = true, r;
  if (sax.values.empty()) return r;
  const MemberSax::Value& v = sax.values.front();
  if (member == "time") {
    if (v.kind != MemberSax::Kind::Integer || v.integer < 0 || v.integer > 255) return r.fails = true, r;
    r.time = v.integer;
  } else {
    if (v.kind != MemberSax::Kind::Boolean) return r.fails = true, r;
    r.turnedOn = v.boolean;
  }
  return r;
}

// Reads bytes as contract T and compares with the independent reading.
template <class T>
void ReadDirect(const Bytes& bytes, const std::string& member) {
  const Reading expected = Expect(bytes, member);
  std::optional<T> value;
  try {
    value = platform::json::DataContractJsonSerializer<T>().ReadObject(bytes);
  } catch (const platform::json::SerializationException&) {
    Check(expected.fails, "the contract refuses only what its rules refuse");
    return;
  } catch (...) {
    Fail("a contract fails only with SerializationException");
  }
  Check(!expected.fails, "the contract reads what its rules accept");
  Check(value.has_value() == !expected.isNull, "the text null reads as no object");
  if (!value) return;
  if constexpr (std::is_same_v<T, GetCameraLightTimeResponseData> || std::is_same_v<T, TurnCameraLightOnForTimeRequestData>)
    Check(value->Time() == expected.time.value_or(0), "time is the member's value, 0 when absent");
  if constexpr (std::is_same_v<T, IsCameraLightOnResponseData>)
    Check(value->IsTurnedOn() == expected.turnedOn.value_or(false), "turned_on is the member's value, false when absent");
}

// One action through the service; the data as text, the way a request carries it.
void ThroughService(int contract, const std::optional<rt::hstring>& data, std::uint8_t timer) {
  static const char16_t* const kActions[] = {u"SetCameraLightOn", u"SetCameraLightOff", u"GetCameraLightTime",
                                             u"TurnCameraLightOnForTime", u"IsCameraLightOn"};
  const int action = contract % 5;
  const std::string member = action == 3 ? "time" : "";
  const std::string utf8 = data ? rt::to_string(*data) : std::string();
  const Reading expected = Expect(Bytes(utf8.begin(), utf8.end()), member);

  auto misc = std::make_shared<test_support::FakeMiscController>();
  misc->opened = true;
  misc->time = timer;
  CameraLightService service(misc);
  std::optional<std::uint32_t> code;
  std::optional<rt::hstring> result;
  try {
    result = service.ExecuteAsync(ServiceParameter(1, rt::hstring(kActions[action]), data)).get().ResultData();
  } catch (const GranitorSDKServiceException& e) {
    code = e.ErrorCode();
  } catch (...) {
    Fail("the service fails only with its own exception");
  }
  if (expected.fails) {
    Check(code == 0x80020001u, "request data that does not read fails with CameraLight/InvalidRequestData");
    Check(misc->time == timer, "request data that does not read leaves the timer alone");
    return;
  }
  if (action == 3 && expected.isNull) {
    Check(code == 0x80010000u, "the text null has no time to set: General/Unknown");
    return;
  }
  Check(!code && result, "request data that reads is served");
  const std::string text = rt::to_string(*result);
  switch (action) {
    case 0: Check(misc->time == 6 && text == "{}", "SetCameraLightOn sets 6 s"); break;
    case 1: Check(misc->time == 0 && text == "{}", "SetCameraLightOff sets 0"); break;
    case 2: Check(text == "{\"time\":" + std::to_string(timer) + "}", "GetCameraLightTime answers the timer"); break;
    case 3: Check(misc->time == expected.time.value_or(0) && text == "{}", "TurnCameraLightOnForTime sets the time"); break;
    case 4:
      Check(text == std::string("{\"turned_on\":") + (timer ? "true" : "false") + "}", "IsCameraLightOn answers the timer");
      break;
  }
}

template <class T>
void WriteBack(const T& value, const std::string& expected) {
  std::vector<std::uint8_t> stream;
  platform::json::DataContractJsonSerializer<T>().WriteObject(stream, value);
  Check(std::string(stream.begin(), stream.end()) == expected, "a response is written as its compact text");
  const std::optional<T> back = platform::json::DataContractJsonSerializer<T>().ReadObject(stream);
  Check(back.has_value(), "a written response reads back");
  if constexpr (requires { back->Time(); }) Check(back->Time() == value.Time(), "time reads back as written");
  if constexpr (requires { back->IsTurnedOn(); })
    Check(back->IsTurnedOn() == value.IsTurnedOn(), "turned_on reads back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t selector = in.Byte();
  const std::uint8_t timer = in.Byte();
  const Bytes bytes = in.Rest();
  const int contract = (selector & 0x0F) % 9;

  if (selector & 0x10) {
    std::optional<rt::hstring> text;
    if (!(selector & 0x20)) text = rt::to_hstring(std::string(bytes.begin(), bytes.end()));
    ThroughService(contract, text, timer);
  } else {
    switch (contract) {
      case 0: ReadDirect<SetCameraLightOnRequestData>(bytes, ""); break;
      case 1: ReadDirect<SetCameraLightOnResponseData>(bytes, ""); break;
      case 2: ReadDirect<SetCameraLightOffRequestData>(bytes, ""); break;
      case 3: ReadDirect<SetCameraLightOffResponseData>(bytes, ""); break;
      case 4: ReadDirect<GetCameraLightTimeRequestData>(bytes, ""); break;
      case 5: ReadDirect<GetCameraLightTimeResponseData>(bytes, "time"); break;
      case 6: ReadDirect<TurnCameraLightOnForTimeRequestData>(bytes, "time"); break;
      case 7: ReadDirect<TurnCameraLightOnForTimeResponseData>(bytes, ""); break;
      case 8: ReadDirect<IsCameraLightOnResponseData>(bytes, "turned_on"); break;
    }
  }

  GetCameraLightTimeResponseData time;
  time.SetTime(timer);
  WriteBack(time, "{\"time\":" + std::to_string(timer) + "}");
  IsCameraLightOnResponseData on;
  on.SetIsTurnedOn(selector & 0x40);
  WriteBack(on, std::string("{\"turned_on\":") + (on.IsTurnedOn() ? "true" : "false") + "}");
  WriteBack(SetCameraLightOnResponseData(), "{}");
  WriteBack(SetCameraLightOffResponseData(), "{}");
  WriteBack(TurnCameraLightOnForTimeResponseData(), "{}");
  return 0;
}
