#pragma once
// The process-wide registry of published device interfaces. Providers publish
// an interface (its id, its interface class, whether it is enabled and how it
// opens); enumeration lists the published interfaces of a class and custom
// device access opens them. Tests publish scripted fakes; the simulated
// system-interface device publishes itself. Thread-safe.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/hresult.h"
#include "platform/devices/IDeviceIoControl.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"

namespace rt::devices {

// Opens the interface for the requested access: S_OK with *device set, or the
// failure code that the opening ends with (e.g. E_ACCESSDENIED).
using DeviceOpener = std::function<HRESULT(DWORD desiredAccess, com_ptr<IDeviceIoControl>* device)>;

struct DeviceInterfaceEntry {
  hstring id;              // the device interface path
  hstring interfaceClass;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", any case
  bool enabled = true;
  DeviceOpener open;       // empty: the opening fails with E_FAIL
  // What CreateDeviceAccessInstance itself returns for this interface. A
  // failure gives no creation object; a success code (S_OK or positive) gives one.
  HRESULT createResult = S_OK;
};

// Openers for the usual cases.
DeviceOpener OpensTo(com_ptr<IDeviceIoControl> device);
DeviceOpener FailsToOpen(HRESULT hr);

// A published interface; withdrawn when the publication ends.
class DeviceInterfacePublication {
 public:
  DeviceInterfacePublication() noexcept = default;
  DeviceInterfacePublication(DeviceInterfacePublication&& o) noexcept;
  DeviceInterfacePublication& operator=(DeviceInterfacePublication&& o) noexcept;
  ~DeviceInterfacePublication();
  void Withdraw() noexcept;
  explicit operator bool() const noexcept { return cookie_ != 0; }

 private:
  friend DeviceInterfacePublication PublishDeviceInterface(DeviceInterfaceEntry entry);
  explicit DeviceInterfacePublication(std::uint64_t cookie) noexcept : cookie_(cookie) {}
  std::uint64_t cookie_ = 0;
};

// Publishes an interface; E_INVALIDARG (hresult_error) when its class is not a
// braced GUID or its id is empty.
[[nodiscard]] DeviceInterfacePublication PublishDeviceInterface(DeviceInterfaceEntry entry);

namespace test {
// Makes the next FindAllAsync end with hr instead of searching (the
// cancellation code ends it canceled); S_OK cancels the request.
void FailNextDeviceSearch(HRESULT hr);
}  // namespace test

namespace detail {
struct FoundInterface {
  hstring id;
  bool enabled;
};
// Parses a braced GUID text into its 32 lower-case hex digits; false when it is none.
bool NormalizeGuid(std::u16string_view text, std::u16string* digits);
// The published interfaces whose class has the given normalized digits, in publication order.
std::vector<FoundInterface> FindPublished(const std::u16string& classDigits);
// How the interface with this id opens; false when none is published.
bool FindOpener(std::u16string_view id, DeviceOpener* open, HRESULT* createResult);
// The pending failure of the next search, consumed; S_OK when none.
HRESULT TakeSearchFailure();
}  // namespace detail

}  // namespace rt::devices
