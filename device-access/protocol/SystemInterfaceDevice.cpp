/*
 * Wraps a device object and an id in an enabled interface entry of the driver's class and returns
 * the publication obtained by publishing it.
 */
#include "device-access/protocol/SystemInterfaceDevice.h"

namespace MiscCommon {

rt::devices::DeviceInterfacePublication PublishSystemInterfaceDevice(
    rt::com_ptr<rt::devices::IDeviceIoControl> device, rt::hstring id) {
  rt::devices::DeviceInterfaceEntry entry;
  entry.id = std::move(id);
  entry.interfaceClass = kSystemInterfaceClass;
  entry.enabled = true;
  entry.open = rt::devices::OpensTo(std::move(device));
  return rt::devices::PublishDeviceInterface(std::move(entry));
}

}  // namespace MiscCommon
