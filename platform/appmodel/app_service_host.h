#pragma once
// The local-socket host of an app service: it plays the system's part for the
// program it runs in. It listens on the app service's socket; for each client
// that connects (same user only) it activates the background-task class that
// the package manifest names for the app service, through the program's own
// exported DllGetActivationFactory, and calls its Run with an app-service
// connection. Each request frame raises one RequestReceived on a pool thread
// (they may overlap); each response goes back as soon as it is sent, written
// by the thread that sends it. One thread reads every client; a pool thread
// decodes each client's lines in order. A client whose lines or answers back up
// is read no further until they have gone. When a client hangs up, its
// connection raises ServiceClosed. At SIGTERM or SIGINT
// the host stops listening, raises Canceled on every live task and waits,
// bounded, for the tasks and their requests to end.
//
// The package manifest names the app service (the first AppService element
// anywhere in <Package>, usually inside the program's <Application>):
//   <AppService Name="Vendor.Service" EntryPoint="Vendor.Service.TaskClass"/>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform::appmodel {

struct AppServiceHostOptions {
  // --socket PATH; else the default path (see app_service_socket.h). A socket
  // handed over by socket activation takes precedence over both.
  std::optional<std::string> socketPath;
  // Called once the host listens, with the socket's path ("" for a socket
  // handed over by activation).
  std::function<void(const std::string& path)> listening;
  // How long a shutdown waits for tasks and requests to end.
  std::chrono::milliseconds shutdownTimeout{10000};
};

// Serves until SIGTERM or SIGINT. Returns 0 after a clean shutdown; 1, with a
// message on standard error, when the socket, the manifest or the program's
// activation entry cannot be set up, or when tasks were still running when
// the shutdown's wait ran out.
int RunAppServiceHost(const AppServiceHostOptions& options);

}  // namespace platform::appmodel
