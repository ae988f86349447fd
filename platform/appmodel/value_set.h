#pragma once
// ValueSet: the string-keyed set of PropertyValues that app-service messages
// are made of. Keys are compared exactly (ordinal); iteration is in key order.
// A set is a value: copying it copies its entries.
#include <cstdint>
#include <map>
#include <optional>

#include "platform/appmodel/property_value.h"
#include "platform/runtime/hstring.h"

namespace platform::appmodel {

class ValueSet {
 public:
  using Map = std::map<rt::hstring, PropertyValue>;
  using const_iterator = Map::const_iterator;

  // The value under key; fails with hresult_error E_BOUNDS when key is absent.
  PropertyValue Lookup(const rt::hstring& key) const;
  bool HasKey(const rt::hstring& key) const { return entries_.contains(key); }
  std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(entries_.size()); }

  // Sets the value under key; true if it replaced an existing entry.
  bool Insert(const rt::hstring& key, PropertyValue value);
  // Adds an entry: an absent key fails with ArgumentNullException naming "key",
  // a key already present with ArgumentException "Adding duplicate.".
  void Add(const std::optional<rt::hstring>& key, PropertyValue value);
  // Removes the entry under key; fails with hresult_error E_BOUNDS when key is absent.
  void Remove(const rt::hstring& key);

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  friend bool operator==(const ValueSet&, const ValueSet&) = default;

 private:
  Map entries_;
};

}  // namespace platform::appmodel
