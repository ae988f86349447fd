/*
 * Looks up and changes entries in a sorted map, reporting a missing or duplicate key by exception.
 * Insert overwrites, whereas Add refuses a key that is present.
 */
#include "platform/appmodel/value_set.h"

#include "platform/appmodel/argument_exception.h"
#include "platform/core/exception.h"

namespace platform::appmodel {

PropertyValue ValueSet::Lookup(const rt::hstring& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) throw hresult_error(E_BOUNDS);
  return it->second;
}

bool ValueSet::Insert(const rt::hstring& key, PropertyValue value) {
  auto [it, added] = entries_.insert_or_assign(key, std::move(value));
  // insert_or_assign reports true for a new entry, hence the negation.
  return !added;
}

void ValueSet::Add(const std::optional<rt::hstring>& key, PropertyValue value) {
  if (!key) throw ArgumentNullException("key");
  // try_emplace leaves the existing entry unchanged on a duplicate.
  if (!entries_.try_emplace(*key, std::move(value)).second) throw ArgumentException("Adding duplicate.");
}

void ValueSet::Remove(const rt::hstring& key) {
  if (entries_.erase(key) == 0) throw hresult_error(E_BOUNDS);
}

}  // namespace platform::appmodel
