// The socket frames: the request decoder on any line, and the frame-to-set mapping on any set.
//
// Properties, decoding (mode byte even): the line is classified as an independent reading of
// it with the same JSON library finds it (nesting beyond 64 levels, not JSON, no valid id, no
// message object, a request), with the protocol's exact texts; an error carries the line's id
// when it had a valid one and null otherwise, and its encoded reply is one line that reads back
// as that id and text; a request's set maps back to JSON equal to the line's "message", and its
// encoded response decodes to the same id and set.
//
// Properties, encoding (mode byte odd): a set of any kinds and keys maps to JSON that reads
// back as the set in its nearest JSON form (integers as 64-bit, reals as doubles or null when
// not finite, characters as texts, ill-formed UTF-16 as U+FFFD), or fails to read only when it
// nests deeper than 64 levels; a response line of it decodes to its id and that set.
//
// Input: the mode byte, then the line (decoding) or the set's description (encoding).
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_input.h"
#include "platform/appmodel/app_service_frame.h"

namespace {

using fuzz::Check;
using fuzz::FuzzInput;
using nlohmann::json;
using namespace platform::appmodel;
namespace frame = platform::appmodel::frame;

// Whether the text is one JSON value, and the deepest level of objects and arrays reached
// before the parser stopped.
struct DepthSax : nlohmann::json_sax<json> {
  int level = 0, deepest = 0;
  bool open() {
    deepest = std::max(deepest, ++level);
    return true;
  }
  bool close() {
    --level;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

const std::string_view kTexts[] = {frame::kNotJson, frame::kTooDeep, frame::kBadId, frame::kBadMessage};

// The error reply as a client reads it.
void CheckErrorLine(const frame::ProtocolError& error) {
  const std::string line = frame::EncodeError(error.id, error.text);
  Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "an error reply is one line");
  const json j = json::parse(line, nullptr, false);
  Check(j.is_object() && j.size() == 2 && j.contains("id") && j.contains("error"), "an error reply holds id and error");
  if (error.id) Check(j["id"].is_number_unsigned() && j["id"].get<std::uint64_t>() == *error.id, "the reply carries the id");
  else Check(j["id"].is_null(), "the reply carries null without a valid id");
  Check(j["error"].is_string() && j["error"].get<std::string>() == error.text, "the reply carries the text");
}

void Decode(std::string_view line) {
  DepthSax sax;
  const bool wellFormed = json::sax_parse(line.begin(), line.end(), &sax);
  const auto decoded = frame::DecodeRequest(line);

  if (const auto* error = std::get_if<frame::ProtocolError>(&decoded)) {
    Check(std::find(std::begin(kTexts), std::end(kTexts), error->text) != std::end(kTexts),
          "a decoding error has one of the protocol's texts");
    CheckErrorLine(*error);
  }
  const frame::ProtocolError* error = std::get_if<frame::ProtocolError>(&decoded);
  if (sax.deepest > frame::kMaxDepth) {
    Check(error && error->text == frame::kTooDeep && !error->id, "a line nested beyond 64 levels is refused as such");
    return;
  }
  if (!wellFormed) {
    Check(error && error->text == frame::kNotJson && !error->id, "a line that is not JSON is refused as such");
    return;
  }
  const json j = json::parse(line);
  const auto id = j.is_object() ? j.find("id") : j.end();
  if (!j.is_object() || id == j.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > frame::kMaxId) {
    Check(error && error->text == frame::kBadId && !error->id, "a line without a valid id is refused with null");
    return;
  }
  const std::uint64_t n = id->get<std::uint64_t>();
  const auto message = j.find("message");
  if (message == j.end() || !message->is_object()) {
    Check(error && error->text == frame::kBadMessage && error->id == n, "a line without a message keeps its id");
    return;
  }
  const auto* request = std::get_if<frame::Request>(&decoded);
  Check(request && request->id == n, "a well-formed request decodes with its id");
  const std::string back = frame::JsonFromSet(request->message);
  Check(json::parse(back, nullptr, false) == *message, "the set maps back to the line's message");
  const auto again = frame::SetFromJson(back);
  Check(again && *again == request->message, "the mapping is stable");
  const std::string response = frame::EncodeResponse(n, request->message);
  Check(response.back() == '\n', "a response is one line");
  const auto echoed = frame::DecodeRequest(std::string_view(response).substr(0, response.size() - 1));
  const auto* echo = std::get_if<frame::Request>(&echoed);
  Check(echo && echo->id == n && echo->message == request->message, "a response line decodes to its id and set");
}

// A set from the input: entries of every kind, nested to at most 70 levels.
rt::hstring Text(FuzzInput& in) {
  const std::uint8_t n = in.Byte() % 12;
  std::u16string s;
  for (std::uint8_t i = 0; i < n; ++i) {
    const std::uint8_t b = in.Byte();
    // Mostly ASCII; now and then a unit from anywhere, lone surrogates included.
    s.push_back(b < 0xF0 ? char16_t(b & 0x7F) : char16_t(in.Le16()));
  }
  return rt::hstring(s);
}

// Low word first.
std::uint64_t Le64(FuzzInput& in) {
  const std::uint64_t low = in.Le32();
  return low | std::uint64_t(in.Le32()) << 32;
}

PropertyValue Value(FuzzInput& in, int level);

ValueSet Set(FuzzInput& in, int level) {
  ValueSet set;
  const std::uint8_t n = level > 70 ? 0 : in.Byte() % 5;
  for (std::uint8_t i = 0; i < n; ++i) {
    rt::hstring key = Text(in);
    set.Insert(key, Value(in, level));
  }
  return set;
}

PropertyValue Value(FuzzInput& in, int level) {
  const std::uint8_t kind = in.Byte() % 15;
  switch (kind) {
    case 0: return PropertyValue();
    case 1: return PropertyValue::CreateString(Text(in));
    case 2: return PropertyValue::CreateUInt8(in.Byte());
    case 3: return PropertyValue::CreateInt16(std::int16_t(in.Le16()));
    case 4: return PropertyValue::CreateUInt16(in.Le16());
    case 5: return PropertyValue::CreateInt32(std::int32_t(in.Le32()));
    case 6: return PropertyValue::CreateUInt32(in.Le32());
    case 7: return PropertyValue::CreateInt64(std::int64_t(Le64(in)));
    case 8: return PropertyValue::CreateUInt64(Le64(in));
    case 9: return PropertyValue::CreateSingle(std::bit_cast<float>(in.Le32()));
    case 10: return PropertyValue::CreateDouble(std::bit_cast<double>(Le64(in)));
    case 11: return PropertyValue::CreateChar16(char16_t(in.Le16()));
    case 12: return PropertyValue::CreateBoolean(in.Bit());
    case 13: return PropertyValue::CreateValueSet(Set(in, level + 1));
    default: {
      std::vector<PropertyValue> items;
      const std::uint8_t n = level > 70 ? 0 : in.Byte() % 4;
      for (std::uint8_t i = 0; i < n; ++i) items.push_back(Value(in, level + 1));
      return PropertyValue::CreateArray(std::move(items));
    }
  }
}

// Levels of objects and arrays, the set itself being one.
int Depth(const PropertyValue& v);
int Depth(const ValueSet& set) {
  int deepest = 0;
  for (const auto& [key, value] : set) deepest = std::max(deepest, Depth(value));
  return 1 + deepest;
}
int Depth(const PropertyValue& v) {
  if (v.Kind() == PropertyKind::ValueSet) return Depth(v.GetValueSet());
  if (v.Kind() != PropertyKind::Array) return 0;
  int deepest = 0;
  for (const PropertyValue& item : v.GetArray()) deepest = std::max(deepest, Depth(item));
  return 1 + deepest;
}

// The value as it comes back from JSON.
rt::hstring Clean(std::u16string_view s) { return rt::to_hstring(rt::to_string(s)); }
PropertyValue Real(double d) { return std::isfinite(d) ? PropertyValue::CreateDouble(d) : PropertyValue(); }
PropertyValue Canonical(const PropertyValue& v);
ValueSet Canonical(const ValueSet& set) {
  ValueSet out;
  for (const auto& [key, value] : set) out.Insert(Clean(key), Canonical(value));  // last wins, as in JSON
  return out;
}
PropertyValue Canonical(const PropertyValue& v) {
  switch (v.Kind()) {
    case PropertyKind::Null: return v;
    case PropertyKind::String: return PropertyValue::CreateString(Clean(v.GetString()));
    case PropertyKind::UInt8: return PropertyValue::CreateInt64(v.GetUInt8());
    case PropertyKind::Int16: return PropertyValue::CreateInt64(v.GetInt16());
    case PropertyKind::UInt16: return PropertyValue::CreateInt64(v.GetUInt16());
    case PropertyKind::Int32: return PropertyValue::CreateInt64(v.GetInt32());
    case PropertyKind::UInt32: return PropertyValue::CreateInt64(v.GetUInt32());
    case PropertyKind::Int64: return v;
    case PropertyKind::UInt64:
      return v.GetUInt64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                 ? PropertyValue::CreateInt64(std::int64_t(v.GetUInt64()))
                 : v;
    case PropertyKind::Single: return Real(v.GetSingle());
    case PropertyKind::Double: return Real(v.GetDouble());
    case PropertyKind::Char16: {
      const char16_t c = v.GetChar16();
      return PropertyValue::CreateString(Clean(std::u16string_view(&c, 1)));
    }
    case PropertyKind::Boolean: return v;
    case PropertyKind::ValueSet: return PropertyValue::CreateValueSet(Canonical(v.GetValueSet()));
    case PropertyKind::Array: {
      std::vector<PropertyValue> items;
      for (const PropertyValue& item : v.GetArray()) items.push_back(Canonical(item));
      return PropertyValue::CreateArray(std::move(items));
    }
  }
  return v;
}

void Encode(FuzzInput& in) {
  const std::uint64_t id = Le64(in) % (frame::kMaxId + 1);
  const ValueSet set = Set(in, 1);
  const int depth = Depth(set);
  const std::string text = frame::JsonFromSet(set);
  const auto back = frame::SetFromJson(text);
  if (depth > frame::kMaxDepth) {
    Check(!back, "a set nested beyond 64 levels does not read back");
  } else {
    Check(back && *back == Canonical(set), "a set reads back in its nearest JSON form");
  }
  const std::string line = frame::EncodeResponse(id, set);
  Check(line.back() == '\n' && line.find('\n') == line.size() - 1, "a response is one line");
  const auto decoded = frame::DecodeRequest(std::string_view(line).substr(0, line.size() - 1));
  if (depth + 1 > frame::kMaxDepth) {
    const auto* error = std::get_if<frame::ProtocolError>(&decoded);
    Check(error && error->text == frame::kTooDeep, "a response nested beyond 64 levels reads as too deep");
  } else {
    const auto* request = std::get_if<frame::Request>(&decoded);
    Check(request && request->id == id && request->message == Canonical(set), "a response decodes to its id and set");
  }
  // Any text, invalid UTF-8 included, goes out as one readable error line.
  const std::vector<std::uint8_t> rest = in.Rest();
  CheckErrorLine({id % 3 ? std::optional<std::uint64_t>(id) : std::nullopt,
                  rt::to_string(rt::to_hstring(std::string(rest.begin(), rest.end())))});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzInput in(data + 1, size - 1);
    Encode(in);
  } else {
    Decode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  return 0;
}
