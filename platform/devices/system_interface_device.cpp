/*
 * Fills in a registry entry that hands out the given device, and publishes it; the interface lasts
 * as long as the returned publication.
 */
#include "platform/devices/system_interface_device.h"

namespace rt::devices {

DeviceInterfacePublication PublishSystemInterfaceDevice(com_ptr<IDeviceIoControl> device, hstring id) {
  DeviceInterfaceEntry entry;
  entry.id = std::move(id);
  entry.interfaceClass = kSystemInterfaceClass;
  entry.enabled = true;
  entry.open = OpensTo(std::move(device));
  return PublishDeviceInterface(std::move(entry));
}

}  // namespace rt::devices
