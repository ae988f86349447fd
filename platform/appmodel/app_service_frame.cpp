#include "platform/appmodel/app_service_frame.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace platform::appmodel::frame {
namespace {

using json = nlohmann::json;

// Builds sets and arrays from JSON events: the ones open, innermost last.
class SetBuilder {
 public:
  bool Building() const noexcept { return !open_.empty(); }
  void OpenObject() { open_.push_back({}); }
  void OpenArray() {
    open_.emplace_back();
    open_.back().isArray = true;
  }
  void Key(const std::string& key) { open_.back().key = rt::to_hstring(key); }
  void Value(PropertyValue value) {
    Open& top = open_.back();
    if (top.isArray) top.items.push_back(std::move(value));
    else top.set.Insert(top.key, std::move(value));  // a repeated member: the last one counts
  }
  // Closes the innermost; the outermost set once that closes.
  std::optional<ValueSet> Close() {
    Open top = std::move(open_.back());
    open_.pop_back();
    if (open_.empty()) return std::move(top.set);
    Value(top.isArray ? PropertyValue::CreateArray(std::move(top.items))
                      : PropertyValue::CreateValueSet(std::move(top.set)));
    return std::nullopt;
  }

 private:
  struct Open {
    bool isArray = false;
    ValueSet set;
    rt::hstring key;  // the member whose value comes next
    std::vector<PropertyValue> items;
  };
  std::vector<Open> open_;
};

// Reads a line in one pass: checks the nesting as it goes and builds one set,
// either the top-level object's (whole) or its "message" member's (a request:
// then the top-level "id" is taken too, and nothing else is built). A member
// given twice counts by its last value, as in a JSON object.
class LineReader final : public nlohmann::json_sax<json> {
 public:
  explicit LineReader(bool whole) : whole_(whole) {}

  bool tooDeep = false;
  bool topIsObject = false;
  std::optional<std::uint64_t> id;  // a valid top-level "id"
  std::optional<ValueSet> set;      // the whole object, or the top-level "message" when it is an object

  bool null() override { return Scalar(PropertyValue()); }
  bool boolean(bool b) override { return Scalar(PropertyValue::CreateBoolean(b)); }
  bool number_integer(number_integer_t n) override { return Scalar(PropertyValue::CreateInt64(n)); }
  bool number_unsigned(number_unsigned_t n) override {
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Scalar(PropertyValue::CreateInt64(static_cast<std::int64_t>(n)), n);
    return Scalar(PropertyValue::CreateUInt64(n), n);
  }
  bool number_float(number_float_t d, const string_t&) override { return Scalar(PropertyValue::CreateDouble(d)); }
  bool string(string_t& s) override { return Scalar(PropertyValue::CreateString(rt::to_hstring(s))); }
  bool binary(binary_t&) override { return true; }  // not in JSON text

  bool start_object(std::size_t) override {
    const bool member = AtTopMember();
    if (!Enter()) return false;
    if (builder_.Building()) builder_.OpenObject();
    else if (level_ == 1) {
      topIsObject = true;
      if (whole_) builder_.OpenObject();
    } else if (member) {
      MemberValue(std::nullopt);
      if (member_ == Member::Message) builder_.OpenObject();
    }
    return true;
  }
  bool start_array(std::size_t) override {
    const bool member = AtTopMember();
    if (!Enter()) return false;
    if (builder_.Building()) builder_.OpenArray();
    else if (member) MemberValue(std::nullopt);
    return true;
  }
  bool key(string_t& k) override {
    if (builder_.Building()) builder_.Key(k);
    else if (level_ == 1 && topIsObject) member_ = k == "id" ? Member::Id : k == "message" ? Member::Message : Member::Other;
    return true;
  }
  bool end_object() override { return Leave(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Member { Other, Id, Message };

  // A value here is a top-level member's (of a request; the parser has read its key).
  bool AtTopMember() const noexcept { return !whole_ && level_ == 1 && topIsObject; }

  // A container opens at level_ (1 for the top level); beyond kMaxDepth the reading stops.
  bool Enter() {
    if (level_ >= kMaxDepth) {
      tooDeep = true;
      return false;
    }
    ++level_;
    return true;
  }
  bool Leave() {
    --level_;
    if (builder_.Building())
      if (std::optional<ValueSet> done = builder_.Close()) set = std::move(*done);
    return true;
  }

  bool Scalar(PropertyValue value, std::optional<std::uint64_t> unsignedValue = std::nullopt) {
    if (builder_.Building()) builder_.Value(std::move(value));
    else if (AtTopMember()) MemberValue(unsignedValue);
    return true;
  }

  // A new value for the current top-level member: it replaces an earlier one.
  void MemberValue(std::optional<std::uint64_t> unsignedValue) {
    if (member_ == Member::Id) id = unsignedValue && *unsignedValue <= kMaxId ? unsignedValue : std::nullopt;
    if (member_ == Member::Message) set.reset();
  }

  const bool whole_;
  int level_ = 0;  // containers open
  Member member_ = Member::Other;
  SetBuilder builder_;
};

// Reads the line; false when it is not one JSON value (or nests too deep: see tooDeep).
bool Read(std::string_view text, LineReader& reader) {
  return json::sax_parse(text.begin(), text.end(), &reader);
}

// Compact JSON, as the library writes it: members in the byte order of their
// UTF-8 names, strings escaped only where JSON requires it.
void AppendString(std::string& out, std::string_view utf8) {
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(utf8, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(utf8, plain);
  out.push_back('"');
}

template <class N>
void AppendInteger(std::string& out, N n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void AppendReal(std::string& out, double d) {
  if (std::isfinite(d)) out += json(d).dump();
  else out += "null";
}

void AppendSet(std::string& out, const ValueSet& set);

void AppendValue(std::string& out, const PropertyValue& v) {
  switch (v.Kind()) {
    case PropertyKind::Null: out += "null"; return;
    case PropertyKind::String: AppendString(out, rt::to_string(v.GetString())); return;
    case PropertyKind::UInt8: AppendInteger(out, v.GetUInt8()); return;
    case PropertyKind::Int16: AppendInteger(out, v.GetInt16()); return;
    case PropertyKind::UInt16: AppendInteger(out, v.GetUInt16()); return;
    case PropertyKind::Int32: AppendInteger(out, v.GetInt32()); return;
    case PropertyKind::UInt32: AppendInteger(out, v.GetUInt32()); return;
    case PropertyKind::Int64: AppendInteger(out, v.GetInt64()); return;
    case PropertyKind::UInt64: AppendInteger(out, v.GetUInt64()); return;
    case PropertyKind::Single: AppendReal(out, v.GetSingle()); return;
    case PropertyKind::Double: AppendReal(out, v.GetDouble()); return;
    case PropertyKind::Char16: {
      char16_t c = v.GetChar16();
      AppendString(out, rt::to_string(std::u16string_view(&c, 1)));
      return;
    }
    case PropertyKind::Boolean: out += v.GetBoolean() ? "true" : "false"; return;
    case PropertyKind::ValueSet: AppendSet(out, v.GetValueSet()); return;
    case PropertyKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const PropertyValue& item : v.GetArray()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, item);
      }
      out.push_back(']');
      return;
    }
  }
  out += "null";
}

void AppendSet(std::string& out, const ValueSet& set) {
  // Keys in UTF-16 order, as the set holds them, need not be in UTF-8 order, and
  // ill-formed keys that read the same in UTF-8 name one member: the last counts.
  std::vector<std::pair<std::string, const PropertyValue*>> members;
  members.reserve(set.Size());
  for (const auto& [key, value] : set) members.emplace_back(rt::to_string(key), &value);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, members[i].first);
    out.push_back(':');
    AppendValue(out, *members[i].second);
  }
  out.push_back('}');
}

// The id first, as the frames are written in the documentation.
std::string Line(std::optional<std::uint64_t> id, std::string_view member) {
  std::string out = "{\"id\":";
  if (id) AppendInteger(out, *id);
  else out += "null";
  out += ",\"";
  out += member;
  out += "\":";
  return out;
}

}  // namespace

std::variant<Request, ProtocolError> DecodeRequest(std::string_view text) {
  LineReader reader(/*whole=*/false);
  if (!Read(text, reader)) return ProtocolError{std::nullopt, reader.tooDeep ? kTooDeep : kNotJson};
  if (!reader.id) return ProtocolError{std::nullopt, kBadId};
  if (!reader.set) return ProtocolError{reader.id, kBadMessage};
  return Request{*reader.id, std::move(*reader.set)};
}

std::string EncodeResponse(std::uint64_t id, const ValueSet& message) {
  std::string out = Line(id, "message");
  AppendSet(out, message);
  out += "}\n";
  return out;
}

std::string EncodeError(std::optional<std::uint64_t> id, std::string_view text) {
  std::string out = Line(id, "error");
  AppendString(out, text);
  out += "}\n";
  return out;
}

std::optional<ValueSet> SetFromJson(std::string_view text) {
  LineReader reader(/*whole=*/true);
  if (!Read(text, reader) || !reader.topIsObject) return std::nullopt;
  return std::move(reader.set);
}

std::string JsonFromSet(const ValueSet& set) {
  std::string out;
  AppendSet(out, set);
  return out;
}

}  // namespace platform::appmodel::frame
