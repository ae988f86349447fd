#pragma once
// Runtime objects: intrusive counted references over IInspectable, weak
// references, and `implements`, the base that gives a class its counting.
//
// An object starts with one strong reference and is deleted by the library
// that created it when its last strong reference goes. A weak reference
// points at a small block (weak_reference_source) that lives in this library
// and outlives the object, so it stays valid after the object's library has
// been unloaded. Interfaces derive virtually from IInspectable, so an object
// that implements several of them has one count.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/core/exception.h"
#include "platform/runtime/hstring.h"

namespace rt {

class weak_reference_source;

// The base of every runtime interface.
class IInspectable {
 public:
  // Add or drop a strong reference; both return the new count (for tests only).
  virtual std::uint32_t AddRef() noexcept = 0;
  virtual std::uint32_t Release() noexcept = 0;
  // The object's runtime-class name ("" for objects that have none).
  virtual hstring GetRuntimeClassName() const = 0;
  // The object's weak-reference block, with one reference added for the caller.
  virtual weak_reference_source* GetWeakReference() = 0;

 protected:
  virtual ~IInspectable() = default;
};

// The block a weak reference holds: it finds the object while it lives.
class weak_reference_source {
 public:
  // A block for an object whose strong count is *strong; its one reference is the object's.
  static weak_reference_source* create(IInspectable* object, std::atomic<std::uint32_t>* strong);
  void AddRef() noexcept;
  void Release() noexcept;
  // A new strong reference to the object, or null once its last strong reference went.
  IInspectable* resolve() noexcept;
  // Called by the object as it ends, before it is deleted.
  void detach() noexcept;

 private:
  weak_reference_source(IInspectable* object, std::atomic<std::uint32_t>* strong)
      : object_(object), strong_(strong) {}
  std::atomic<std::uint32_t> refs_{1};
  std::mutex lock_;
  IInspectable* object_;
  std::atomic<std::uint32_t>* strong_;
};

// A counted reference to T (an interface or an implementation class).
template <class T>
class com_ptr {
 public:
  com_ptr() noexcept = default;
  com_ptr(std::nullptr_t) noexcept {}
  com_ptr(const com_ptr& o) noexcept : p_(o.p_) { add(); }
  com_ptr(com_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::convertible_to<U*, T*>
  com_ptr(const com_ptr<U>& o) noexcept : p_(o.get()) { add(); }
  template <class U>
    requires std::convertible_to<U*, T*>
  com_ptr(com_ptr<U>&& o) noexcept : p_(o.detach()) {}
  ~com_ptr() { release(); }
  com_ptr& operator=(com_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over a reference the caller already owns.
  static com_ptr attach(T* p) noexcept {
    com_ptr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference to p.
  static com_ptr copy_from(T* p) noexcept {
    com_ptr r;
    r.p_ = p;
    r.add();
    return r;
  }
  // Gives up the reference without releasing it.
  T* detach() noexcept { return std::exchange(p_, nullptr); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const com_ptr& a, const com_ptr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const com_ptr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

  // The same object seen through interface U; null when it does not implement U.
  template <class U>
  com_ptr<U> try_as() const noexcept {
    return com_ptr<U>::copy_from(dynamic_cast<U*>(p_));
  }
  // As try_as, but failing with E_NOINTERFACE.
  template <class U>
  com_ptr<U> as() const {
    com_ptr<U> r = try_as<U>();
    if (!r) throw platform::hresult_error(E_NOINTERFACE);
    return r;
  }

 private:
  void add() noexcept {
    if (p_) p_->AddRef();
  }
  void release() noexcept {
    if (auto p = std::exchange(p_, nullptr)) p->Release();
  }
  T* p_ = nullptr;
};

// A weak reference: does not keep the object alive.
template <class T>
class weak_ref {
 public:
  weak_ref() noexcept = default;
  // Fails (bad_alloc) only when the object's weak-reference block cannot be made.
  explicit weak_ref(const com_ptr<T>& object) : src_(object ? object->GetWeakReference() : nullptr) {}
  weak_ref(const weak_ref& o) noexcept : src_(o.src_) {
    if (src_) src_->AddRef();
  }
  weak_ref& operator=(weak_ref o) noexcept {
    std::swap(src_, o.src_);
    return *this;
  }
  ~weak_ref() {
    if (src_) src_->Release();
  }
  // A strong reference to the object, or null once it has ended.
  com_ptr<T> get() const noexcept {
    if (!src_) return nullptr;
    com_ptr<IInspectable> strong = com_ptr<IInspectable>::attach(src_->resolve());
    return strong.template try_as<T>();
  }

 private:
  weak_reference_source* src_ = nullptr;
};

// Base of an implementation class D that implements the interfaces I...:
// strong counting, weak references and the runtime-class name (D::RuntimeClassName(),
// when D declares one). Make objects with rt::make<D>(...).
template <class D, class... I>
class implements : public virtual IInspectable, public I... {
 public:
  std::uint32_t AddRef() noexcept final { return strong_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release() noexcept final {
    std::uint32_t left = strong_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      if (auto w = weak_.load(std::memory_order_acquire)) {
        w->detach();
        w->Release();
      }
      delete this;
    }
    return left;
  }
  hstring GetRuntimeClassName() const override {
    if constexpr (requires { D::RuntimeClassName(); }) return hstring(D::RuntimeClassName());
    else return hstring();
  }
  weak_reference_source* GetWeakReference() final {
    weak_reference_source* w = weak_.load(std::memory_order_acquire);
    if (!w) {
      weak_reference_source* fresh = weak_reference_source::create(this, &strong_);
      if (weak_.compare_exchange_strong(w, fresh, std::memory_order_acq_rel)) w = fresh;
      else fresh->Release();
    }
    w->AddRef();
    return w;
  }

 protected:
  implements() = default;
  implements(const implements&) = delete;
  implements& operator=(const implements&) = delete;
  ~implements() override = default;

 private:
  std::atomic<std::uint32_t> strong_{1};
  std::atomic<weak_reference_source*> weak_{nullptr};
};

// Creates a D and returns the first reference to it.
template <class D, class... Args>
com_ptr<D> make(Args&&... args) {
  return com_ptr<D>::attach(new D(std::forward<Args>(args)...));
}

}  // namespace rt
