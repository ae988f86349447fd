#pragma once
// The frames of an app-service connection over a local socket: one compact
// JSON object per line, UTF-8, ended by "\n".
//   request   {"id":N,"message":{...}}      N an integer from 0 to 2^53
//   response  {"id":N,"message":{...}}
//   error     {"id":N or null,"error":"text"}
// A set and a JSON object map onto each other: text <-> string, an integral
// number <-> a 64-bit integer (unsigned only above the signed range), any
// other number <-> a double, true/false <-> Boolean, null <-> an entry without
// a value, object <-> nested set, array <-> array value. Other kinds of set
// values go out as their nearest JSON form (a character as a string, a
// non-finite number as null).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/appmodel/value_set.h"

namespace platform::appmodel::frame {

inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;  // "\n" not counted
inline constexpr std::size_t kMaxInFlight = 64;
inline constexpr std::uint64_t kMaxId = std::uint64_t{1} << 53;
// Objects and arrays nest at most this deep in a line (the frame itself is level 1).
inline constexpr int kMaxDepth = 64;

// The protocol's error texts.
inline constexpr char kNotJson[] = "line is not JSON";
inline constexpr char kTooDeep[] = "line nests objects and arrays deeper than 64 levels";
inline constexpr char kBadId[] = "\"id\" is not an integer from 0 to 2^53";
inline constexpr char kBadMessage[] = "\"message\" is not an object";
inline constexpr char kIdInFlight[] = "\"id\" is already in flight";
inline constexpr char kTooManyInFlight[] = "more than 64 requests in flight";
inline constexpr char kLineTooLong[] = "line longer than 1 MiB; closing the connection";
inline constexpr char kNoResponse[] = "the service ended the request without a response";
inline constexpr char kNotStarted[] = "the service could not be started";

struct Request {
  std::uint64_t id;
  ValueSet message;
};

struct ProtocolError {
  std::optional<std::uint64_t> id;  // when the line had a valid one
  std::string text;
};

// One line, without its "\n". Members other than "id" and "message" are ignored.
std::variant<Request, ProtocolError> DecodeRequest(std::string_view line);

// Each line ends with "\n".
std::string EncodeResponse(std::uint64_t id, const ValueSet& message);
std::string EncodeError(std::optional<std::uint64_t> id, std::string_view text);

// The mapping on its own: a JSON object's text <-> a set (nullopt when the
// text is not a JSON object within the depth limit).
std::optional<ValueSet> SetFromJson(std::string_view json);
std::string JsonFromSet(const ValueSet& set);

}  // namespace platform::appmodel::frame
