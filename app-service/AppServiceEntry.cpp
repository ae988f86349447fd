/*
 * Turns the program's options into host options and hands control to the app-service host, whose
 * result becomes the exit code.
 */
#include "app-service/AppServiceEntry.h"

#include <cstdio>

#include "platform/appmodel/app_service_host.h"

namespace GranitorSDK::Service::EntryApp {

int ServeAppService(const AppServiceOptions& options) {
  platform::appmodel::AppServiceHostOptions host;
  host.socketPath = options.socketPath;
  // One line once clients can connect, for whoever started the program.
  host.listening = [](const std::string& path) {
    if (path.empty())
      std::printf("granitor-appservice: serving the app service on the socket handed over by socket activation\n");
    else
      std::printf("granitor-appservice: serving the app service on %s\n", path.c_str());
    // Output to a pipe or file is buffered, so without the flush the line could stay unseen while
    // the host runs.
    std::fflush(stdout);
  };
  return platform::appmodel::RunAppServiceHost(host);
}

}  // namespace GranitorSDK::Service::EntryApp
