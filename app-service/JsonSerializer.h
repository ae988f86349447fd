#pragma once
// Converts between a data contract and its JSON text through the platform's
// data-contract JSON serializer, by way of an in-memory UTF-8 byte stream.
// Catches nothing: every failure goes to the caller.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-service/DataContractTable.h"
#include "platform/json/data_contract_json_serializer.h"
#include "platform/runtime/hstring.h"

namespace GranitorSDK::Service::AppService::Services::CameraLight {

class JsonSerializer {
 public:
  JsonSerializer() = delete;

  template <class T>
  static rt::hstring Serialize(const T& value) {
    platform::json::DataContractJsonSerializer<T> serializer;
    std::vector<std::uint8_t> stream;
    serializer.WriteObject(stream, value);
    return rt::to_hstring(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
  }

  // A new object, or none for the text null. No text reads as an empty stream.
  template <class T>
  static std::optional<T> Deserialize(const std::optional<rt::hstring>& json) {
    platform::json::DataContractJsonSerializer<T> serializer;
    const std::string utf8 = json ? rt::to_string(*json) : std::string();
    const std::vector<std::uint8_t> stream(utf8.begin(), utf8.end());
    return serializer.ReadObject(stream);
  }
};

}  // namespace GranitorSDK::Service::AppService::Services::CameraLight
