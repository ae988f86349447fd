// The host serving the application's own controller in this process (through
// the program's activation entry, exported from this test program), on the
// simulated driver: a termination switches the light off before it returns.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/appmodel/app_service_host.h"
#include "simulator/SysifDriver.h"
#include "tests/support/line_client.h"

namespace {

using json = nlohmann::json;

TEST(AppServiceShutdown, SigtermSwitchesTheLightOff) {
  auto driver = simulator::SysifDriver::Create();
  auto publication = MiscCommon::PublishSystemInterfaceDevice(driver);
  char pattern[] = "/tmp/appservice-shutdown-XXXXXX";
  // mkdtemp writes the unique name over the X characters in place, so the pattern has to be a
  // writable array and not a pointer to a literal.
  std::filesystem::path dir = mkdtemp(pattern);
  std::promise<void> listening;
  platform::appmodel::AppServiceHostOptions options;
  options.socketPath = (dir / "s.sock").string();
  // The promise can be fulfilled only once, so the host may report that it listens a single time;
  // a second call would throw.
  options.listening = [&listening](const std::string&) { listening.set_value(); };
  int exitCode = -1;
  std::thread server([&] { exitCode = platform::appmodel::RunAppServiceHost(options); });
  // Without this wait the client could try to connect before the socket exists.
  listening.get_future().wait();

  test_support::LineClient client(*options.socketPath);
  json request = {{"id", 1},
                  {"message",
                   {{"service_name", "CameraLight"}, {"req_version", "1"}, {"req_action", "TurnCameraLightOnForTime"},
                    {"req_data", R"({"time":200})"}}}};
  ASSERT_TRUE(client.Send(request.dump() + "\n"));
  EXPECT_EQ(json::parse(client.ReadLine().value()).at("message").at("error_code"), nullptr);
  EXPECT_EQ(driver->Timer(), 200);

  // The signal goes to the whole test process, since the host runs on a thread of it. The join
  // comes before exitCode is read, because that thread writes it.
  kill(getpid(), SIGTERM);
  server.join();
  EXPECT_EQ(exitCode, 0);
  // The timer was 200 before the signal and is read without polling, so the switch-off has to be
  // finished by the time the host's call returns.
  EXPECT_EQ(driver->Timer(), 0);
  EXPECT_EQ(driver->OpenSessions(), 0u);
  EXPECT_TRUE(client.ReadsEnd());
  std::filesystem::remove_all(dir);
}

}  // namespace
