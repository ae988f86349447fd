#include "app-service/GranitorServiceRepository.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app-service/GranitorSDKServiceException.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/core/clock.h"
#include "simulator/SysifDriver.h"
#include "tests/support/scripted_device.h"

namespace {

using namespace GranitorSDK::Service;
using simulator::SysifDriver;

// The registry as the application builds it: its own device controller, the component
// library activated by name, the simulated driver behind a recording wire.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    wire->SetBacking(driver);
    publication = MiscCommon::PublishSystemInterfaceDevice(wire);
    platform::test::SetSleepHook([](DWORD) {});
  }
  void TearDown() override { platform::test::SetSleepHook({}); }

  IGranitorSDKService& Service() { return *registry.Services().at(0); }

  // The response JSON, or the failure code as hexadecimal text.
  std::string Execute(const char16_t* action, std::optional<rt::hstring> data = u"{}") {
    try {
      ServiceResult r = Service().ExecuteAsync(ServiceParameter(1.0f, action, std::move(data))).get();
      return rt::to_string(*r.ResultData());
    } catch (const GranitorSDKServiceException& e) {
      char text[9];
      std::snprintf(text, sizeof text, "%08x", e.ErrorCode());
      return text;
    }
  }

  std::vector<std::uint32_t> Codes() const {
    std::vector<std::uint32_t> codes;
    for (const auto& e : wire->Exchanges()) codes.push_back(e.controlCode);
    return codes;
  }

  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::com_ptr<test_support::ScriptedDevice> wire = rt::make<test_support::ScriptedDevice>();
  rt::devices::DeviceInterfacePublication publication;
  GranitorServiceRepository registry;
};

TEST_F(Registry, NewRegistryHoldsTheCameraLightServiceAndTouchesNoDevice) {
  ASSERT_EQ(registry.Services().size(), 1u);
  EXPECT_EQ(Service().ServiceName(), rt::hstring(u"CameraLight"));
  EXPECT_EQ(&registry.Services(), &registry.Services());
  EXPECT_EQ(wire->Calls(), 0u);
}

// All five actions from a service parameter through the component to the simulated driver and back.
TEST_F(Registry, FiveActionsReachTheDevice) {
  EXPECT_EQ(Execute(u"SetCameraLightOn"), "{}");
  EXPECT_EQ(driver->Timer(), 6);
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
  EXPECT_EQ(Execute(u"GetCameraLightTime"), "{\"time\":6}");
  EXPECT_EQ(Execute(u"IsCameraLightOn"), "{\"turned_on\":true}");
  EXPECT_EQ(Execute(u"TurnCameraLightOnForTime", u"{\"time\":42}"), "{}");
  EXPECT_EQ(driver->Timer(), 42);
  EXPECT_EQ(Execute(u"GetCameraLightTime", u"null"), "{\"time\":42}");
  EXPECT_EQ(Execute(u"SetCameraLightOff"), "{}");
  EXPECT_EQ(driver->Timer(), 0);
  EXPECT_EQ(Execute(u"IsCameraLightOn"), "{\"turned_on\":false}");
  EXPECT_EQ(Execute(u"TurnCameraLightOnForTime", u"{\"time\":256}"), "80020001");
  EXPECT_EQ(Execute(u"TurnOn"), "80010001");

  driver->SetStatus(2);  // the device reports itself absent
  EXPECT_EQ(Execute(u"SetCameraLightOn"), "80021001");
  driver->SetStatus(std::nullopt);
  driver->ReplyBusy(2);
  EXPECT_EQ(Execute(u"SetCameraLightOn"), "80010000");

  EXPECT_EQ(driver->EstablishedSessions(), 1u);  // one open served every request
  EXPECT_EQ(driver->Messages().size(), 10u);     // one capsule per device call, the busy resend included
}

TEST_F(Registry, OpenFailuresReachTheClientAsGeneralCodes) {
  publication.Withdraw();
  EXPECT_EQ(Execute(u"GetCameraLightTime"), "80011001");
  EXPECT_EQ(Execute(u"GetCameraLightTime", u"x"), "80020001");  // the data is read first
  publication = MiscCommon::PublishSystemInterfaceDevice(wire);
  EXPECT_EQ(Execute(u"GetCameraLightTime"), "{\"time\":0}");    // the next request opens again
}

TEST_F(Registry, DisposeSwitchesTheLightOffThenClosesTheDevice) {
  ASSERT_EQ(Execute(u"SetCameraLightOn"), "{}");
  const std::size_t before = wire->Calls();
  registry.Dispose();
  EXPECT_TRUE(registry.Services().empty());
  EXPECT_EQ(driver->Timer(), 0);
  EXPECT_EQ(driver->OpenSessions(), 0u);
  const std::vector<std::uint32_t> codes = Codes();
  ASSERT_EQ(codes.size(), before + 2);
  EXPECT_EQ(codes[before], IOCTL_MISC_ENCAPSULED);      // switch-off time 0, while still open
  EXPECT_EQ(codes[before + 1], IOCTL_MISC_END_SESSION);  // then the device is closed
  const simulator::ReceivedMessage last = driver->Messages().back();
  ASSERT_GE(last.input.size(), 10u);
  EXPECT_EQ(last.input[8], 1);  // a set
  EXPECT_EQ(last.input[9], 0);  // of 0

  registry.Dispose();  // nothing left: no device call, no failure
  EXPECT_EQ(wire->Calls(), before + 2);
  EXPECT_TRUE(registry.Services().empty());
}

TEST_F(Registry, DisposeOfANeverOpenedRegistryContainsTheSwitchOffFailure) {
  EXPECT_NO_THROW(registry.Dispose());
  EXPECT_TRUE(registry.Services().empty());
  EXPECT_EQ(wire->Calls(), 0u);
  EXPECT_NO_THROW(registry.Dispose());
}

TEST_F(Registry, DisposeContainsAFailingSwitchOff) {
  ASSERT_EQ(Execute(u"SetCameraLightOn"), "{}");
  driver->SetStatus(2);
  EXPECT_NO_THROW(registry.Dispose());
  EXPECT_TRUE(registry.Services().empty());
  EXPECT_EQ(driver->OpenSessions(), 0u);  // the device is closed all the same
}

}  // namespace
