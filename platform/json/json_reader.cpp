/*
 * Reads JSON in two stages: Tokenize runs the whole text through the SAX parser into a token list,
 * then JsonReader moves an index forward over it. Syntax errors therefore surface before the first
 * read, and the reader only has to check that each token is of the kind asked for. A read that
 * refuses a token leaves the index on it.
 */
#include "platform/json/json_reader.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json/serialization_exception.h"

namespace platform::json {
namespace {

using nlohmann::json;

// Records the SAX events as tokens; the first parse error ends the parse.
class TokenRecorder final : public nlohmann::json_sax<json> {
 public:
  std::vector<Token> tokens;
  // Stays empty unless the parser reports an error.
  std::string error;

  bool null() override { return Add({TokenKind::Null}); }
  bool boolean(bool value) override {
    Token t{TokenKind::Boolean};
    t.boolean = value;
    return Add(std::move(t));
  }
  // The parser sends negative integers here and the others to number_unsigned, so ReadInt32 must
  // accept both kinds.
  bool number_integer(number_integer_t value) override {
    Token t{TokenKind::Integer};
    t.integer = value;
    return Add(std::move(t));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Token t{TokenKind::Unsigned};
    t.unsignedValue = value;
    return Add(std::move(t));
  }
  // Keeps the number as written. Integers too large for 64 bits also arrive here.
  bool number_float(number_float_t, const string_t& text) override { return Add({TokenKind::Float, text}); }
  bool string(string_t& value) override { return Add({TokenKind::String, std::move(value)}); }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON format
  bool start_object(std::size_t) override { return Add({TokenKind::BeginObject}); }
  bool key(string_t& name) override { return Add({TokenKind::Name, std::move(name)}); }
  bool end_object() override { return Add({TokenKind::EndObject}); }
  bool start_array(std::size_t) override { return Add({TokenKind::BeginArray}); }
  bool end_array() override { return Add({TokenKind::EndArray}); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Returning true tells the parser to go on; false would stop it.
  bool Add(Token t) {
    tokens.push_back(std::move(t));
    return true;
  }
};

}  // namespace

std::vector<Token> Tokenize(std::string_view utf8) {
  TokenRecorder recorder;
  // strict: text after the top-level value is refused; comments are not JSON.
  const bool ok = json::sax_parse(utf8.begin(), utf8.end(), &recorder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) throw SerializationException("The JSON text is not well-formed: " + recorder.error);
  // A member is not moved implicitly on return, so without std::move the list would be copied.
  return std::move(recorder.tokens);
}

// Each read goes through here, which keeps the index inside the list.
const Token& JsonReader::Current() const {
  if (AtEnd()) throw SerializationException("Unexpected end of the JSON text.");
  return tokens_[next_];
}

TokenKind JsonReader::Peek() const { return Current().kind; }

void JsonReader::ReadStartObject() {
  if (Peek() != TokenKind::BeginObject) throw SerializationException("Expecting a JSON object.");
  ++next_;
}

// At the closing brace name keeps its old value; the false result is the signal to stop.
bool JsonReader::ReadMemberName(std::string& name) {
  const Token& t = Current();
  if (t.kind == TokenKind::EndObject) {
    ++next_;
    return false;
  }
  if (t.kind != TokenKind::Name) throw SerializationException("Expecting a member name.");
  name = t.text;
  ++next_;
  return true;
}

// Counts open brackets until the depth is back to zero. A plain value takes one step; for
// {"a":[1]} the depth goes 1, 2, 1, 0 and the index ends after the closing brace.
void JsonReader::Skip() {
  std::size_t depth = 0;
  do {
    switch (Current().kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray: ++depth; break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        // A closing bracket here belongs to the enclosing object or array, so there is no value to
        // skip.
        if (depth == 0) throw SerializationException("Expecting a value.");
        --depth;
        break;
      default: break;  // a name stays inside the object being skipped
    }
    ++next_;
  } while (depth > 0);
}

std::int32_t JsonReader::ReadInt32() {
  const Token& t = Current();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  std::int32_t value;
  // -2147483648 passes here, while 2147483648 comes as Unsigned and is refused below. 5.0 is a
  // Float and matches neither branch.
  if (t.kind == TokenKind::Integer && t.integer >= kMin && t.integer <= kMax) {
    value = static_cast<std::int32_t>(t.integer);
  } else if (t.kind == TokenKind::Unsigned && t.unsignedValue <= static_cast<std::uint64_t>(kMax)) {
    value = static_cast<std::int32_t>(t.unsignedValue);
  } else {
    throw SerializationException("The value cannot be converted to a 32-bit integer.");
  }
  ++next_;
  return value;
}

bool JsonReader::ReadBoolean() {
  const Token& t = Current();
  if (t.kind != TokenKind::Boolean) throw SerializationException("The value cannot be converted to a Boolean.");
  ++next_;
  // The token stays in the list after the index moves, so the reference is still good.
  return t.boolean;
}

}  // namespace platform::json
