#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "device-access/CMiscCommon.h"
#include "device-access/protocol/MiscIoctl.h"
#include "platform/core/last_error.h"
#include "simulator/SysifDriver.h"
#include "tests/support/scripted_device.h"

namespace {

using MiscCommon::CMiscCommon;
using simulator::SysifDriver;
using test_support::ScriptedDevice;

// Transport calls from several threads overlap each other and two EndSession calls. Every
// call either gets its reply or, once the session has ended, is refused as not initialised;
// the driver, which insists on consecutive message ids, sees each id once and in order, and
// the end of session goes out once.
TEST(SessionConcurrency, TransportCallsAndEndSessionOverlap) {
  auto driver = SysifDriver::Create();
  auto device = rt::make<ScriptedDevice>();
  device->SetBacking(driver);
  auto owner = std::make_shared<CMiscCommon>(device);
  CMiscCommon& session = *owner;
  ASSERT_EQ(session.InitializeAsync().get(), MISC_SUCCESS);

  constexpr int kThreads = 4, kCalls = 150, kEndAfter = 200;
  std::atomic<int> succeeded{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::uint8_t packet[10] = {0x91, 0x02, 10, 0, 10, 0, 0, 0, 0, 0};
        std::uint32_t returned = 0;
        if (session.EncapsuledDeviceIoControl(IOCTL_MISC_CALL_FUNCTION, packet, 10, packet, 10,
                                              &returned))
          (returned == 10 && packet[0] == 0 ? succeeded : other)++;
        else
          (GetLastError() == ERROR_ACCESS_DENIED ? refused : other)++;
      }
    });
  for (int e = 0; e < 2; ++e)
    threads.emplace_back([&] {
      while (succeeded.load() < kEndAfter) std::this_thread::yield();
      session.EndSession();
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(succeeded + refused, kThreads * kCalls);
  const auto messages = driver->Messages();
  ASSERT_EQ(messages.size(), std::size_t(succeeded.load()));
  for (std::size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i].messageId, i);
  int ends = 0;
  for (const auto& e : device->Exchanges()) ends += e.controlCode == IOCTL_MISC_END_SESSION;
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(driver->OpenSessions(), 0u);
}

// Handshakes of several sessions at once share the random pool and one driver.
TEST(SessionConcurrency, OverlappingHandshakes) {
  auto driver = SysifDriver::Create();
  constexpr int kSessions = 6;
  std::vector<std::shared_ptr<CMiscCommon>> sessions;
  std::vector<rt::IAsyncOperation<MiscError>> operations;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(std::make_shared<CMiscCommon>(driver));
  for (auto& s : sessions) operations.push_back(s->InitializeAsync());
  for (auto& op : operations) EXPECT_EQ(op.get(), MISC_SUCCESS);
  EXPECT_EQ(driver->EstablishedSessions(), std::size_t(kSessions));
  for (auto& s : sessions) s->EndSession();
  EXPECT_EQ(driver->OpenSessions(), 0u);
}

}  // namespace
