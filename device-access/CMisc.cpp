/*
 * Finds the one system-interface device, opens it, runs a driver session on it and exchanges
 * requests with the driver. Opening works in two stages on the pool: the device interface is
 * stored first, then a session built on it is stored and goes through its handshake. Timer calls
 * send a packet through that session, while the model-number query goes straight to the device
 * interface and needs no session. Members are read and replaced under m_Lock, and device calls use
 * local references after it is released. Failures come back as MiscError codes or leave as
 * hresult_error.
 */
#include "device-access/CMisc.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "device-access/CMiscCommon.h"
#include "device-access/HeapBlock.h"
#include "device-access/protocol/CameraLightTimerPacket.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/ModelNumberBlock.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/core/byte_order.h"
#include "platform/core/ansi.h"
#include "platform/core/clock.h"
#include "platform/core/exception.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "platform/devices/device_access.h"
#include "platform/devices/device_information.h"
#include "platform/runtime/pool_task.h"

namespace Veldaris::Devices::Misc {
namespace {

using MiscCommon::CameraLightTimerPacket;
using MiscCommon::ModelNumberBlock;
using platform::LoadLe16;

using rt::devices::DeviceInformation;
using rt::devices::DeviceInformationCollection;
using rt::devices::ICreateDeviceAccessAsync;
using rt::devices::IDeviceIoControl;

// One retry means at most two sends, 100 ms apart.
constexpr std::uint32_t kMiscRetries = 1;
constexpr std::uint32_t kMiscRetryWaitMs = 100;
// GetModelNumberText checks its index against MODEL_NO_MAX before using the block's offset table,
// so the two counts must agree.
static_assert(ModelNumberBlock::kTextCount == MODEL_NO_MAX);

// Session objects live on the process heap like every other block of the component; a block
// that cannot be had is the std::bad_alloc of any other allocation.
template <class T>
struct ProcessHeapAllocator {
  using value_type = T;
  ProcessHeapAllocator() = default;
  // allocate_shared rebinds the allocator to its own internal block type, which needs this
  // conversion.
  template <class U>
  ProcessHeapAllocator(const ProcessHeapAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    // The division catches a count whose byte size would wrap around and yield a block that is too
    // small.
    void* p = n > SIZE_MAX / sizeof(T) ? nullptr : HeapAlloc(GetProcessHeap(), 0, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { HeapFree(GetProcessHeap(), 0, p); }
  // There is no state, so memory from one instance can be freed through another.
  template <class U>
  bool operator==(const ProcessHeapAllocator<U>&) const noexcept {
    return true;
  }
};

// Runs a method's body; anything but an hresult_error leaves it as one (bad_alloc as E_OUTOFMEMORY).
template <class F>
auto AtInterface(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const platform::hresult_error&) {
    throw;
  } catch (...) {
    throw platform::hresult_error(platform::to_hresult(std::current_exception()));
  }
}

// Replaces element 0 and never appends, so the caller must pass a vector that already has an
// element. A null vector throws E_POINTER.
template <class T>
void SetElement0(const rt::com_ptr<rt::IVector<T>>& vector, T value) {
  if (!vector) throw platform::hresult_error(E_POINTER);
  vector->SetAt(0, std::move(value));
}

// Blocks until op ends; its value, or none when it ended canceled. A failure is thrown. The wait
// itself allocates nothing: a wait that failed to start would leave op running on, unobserved,
// after the caller has been told that its work ended.
template <class T>
std::optional<T> WaitFor(const rt::IAsyncOperation<T>& op) {
  try {
    return op.get();
  } catch (const rt::operation_canceled&) {
    return std::nullopt;
  }
}

}  // namespace

CMisc::CMisc() = default;
CMisc::~CMisc() = default;

std::uint32_t CMisc::GetInt() { return 4; }

rt::IAsyncOperation<MiscError> CMisc::OpenDriver() {
  return AtInterface([&] {
    // The task's own reference keeps the object alive if the caller releases it before the work
    // ends. The outer AtInterface covers a failure to start the task, the inner one a failure
    // inside it.
    rt::com_ptr<CMisc> self = rt::com_ptr<CMisc>::copy_from(this);
    // The operation crosses the component boundary: its failures leave as codes.
    return rt::create_async([self] { return AtInterface([&] { return self->OpenDriverWork(); }); });
  });
}

rt::IAsyncOperation<MiscError> CMisc::OpenDeviceWithoutSessionAsync() {
  return AtInterface([&] {
    rt::com_ptr<CMisc> self = rt::com_ptr<CMisc>::copy_from(this);
    // The operation crosses the component boundary: its failures leave as codes.
    return rt::create_async([self] { return AtInterface([&] { return self->OpenDeviceWork(); }); });
  });
}

MiscError CMisc::OpenDriverWork() {
  // A canceled open counts as MISC_NOT_CALLED. On anything but success the earlier session stays
  // in place.
  MiscError result = WaitFor(CMisc::OpenDeviceWithoutSessionAsync()).value_or(MISC_NOT_CALLED);
  if (result != MISC_SUCCESS) return result;

  // A new session on the interface just opened replaces any earlier one; the
  // earlier one is destroyed without ending it with the driver.
  rt::com_ptr<IDeviceIoControl> device;
  {
    std::lock_guard guard(m_Lock);
    device = m_DeviceIoControl;
  }
  // Allocated before the member is touched: if memory runs out, the exception leaves the earlier
  // session stored.
  auto session = std::allocate_shared<MiscCommon::CMiscCommon>(
      ProcessHeapAllocator<MiscCommon::CMiscCommon>(), std::move(device));
  // Declared outside the locked block so that the old session's destructor, if this was the last
  // reference, runs without m_Lock.
  std::shared_ptr<MiscCommon::CMiscCommon> replaced;
  {
    std::lock_guard guard(m_Lock);
    replaced = std::exchange(m_MiscSession, session);
  }
  replaced.reset();

  result = WaitFor(session->InitializeAsync()).value_or(MISC_NOT_CALLED);
  if (result != MISC_SUCCESS) {
    // Only this call's own session is withdrawn, since an overlapping open may have stored another
    // one meanwhile. The variable precedes the guard, so its reference is dropped after unlocking.
    std::shared_ptr<MiscCommon::CMiscCommon> failed;
    std::lock_guard guard(m_Lock);
    if (m_MiscSession == session) failed = std::move(m_MiscSession);
  }
  return result;
}

MiscError CMisc::OpenDeviceWork() {
  MiscError result = MISC_NOT_CALLED;
  try {
    // The continuation writes to a local by reference, so this frame has to wait for it to finish.
    rt::create_task(DeviceInformation::FindAllAsync(MiscCommon::kSystemInterfaceFilter))
        .then([this, &result](rt::com_ptr<DeviceInformationCollection> devices) {
          result = OpenFoundDevice(*devices);
        })
        .wait();
  } catch (const platform::hresult_error& e) {
    // Only E_INVALIDARG becomes a result code; other errors travel on and fail the operation.
    if (e.code() != E_INVALIDARG) throw;
    result = MISC_UNKNOWN;
  }
  return result;
}

MiscError CMisc::OpenFoundDevice(DeviceInformationCollection& devices) {
  // Exactly one enabled interface of the class: no choice among several.
  if (devices.Size() != 1) return MISC_DRIVER_NOT_FOUND;
  rt::com_ptr<DeviceInformation> info = devices.GetAt(0);
  if (!info->IsEnabled()) return MISC_DRIVER_NOT_FOUND;
  rt::hstring id = info->Id();
  {
    std::lock_guard guard(m_Lock);
    // Stored before the open is tried, so the id stays recorded even if the open fails.
    m_DeviceId = id;
  }

  ICreateDeviceAccessAsync* raw = nullptr;
  HRESULT hr = CreateDeviceAccessInstance(id.c_str(), GENERIC_READ | GENERIC_WRITE, &raw);
  // Takes over the reference without adding one, and does so before hr is checked so that every
  // return path releases it.
  rt::com_ptr<ICreateDeviceAccessAsync> creation = rt::com_ptr<ICreateDeviceAccessAsync>::attach(raw);
  if (hr != S_OK) return MISC_UNKNOWN;
  if (creation->Wait(INFINITE) != S_OK) return MISC_UNKNOWN;
  void* opened = nullptr;
  hr = creation->GetResult(IID_IDeviceIoControl, &opened);
  rt::com_ptr<IDeviceIoControl> device =
      rt::com_ptr<IDeviceIoControl>::attach(static_cast<IDeviceIoControl*>(opened));
  // Denied access has its own code only here, at the result of the open; failures in the steps
  // before it give MISC_UNKNOWN.
  if (hr == E_ACCESSDENIED) return MISC_DRIVER_ACCESS_DENIED;
  if (hr != S_OK || !device) return MISC_UNKNOWN;
  std::lock_guard guard(m_Lock);
  std::swap(m_DeviceIoControl, device);  // the previous interface is released after the lock
  return MISC_SUCCESS;
}

void CMisc::CloseDriver() {
  AtInterface([&] {
    std::shared_ptr<MiscCommon::CMiscCommon> session;
    {
      std::lock_guard guard(m_Lock);
      // Moving the session out means a second close finds none and returns. The device interface
      // stays, so model numbers can still be read after a close, while timer calls give
      // MISC_NOT_OPENED.
      session = std::move(m_MiscSession);
    }
    if (!session) return;
    session->EndSession();
  });
}

// Holds the text of the latest recorded failure; a later success does not clear it.
rt::hstring CMisc::GetErrorString() {
  return AtInterface([&] {
    std::lock_guard guard(m_Lock);
    return m_ErrorString;
  });
}

void CMisc::SetErrorText(const char16_t* text) {
  // Built before locking, and it receives the old text in the swap, so neither the allocation nor
  // the release happens under the lock.
  rt::hstring fresh(text);  // null gives the empty string
  std::lock_guard guard(m_Lock);
  std::swap(m_ErrorString, fresh);
}

MiscError CMisc::CallMiscFunction(std::uint8_t* pPacket, std::uint32_t sizePacket) {
  return CallMiscFunction(pPacket, sizePacket, kMiscRetries, kMiscRetryWaitMs);
}

// The packet is both request and reply buffer. The lengths sent come from its own header, not from
// sizePacket, so the buffer must have room for the larger of the two.
MiscError CMisc::CallMiscFunction(std::uint8_t* pPacket, std::uint32_t sizePacket, std::uint32_t retries,
                                  std::uint32_t wait) {
  // Both members are read under one lock so that they describe the same moment.
  bool haveDevice;
  std::shared_ptr<MiscCommon::CMiscCommon> session;
  {
    std::lock_guard guard(m_Lock);
    haveDevice = static_cast<bool>(m_DeviceIoControl);
    session = m_MiscSession;
  }
  if (!haveDevice) {
    SetErrorText(u"CMisc::CallMiscFunction: m_DeviceIoControl is NULL\n");
    return MISC_NOT_OPENED;
  }
  if (!session) {
    SetErrorText(u"CMisc::CallMiscFunction: m_MiscSession is NULL\n");
    return MISC_NOT_OPENED;
  }
  if (pPacket == nullptr) {
    SetErrorText(u"CMisc::CallMiscFunction: pPacket is NULL\n");
    return MISC_INVALID_PARAMETER;
  }
  if (sizePacket == 0) {
    SetErrorText(u"CMisc::CallMiscFunction: sizePacket is 0\n");
    return MISC_INVALID_PARAMETER;
  }
  // The reply overwrites the request in place, so a resend needs this copy.
  HeapBlock saved(sizePacket);
  if (saved.get() == nullptr) {
    SetErrorText(u"CMisc::CallMiscFunction: HeapAlloc failed\n");
    return MISC_NO_MEMORY;
  }
  std::memcpy(saved.get(), pPacket, sizePacket);

  for (std::uint32_t attempts = 0;; ++attempts) {
    std::uint32_t returned = 0;
    if (!session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, pPacket,
                                            LoadLe16(pPacket + MiscCommon::MiscPacket::kInputLength), pPacket,
                                            LoadLe16(pPacket + MiscCommon::MiscPacket::kOutputLength), &returned)) {
      // Read at once, because storing the text or freeing the copy may change the last error. The
      // copy is freed explicitly for the same reason: its destructor would otherwise run after
      // SetLastError.
      DWORD reason = GetLastError();
      SetErrorText(u"CMisc::CallMiscFunction: DeviceIoControl failed.\n");
      saved.reset();
      SetLastError(reason);
      return MISC_UNKNOWN;
    }
    // With one retry, a busy first reply is sent again (0 >= 1 is false), but a busy second one
    // ends the loop (1 >= 1).
    if (attempts >= retries || pPacket[MiscCommon::MiscPacket::kStatus] != MiscCommon::kStatusBusy) break;
    // Busy: send the original request again after a pause.
    Sleep(wait);
    std::memcpy(pPacket, saved.get(), sizePacket);
  }
  // Success means only that the exchange took place; the driver's verdict, possibly still busy, is
  // in the packet's status byte.
  return MISC_SUCCESS;
}

MiscError CMisc::GetUSBCameraLightAutoOffTime(const rt::com_ptr<rt::IVector<std::uint8_t>>& bErrorRet,
                                              const rt::com_ptr<rt::IVector<std::uint8_t>>& bTimerRet) {
  return AtInterface([&] {
    auto packet = CameraLightTimerPacket::Make(CameraLightTimerPacket::kRead, 0);
    MiscError r = CallMiscFunction(packet.data(), packet.size());
    if (r != MISC_SUCCESS) return r;
    std::uint8_t status = packet[CameraLightTimerPacket::kStatus];
    SetElement0(bErrorRet, status);
    // On any other status the caller's timer element keeps its old value, yet the method still
    // returns MISC_SUCCESS, so callers must look at the status too.
    if (status == MiscCommon::kStatusSuccess) SetElement0(bTimerRet, packet[CameraLightTimerPacket::kTime]);
    return MISC_SUCCESS;
  });
}

MiscError CMisc::SetUSBCameraLightAutoOffTime(const rt::com_ptr<rt::IVector<std::uint8_t>>& bErrorRet,
                                              std::uint8_t bTimer) {
  return AtInterface([&] {
    auto packet = CameraLightTimerPacket::Make(CameraLightTimerPacket::kSet, bTimer);
    MiscError r = CallMiscFunction(packet.data(), packet.size());
    if (r != MISC_SUCCESS) return r;
    // The vector is first checked here, after the exchange: a null one throws although the request
    // has already gone to the driver.
    SetElement0(bErrorRet, packet[CameraLightTimerPacket::kStatus]);
    return MISC_SUCCESS;
  });
}

MiscError CMisc::GetModelNumber(std::uint8_t type, const rt::com_ptr<rt::IVector<rt::hstring>>& strInfo) {
  return AtInterface([&] { return GetModelNumberText(type, strInfo); });
}

MiscError CMisc::GetModelNumberText(std::uint8_t type, const rt::com_ptr<rt::IVector<rt::hstring>>& strInfo) {
  rt::com_ptr<IDeviceIoControl> device;
  {
    std::lock_guard guard(m_Lock);
    device = m_DeviceIoControl;
  }
  if (!device) {
    SetErrorText(u"CMisc::CCMisc::GetModelNumber: m_DeviceIoControl is NULL.");
    return MISC_NOT_OPENED;
  }
  // Bytes the driver does not write stay zero; the count returned is not looked at.
  std::uint8_t block[ModelNumberBlock::kSize] = {};
  std::uint32_t returned = 0;
  if (FAILED(device->DeviceIoControlSync(IOCTL_MISC_GET_MODEL_NUMBER, nullptr, 0, block, sizeof block, &returned))) {
    SetErrorText(u"CMisc::CCMisc::GetModelNumber: DeviceIoControl failed.");
    return MISC_UNKNOWN;
  }
  // Checked after the device call, so a missing device or a failed call is reported ahead of a bad
  // type. It also bounds the table index below.
  if (type >= MODEL_NO_MAX) return MISC_INVALID_PARAMETER;

  const std::uint32_t offset = ModelNumberBlock::kOffsets[type];
  const char* text = reinterpret_cast<const char*>(block + offset);
  std::size_t length;
  // Lives at function scope because text points into it until the conversion is done.
  std::optional<HeapBlock> bios;
  if (type == MODEL_NO_BIOSVERSION) {
    // Five bytes with no terminator of their own: copied into a terminated buffer.
    bios.emplace(ModelNumberBlock::kBiosVersionLength + 1);
    if (bios->get() == nullptr) {
      SetErrorText(u"CMisc::CCMisc::GetModelNumber: HeapAlloc failed.");
      return MISC_NO_MEMORY;
    }
    std::memcpy(bios->get(), block + offset, ModelNumberBlock::kBiosVersionLength);
    text = reinterpret_cast<const char*>(bios->get());
    // A shorter version ends at its first zero: "1.2" followed by two zeros gives 3.
    length = strnlen(text, ModelNumberBlock::kBiosVersionLength);
  } else if (type == MODEL_NO_WWAN_ID) {
    // One byte: the configuration identifier starts at the next offset.
    length = block[offset] != 0 ? 1 : 0;
  } else {
    // Up to the first zero byte, never past the end of the block.
    length = strnlen(text, ModelNumberBlock::kSize - offset);
  }

  // The UTF-16 buffer: one more character than the text has bytes, zero-filled.
  HeapBlock wide((length + 1) * sizeof(WCHAR));
  if (wide.get() == nullptr) throw std::bad_alloc();
  WCHAR* characters = reinterpret_cast<WCHAR*>(wide.get());
  int converted = 0;
  // MultiByteToWideChar rejects a length of 0, so an empty text skips it and is stored as an empty
  // string.
  if (length > 0) {
    // The explicit length keeps a terminator out of the count; five single-byte characters give 5
    // in a buffer of 6.
    converted = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), characters,
                                    static_cast<int>(length + 1));
    if (converted <= 0) return MISC_UNKNOWN;
  }
  SetElement0(strInfo, rt::hstring(std::u16string_view(characters, static_cast<std::size_t>(converted))));
  return MISC_SUCCESS;
}

}  // namespace Veldaris::Devices::Misc
