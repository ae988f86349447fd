#pragma once
// --simulated-device: the simulated system-interface driver, published as the
// driver's device interface for as long as the returned object lives.
#include <cstdint>
#include <memory>
#include <optional>

namespace GranitorSDK::Service::EntryApp {

class SimulatedDevice {
 public:
  virtual ~SimulatedDevice() = default;
};

// With a fault seed (--simulated-faults, for soak tests only), the driver's faults are switched
// on and off at random, one at a time, while standard input stays open. Each switch is a line on
// standard output, "simulated-fault NAME on|off T" (T the monotonic clock in nanoseconds: before
// switching on, after switching off); the end of standard input switches them off for good and
// prints "simulated-faults off".
std::unique_ptr<SimulatedDevice> PublishSimulatedDevice(std::optional<std::uint64_t> faultSeed = std::nullopt);

}  // namespace GranitorSDK::Service::EntryApp
