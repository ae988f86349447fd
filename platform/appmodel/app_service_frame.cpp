#include "platform/appmodel/app_service_frame.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace platform::appmodel::frame {
namespace {

using json = nlohmann::json;

struct too_deep {};

// Parses text; nullopt when it is not JSON. Nesting beyond kMaxDepth throws too_deep.
std::optional<json> parse(std::string_view text) {
  json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth)
      throw too_deep{};
    return true;
  };
  json value = json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

PropertyValue value_from_json(const json& j);

ValueSet set_from_json(const json& object) {
  ValueSet set;
  for (const auto& [key, value] : object.items()) set.Insert(rt::to_hstring(key), value_from_json(value));
  return set;
}

PropertyValue value_from_json(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return PropertyValue();
    case json::value_t::string: return PropertyValue::CreateString(rt::to_hstring(j.get_ref<const std::string&>()));
    case json::value_t::boolean: return PropertyValue::CreateBoolean(j.get<bool>());
    case json::value_t::number_integer: return PropertyValue::CreateInt64(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return PropertyValue::CreateInt64(static_cast<std::int64_t>(u));
      return PropertyValue::CreateUInt64(u);
    }
    case json::value_t::number_float: return PropertyValue::CreateDouble(j.get<double>());
    case json::value_t::object: return PropertyValue::CreateValueSet(set_from_json(j));
    case json::value_t::array: {
      std::vector<PropertyValue> items;
      items.reserve(j.size());
      for (const json& item : j) items.push_back(value_from_json(item));
      return PropertyValue::CreateArray(std::move(items));
    }
    default: return PropertyValue();  // binary and discarded values do not come out of the parser
  }
}

json json_from_value(const PropertyValue& v);

json json_from_set(const ValueSet& set) {
  json object = json::object();
  for (const auto& [key, value] : set) object[rt::to_string(key)] = json_from_value(value);
  return object;
}

json json_from_real(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }

json json_from_value(const PropertyValue& v) {
  switch (v.Kind()) {
    case PropertyKind::Null: return nullptr;
    case PropertyKind::String: return rt::to_string(v.GetString());
    case PropertyKind::UInt8: return v.GetUInt8();
    case PropertyKind::Int16: return v.GetInt16();
    case PropertyKind::UInt16: return v.GetUInt16();
    case PropertyKind::Int32: return v.GetInt32();
    case PropertyKind::UInt32: return v.GetUInt32();
    case PropertyKind::Int64: return v.GetInt64();
    case PropertyKind::UInt64: return v.GetUInt64();
    case PropertyKind::Single: return json_from_real(v.GetSingle());
    case PropertyKind::Double: return json_from_real(v.GetDouble());
    case PropertyKind::Char16: {
      char16_t c = v.GetChar16();
      return rt::to_string(std::u16string_view(&c, 1));
    }
    case PropertyKind::Boolean: return v.GetBoolean();
    case PropertyKind::ValueSet: return json_from_set(v.GetValueSet());
    case PropertyKind::Array: {
      json array = json::array();
      for (const PropertyValue& item : v.GetArray()) array.push_back(json_from_value(item));
      return array;
    }
  }
  return nullptr;
}

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The id first, as the frames are written in the documentation.
std::string line(std::optional<std::uint64_t> id, const char* member, const json& value) {
  return "{\"id\":" + (id ? std::to_string(*id) : std::string("null")) + ",\"" + member + "\":" + compact(value) + "}\n";
}

}  // namespace

std::variant<Request, ProtocolError> DecodeRequest(std::string_view text) {
  std::optional<json> j;
  try {
    j = parse(text);
  } catch (const too_deep&) {
    return ProtocolError{std::nullopt, kTooDeep};
  }
  if (!j) return ProtocolError{std::nullopt, kNotJson};
  std::optional<std::uint64_t> id;
  if (j->is_object()) {
    auto it = j->find("id");
    if (it != j->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= kMaxId) id = it->get<std::uint64_t>();
  }
  if (!id) return ProtocolError{std::nullopt, kBadId};
  auto message = j->find("message");
  if (message == j->end() || !message->is_object()) return ProtocolError{id, kBadMessage};
  return Request{*id, set_from_json(*message)};
}

std::string EncodeResponse(std::uint64_t id, const ValueSet& message) {
  return line(id, "message", json_from_set(message));
}

std::string EncodeError(std::optional<std::uint64_t> id, std::string_view text) {
  return line(id, "error", json(std::string(text)));
}

std::optional<ValueSet> SetFromJson(std::string_view text) {
  try {
    std::optional<json> j = parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    return set_from_json(*j);
  } catch (const too_deep&) {
    return std::nullopt;
  }
}

std::string JsonFromSet(const ValueSet& set) {
  return compact(json_from_set(set));
}

}  // namespace platform::appmodel::frame
