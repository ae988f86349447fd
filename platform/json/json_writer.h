#pragma once
// Writes compact JSON text (no spaces, no line breaks) as UTF-8, for
// data-contract writers. The caller writes a well-formed sequence: an object's
// members as name then value; the writer puts in the commas and colons.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

class JsonWriter {
 public:
  void WriteStartObject();
  void WriteEndObject();
  // A member's name, quoted and escaped; its value comes next.
  void WriteMemberName(std::string_view utf8Name);
  // A number in decimal digits, without sign, leading zeros or quotes.
  void WriteUnsigned(std::uint64_t value);
  void WriteBoolean(bool value);

  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
  // One entry per open object: whether it has a member yet.
  std::vector<bool> hasMember_;
};

}  // namespace platform::json
