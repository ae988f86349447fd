#include "app-service/AppServiceEntry.h"

#include "platform/appmodel/app_service_host.h"

namespace GranitorSDK::Service::EntryApp {

int ServeAppService(const AppServiceOptions& options) {
  platform::appmodel::AppServiceHostOptions host;
  host.socketPath = options.socketPath;
  return platform::appmodel::RunAppServiceHost(host);
}

}  // namespace GranitorSDK::Service::EntryApp
