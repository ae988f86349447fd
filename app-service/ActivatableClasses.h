#pragma once
// The application's table of activatable classes: the runtime classes that its
// activation entry (DllGetActivationFactory) hands out.
#include "platform/runtime/activation.h"

namespace GranitorSDK::Service::EntryApp {

// The factory of the class named activatableClassId; REGDB_E_CLASSNOTREG for a
// class the table does not hold.
HRESULT GetActivatableClassFactory(const rt::hstring& activatableClassId, rt::IActivationFactory** factory) noexcept;

}  // namespace GranitorSDK::Service::EntryApp
