#include "app-service/GranitorServiceRepository.h"

#include "app-service/CameraLightService.h"
#include "app-service/MiscController.h"

namespace GranitorSDK::Service {

GranitorServiceRepository::GranitorServiceRepository() {
  InitializeDIObjects();
  _services = CreateServices();
}

void GranitorServiceRepository::Dispose() {
  // The services first, while the device controller is still open; a failing
  // service stops neither the others nor the teardown.
  for (const std::shared_ptr<IGranitorSDKService>& service : _services) {
    try {
      service->Dispose();
    } catch (...) {
    }
  }
  _services.clear();
  FinalizeDIObjects();
}

void GranitorServiceRepository::InitializeDIObjects() { _misc = std::make_shared<MiscController>(); }

void GranitorServiceRepository::FinalizeDIObjects() {
  std::shared_ptr<IMiscController> misc = std::move(_misc);
  _misc = nullptr;
  if (!misc) return;
  try {
    misc->Dispose();
  } catch (...) {
    // The controller is closed whatever CloseDriver did; the teardown goes on.
  }
}

std::vector<std::shared_ptr<IGranitorSDKService>> GranitorServiceRepository::CreateServices() {
  std::vector<std::shared_ptr<IGranitorSDKService>> services;
  services.push_back(std::make_shared<AppService::Services::CameraLight::CameraLightService>(_misc));
  return services;
}

}  // namespace GranitorSDK::Service
