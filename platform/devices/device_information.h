#pragma once
// Device enumeration: the published device interfaces that an interface-class
// filter selects. The filter language is the one form
//   System.Devices.InterfaceClassGuid:="{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
// (the GUID in any case); any other filter ends the search with E_INVALIDARG.
#include <cstdint>
#include <vector>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/hstring.h"
#include "platform/runtime/object.h"

namespace rt::devices {

class DeviceInformationCollection;

// One device interface as the search found it.
class DeviceInformation final : public implements<DeviceInformation> {
 public:
  DeviceInformation(hstring id, bool enabled) : id_(std::move(id)), enabled_(enabled) {}
  static const char16_t* RuntimeClassName() { return u"Windows.Devices.Enumeration.DeviceInformation"; }

  hstring Id() const { return id_; }
  bool IsEnabled() const noexcept { return enabled_; }

  // The device interfaces that the filter selects, in publication order. The
  // operation completes on the thread pool; an unreadable filter ends it in the
  // error state with E_INVALIDARG.
  static IAsyncOperation<com_ptr<DeviceInformationCollection>> FindAllAsync(const hstring& aqsFilter);

 private:
  hstring id_;
  bool enabled_;
};

// The result of a search: a read-only view of device information objects.
class DeviceInformationCollection final : public implements<DeviceInformationCollection> {
 public:
  explicit DeviceInformationCollection(std::vector<com_ptr<DeviceInformation>> items)
      : items_(std::move(items)) {}
  static const char16_t* RuntimeClassName() {
    return u"Windows.Devices.Enumeration.DeviceInformationCollection";
  }

  std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(items_.size()); }
  // E_BOUNDS when index >= Size().
  com_ptr<DeviceInformation> GetAt(std::uint32_t index) const;

 private:
  std::vector<com_ptr<DeviceInformation>> items_;
};

}  // namespace rt::devices
