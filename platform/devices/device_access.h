#pragma once
// Custom device access: opening a published device interface for
// device-control calls. CreateDeviceAccessInstance starts the opening and gives
// a creation object; Wait blocks until it has ended and GetResult hands out the
// opened interface (IID_IDeviceIoControl) or the failure the opening ended with.
#include <cstdint>

#include "platform/core/hresult.h"
#include "platform/devices/IDeviceIoControl.h"
#include "platform/runtime/object.h"

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;

// {9EEFE161-23AB-4F18-9B49-991B586AE970}
inline constexpr IID IID_IDeviceIoControl = {0x9EEFE161, 0x23AB, 0x4F18,
                                             {0x9B, 0x49, 0x99, 0x1B, 0x58, 0x6A, 0xE9, 0x70}};

namespace rt::devices {

class ICreateDeviceAccessAsync : public virtual IInspectable {
 public:
  // Stops an opening that has not ended; it then ends with ERROR_CANCELLED.
  virtual HRESULT Cancel() noexcept = 0;
  // Blocks until the opening has ended or timeout milliseconds have passed
  // (INFINITE: no limit): S_OK, or WAIT_TIMEOUT as an HRESULT.
  virtual HRESULT Wait(DWORD timeout) noexcept = 0;
  // Cancels an opening in progress and drops the opened interface; afterwards
  // GetResult fails with E_ILLEGAL_METHOD_CALL.
  virtual HRESULT Close() noexcept = 0;
  // The opened interface as riid, with one reference for the caller: S_OK, the
  // opening's failure code, E_PENDING while it runs, E_NOINTERFACE for an
  // interface it lacks. *deviceAccess is null unless S_OK.
  virtual HRESULT GetResult(const IID& riid, void** deviceAccess) noexcept = 0;
};

}  // namespace rt::devices

// Starts opening the published device interface at deviceInterfacePath for
// desiredAccess. On a success code (S_OK, or the positive code its provider
// gives) *createAsync receives the creation object with one reference for the
// caller; on a failure it is null. An unknown path ends the opening with
// ERROR_FILE_NOT_FOUND.
HRESULT CreateDeviceAccessInstance(const char16_t* deviceInterfacePath, DWORD desiredAccess,
                                   rt::devices::ICreateDeviceAccessAsync** createAsync);
