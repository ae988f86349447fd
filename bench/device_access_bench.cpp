// The component on the simulated driver: OpenDriver (discovery, opening and the session
// handshake) and one timer call through an open session.
#include <benchmark/benchmark.h>

#include "device-access/CMisc.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "simulator/SysifDriver.h"

namespace {

using Veldaris::Devices::Misc::CMisc;

// Members are initialized in the order they are declared, so the driver exists before it is
// published. They are destroyed in reverse, so the publication goes before the reference to the
// driver.
struct Published {
  rt::com_ptr<simulator::SysifDriver> driver = simulator::SysifDriver::Create();
  rt::devices::DeviceInterfacePublication publication =
      MiscCommon::PublishSystemInterfaceDevice(driver);
};

void BM_OpenDriver(benchmark::State& state) {
  Published sim;
  for (auto _ : state) {
    rt::com_ptr<CMisc> misc = rt::make<CMisc>();
    // SkipWithError does not leave the function: the rest of this pass still runs, and CloseDriver
    // just returns if no session was stored.
    if (misc->OpenDriver().get() != MISC_SUCCESS) state.SkipWithError("OpenDriver failed");
    state.PauseTiming();
    misc->CloseDriver();  // the simulated driver holds a bounded number of sessions
    misc = nullptr;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenDriver)->Unit(benchmark::kMillisecond)->UseRealTime();  // the work runs on the pool

void BM_GetUSBCameraLightAutoOffTime(benchmark::State& state) {
  Published sim;
  rt::com_ptr<CMisc> misc = rt::make<CMisc>();
  // An error reported before the loop makes it run no passes, while the CloseDriver after it is
  // still reached.
  if (misc->OpenDriver().get() != MISC_SUCCESS) state.SkipWithError("OpenDriver failed");
  // One element each, because the call overwrites element 0 and does not append.
  auto error = rt::single_threaded_vector<std::uint8_t>({0});
  auto timer = rt::single_threaded_vector<std::uint8_t>({0});
  for (auto _ : state) {
    if (misc->GetUSBCameraLightAutoOffTime(error, timer) != MISC_SUCCESS)
      state.SkipWithError("timer call failed");
  }
  misc->CloseDriver();
}
BENCHMARK(BM_GetUSBCameraLightAutoOffTime)->Unit(benchmark::kMicrosecond);

void BM_SetUSBCameraLightAutoOffTime(benchmark::State& state) {
  Published sim;
  rt::com_ptr<CMisc> misc = rt::make<CMisc>();
  if (misc->OpenDriver().get() != MISC_SUCCESS) state.SkipWithError("OpenDriver failed");
  auto error = rt::single_threaded_vector<std::uint8_t>({0});
  std::uint8_t seconds = 0;
  for (auto _ : state) {
    // The first pass sends 1; after 255 the byte wraps to 0, so successive passes never send the
    // same value.
    if (misc->SetUSBCameraLightAutoOffTime(error, ++seconds) != MISC_SUCCESS)
      state.SkipWithError("timer call failed");
  }
  misc->CloseDriver();
}
BENCHMARK(BM_SetUSBCameraLightAutoOffTime)->Unit(benchmark::kMicrosecond);

}  // namespace
