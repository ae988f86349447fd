#pragma once
// The process-wide start-up that both entries (the process entry and the
// activation entry) run before anything else, exactly once per process.
//
// The state is one 32-bit word: 0 not started, 1 running, 2 done. One
// compare-and-swap from 0 to 1 admits one caller to the module start-up, which
// stores 2 when it has finished; the store publishes what it set up. Other
// callers yield until they read 2.
//
// When the module start-up fails the state stays at 1 for good: the caller that
// ran it gets the failure, and every other caller, waiting or later, gets the
// same failure as soon as it is recorded instead of waiting for ever.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

#include "platform/runtime/apartment.h"

namespace GranitorSDK::Service::EntryApp {

// Initialises the Windows Runtime on the calling thread for the multithreaded
// apartment. Any success and RPC_E_CHANGED_MODE (the thread is in the other
// mode already) are accepted; any other result fails with hresult_error(code,
// "RoInitialize"). The activation and type tables it would set up next are
// built into the program, so nothing else is needed.
void ModuleStartup(HRESULT (*roInitialize)(RO_INIT_TYPE) = RoInitialize);

class ProcessStartup {
 public:
  static constexpr std::uint32_t NotStarted = 0, Running = 1, Done = 2;

  explicit ProcessStartup(std::function<void()> moduleStartup) : _moduleStartup(std::move(moduleStartup)) {}

  // Returns once the start-up is done; fails with the module start-up's failure.
  void Run();
  std::uint32_t State() const noexcept { return _state.load(std::memory_order_acquire); }

 private:
  std::function<void()> _moduleStartup;
  std::atomic<std::uint32_t> _state{NotStarted};
  std::exception_ptr _failure;           // written once, before _failed is set
  std::atomic<bool> _failed{false};
};

// The process's start-up, with ModuleStartup.
ProcessStartup& TheProcessStartup();

}  // namespace GranitorSDK::Service::EntryApp
