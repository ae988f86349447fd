// A component library for the activation tests: one class that activates, one
// whose construction fails, and a class name the manifest lists but the library
// does not serve.
#include "platform/runtime/module.h"
#include "tests/platform/runtime/test_component.h"

namespace {

class Widget : public rt::module_implements<Widget, test_component::IWidget> {
 public:
  static const char16_t* RuntimeClassName() { return u"Test.Runtime.Widget"; }
  int Value() const override { return 42; }
};

class Refusing : public rt::module_implements<Refusing, test_component::IWidget> {
 public:
  static const char16_t* RuntimeClassName() { return u"Test.Runtime.Refusing"; }
  Refusing() { throw platform::hresult_error(E_ACCESSDENIED); }
  int Value() const override { return 0; }
};

}  // namespace

extern "C" HRESULT DllGetActivationFactory(const rt::hstring& id, rt::IActivationFactory** factory) {
  return rt::get_activation_factory<Widget, Refusing>(id, factory);
}

extern "C" HRESULT DllCanUnloadNow() { return rt::can_unload_now(); }
