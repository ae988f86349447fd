// Many CMisc objects opening the simulated driver at once: every OpenDriver
// blocks pool threads in nested waits (discovery, device access, the handshake).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "device-access/CMisc.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/runtime/async_operation.h"
#include "simulator/SysifDriver.h"

namespace {

using namespace Veldaris::Devices::Misc;

TEST(CMiscLoad, ThousandOverlappingOpenDriverCallsAllComplete) {
  constexpr int kObjects = 1000;
  rt::com_ptr<simulator::SysifDriver> driver = simulator::SysifDriver::Create();
  rt::devices::DeviceInterfacePublication publication = MiscCommon::PublishSystemInterfaceDevice(driver);

  std::vector<rt::com_ptr<CMisc>> objects;
  std::vector<rt::IAsyncOperation<MiscError>> opened;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(rt::make<CMisc>());
    opened.push_back(objects.back()->OpenDriver());
  }
  // Bounded, so that a starved pool fails the test instead of hanging it.
  auto all_ended = [&] {
    return std::all_of(opened.begin(), opened.end(),
                       [](const auto& op) { return op.Status() != rt::AsyncStatus::Started; });
  };
  for (int i = 0; i < 120'000 && !all_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(all_ended());

  // The driver holds a limited number of sessions: the calls beyond it fail in
  // the handshake, and every success holds one session.
  std::size_t succeeded = 0;
  for (const auto& op : opened) {
    MiscError result = op.get();
    EXPECT_TRUE(result == MISC_SUCCESS || result == MISC_UNKNOWN) << result;
    succeeded += result == MISC_SUCCESS;
  }
  EXPECT_GT(succeeded, 0u);
  EXPECT_EQ(driver->OpenSessions(), succeeded);
  for (auto& m : objects) m->CloseDriver();
  EXPECT_EQ(driver->OpenSessions(), 0u);
}

}  // namespace
