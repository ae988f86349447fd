// Handshakes and capsules of many sessions on one simulated driver from several threads, with
// more sessions than its table holds: sessions are evicted under their clients' feet, and the
// driver stays consistent (TSan) and bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/protocol/MiscIoctl.h"
#include "simulator/SysifDriver.h"

namespace {

using MiscCommon::CMiscCommon;
using simulator::SysifDriver;

TEST(SysifDriverConcurrency, HandshakesAndCapsulesBeyondTheTableFromSeveralThreads) {
  auto driver = SysifDriver::Create();
  constexpr int kThreads = 4, kSessionsEach = 24;
  std::atomic<int> opened{0}, answered{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kSessionsEach; ++i) {
        CMiscCommon session(driver);
        if (session.InitializeAsync().get() != MISC_SUCCESS) continue;
        ++opened;
        for (int call = 0; call < 3; ++call) {
          std::uint8_t packet[10] = {0x91, 0x02, 10, 0, 10, 0, 0, 0, 0, 0};
          std::uint32_t returned = 0;
          (session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet, 10, packet, 10,
                                             &returned) ? answered : refused)++;
        }
        // Left open on purpose: the driver must make room by itself.
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), kThreads * kSessionsEach);
  EXPECT_EQ(answered + refused, 3 * opened);
  EXPECT_LE(driver->OpenSessions(), SysifDriver::kMaxSessions);
  EXPECT_EQ(driver->OpenSessions(), SysifDriver::kMaxSessions);
  EXPECT_LE(driver->Messages().size(), SysifDriver::kMessageLogLimit);
}

}  // namespace
