#include "device-access/CMisc.h"

#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/HeapBlock.h"
#include "device-access/protocol/MiscIoctl.h"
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

using platform::LoadLe16;

using rt::devices::DeviceInformation;
using rt::devices::DeviceInformationCollection;
using rt::devices::ICreateDeviceAccessAsync;
using rt::devices::IDeviceIoControl;

// The driver's device interface class, as a search filter.
constexpr char16_t kDriverFilter[] =
    u"System.Devices.InterfaceClassGuid:=\"{80DCC0C5-BD3E-4bc0-8A06-11EAE4AE7224}\"";

constexpr std::uint8_t kStatusBusy = 4;
constexpr std::uint32_t kMiscRetries = 1;
constexpr std::uint32_t kMiscRetryWaitMs = 100;

// Camera-light timer packet: misc function 0x91, sub-code 0x02, 10 bytes.
struct CameraLightTimerPacket {
  static constexpr std::uint32_t kSize = 10;
  static constexpr std::uint8_t kFunction = 0x91;
  static constexpr std::uint8_t kSubCode = 0x02;
  static constexpr std::uint32_t kStatus = 0;
  static constexpr std::uint32_t kOperation = 8;
  static constexpr std::uint32_t kTime = 9;
  static constexpr std::uint8_t kRead = 0;
  static constexpr std::uint8_t kSet = 1;

  // A request: both lengths cover the whole packet; time is sent only by a set.
  static std::array<std::uint8_t, kSize> Make(std::uint8_t operation, std::uint8_t time) {
    std::array<std::uint8_t, kSize> p{};
    p[0] = kFunction;
    p[1] = kSubCode;
    p[2] = kSize;  // input length, 16 bits
    p[4] = kSize;  // output length, 16 bits
    p[kOperation] = operation;
    p[kTime] = time;
    return p;
  }
};

// Model-number block: the reply of IOCTL_MISC_GET_MODEL_NUMBER.
struct ModelNumberBlock {
  static constexpr std::uint32_t kSize = 128;
  static constexpr std::uint32_t kBiosVersion = 27;
  static constexpr std::uint32_t kBiosVersionLength = 5;
  static constexpr std::uint32_t kWwanId = 91;
  // Text offsets by selector: identifier, model, serial number, BIOS version,
  // extended BIOS, WWAN identifier, configuration identifier.
  static constexpr std::uint32_t kOffsets[MODEL_NO_MAX] = {4, 40, 32, kBiosVersion, 80, kWwanId, 92};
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

template <class T>
void SetElement0(const rt::com_ptr<rt::IVector<T>>& vector, T value) {
  if (!vector) throw platform::hresult_error(E_POINTER);
  vector->SetAt(0, std::move(value));
}

// Blocks until op ends; its value, or none when it ended canceled. A failure is thrown.
template <class T>
std::optional<T> WaitFor(rt::IAsyncOperation<T> op) {
  rt::pool_task<T> t = rt::create_task(std::move(op));
  if (t.wait() != rt::task_status::completed) return std::nullopt;
  return t.get();
}

}  // namespace

CMisc::CMisc() = default;
CMisc::~CMisc() = default;

std::uint32_t CMisc::GetInt() { return 4; }

rt::IAsyncOperation<MiscError> CMisc::OpenDriver() {
  return AtInterface([&] {
    rt::com_ptr<CMisc> self = rt::com_ptr<CMisc>::copy_from(this);
    return rt::create_async([self] { return self->OpenDriverWork(); });
  });
}

rt::IAsyncOperation<MiscError> CMisc::OpenDeviceWithoutSessionAsync() {
  return AtInterface([&] {
    rt::com_ptr<CMisc> self = rt::com_ptr<CMisc>::copy_from(this);
    return rt::create_async([self] { return self->OpenDeviceWork(); });
  });
}

MiscError CMisc::OpenDriverWork() {
  MiscError result = WaitFor(CMisc::OpenDeviceWithoutSessionAsync()).value_or(MISC_NOT_CALLED);
  if (result != MISC_SUCCESS) return result;

  // A new session on the interface just opened replaces any earlier one; the
  // earlier one is destroyed without ending it with the driver.
  rt::com_ptr<IDeviceIoControl> device;
  {
    std::lock_guard guard(m_Lock);
    device = m_DeviceIoControl;
  }
  auto session = std::make_shared<MiscCommon::CMiscCommon>(std::move(device));
  std::shared_ptr<MiscCommon::CMiscCommon> replaced;
  {
    std::lock_guard guard(m_Lock);
    replaced = std::exchange(m_MiscSession, session);
  }
  replaced.reset();

  result = WaitFor(session->InitializeAsync()).value_or(MISC_NOT_CALLED);
  if (result != MISC_SUCCESS) {
    std::shared_ptr<MiscCommon::CMiscCommon> failed;
    std::lock_guard guard(m_Lock);
    if (m_MiscSession == session) failed = std::move(m_MiscSession);
  }
  return result;
}

MiscError CMisc::OpenDeviceWork() {
  MiscError result = MISC_NOT_CALLED;
  try {
    rt::create_task(DeviceInformation::FindAllAsync(kDriverFilter))
        .then([this, &result](rt::com_ptr<DeviceInformationCollection> devices) {
          // Exactly one enabled interface of the class: no choice among several.
          if (devices->Size() != 1) {
            result = MISC_DRIVER_NOT_FOUND;
            return;
          }
          rt::com_ptr<rt::devices::DeviceInformation> info = devices->GetAt(0);
          if (!info->IsEnabled()) {
            result = MISC_DRIVER_NOT_FOUND;
            return;
          }
          rt::hstring id = info->Id();
          {
            std::lock_guard guard(m_Lock);
            m_DeviceId = id;
          }

          ICreateDeviceAccessAsync* raw = nullptr;
          HRESULT hr = CreateDeviceAccessInstance(id.c_str(), GENERIC_READ | GENERIC_WRITE, &raw);
          rt::com_ptr<ICreateDeviceAccessAsync> creation = rt::com_ptr<ICreateDeviceAccessAsync>::attach(raw);
          if (hr != S_OK) {
            result = MISC_UNKNOWN;
            return;
          }
          if (creation->Wait(INFINITE) != S_OK) {
            result = MISC_UNKNOWN;
            return;
          }
          void* opened = nullptr;
          hr = creation->GetResult(IID_IDeviceIoControl, &opened);
          rt::com_ptr<IDeviceIoControl> device =
              rt::com_ptr<IDeviceIoControl>::attach(static_cast<IDeviceIoControl*>(opened));
          if (hr != S_OK || !device) {
            result = hr == E_ACCESSDENIED ? MISC_DRIVER_ACCESS_DENIED : MISC_UNKNOWN;
            return;
          }
          {
            std::lock_guard guard(m_Lock);
            std::swap(m_DeviceIoControl, device);  // the previous interface is released below
          }
          result = MISC_SUCCESS;
        })
        .wait();
  } catch (const platform::hresult_error& e) {
    if (e.code() != E_INVALIDARG) throw;
    result = MISC_UNKNOWN;
  }
  return result;
}

void CMisc::CloseDriver() {
  AtInterface([&] {
    std::shared_ptr<MiscCommon::CMiscCommon> session;
    {
      std::lock_guard guard(m_Lock);
      session = std::move(m_MiscSession);
    }
    if (!session) return;
    session->EndSession();
  });
}

rt::hstring CMisc::GetErrorString() {
  return AtInterface([&] {
    std::lock_guard guard(m_Lock);
    return m_ErrorString;
  });
}

void CMisc::SetErrorText(const char16_t* text) {
  rt::hstring fresh(text);  // null gives the empty string
  std::lock_guard guard(m_Lock);
  std::swap(m_ErrorString, fresh);
}

MiscError CMisc::CallMiscFunction(std::uint8_t* pPacket, std::uint32_t sizePacket) {
  return CallMiscFunction(pPacket, sizePacket, kMiscRetries, kMiscRetryWaitMs);
}

MiscError CMisc::CallMiscFunction(std::uint8_t* pPacket, std::uint32_t sizePacket, std::uint32_t retries,
                                  std::uint32_t wait) {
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
  HeapBlock saved(sizePacket);
  if (saved.get() == nullptr) {
    SetErrorText(u"CMisc::CallMiscFunction: HeapAlloc failed\n");
    return MISC_NO_MEMORY;
  }
  std::memcpy(saved.get(), pPacket, sizePacket);

  for (std::uint32_t attempts = 0;; ++attempts) {
    std::uint32_t returned = 0;
    if (!session->EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, pPacket, LoadLe16(pPacket + 2), pPacket,
                                            LoadLe16(pPacket + 4), &returned)) {
      DWORD reason = GetLastError();
      SetErrorText(u"CMisc::CallMiscFunction: DeviceIoControl failed.\n");
      saved.reset();
      SetLastError(reason);
      return MISC_UNKNOWN;
    }
    if (attempts >= retries || pPacket[0] != kStatusBusy) break;
    // Busy: send the original request again after a pause.
    Sleep(wait);
    std::memcpy(pPacket, saved.get(), sizePacket);
  }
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
    if (status == 0) SetElement0(bTimerRet, packet[CameraLightTimerPacket::kTime]);
    return MISC_SUCCESS;
  });
}

MiscError CMisc::SetUSBCameraLightAutoOffTime(const rt::com_ptr<rt::IVector<std::uint8_t>>& bErrorRet,
                                              std::uint8_t bTimer) {
  return AtInterface([&] {
    auto packet = CameraLightTimerPacket::Make(CameraLightTimerPacket::kSet, bTimer);
    MiscError r = CallMiscFunction(packet.data(), packet.size());
    if (r != MISC_SUCCESS) return r;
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
  if (type >= MODEL_NO_MAX) return MISC_INVALID_PARAMETER;

  const std::uint32_t offset = ModelNumberBlock::kOffsets[type];
  const char* text = reinterpret_cast<const char*>(block + offset);
  std::size_t length;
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
    length = strnlen(text, ModelNumberBlock::kBiosVersionLength);
  } else if (type == MODEL_NO_WWAN_ID) {
    // One byte: the configuration identifier starts at the next offset.
    length = block[offset] != 0 ? 1 : 0;
  } else {
    // Up to the first zero byte, never past the end of the block.
    length = strnlen(text, ModelNumberBlock::kSize - offset);
  }

  std::vector<WCHAR> wide(length + 1, 0);
  int converted = 0;
  if (length > 0) {
    converted = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(),
                                    static_cast<int>(wide.size()));
    if (converted <= 0) return MISC_UNKNOWN;
  }
  SetElement0(strInfo, rt::hstring(std::u16string_view(wide.data(), static_cast<std::size_t>(converted))));
  return MISC_SUCCESS;
}

}  // namespace Veldaris::Devices::Misc
