/*
 * Opens a device interface in the background and lets the caller wait for, cancel or collect the
 * outcome. CreateDeviceAccessInstance looks up the opener, queues it on the thread pool and
 * returns an operation object that the queued task also holds, so the object outlives an early
 * release by the caller. The task and Cancel both report through Finish, where the first one to
 * arrive fixes the result. All state of the operation is guarded by its one mutex.
 */
#include "platform/devices/device_access.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/core/exception.h"
#include "platform/devices/device_registry.h"
#include "platform/runtime/thread_pool.h"

namespace rt::devices {
namespace {

class CreateDeviceAccessAsync final : public implements<CreateDeviceAccessAsync, ICreateDeviceAccessAsync> {
 public:
  // Ends the opening once: later outcomes (after a cancel) are dropped.
  void Finish(HRESULT hr, com_ptr<IDeviceIoControl> device) {
    // Declared before the guard so that it is destroyed after the unlock: releasing a device can
    // run its destructor, which should not happen under lock_.
    com_ptr<IDeviceIoControl> dropped;
    std::lock_guard guard(lock_);
    if (done_) {
      dropped = std::move(device);
      return;
    }
    done_ = true;
    result_ = hr;
    device_ = std::move(device);
    ended_.notify_all();
  }

  HRESULT Cancel() noexcept override {
    // This does not interrupt a running opener. It only settles the result first, so whatever the
    // opener delivers later is dropped; after a finished opening it changes nothing.
    Finish(HRESULT_FROM_WIN32(ERROR_CANCELLED), nullptr);
    return S_OK;
  }

  HRESULT Wait(DWORD timeout) noexcept override {
    std::unique_lock lock(lock_);
    auto ended = [&] { return done_; };
    if (done_) return S_OK;
    rt::thread_pool::blocking_region blocking;  // the opening itself runs on the pool
    if (timeout == INFINITE) {
      ended_.wait(lock, ended);
      return S_OK;
    }
    // S_OK says only that the opening has ended, even if it failed or was canceled; the outcome
    // itself comes from GetResult.
    return ended_.wait_for(lock, std::chrono::milliseconds(timeout), ended) ? S_OK : HRESULT_FROM_WIN32(WAIT_TIMEOUT);
  }

  HRESULT Close() noexcept override {
    // Must run before lock_ is taken, because Finish locks the same non-recursive mutex. It also
    // marks the operation done, so a late device cannot be stored after the close.
    Cancel();
    com_ptr<IDeviceIoControl> dropped;
    std::lock_guard guard(lock_);
    closed_ = true;
    dropped = std::move(device_);
    return S_OK;
  }

  HRESULT GetResult(const IID& riid, void** deviceAccess) noexcept override {
    if (deviceAccess == nullptr) return E_POINTER;
    *deviceAccess = nullptr;
    std::lock_guard guard(lock_);
    if (closed_) return E_ILLEGAL_METHOD_CALL;
    if (!done_) return E_PENDING;
    if (FAILED(result_)) return result_;
    // The copy made below is detached to give the caller its own reference, while device_ keeps
    // one, so GetResult can succeed repeatedly until Close.
    if (!(riid == IID_IDeviceIoControl)) return E_NOINTERFACE;
    *deviceAccess = com_ptr<IDeviceIoControl>(device_).detach();
    return S_OK;
  }

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  bool closed_ = false;
  HRESULT result_ = S_OK;
  com_ptr<IDeviceIoControl> device_;
};

}  // namespace
}  // namespace rt::devices

HRESULT CreateDeviceAccessInstance(const char16_t* deviceInterfacePath, DWORD desiredAccess,
                                   rt::devices::ICreateDeviceAccessAsync** createAsync) {
  using namespace rt::devices;
  if (createAsync == nullptr) return E_POINTER;
  *createAsync = nullptr;
  if (deviceInterfacePath == nullptr) return E_INVALIDARG;
  try {
    DeviceOpener open;
    HRESULT createResult = S_OK;
    bool known = detail::FindOpener(deviceInterfacePath, &open, &createResult);
    // A failing createResult returns before anything is queued. An unknown path leaves it at S_OK,
    // so this call succeeds and the error appears in GetResult.
    if (FAILED(createResult)) return createResult;
    rt::com_ptr<CreateDeviceAccessAsync> op = rt::make<CreateDeviceAccessAsync>();
    // The provider opens the interface on a pool thread, as the platform does.
    rt::thread_pool::submit([op, open = std::move(open), known, desiredAccess] {
      HRESULT hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      rt::com_ptr<IDeviceIoControl> device;
      if (known) {
        try {
          hr = open ? open(desiredAccess, &device) : E_FAIL;
        } catch (...) {
          hr = platform::to_hresult(std::current_exception());
        }
        // Keeps the result and the device consistent: success without a device becomes E_FAIL, and
        // a device delivered along with a failure is released.
        if (SUCCEEDED(hr) && !device) hr = E_FAIL;
        if (FAILED(hr)) device = nullptr;
      }
      op->Finish(SUCCEEDED(hr) ? S_OK : hr, std::move(device));
    });
    *createAsync = op.detach();
    return createResult;
  } catch (...) {
    return platform::to_hresult(std::current_exception());
  }
}
