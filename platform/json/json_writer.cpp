/*
 * Builds the text by appending to one string, with a stack of flags that decides where commas go.
 */
#include "platform/json/json_writer.h"

#include <nlohmann/json.hpp>

namespace platform::json {

void JsonWriter::WriteStartObject() {
  text_ += '{';
  hasMember_.push_back(false);
}

void JsonWriter::WriteEndObject() {
  text_ += '}';
  hasMember_.pop_back();
}

void JsonWriter::WriteMemberName(std::string_view utf8Name) {
  if (hasMember_.back()) text_ += ',';
  hasMember_.back() = true;
  // The library does the quoting and escaping, and throws if the name is not valid UTF-8.
  text_ += nlohmann::json(std::string(utf8Name)).dump();
  text_ += ':';
}

void JsonWriter::WriteUnsigned(std::uint64_t value) {
  text_ += std::to_string(value);
}

void JsonWriter::WriteBoolean(bool value) {
  text_ += value ? "true" : "false";
}

}  // namespace platform::json
