#pragma once
// A value in a ValueSet: text, one of the numeric kinds, a Boolean, a nested
// set, an array of values, or no value at all (null). A value keeps its kind exactly: reading it as
// another kind fails with hresult_error TYPE_E_TYPEMISMATCH, with no conversion
// between kinds.
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "platform/core/hresult.h"
#include "platform/runtime/hstring.h"

namespace platform::appmodel {

class ValueSet;

// In the order of PropertyValue's alternatives.
enum class PropertyKind : std::uint8_t {
  Null,
  String,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Single,
  Double,
  Char16,
  Boolean,
  ValueSet,
  Array,
};

class PropertyValue {
 public:
  PropertyValue() = default;  // null

  static PropertyValue CreateString(rt::hstring value) { return PropertyValue(std::move(value)); }
  static PropertyValue CreateUInt8(std::uint8_t value) { return PropertyValue(value); }
  static PropertyValue CreateInt16(std::int16_t value) { return PropertyValue(value); }
  static PropertyValue CreateUInt16(std::uint16_t value) { return PropertyValue(value); }
  static PropertyValue CreateInt32(std::int32_t value) { return PropertyValue(value); }
  static PropertyValue CreateUInt32(std::uint32_t value) { return PropertyValue(value); }
  static PropertyValue CreateInt64(std::int64_t value) { return PropertyValue(value); }
  static PropertyValue CreateUInt64(std::uint64_t value) { return PropertyValue(value); }
  static PropertyValue CreateSingle(float value) { return PropertyValue(value); }
  static PropertyValue CreateDouble(double value) { return PropertyValue(value); }
  static PropertyValue CreateChar16(char16_t value) { return PropertyValue(value); }
  static PropertyValue CreateBoolean(bool value) { return PropertyValue(value); }
  // The nested set is copied (moved from an rvalue); the value shares it with its copies, read-only.
  static PropertyValue CreateValueSet(const ValueSet& value);
  static PropertyValue CreateValueSet(ValueSet&& value);
  // The items are kept as given; like a nested set, shared read-only by copies.
  static PropertyValue CreateArray(std::vector<PropertyValue> items);

  PropertyKind Kind() const noexcept { return static_cast<PropertyKind>(value_.index()); }
  bool IsNull() const noexcept { return Kind() == PropertyKind::Null; }

  const rt::hstring& GetString() const { return Get<rt::hstring>(); }
  std::uint8_t GetUInt8() const { return Get<std::uint8_t>(); }
  std::int16_t GetInt16() const { return Get<std::int16_t>(); }
  std::uint16_t GetUInt16() const { return Get<std::uint16_t>(); }
  std::int32_t GetInt32() const { return Get<std::int32_t>(); }
  std::uint32_t GetUInt32() const { return Get<std::uint32_t>(); }
  std::int64_t GetInt64() const { return Get<std::int64_t>(); }
  std::uint64_t GetUInt64() const { return Get<std::uint64_t>(); }
  float GetSingle() const { return Get<float>(); }
  double GetDouble() const { return Get<double>(); }
  char16_t GetChar16() const { return Get<char16_t>(); }
  bool GetBoolean() const { return Get<bool>(); }
  const ValueSet& GetValueSet() const { return *Get<std::shared_ptr<const ValueSet>>(); }
  const std::vector<PropertyValue>& GetArray() const { return *Get<std::shared_ptr<const std::vector<PropertyValue>>>(); }

  // Same kind and same content (nested sets and arrays compared entry by entry).
  friend bool operator==(const PropertyValue& a, const PropertyValue& b);

 private:
  using Storage = std::variant<std::monostate, rt::hstring, std::uint8_t, std::int16_t, std::uint16_t,
                               std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double,
                               char16_t, bool, std::shared_ptr<const ValueSet>,
                               std::shared_ptr<const std::vector<PropertyValue>>>;

  template <class T>
  explicit PropertyValue(T value) : value_(std::in_place_type<T>, std::move(value)) {}

  template <class T>
  const T& Get() const {
    if (const T* v = std::get_if<T>(&value_)) return *v;
    ThrowTypeMismatch();
  }
  [[noreturn]] static void ThrowTypeMismatch();

  Storage value_;
};

}  // namespace platform::appmodel
