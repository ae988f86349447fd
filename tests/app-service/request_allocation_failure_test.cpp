// Allocation-failure loop over one whole request: a request set raised on an in-process
// connection to the app-service controller, which makes the registry, activates the component
// library by name, opens the simulated driver and makes one timer call. The Nth allocation
// fails, N = 1, 2, 3 ... until a run completes without reaching it: once through the process
// heap's hook (the component's blocks) and once through the replaced global operator new, on
// any thread. Every run must be answered once, with a failure code of the table and no data,
// or with success and the right data (or by the host, when the controller's handler could not
// start or take the message's deferral); after the connection closes and the registry is
// disposed, no open driver session, controller, component object or heap block is left.
//
// The simulated driver and the carrier of the connection (the host's part) are peers, not the
// system under test: their allocations are neither counted nor failed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app-service/GranitorSDKAppServiceController.h"
#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/appmodel/app_service_trigger_details.h"
#include "platform/appmodel/background_task_instance.h"
#include "platform/core/heap.h"
#include "platform/globalization/culture.h"
#include "platform/runtime/coroutine_task.h"
#include "platform/runtime/module.h"
#include "platform/runtime/thread_pool.h"
#include "simulator/SysifDriver.h"
#include "tests/support/allocation_failure.h"
#include "tests/support/eventually.h"

namespace {

using namespace GranitorSDK::Service;
using namespace platform::appmodel;
using simulator::SysifDriver;
using test_support::Eventually;
using test_support::NewNotCounted;

constexpr std::uint8_t kTimeBefore = 37;
constexpr std::uint8_t kTimeAsked = 7;

// Every failure code a response may carry: General/Unknown, General/InvalidRequestParameter,
// General/SystemInterfaceDeviceNotFound, General/DeviceMetadataNotFound,
// CameraLight/InvalidRequestData, CameraLight/DeviceNotExist.
const std::set<std::string> kFailureCodes = {"80010000", "80010001", "80011001",
                                             "80011002", "80020001", "80021001"};

ValueSet Request(const char16_t* action, const char16_t* data) {
  ValueSet set;
  set.Insert(u"service_name", PropertyValue::CreateString(u"CameraLight"));
  set.Insert(u"req_version", PropertyValue::CreateString(u"1"));
  set.Insert(u"req_action", PropertyValue::CreateString(action));
  set.Insert(u"req_data", PropertyValue::CreateString(data));
  return set;
}

// A text entry as text; "null" for an entry without a value, "absent" for no entry.
std::string Entry(const ValueSet& set, const char16_t* key) {
  if (!set.HasKey(key)) return "absent";
  PropertyValue v = set.Lookup(key);
  return v.IsNull() ? "null" : rt::to_string(v.GetString());
}

// One request as the host carries it: raised once, then its raise ended; the response the
// service sends is recorded, and a request that ends unanswered is noted (the host then
// answers it itself).
struct Carried {
  rt::com_ptr<AppServiceRequestReceivedEventArgs> args;
  std::promise<void> endedPromise;
  std::future<void> ended = endedPromise.get_future();
  std::optional<ValueSet> response;
  int responses = 0;
  bool raiseFailed = false;

  explicit Carried(ValueSet message) {
    auto request = rt::make<AppServiceRequest>(std::move(message), [this](const ValueSet& m) {
      NewNotCounted host;
      if (responses++ == 0) response = m;
      rt::async_completion_source<AppServiceResponseStatus> done;
      done.set_result(AppServiceResponseStatus::Success);
      return done.operation();
    });
    args = rt::make<AppServiceRequestReceivedEventArgs>(request, [this] {
      NewNotCounted host;
      endedPromise.set_value();
    });
  }

  // Allocates nothing of its own: the raise and what the handlers do.
  void Raise(AppServiceConnection& connection) {
    try {
      connection.RaiseRequestReceived(args);
    } catch (...) {
      raiseFailed = true;  // the handler could not start: the request ends as it left it
    }
    args->EndRaise();
  }
};

// The connection, its task and the controller activated for it.
struct ConnectionObjects {
  rt::com_ptr<AppServiceConnection> connection = rt::make<AppServiceConnection>(u"Test.Service");
  rt::com_ptr<BackgroundTaskInstance> task = rt::make<BackgroundTaskInstance>(
      rt::com_ptr<rt::IInspectable>(rt::make<AppServiceTriggerDetails>(u"Test.Service", connection)), [] {});
  rt::com_ptr<GranitorSDKAppServiceController> controller = rt::make<GranitorSDKAppServiceController>();
  ConnectionObjects() { task->Start(controller); }
  void Close() { connection->RaiseServiceClosed(rt::make<AppServiceClosedEventArgs>(AppServiceClosedStatus::Completed)); }
};

// True when the component library holds no object (or was never loaded).
bool ComponentObjectsGone() {
  void* library = dlopen(COMPONENT_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return true;
  auto canUnload = reinterpret_cast<rt::DllCanUnloadNowFn>(dlsym(library, "DllCanUnloadNow"));
  const bool gone = canUnload && canUnload() == S_OK;
  dlclose(library);
  return gone;
}

using test_support::FailureHook;
using test_support::Hook;

struct RequestCase {
  const char* name = nullptr;
  const char16_t* action = nullptr;
  const char16_t* data = u"{}";
  std::uint8_t timeOnDriver = kTimeBefore;
  const char* successData = nullptr;  // "res_data" of a success
  bool deviceOpenedBefore = false;    // an earlier request on the connection opened the device
};

const RequestCase kRequests[] = {
    {.name = "TurnCameraLightOnForTime",
     .action = u"TurnCameraLightOnForTime",
     .data = u"{\"time\":7}",
     .successData = "{}"},
    {.name = "GetCameraLightTime", .action = u"GetCameraLightTime", .timeOnDriver = kTimeAsked,
     .successData = "{\"time\":7}"},
    {.name = "TurnCameraLightOnForTimeOnAnOpenDevice",
     .action = u"TurnCameraLightOnForTime",
     .data = u"{\"time\":7}",
     .successData = "{}",
     .deviceOpenedBefore = true},
    {.name = "GetCameraLightTimeOnAnOpenDevice", .action = u"GetCameraLightTime", .timeOnDriver = kTimeAsked,
     .successData = "{\"time\":7}", .deviceOpenedBefore = true},
};

struct LoopCase {
  std::string name;
  Hook hook = Hook::Heap;
  RequestCase request;
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

std::vector<LoopCase> LoopCases() {
  std::vector<LoopCase> all;
  for (Hook hook : {Hook::Heap, Hook::OperatorNew})
    for (const RequestCase& r : kRequests) {
      const char* how = hook == Hook::Heap ? "WithTheHeapFailing" : "WithOperatorNewFailing";
      all.push_back({.name = std::string(r.name) + how, .hook = hook, .request = r});
    }
  return all;
}

// How the runs of one loop were answered.
struct Tally {
  int answered = 0;       // by the controller
  int hostAnswered = 0;   // the handler could not start; the host answered
  std::set<std::string> codes;
};

class RequestAllocationFailureLoop : public testing::TestWithParam<LoopCase> {
 protected:
  static void SetUpTestSuite() {
    rt::test::SetThreadPoolIdleTimeout(std::chrono::hours(1));  // no pool thread retires mid-run
    saved_ = platform::globalization::CurrentCultureName();
    platform::globalization::SetCurrentCulture("en-US");
  }
  static void TearDownTestSuite() { platform::globalization::SetCurrentCulture(saved_); }
  void TearDown() override {
    platform::test::FailHeapAllocation(0);
    test_support::StopFailingNew();
  }

  // One run with the Nth allocation failing; true when it was reached.
  bool RunOnce(unsigned n, FailureHook& hook, Tally& tally);

 private:
  static inline std::string saved_;
};

bool RequestAllocationFailureLoop::RunOnce(unsigned n, FailureHook& hook, Tally& tally) {
  SCOPED_TRACE("N = " + std::to_string(n));
  const RequestCase& c = GetParam().request;
  const long heapBlocks = platform::test::LiveHeapBlocks();
  rt::com_ptr<SysifDriver> driver = SysifDriver::Create();
  driver->SetTimer(c.timeOnDriver);
  std::optional<rt::devices::DeviceInterfacePublication> publication;
  publication.emplace(MiscCommon::PublishSystemInterfaceDevice(rt::make<test_support::UncountedPeerDevice>(driver)));
  std::optional<ConnectionObjects> objects;
  objects.emplace();
  if (c.deviceOpenedBefore) {
    Carried first(Request(u"GetCameraLightTime", u"{}"));
    first.Raise(*objects->connection);
    first.ended.wait();
    EXPECT_EQ(first.response ? Entry(*first.response, u"error_code") : "none", "null");
  }

  // The request, with the hook armed: the test allocates nothing in this window.
  auto carried = std::make_unique<Carried>(Request(c.action, c.data));
  const long unobserved = rt::test::UnobservedTaskFailures();
  hook.Arm(n);
  carried->Raise(*objects->connection);
  const bool ended = carried->ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool reached = hook.Disarm();
  if (!ended) {
    ADD_FAILURE() << "the request never ended";
    std::abort();  // the objects are still in use: nothing can be checked or freed
  }

  // Answered once: by the controller, or by the host when the handler could not start or
  // could not take the message's deferral (its failure then reported, not lost).
  EXPECT_LE(carried->responses, 1);
  if (!carried->response) {
    EXPECT_TRUE(carried->raiseFailed || rt::test::UnobservedTaskFailures() != unobserved)
        << "the request ended unanswered with no failure reported";
    EXPECT_TRUE(reached);
    ++tally.hostAnswered;
  } else {
    ++tally.answered;
    const ValueSet& r = *carried->response;
    EXPECT_EQ(r.Size(), 2u);
    const std::string code = Entry(r, u"error_code");
    const std::string data = Entry(r, u"res_data");
    if (code == "null") {
      EXPECT_EQ(data, c.successData);
      EXPECT_EQ(driver->Timer(), kTimeAsked);
    } else {
      tally.codes.insert(code);
      EXPECT_TRUE(reached) << "failed with nothing failing: " << code;
      EXPECT_TRUE(kFailureCodes.contains(code)) << code;
      EXPECT_EQ(data, "null");
    }
    if (!reached) {
      EXPECT_EQ(code, "null");
    }
  }

  // The closing disposes the registry; then nothing of the request is left.
  const std::string answer = carried->response ? Entry(*carried->response, u"error_code") : "the host's";
  objects->Close();
  EXPECT_EQ(driver->OpenSessions(), 0u) << "after the answer " << answer;
  objects.reset();
  carried.reset();
  EXPECT_TRUE(Eventually([] { return rt::module_object_count.load() == 0; })) << "a controller is still alive";
  EXPECT_TRUE(Eventually(ComponentObjectsGone)) << "a component object is still alive";
  publication.reset();
  EXPECT_TRUE(Eventually([&] { return platform::test::LiveHeapBlocks() == heapBlocks; }))
      << platform::test::LiveHeapBlocks() - heapBlocks << " heap blocks left";
  return reached;
}

TEST_P(RequestAllocationFailureLoop, EachFailedAllocationIsAnsweredAndLeavesNothingBehind) {
  const LoopCase& c = GetParam();
  FailureHook hook(c.hook);
  Tally tally;
  unsigned n = 1;
  for (;; ++n) {
    const bool reached = RunOnce(n, hook, tally);
    if (HasFailure()) return;  // the first failing N is the one to look at
    if (!reached) break;
  }
  std::string codes;
  for (const std::string& code : tally.codes) codes += " " + code;
  RecordProperty("runs", static_cast<int>(n));
  std::cout << "[          ] " << c.name << ": " << n << " runs, " << tally.hostAnswered
            << " answered by the host; failure codes:" << codes << "\n";
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestAllocationFailureLoop, testing::ValuesIn(LoopCases()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
