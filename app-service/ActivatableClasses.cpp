#include "app-service/ActivatableClasses.h"

#include "app-service/GranitorSDKAppServiceController.h"
#include "platform/runtime/module.h"

namespace GranitorSDK::Service::EntryApp {

// One template argument per class: each derives from rt::module_implements,
// declares static RuntimeClassName() and has a parameterless constructor.
HRESULT GetActivatableClassFactory(const rt::hstring& activatableClassId, rt::IActivationFactory** factory) noexcept {
  return rt::get_activation_factory<GranitorSDKAppServiceController>(activatableClassId, factory);
}

}  // namespace GranitorSDK::Service::EntryApp
