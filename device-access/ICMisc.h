#pragma once
// The interface of the component's runtime class "Veldaris.Devices.Misc.CMisc", its two enums
// and its class name: all that a caller needs, who activates the class by name and never links
// the component.
//
// Device outcomes come back as MiscError values; a failing platform call inside a method
// (writing a vector element, making a string) fails the method with an hresult_error instead.
// One-element vectors passed in get element 0 written with SetAt, never resized.
#include <cstdint>

#include "device-access/MiscError.h"
#include "device-access/MiscModelNoType.h"
#include "platform/runtime/async_operation.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"
#include "platform/runtime/vector.h"

namespace Veldaris::Devices::Misc {

using ::MiscError;
using ::MiscModelNoType;

inline constexpr char16_t kCMiscClassName[] = u"Veldaris.Devices.Misc.CMisc";

// The default interface of CMisc, its methods in interface order.
class __ICMiscPublicNonVirtuals : public virtual rt::IInspectable {
 public:
  // Always 4.
  virtual std::uint32_t GetInt() = 0;
  // Discovery, opening and the session handshake, on the thread pool.
  virtual rt::IAsyncOperation<MiscError> OpenDriver() = 0;
  // Discovery and opening alone, on the thread pool.
  virtual rt::IAsyncOperation<MiscError> OpenDeviceWithoutSessionAsync() = 0;
  // The model-number text selected by type (a MiscModelNoType value) into strInfo[0].
  virtual MiscError GetModelNumber(std::uint8_t type, const rt::com_ptr<rt::IVector<rt::hstring>>& strInfo) = 0;
  // Ends and drops the session, if there is one.
  virtual void CloseDriver() = 0;
  // The last failure's text; empty when none has been stored.
  virtual rt::hstring GetErrorString() = 0;
  // Driver status into bErrorRet[0] and, on status 0, the switch-off time into bTimerRet[0].
  virtual MiscError GetUSBCameraLightAutoOffTime(const rt::com_ptr<rt::IVector<std::uint8_t>>& bErrorRet,
                                                 const rt::com_ptr<rt::IVector<std::uint8_t>>& bTimerRet) = 0;
  // Sets the switch-off time (seconds); driver status into bErrorRet[0].
  virtual MiscError SetUSBCameraLightAutoOffTime(const rt::com_ptr<rt::IVector<std::uint8_t>>& bErrorRet,
                                                 std::uint8_t bTimer) = 0;
};

}  // namespace Veldaris::Devices::Misc
