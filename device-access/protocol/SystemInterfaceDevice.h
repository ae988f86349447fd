#pragma once
// The system-interface driver's device interface class, and publishing a device
// (the simulated driver, or a test's stand-in) under it.
#include <utility>

#include "platform/devices/device_registry.h"

namespace MiscCommon {

inline constexpr char16_t kSystemInterfaceClass[] = u"{80DCC0C5-BD3E-4bc0-8A06-11EAE4AE7224}";
inline constexpr char16_t kSystemInterfaceDeviceId[] =
    u"\\\\?\\ROOT#SYSTEM#0000#{80dcc0c5-bd3e-4bc0-8a06-11eae4ae7224}";
// The search filter that selects the driver's device interfaces.
inline constexpr char16_t kSystemInterfaceFilter[] =
    u"System.Devices.InterfaceClassGuid:=\"{80DCC0C5-BD3E-4bc0-8A06-11EAE4AE7224}\"";

// Publishes device as an enabled interface of the driver's class that opens to it.
[[nodiscard]] inline rt::devices::DeviceInterfacePublication PublishSystemInterfaceDevice(
    rt::com_ptr<rt::devices::IDeviceIoControl> device, rt::hstring id = kSystemInterfaceDeviceId) {
  rt::devices::DeviceInterfaceEntry entry;
  entry.id = std::move(id);
  entry.interfaceClass = kSystemInterfaceClass;
  entry.enabled = true;
  entry.open = rt::devices::OpensTo(std::move(device));
  return rt::devices::PublishDeviceInterface(std::move(entry));
}

}  // namespace MiscCommon
