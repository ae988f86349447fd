#pragma once
// A pull reader over one JSON text, for data-contract readers. The text is
// tokenised by nlohmann-json's SAX parser into a flat list of tokens in text
// order (no document tree), so a member given twice is seen twice and a
// reader can refuse it before it looks at the value.
//
// The text must be one well-formed JSON value with nothing but white space
// after it. Value conversions:
//   ReadInt32    a JSON number written as an integer (no fraction, no
//                exponent) within the signed 32-bit range; nothing else, a
//                number inside a string included.
//   ReadBoolean  the literals true and false only.
// Numbers are read without regard to any culture. Every refusal is a
// SerializationException.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

enum class TokenKind { BeginObject, EndObject, BeginArray, EndArray, Name, Null, Boolean, Integer, Unsigned, Float, String };

struct Token {
  TokenKind kind = TokenKind::Null;
  std::string text = {};     // Name and String: the decoded text; Float: the number as written
  std::int64_t integer = 0;  // Integer
  std::uint64_t unsignedValue = 0;  // Unsigned
  bool boolean = false;      // Boolean
};

// The tokens of a UTF-8 JSON text; SerializationException when it is empty,
// not well-formed or followed by more than white space.
std::vector<Token> Tokenize(std::string_view utf8);

class JsonReader {
 public:
  explicit JsonReader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The kind of the current token; SerializationException past the end.
  TokenKind Peek() const;
  bool IsNull() const { return Peek() == TokenKind::Null; }
  bool IsStartObject() const { return Peek() == TokenKind::BeginObject; }
  // True when every token has been read.
  bool AtEnd() const noexcept { return next_ == tokens_.size(); }

  // Steps into the object at the current token.
  void ReadStartObject();
  // Inside an object: the next member's name, leaving the reader on its value;
  // false, stepping out of the object, at its end.
  bool ReadMemberName(std::string& name);
  // Skips the current value, a nested object or array with all it holds.
  void Skip();
  std::int32_t ReadInt32();
  bool ReadBoolean();

 private:
  const Token& Current() const;

  std::vector<Token> tokens_;
  std::size_t next_ = 0;
};

}  // namespace platform::json
