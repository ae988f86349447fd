// The process entry of granitor-appservice.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app-service/AppServiceEntry.h"
#include "app-service/ProcessStartup.h"
#include "app-service/Program.h"
#include "app-service/SimulatedDevice.h"
#include "platform/appmodel/app_service_socket.h"
#include "platform/core/ending_signals.h"

namespace {

constexpr char kUsage[] =
    "usage: granitor-appservice [--appservice] [--simulated-device] [--socket PATH] [--simulated-faults SEED] [--help]\n"
    "  --appservice        serve the app service to client connections\n"
    "  --simulated-device  publish the simulated system-interface driver as the camera light's device\n"
    "  --socket PATH       the app service's socket (default: $XDG_RUNTIME_DIR/granitorsdk/appservice.sock)\n"
    "  --simulated-faults SEED  for soak tests: switch the simulated driver's faults at random (seeded),\n"
    "                      printing each switch, until standard input ends\n"
    "  --help              print this text\n"
    "Without --appservice it is a user launch: it shows its page until it is ended (Ctrl-C).\n";

struct CommandLine {
  bool appService = false;
  bool simulatedDevice = false;
  bool help = false;
  std::optional<std::uint64_t> faultSeed;
  GranitorSDK::Service::EntryApp::AppServiceOptions options;
};

// False, with the reason in error, for a command line that is not understood.
bool Parse(int argc, char** argv, CommandLine& line, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--appservice") line.appService = true;
    else if (arg == "--simulated-device") line.simulatedDevice = true;
    else if (arg == "--help") line.help = true;
    else if (arg == "--socket") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "--socket needs a path";
        return false;
      }
      line.options.socketPath = argv[++i];
    } else if (arg == "--simulated-faults") {
      char* end = nullptr;
      if (i + 1 < argc) {
        errno = 0;
        line.faultSeed = std::strtoull(argv[i + 1], &end, 10);
      }
      if (i + 1 >= argc || argv[i + 1][0] < '0' || argv[i + 1][0] > '9' || *end != '\0' || errno != 0) {
        error = "--simulated-faults needs a seed (a decimal number)";
        return false;
      }
      ++i;
    } else {
      error = "unknown argument " + arg;
      return false;
    }
  }
  if (line.faultSeed && !line.simulatedDevice) {
    error = "--simulated-faults needs --simulated-device";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace GranitorSDK::Service::EntryApp;
  // One heap arena per hardware thread. The C library gives threads that
  // allocate at once their own arenas, up to eight per hardware thread, and
  // each keeps the memory freed in it: with the pool's many short-lived threads
  // the resident memory then creeps up through a long run although nothing is
  // lost.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  // SIGINT and SIGTERM end the program through its loop; blocked before any thread starts, so
  // that every thread inherits the block and none of them takes the signal instead.
  platform::BlockEndingSignals();
  // Socket activation's variables are read and unset before any thread starts;
  // a malformed hand-over is reported when the app service starts.
  try {
    platform::appmodel::ClaimSocketActivation();
  } catch (const platform::appmodel::SocketSetupError&) {
  }
  CommandLine line;
  std::string error;
  if (!Parse(argc, argv, line, error)) {
    std::fprintf(stderr, "granitor-appservice: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    TheProcessStartup().Run();
    std::unique_ptr<SimulatedDevice> device;
    if (line.simulatedDevice) device = PublishSimulatedDevice(line.faultSeed);
    if (line.appService) return ServeAppService(line.options);
    Program::Main(std::vector<std::string>(argv, argv + argc));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "granitor-appservice: %s\n", e.what());
    return 1;
  }
}
