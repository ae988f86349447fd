#include "platform/runtime/object.h"

namespace rt {

weak_reference_source* weak_reference_source::create(IInspectable* object,
                                                     std::atomic<std::uint32_t>* strong) {
  return new weak_reference_source(object, strong);
}

void weak_reference_source::AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

void weak_reference_source::Release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The object cannot be deleted while the lock is held (detach needs it), so
// its count may be read here; a count of 0 means it is on its way out.
IInspectable* weak_reference_source::resolve() noexcept {
  std::lock_guard guard(lock_);
  if (!object_) return nullptr;
  std::uint32_t n = strong_->load(std::memory_order_relaxed);
  do {
    if (n == 0) return nullptr;
  } while (!strong_->compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return object_;
}

void weak_reference_source::detach() noexcept {
  std::lock_guard guard(lock_);
  object_ = nullptr;
  strong_ = nullptr;
}

}  // namespace rt
