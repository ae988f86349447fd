/*
 * Keeps the published device interfaces in one list, in publication order, behind a single mutex
 * that also guards the cookie counter and the pending search failure. Publishing validates an
 * entry, stores it under a fresh cookie and returns an owner object whose destruction removes the
 * record by that cookie. Lookups copy what they need out of the list under the lock, so openers
 * run without it and a later withdrawal does not disturb them.
 */
#include "platform/devices/device_registry.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/exception.h"

namespace rt::devices {
namespace {

struct Record {
  std::uint64_t cookie;
  // The class GUID reduced to 32 lower-case digits at publication, so a search needs only a plain
  // string comparison.
  std::u16string classDigits;
  DeviceInterfaceEntry entry;
};

std::mutex g_lock;
std::vector<Record> g_records;
// Starts at 1 because cookie 0 marks a publication that owns nothing.
std::uint64_t g_nextCookie = 1;
HRESULT g_searchFailure = S_OK;

// Changes A to Z only; other characters, accented letters included, stay as they are.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool IsHex(char16_t c) {
  c = Lower(c);
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

// Device interface paths compare without regard to ASCII case.
bool SameId(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

void Withdraw(std::uint64_t cookie) {
  DeviceInterfaceEntry gone;  // released outside the lock: it may hold the last reference to a device
  std::lock_guard guard(g_lock);
  for (auto it = g_records.begin(); it != g_records.end(); ++it) {
    if (it->cookie == cookie) {
      gone = std::move(it->entry);
      g_records.erase(it);
      break;
    }
  }
}

}  // namespace

DeviceOpener OpensTo(com_ptr<IDeviceIoControl> device) {
  // The requested access is ignored. The captured reference keeps the device alive for as long as
  // a copy of this opener exists.
  return [device](DWORD, com_ptr<IDeviceIoControl>* out) {
    *out = device;
    return device ? S_OK : E_FAIL;
  };
}

DeviceOpener FailsToOpen(HRESULT hr) {
  return [hr](DWORD, com_ptr<IDeviceIoControl>*) { return hr; };
}

DeviceInterfacePublication::DeviceInterfacePublication(DeviceInterfacePublication&& o) noexcept
    : cookie_(std::exchange(o.cookie_, 0)) {}

DeviceInterfacePublication& DeviceInterfacePublication::operator=(DeviceInterfacePublication&& o) noexcept {
  if (this != &o) {
    // The interface held so far is withdrawn first; overwriting its cookie would leave it
    // published with no owner to remove it.
    Withdraw();
    cookie_ = std::exchange(o.cookie_, 0);
  }
  return *this;
}

DeviceInterfacePublication::~DeviceInterfacePublication() { Withdraw(); }

void DeviceInterfacePublication::Withdraw() noexcept {
  // The cookie is zeroed as it is read, so a second call or the destructor finds nothing to do.
  // The devices:: qualifier is needed because this member hides the free function of the same
  // name.
  if (cookie_ != 0) devices::Withdraw(std::exchange(cookie_, 0));
}

DeviceInterfacePublication PublishDeviceInterface(DeviceInterfaceEntry entry) {
  std::u16string digits;
  if (entry.id.empty() || !detail::NormalizeGuid(entry.interfaceClass, &digits))
    throw platform::hresult_error(E_INVALIDARG);
  std::lock_guard guard(g_lock);
  std::uint64_t cookie = g_nextCookie++;
  g_records.push_back(Record{cookie, std::move(digits), std::move(entry)});
  return DeviceInterfacePublication(cookie);
}

namespace test {
void FailNextDeviceSearch(HRESULT hr) {
  std::lock_guard guard(g_lock);
  g_searchFailure = hr;
}
}  // namespace test

namespace detail {

bool NormalizeGuid(std::u16string_view text, std::u16string* digits) {
  // {8-4-4-4-12}
  static constexpr std::size_t kDashes[] = {9, 14, 19, 24};
  // 38 is 32 digits, 4 dashes and 2 braces.
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
  std::u16string out;
  // Index 0 is the opening brace, so the first 8 digits fill 1 to 8 and the first dash is at 9;
  // the last group fills 25 to 36. On a mismatch *digits is left untouched.
  for (std::size_t i = 1; i < 37; ++i) {
    bool dash = false;
    for (std::size_t d : kDashes) dash = dash || i == d;
    if (dash) {
      if (text[i] != u'-') return false;
    } else {
      if (!IsHex(text[i])) return false;
      out.push_back(Lower(text[i]));
    }
  }
  *digits = std::move(out);
  return true;
}

std::vector<FoundInterface> FindPublished(const std::u16string& classDigits) {
  std::vector<FoundInterface> found;
  std::lock_guard guard(g_lock);
  for (const Record& r : g_records)
    if (r.classDigits == classDigits) found.push_back(FoundInterface{r.entry.id, r.entry.enabled});
  return found;
}

bool FindOpener(std::u16string_view id, DeviceOpener* open, HRESULT* createResult) {
  std::lock_guard guard(g_lock);
  // Ids are not required to be unique: the earliest publication wins, and the next one answers
  // once that is withdrawn.
  for (const Record& r : g_records) {
    if (SameId(r.entry.id, id)) {
      *open = r.entry.open;
      *createResult = r.entry.createResult;
      return true;
    }
  }
  return false;
}

HRESULT TakeSearchFailure() {
  std::lock_guard guard(g_lock);
  // Reading and resetting under one lock lets a requested failure hit exactly one search.
  return std::exchange(g_searchFailure, S_OK);
}

}  // namespace detail
}  // namespace rt::devices
