#pragma once
// Publishing a system-interface device (the simulated driver, or a test's
// stand-in) under the driver's device interface class.
#include "platform/devices/device_registry.h"

namespace rt::devices {

inline constexpr char16_t kSystemInterfaceClass[] = u"{80DCC0C5-BD3E-4bc0-8A06-11EAE4AE7224}";
inline constexpr char16_t kSystemInterfaceDeviceId[] =
    u"\\\\?\\ROOT#SYSTEM#0000#{80dcc0c5-bd3e-4bc0-8a06-11eae4ae7224}";

// Publishes device as an enabled interface of the driver's class that opens to it.
[[nodiscard]] DeviceInterfacePublication PublishSystemInterfaceDevice(com_ptr<IDeviceIoControl> device,
                                                                      hstring id = kSystemInterfaceDeviceId);

}  // namespace rt::devices
