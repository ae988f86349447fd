// The driver's device interface class: its filter finds a device published under it.
#include "device-access/protocol/SystemInterfaceDevice.h"

#include <gtest/gtest.h>

#include "platform/devices/device_access.h"
#include "platform/devices/device_information.h"

namespace {

using rt::devices::IDeviceIoControl;

// A device that accepts each control call and leaves the buffers alone. The test needs only its
// identity, not its behaviour.
class NullDevice final : public rt::implements<NullDevice, IDeviceIoControl> {
 public:
  HRESULT DeviceIoControlSync(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t,
                              std::uint32_t*) override {
    return S_OK;
  }
};

TEST(DeviceRegistry, SystemInterfaceDeviceIsFoundByTheDriverClass) {
  auto device = rt::make<NullDevice>();
  auto pub = MiscCommon::PublishSystemInterfaceDevice(device);
  // The filter is spelled out here instead of taken from the constant, so a change to the
  // constant's class id fails the next check.
  const rt::hstring filter = u"System.Devices.InterfaceClassGuid:=\"{80DCC0C5-BD3E-4bc0-8A06-11EAE4AE7224}\"";
  EXPECT_EQ(filter, rt::hstring(MiscCommon::kSystemInterfaceFilter));
  auto found = rt::devices::DeviceInformation::FindAllAsync(filter).get();
  // This must hold before GetAt(0) is used below.
  ASSERT_EQ(found->Size(), 1u);
  EXPECT_EQ(found->GetAt(0)->Id(), rt::hstring(MiscCommon::kSystemInterfaceDeviceId));
  EXPECT_TRUE(found->GetAt(0)->IsEnabled());

  rt::devices::ICreateDeviceAccessAsync* raw = nullptr;
  ASSERT_EQ(CreateDeviceAccessInstance(MiscCommon::kSystemInterfaceDeviceId, GENERIC_READ | GENERIC_WRITE, &raw),
            S_OK);
  // attach takes over the reference the call returned through raw without adding another, so the
  // pointer releases it exactly once.
  auto creation = rt::com_ptr<rt::devices::ICreateDeviceAccessAsync>::attach(raw);
  // The creation is asynchronous; its result is fetched after the wait has succeeded.
  ASSERT_EQ(creation->Wait(INFINITE), S_OK);
  void* opened = nullptr;
  ASSERT_EQ(creation->GetResult(IID_IDeviceIoControl, &opened), S_OK);
  auto got = rt::com_ptr<IDeviceIoControl>::attach(static_cast<IDeviceIoControl*>(opened));
  // Both sides are compared as the same interface type, which shows that opening by id yields the
  // very object that was published.
  EXPECT_EQ(got.get(), static_cast<IDeviceIoControl*>(device.get()));
}

}  // namespace
