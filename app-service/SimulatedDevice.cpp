#include "app-service/SimulatedDevice.h"

#include "device-access/protocol/SystemInterfaceDevice.h"
#include "simulator/SysifDriver.h"

namespace GranitorSDK::Service::EntryApp {

namespace {

class Published final : public SimulatedDevice {
 public:
  Published() : _publication(MiscCommon::PublishSystemInterfaceDevice(simulator::SysifDriver::Create())) {}

 private:
  rt::devices::DeviceInterfacePublication _publication;
};

}  // namespace

std::unique_ptr<SimulatedDevice> PublishSimulatedDevice() { return std::make_unique<Published>(); }

}  // namespace GranitorSDK::Service::EntryApp
