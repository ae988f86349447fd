/*
 * Builds the kinds whose content sits behind a shared pointer and compares values of every kind.
 * Copies of a value share that content, which is why it is const.
 */
#include "platform/appmodel/property_value.h"

#include "platform/appmodel/value_set.h"
#include "platform/core/exception.h"

namespace platform::appmodel {

PropertyValue PropertyValue::CreateValueSet(const ValueSet& value) {
  return PropertyValue(std::shared_ptr<const ValueSet>(std::make_shared<ValueSet>(value)));
}

PropertyValue PropertyValue::CreateValueSet(ValueSet&& value) {
  return PropertyValue(std::shared_ptr<const ValueSet>(std::make_shared<ValueSet>(std::move(value))));
}

PropertyValue PropertyValue::CreateArray(std::vector<PropertyValue> items) {
  return PropertyValue(std::shared_ptr<const std::vector<PropertyValue>>(
      std::make_shared<std::vector<PropertyValue>>(std::move(items))));
}

void PropertyValue::ThrowTypeMismatch() { throw hresult_error(TYPE_E_TYPEMISMATCH); }

// Kinds are compared first, so Int32 5 and Int64 5 differ and the getters below cannot throw. Sets
// and arrays are dereferenced because comparing the variants would compare their pointers.
bool operator==(const PropertyValue& a, const PropertyValue& b) {
  if (a.Kind() != b.Kind()) return false;
  if (a.Kind() == PropertyKind::ValueSet) return a.GetValueSet() == b.GetValueSet();
  if (a.Kind() == PropertyKind::Array) return a.GetArray() == b.GetArray();
  return a.value_ == b.value_;
}

}  // namespace platform::appmodel
