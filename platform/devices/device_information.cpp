// GCC's sanitizer builds warn falsely about the completed operation's optional
// value (engaged exactly when it is read).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/devices/device_information.h"

#include <string_view>

#include "platform/core/exception.h"
#include "platform/devices/device_registry.h"
#include "platform/runtime/thread_pool.h"

namespace rt::devices {
namespace {

constexpr std::u16string_view kInterfaceClassProperty = u"System.Devices.InterfaceClassGuid:=";

// The normalized class digits of an interface-class filter; false when the filter is not that form.
bool ParseFilter(std::u16string_view filter, std::u16string* digits) {
  // The prefix must match exactly, including its case and the absence of spaces; only the GUID
  // digits are case-insensitive.
  if (!filter.starts_with(kInterfaceClassProperty)) return false;
  std::u16string_view value = filter.substr(kInterfaceClassProperty.size());
  // The length test comes first because a lone quote would pass as both front and back, and size()
  // - 2 would then wrap around. A valid value has 40 characters, which leaves the 38 that
  // NormalizeGuid requires.
  if (value.size() < 2 || value.front() != u'"' || value.back() != u'"') return false;
  return detail::NormalizeGuid(value.substr(1, value.size() - 2), digits);
}

}  // namespace

com_ptr<DeviceInformation> DeviceInformationCollection::GetAt(std::uint32_t index) const {
  if (index >= items_.size()) throw platform::hresult_error(E_BOUNDS);
  return items_[index];
}

IAsyncOperation<com_ptr<DeviceInformationCollection>> DeviceInformation::FindAllAsync(const hstring& aqsFilter) {
  async_completion_source<com_ptr<DeviceInformationCollection>> source;
  // Taken on the calling thread, so a requested failure belongs to this call and not to whichever
  // pool task runs first. It is consumed even when the filter is malformed, and it takes
  // precedence over E_INVALIDARG.
  HRESULT failure = detail::TakeSearchFailure();
  std::u16string digits;
  if (SUCCEEDED(failure) && !ParseFilter(aqsFilter, &digits)) failure = E_INVALIDARG;
  thread_pool::submit([source, failure, digits = std::move(digits)] {
    if (FAILED(failure)) {
      source.set_error(failure);
      return;
    }
    try {
      std::vector<com_ptr<DeviceInformation>> items;
      // The registry is read when the task runs, so interfaces published or withdrawn after the
      // call but before this point still affect the result.
      for (detail::FoundInterface& f : detail::FindPublished(digits))
        items.push_back(make<DeviceInformation>(std::move(f.id), f.enabled));
      source.set_result(make<DeviceInformationCollection>(std::move(items)));
    } catch (...) {
      // Passes the exception to the operation, so whoever awaits it sees the failure instead of it
      // escaping on the pool thread.
      source.set_exception(std::current_exception());
    }
  });
  return source.operation();
}

}  // namespace rt::devices
