/*
 * Lets one thread run the module start-up while the others poll for its end or its failure.
 */
#include "app-service/ProcessStartup.h"

#include <thread>

#include "platform/core/exception.h"

namespace GranitorSDK::Service::EntryApp {

void ModuleStartup(HRESULT (*roInitialize)(RO_INIT_TYPE)) {
  HRESULT hr = roInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) throw platform::hresult_error(hr, "RoInitialize");
}

void ProcessStartup::Run() {
  if (_state.load(std::memory_order_acquire) == Done) return;
  std::uint32_t expected = NotStarted;
  if (_state.compare_exchange_strong(expected, Running, std::memory_order_acq_rel)) {
    try {
      _moduleStartup();
    } catch (...) {
      _failure = std::current_exception();
      // Set with release order after _failure is written, so a waiter that reads true also sees
      // the complete exception.
      _failed.store(true, std::memory_order_release);
      throw;
    }
    _state.store(Done, std::memory_order_release);
    return;
  }
  while (_state.load(std::memory_order_acquire) != Done) {
    if (_failed.load(std::memory_order_acquire)) std::rethrow_exception(_failure);
    std::this_thread::yield();
  }
}

ProcessStartup& TheProcessStartup() {
  // A function-local static is constructed once even when several threads arrive together, so all
  // callers share one state word.
  static ProcessStartup startup([] { ModuleStartup(); });
  return startup;
}

}  // namespace GranitorSDK::Service::EntryApp
