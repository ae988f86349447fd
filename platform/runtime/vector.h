#pragma once
// IVector<T>: the platform's growable vector interface, and a plain
// implementation made from values. An index at or beyond the size fails with E_BOUNDS.
#include <cstdint>
#include <vector>

#include "platform/runtime/object.h"

namespace rt {

template <class T>
class IVector : public virtual IInspectable {
 public:
  // The element at index; E_BOUNDS when index >= Size().
  virtual T GetAt(std::uint32_t index) const = 0;
  // Replaces the element at index; E_BOUNDS when index >= Size().
  virtual void SetAt(std::uint32_t index, T value) = 0;
  virtual std::uint32_t Size() const = 0;
  // Adds value at the end.
  virtual void Append(T value) = 0;
};

namespace impl {
template <class T>
class single_threaded_vector final : public implements<single_threaded_vector<T>, IVector<T>> {
 public:
  explicit single_threaded_vector(std::vector<T> values) : values_(std::move(values)) {}
  T GetAt(std::uint32_t index) const override { return values_[check(index)]; }
  void SetAt(std::uint32_t index, T value) override { values_[check(index)] = std::move(value); }
  std::uint32_t Size() const override { return static_cast<std::uint32_t>(values_.size()); }
  void Append(T value) override { values_.push_back(std::move(value)); }

 private:
  std::size_t check(std::uint32_t index) const {
    if (index >= values_.size()) throw platform::hresult_error(E_BOUNDS);
    return index;
  }
  std::vector<T> values_;
};
}  // namespace impl

// A vector holding values, for use from one thread at a time (no lock).
template <class T>
com_ptr<IVector<T>> single_threaded_vector(std::vector<T> values = {}) {
  return make<impl::single_threaded_vector<T>>(std::move(values));
}

}  // namespace rt
