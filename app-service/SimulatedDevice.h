#pragma once
// --simulated-device: the simulated system-interface driver, published as the
// driver's device interface for as long as the returned object lives.
#include <memory>

namespace GranitorSDK::Service::EntryApp {

class SimulatedDevice {
 public:
  virtual ~SimulatedDevice() = default;
};

std::unique_ptr<SimulatedDevice> PublishSimulatedDevice();

}  // namespace GranitorSDK::Service::EntryApp
