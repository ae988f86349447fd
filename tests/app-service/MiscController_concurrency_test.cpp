/*
 * Sends overlapping requests and competing threads at one MiscController and checks that they
 * share a single open and that no timer call reaches a released object. The first test runs
 * coroutines through CameraLightService to the simulated driver, with a gate that holds back
 * device calls until the whole burst has started. The other two put the scripted component in the
 * driver's place and read its counters of activations, closes and calls on closed objects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "app-service/CameraLightService.h"
#include "app-service/MiscController.h"
#include "app-service/MiscNotOpenedException.h"
#include "device-access/protocol/MiscIoctl.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/runtime/activation.h"
#include "simulator/SysifDriver.h"
#include "tests/app-service/ScriptedCMisc.h"
#include "tests/support/scripted_device.h"

namespace {

using namespace GranitorSDK::Service;
using GranitorSDK::Service::AppService::Services::CameraLight::CameraLightService;
using test_support::Script;

// Holds every call until Open(), then passes it on.
class GateDevice final : public rt::implements<GateDevice, rt::devices::IDeviceIoControl> {
 public:
  // opened_ is declared before open_, so the promise exists when this initializer takes its
  // future. The future is shared because more than one device call may wait on it.
  explicit GateDevice(rt::com_ptr<rt::devices::IDeviceIoControl> backing)
      : backing_(std::move(backing)), open_(opened_.get_future().share()) {}
  // Can be called once only: a second set_value throws std::future_error. From then on the gate
  // stays open and waits return at once.
  void Open() { opened_.set_value(); }
  HRESULT DeviceIoControlSync(std::uint32_t controlCode, const std::uint8_t* input, std::uint32_t inputSize,
                              std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* bytesReturned) override {
    open_.wait();
    return backing_->DeviceIoControlSync(controlCode, input, inputSize, output, outputSize, bytesReturned);
  }

 private:
  rt::com_ptr<rt::devices::IDeviceIoControl> backing_;
  std::promise<void> opened_;
  std::shared_future<void> open_;
};

// A burst of first requests on a closed controller: the open they all find
// running is the only one, and every request succeeds.
TEST(MiscControllerConcurrency, ThousandOverlappingFirstRequestsMakeOneOpen) {
  rt::com_ptr<simulator::SysifDriver> driver = simulator::SysifDriver::Create();
  rt::com_ptr<GateDevice> gate = rt::make<GateDevice>(driver);
  rt::com_ptr<test_support::ScriptedDevice> wire = rt::make<test_support::ScriptedDevice>();
  // Calls run from the wire to the gate to the driver, so the wire can record what the gate
  // delays.
  wire->SetBacking(gate);
  rt::devices::DeviceInterfacePublication publication = MiscCommon::PublishSystemInterfaceDevice(wire);

  auto controller = std::make_shared<MiscController>();
  CameraLightService service(controller);
  std::vector<rt::coroutine_task<ServiceResult>> requests;
  for (int i = 0; i < 1000; ++i)
    requests.push_back(service.ExecuteAsync(ServiceParameter(1.0f, u"SetCameraLightOn", u"{}")));
  EXPECT_FALSE(controller->IsOpened());  // the open waits at the gate: every request overlaps it
  gate->Open();
  for (auto& r : requests) EXPECT_EQ(*r.get().ResultData(), rt::hstring(u"{}"));

  std::size_t handshakeCalls = 0, capsules = 0;
  for (const auto& e : wire->Exchanges()) {
    handshakeCalls += e.controlCode == IOCTL_MISC_SESSION;
    capsules += e.controlCode == IOCTL_MISC_ENCAPSULED;
  }
  EXPECT_EQ(handshakeCalls, 4u);  // one probe and one three-step handshake
  EXPECT_EQ(driver->EstablishedSessions(), 1u);
  EXPECT_EQ(capsules, 1000u);
  EXPECT_EQ(driver->Timer(), 6);

  // The service goes first because its switch-off needs the device still open; that call takes the
  // timer from 6 to 0.
  service.Dispose();
  controller->Dispose();
  EXPECT_EQ(driver->Timer(), 0);
  EXPECT_EQ(driver->OpenSessions(), 0u);
}

class ScriptedConcurrency : public ::testing::Test {
 protected:
  // Set up before a test body runs and torn down after it, so it outlives the controllers the
  // tests declare locally.
  test_support::ScriptedComponentScope scripted;
};

TEST_F(ScriptedConcurrency, OpensFromManyThreadsJoinOneAttempt) {
  Script().PushOpen({.pending = true});
  MiscController controller;
  constexpr int kThreads = 16;
  // Sized in advance, so each thread writes its own element and the vector needs no lock.
  std::vector<rt::coroutine_task<void>> opens(kThreads);
  std::latch started(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      opens[static_cast<std::size_t>(t)] = controller.OpenAsync();
      started.count_down();
    });
  }
  // Waits until all 16 OpenAsync calls have returned. Completing the open earlier could let a late
  // thread find the controller already open, and it would then not test the joining.
  started.wait();
  Script().CompletePendingOpens(MISC_SUCCESS);
  for (auto& th : threads) th.join();
  for (auto& o : opens) EXPECT_NO_THROW(o.get());
  EXPECT_TRUE(controller.IsOpened());
  EXPECT_EQ(Script().Activations(), 1u);
}

// Timer calls from several threads while the controller is closed and opened
// again and again: no call ever runs on an object that Close is releasing or
// has released.
TEST_F(ScriptedConcurrency, CloseNeverReleasesAnObjectInUse) {
  MiscController controller;
  controller.OpenAsync().get();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      // A call that falls between Close and the next open throws MiscNotOpenedException, which is
      // expected here. Another exception type would leave the thread function and end the process.
      while (!stop.load()) {
        try {
          controller.SetUSBCameraLightAutoOffTime(1);
          controller.GetUSBCameraLightAutoOffTime();
          done.fetch_add(1);
        } catch (const MiscNotOpenedException&) {
        }
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    controller.Close();
    controller.OpenAsync().get();
  }
  // The callers must be joined before the counters are read, or a call still running could escape
  // the check.
  stop = true;
  for (auto& c : callers) c.join();
  controller.Close();
  EXPECT_EQ(Script().TimerCallsOnClosedObjects(), 0u);
  // The first open and the 300 reopenings are each followed by one Close, so each object must show
  // exactly one CloseDriver call, with neither a leak nor a double close.
  for (std::size_t closes : Script().CloseDriverCalls()) EXPECT_EQ(closes, 1u);
}

}  // namespace
