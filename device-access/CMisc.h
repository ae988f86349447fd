#pragma once
// The component's runtime class "Veldaris.Devices.Misc.CMisc": finds and opens the
// system-interface driver's device interface, runs the driver session on it, and
// reads and sets the USB camera light's switch-off time and the model-number texts.
//
// State: new (no device interface, no session), device open (m_DeviceIoControl
// set), session open (both set). The caller issues one call at a time per object;
// a short lock keeps the members themselves consistent when callers overlap
// anyway: a method takes its own reference to the session and the device
// interface, so closing or reopening on another thread never frees what a call in
// progress is using (the session serializes its own transport).
#include <cstdint>
#include <memory>
#include <mutex>

#include "device-access/ICMisc.h"
#include "platform/devices/IDeviceIoControl.h"
#include "platform/devices/device_information.h"
#include "platform/runtime/async_operation.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/module.h"
#include "platform/runtime/object.h"
#include "platform/runtime/vector.h"

namespace MiscCommon {
class CMiscCommon;
}

namespace Veldaris::Devices::Misc {

class CMiscTestPeer;

class CMisc final : public rt::module_implements<CMisc, __ICMiscPublicNonVirtuals> {
 public:
  static const char16_t* RuntimeClassName() { return kCMiscClassName; }

  CMisc();
  ~CMisc() override;

  std::uint32_t GetInt() override;
  rt::IAsyncOperation<MiscError> OpenDriver() override;
  rt::IAsyncOperation<MiscError> OpenDeviceWithoutSessionAsync() override;
  MiscError GetModelNumber(std::uint8_t type, const rt::com_ptr<rt::IVector<rt::hstring>>& strInfo) override;
  void CloseDriver() override;
  rt::hstring GetErrorString() override;
  MiscError GetUSBCameraLightAutoOffTime(const rt::com_ptr<rt::IVector<std::uint8_t>>& bErrorRet,
                                         const rt::com_ptr<rt::IVector<std::uint8_t>>& bTimerRet) override;
  MiscError SetUSBCameraLightAutoOffTime(const rt::com_ptr<rt::IVector<std::uint8_t>>& bErrorRet,
                                         std::uint8_t bTimer) override;

 private:
  friend class CMiscTestPeer;

  // The work of the two asynchronous operations, on a pool thread.
  MiscError OpenDriverWork();
  MiscError OpenDeviceWork();
  // Opens the one enabled interface that discovery found, storing its id and the interface.
  MiscError OpenFoundDevice(rt::devices::DeviceInformationCollection& devices);
  // Sends a misc-function packet through the session, resending it after wait
  // milliseconds while the driver answers busy, at most retries times.
  MiscError CallMiscFunction(std::uint8_t* pPacket, std::uint32_t sizePacket);
  MiscError CallMiscFunction(std::uint8_t* pPacket, std::uint32_t sizePacket, std::uint32_t retries,
                             std::uint32_t wait);
  MiscError GetModelNumberText(std::uint8_t type, const rt::com_ptr<rt::IVector<rt::hstring>>& strInfo);
  void SetErrorText(const char16_t* text);

  std::shared_ptr<MiscCommon::CMiscCommon> m_MiscSession;
  rt::hstring m_DeviceId;
  rt::com_ptr<rt::devices::IDeviceIoControl> m_DeviceIoControl;
  rt::hstring m_ErrorString;

  std::mutex m_Lock;  // the four members above; never held across a device call or a wait
};

}  // namespace Veldaris::Devices::Misc
