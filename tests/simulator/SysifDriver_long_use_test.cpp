// The simulated driver under long use through the component, in process: reopening without
// closing never fills its session table for good, and many timer calls leave its tables, its
// message log and the component's heap at the same size.
#include <gtest/gtest.h>

#include "device-access/CMisc.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/core/heap.h"
#include "simulator/SysifDriver.h"

namespace {

using simulator::SysifDriver;
using Veldaris::Devices::Misc::CMisc;

class SysifDriverLongUse : public testing::Test {
 protected:
  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  rt::devices::DeviceInterfacePublication publication =
      MiscCommon::PublishSystemInterfaceDevice(driver);
  rt::com_ptr<CMisc> misc = rt::make<CMisc>();
};

// Each OpenDriver over an established session drops it without ending it; the driver evicts
// the least recently used session once its table is full.
TEST_F(SysifDriverLongUse, AThousandOpenDriverCallsWithoutCloseDriverAllSucceed) {
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS) << "call " << i;
    ASSERT_LE(driver->OpenSessions(), SysifDriver::kMaxSessions);
  }
  EXPECT_EQ(driver->OpenSessions(), SysifDriver::kMaxSessions);
  auto status = rt::single_threaded_vector<std::uint8_t>({0xAA});
  EXPECT_EQ(misc->SetUSBCameraLightAutoOffTime(status, 17), MISC_SUCCESS);
  EXPECT_EQ(status->GetAt(0), 0);
  EXPECT_EQ(driver->Timer(), 17);
  misc->CloseDriver();
  EXPECT_EQ(driver->OpenSessions(), SysifDriver::kMaxSessions - 1);
}

TEST_F(SysifDriverLongUse, TwoHundredThousandTimerCallsLeaveMemoryFlat) {
  ASSERT_EQ(misc->OpenDriver().get(), MISC_SUCCESS);
  auto status = rt::single_threaded_vector<std::uint8_t>({0});
  auto timer = rt::single_threaded_vector<std::uint8_t>({0});
  auto run = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      if (i % 2 == 0) {
        ASSERT_EQ(misc->SetUSBCameraLightAutoOffTime(status, std::uint8_t(i)), MISC_SUCCESS);
      } else {
        ASSERT_EQ(misc->GetUSBCameraLightAutoOffTime(status, timer), MISC_SUCCESS);
        ASSERT_EQ(timer->GetAt(0), std::uint8_t(i - 1));
      }
      ASSERT_EQ(status->GetAt(0), 0);
    }
  };
  run(100000);
  const long heapBlocks = platform::test::LiveHeapBlocks();
  const std::size_t logged = driver->Messages().size();
  EXPECT_EQ(logged, SysifDriver::kMessageLogLimit);
  run(100000);
  EXPECT_EQ(platform::test::LiveHeapBlocks(), heapBlocks);
  EXPECT_EQ(driver->Messages().size(), logged);
  EXPECT_EQ(driver->OpenSessions(), 1u);
  misc->CloseDriver();
  EXPECT_EQ(driver->OpenSessions(), 0u);
}

}  // namespace
