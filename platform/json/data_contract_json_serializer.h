#pragma once
// The data-contract JSON serializer: writes a contract object as one JSON
// object and reads one back, by the contract's entry in the contract table.
//
// A type is a contract when it has an entry, a specialisation of DataContract
// holding
//   static constexpr std::string_view Name, Namespace;   // never written to the text
//   static constexpr std::array<std::string_view, N> Members;  // JSON member names
//   static T Read(JsonReader& reader);   // called inside the top-level object; reads to its end
//   static void Write(JsonWriter& writer, const T& value);  // writes the members
// Any other type does not compile.
//
// Reading takes the encoding from the bytes (see json_encoding.h). The text
// must be one JSON value: the literal null yields no object; an object is read
// by the contract's reader; any other top-level value (array, string, number,
// Boolean) and any text after the value are refused. The top-level object
// carries no name, namespace or type hint; a member "__type" is no type hint
// here and is the contract's reader's to skip like any other. Writing gives
// compact UTF-8 text without a byte-order mark.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/json/json_encoding.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/json/serialization_exception.h"

namespace platform::json {

// The prefix of every contract namespace; the contract's dotted namespace follows it.
inline constexpr std::string_view kDataContractNamespacePrefix = "http://schemas.datacontract.org/2004/07/";

template <class T>
struct DataContract;

template <class T>
class DataContractJsonSerializer {
 public:
  using Contract = DataContract<T>;

  // Appends the object's JSON text to stream.
  void WriteObject(std::vector<std::uint8_t>& stream, const T& value) const {
    JsonWriter writer;
    writer.WriteStartObject();
    Contract::Write(writer, value);
    writer.WriteEndObject();
    stream.insert(stream.end(), writer.Text().begin(), writer.Text().end());
  }

  // The object that the stream holds, or none for the text null.
  std::optional<T> ReadObject(std::span<const std::uint8_t> stream) const {
    JsonReader reader(Tokenize(DecodeToUtf8(stream)));
    if (reader.IsNull()) return std::nullopt;
    if (!reader.IsStartObject()) throw SerializationException("Expecting a JSON object at the top level.");
    reader.ReadStartObject();
    T value = Contract::Read(reader);
    if (!reader.AtEnd()) throw SerializationException("The contract's reader stopped inside the object.");
    return value;
  }
};

}  // namespace platform::json
