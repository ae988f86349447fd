#pragma once
// The services that the application offers and the one device controller they
// share. Created on a connection's first request; Dispose switches every
// service off while the device is still open, then closes the device.
#include <memory>
#include <vector>

#include "app-service/IGranitorSDKService.h"
#include "app-service/IMiscController.h"
#include "platform/runtime/disposable.h"

namespace GranitorSDK::Service {

class GranitorServiceRepository final : public rt::IDisposable {
 public:
  GranitorServiceRepository();

  // The list itself, in the order CreateServices made it; read only.
  const std::vector<std::shared_ptr<IGranitorSDKService>>& Services() const noexcept { return _services; }

  void Dispose() override;

 private:
  void InitializeDIObjects();
  void FinalizeDIObjects();
  std::vector<std::shared_ptr<IGranitorSDKService>> CreateServices();

  std::shared_ptr<IMiscController> _misc;
  std::vector<std::shared_ptr<IGranitorSDKService>> _services;
};

}  // namespace GranitorSDK::Service
