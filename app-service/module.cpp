// The program's activation entry. The program exports it (and only it), so the
// host finds it in the running program with dlsym on the main program's handle.
#include <exception>

#include "app-service/ActivatableClasses.h"
#include "app-service/ProcessStartup.h"
#include "platform/core/exception.h"

extern "C" HRESULT DllGetActivationFactory(const rt::hstring& activatableClassId, rt::IActivationFactory** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  try {
    GranitorSDK::Service::EntryApp::TheProcessStartup().Run();
  } catch (...) {
    return platform::to_hresult(std::current_exception());
  }
  return GranitorSDK::Service::EntryApp::GetActivatableClassFactory(activatableClassId, factory);
}
