// The component library's exported activation entries.
#include "device-access/CMisc.h"
#include "platform/runtime/module.h"

// Passes activation and unload queries straight to the rt helpers, with CMisc the one class
// offered here.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetActivationFactory(
    const rt::hstring& activatableClassId, rt::IActivationFactory** factory) {
  return rt::get_activation_factory<Veldaris::Devices::Misc::CMisc>(activatableClassId, factory);
}

// Unmangled and exported, so a host can look it up by name.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return rt::can_unload_now(); }
