#pragma once
// For a library that serves runtime classes: a count of its live objects and
// factories (its own: the counter is hidden from other modules), a base that
// keeps the count, a factory for classes activated with their default
// constructor, and the bodies of the two exported entries:
//
//   class Widget : public rt::module_implements<Widget, IWidget> {
//    public:
//     static const char16_t* RuntimeClassName() { return u"Vendor.Component.Widget"; }
//     ...
//   };
//   extern "C" HRESULT DllGetActivationFactory(const rt::hstring& id, rt::IActivationFactory** f) {
//     return rt::get_activation_factory<Widget>(id, f);
//   }
//   extern "C" HRESULT DllCanUnloadNow() { return rt::can_unload_now(); }
//
// Objects made with plain rt::implements (vectors, asynchronous operations) are
// not counted: the library's callers drop those before freeing unused libraries.
#include <atomic>

#include "platform/runtime/activation.h"

namespace rt {

// Live counted objects of this module.
inline std::atomic<long> module_object_count __attribute__((visibility("hidden"))){0};

// implements<D, I...> that counts the object among the module's live objects.
template <class D, class... I>
class module_implements : public implements<D, I...> {
 protected:
  module_implements() noexcept { module_object_count.fetch_add(1, std::memory_order_relaxed); }
  ~module_implements() override { module_object_count.fetch_sub(1, std::memory_order_release); }
};

// The factory of Class: each ActivateInstance makes a new Class with its default constructor.
template <class Class>
class activation_factory final : public module_implements<activation_factory<Class>, IActivationFactory> {
 public:
  HRESULT ActivateInstance(IInspectable** instance) noexcept override {
    *instance = nullptr;
    try {
      com_ptr<IInspectable> made = make<Class>();
      *instance = made.detach();
      return S_OK;
    } catch (...) {
      return platform::to_hresult(std::current_exception());
    }
  }
};

// DllGetActivationFactory's body: the factory of the one of Classes... whose
// RuntimeClassName() is className; REGDB_E_CLASSNOTREG for any other name.
template <class... Classes>
HRESULT get_activation_factory(const hstring& className, IActivationFactory** factory) noexcept {
  *factory = nullptr;
  try {
    ((className == hstring(Classes::RuntimeClassName())
          ? (void)(*factory = com_ptr<IActivationFactory>(make<activation_factory<Classes>>()).detach())
          : (void)0),
     ...);
  } catch (...) {
    return platform::to_hresult(std::current_exception());
  }
  return *factory ? S_OK : REGDB_E_CLASSNOTREG;
}

// DllCanUnloadNow's body: S_OK when the module has no live object, else S_FALSE.
inline HRESULT can_unload_now() noexcept {
  return module_object_count.load(std::memory_order_acquire) == 0 ? S_OK : S_FALSE;
}

}  // namespace rt
