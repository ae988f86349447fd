// The app-service controller on an in-process connection, with the real
// registry, the component library (activated by name) and the simulated driver.
#include "app-service/GranitorSDKAppServiceController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device-access/protocol/SystemInterfaceDevice.h"
#include "platform/appmodel/app_service_trigger_details.h"
#include "platform/appmodel/background_task_instance.h"
#include "platform/globalization/culture.h"
#include "platform/runtime/thread_pool.h"
#include "simulator/SysifDriver.h"

namespace {

using namespace GranitorSDK::Service;
using namespace platform::appmodel;
using Status = AppServiceResponseStatus;

PropertyValue Text(const char16_t* s) { return PropertyValue::CreateString(s); }

// Builds a complete, valid envelope of four string entries; even the version is text. The data
// defaults to an empty object, which suits actions that need no time. Tests that want a faulty
// request start from this one and change an entry.
ValueSet Request(const char16_t* service, const char16_t* action, const char16_t* data = u"{}") {
  ValueSet set;
  set.Insert(u"service_name", Text(service));
  set.Insert(u"req_version", Text(u"1"));
  set.Insert(u"req_action", Text(action));
  set.Insert(u"req_data", Text(data));
  return set;
}

// "error_code" as text; "null" for an entry without a value.
std::string ErrorCode(const ValueSet& response) {
  PropertyValue v = response.Lookup(u"error_code");
  return v.IsNull() ? "null" : rt::to_string(v.GetString());
}

// An entry without a value gives "null", the same result as an entry holding that word as text.
std::string ResData(const ValueSet& response) {
  PropertyValue v = response.Lookup(u"res_data");
  return v.IsNull() ? "null" : rt::to_string(v.GetString());
}

// One connection carried in process: the controller activated for it, its
// task instance, and requests raised the way the host raises them.
class Connection {
 public:
  // Says what the task finds as its trigger: proper app-service details, nothing, or an object of
  // another class.
  enum class Details { AppService, None, OtherKind };

  // The order matters: the trigger carries the connection, the task carries the trigger, and Start
  // comes last because it hands the finished task to the controller. The end callback captures
  // this, which holds because the atomic member keeps a Connection from being copied or moved.
  explicit Connection(Details details = Details::AppService) {
    connection_ = rt::make<AppServiceConnection>(u"Test.Service");
    rt::com_ptr<rt::IInspectable> trigger;
    if (details == Details::AppService) trigger = rt::make<AppServiceTriggerDetails>(u"Test.Service", connection_);
    // Closed-event arguments serve here merely as a valid object that is not app-service details.
    if (details == Details::OtherKind) trigger = rt::make<AppServiceClosedEventArgs>(AppServiceClosedStatus::Completed);
    task_ = rt::make<BackgroundTaskInstance>(trigger, [this] { ++taskEnds_; });
    controller_ = rt::make<GranitorSDKAppServiceController>();
    task_->Start(controller_);
  }

  // What a test can watch after a send. Shared futures let the struct be copied and read more than
  // once, and the counter is shared because a response may come after Send has returned.
  struct Sent {
    std::shared_future<ValueSet> response;
    std::shared_future<void> ended;  // every deferral completed
    std::shared_ptr<std::atomic<int>> responses;
  };

  // Raises RequestReceived on this thread. `respond` decides what the send does.
  Sent Send(ValueSet message, std::function<Status()> respond = [] { return Status::Success; }) {
    // The promises and the counter live in shared pointers held by the callbacks, so they outlast
    // this call when the request goes on in the background.
    auto response = std::make_shared<std::promise<ValueSet>>();
    auto ended = std::make_shared<std::promise<void>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    Sent sent{response->get_future().share(), ended->get_future().share(), count};
    auto request = rt::make<AppServiceRequest>(std::move(message), [response, count, respond](const ValueSet& m) {
      // Just the first response fills the promise. A second set_value would throw inside the
      // sender, whereas the counter simply shows 2 and lets the test report it.
      if (count->fetch_add(1) == 0) response->set_value(m);
      // This runs after the response is stored, so a test can still read the response when respond
      // throws. Such an exception leaves the send call itself, before there is an operation to
      // wait for.
      Status status = respond();
      rt::async_completion_source<Status> done;
      done.set_result(status);
      return done.operation();
    });
    // The handlers get the event first and EndRaise follows, so they have had their turn to take a
    // deferral before the raise is declared over.
    auto args = rt::make<AppServiceRequestReceivedEventArgs>(request, [ended] { ended->set_value(); });
    connection_->RaiseRequestReceived(args);
    args->EndRaise();
    return sent;
  }

  // Sends and waits for the whole request. The counter is read only after the deferrals complete,
  // since a second response could come until then. It blocks for good if nobody answers, so a
  // connection without a handler needs Send instead.
  ValueSet Call(ValueSet message) {
    Sent sent = Send(std::move(message));
    ValueSet response = sent.response.get();
    sent.ended.get();
    EXPECT_EQ(sent.responses->load(), 1);
    return response;
  }

  // Closing and cancelling are the two ways the controller learns of the end. Tests use both on
  // one connection to see that the second does nothing more.
  void Close() { connection_->RaiseServiceClosed(rt::make<AppServiceClosedEventArgs>(AppServiceClosedStatus::Completed)); }
  void Cancel() { task_->Cancel(BackgroundTaskCancellationReason::Terminating); }
  int TaskEnds() const { return taskEnds_.load(); }

 private:
  rt::com_ptr<AppServiceConnection> connection_;
  rt::com_ptr<BackgroundTaskInstance> task_;
  rt::com_ptr<GranitorSDKAppServiceController> controller_;
  std::atomic<int> taskEnds_{0};
};

class Controller : public ::testing::Test {
 protected:
  // Matching a service name depends on the culture, so each test starts from en-US whatever the
  // machine uses. The driver must exist before it can be published as a device.
  void SetUp() override {
    saved_ = platform::globalization::CurrentCultureName();
    platform::globalization::SetCurrentCulture("en-US");
    driver_ = simulator::SysifDriver::Create();
    publication_.emplace(MiscCommon::PublishSystemInterfaceDevice(driver_));
  }
  // A test's Connection is local to its body and so is gone before the device is withdrawn here.
  void TearDown() override {
    publication_.reset();
    platform::globalization::SetCurrentCulture(saved_);
  }

  rt::com_ptr<simulator::SysifDriver> driver_;
  // Optional so that TearDown can end the publication at a set moment, while driver_ is still
  // held.
  std::optional<rt::devices::DeviceInterfacePublication> publication_;

 private:
  std::string saved_;
};

struct NameCase {
  const char* name;
  const char* culture;
  const char16_t* service;
  const char* expected;  // "error_code"
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Makes a name Google Test accepts, for both tables below: "a space after it" gives
// "a_space_after_it".
std::string CaseName(const char* name) {
  std::string n;
  for (const char* ch = name; *ch; ++ch) n += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
  return n;
}

const NameCase kNameCases[] = {
    {.name = "as written", .culture = "en-US", .service = u"CameraLight", .expected = "null"},
    {.name = "small letters", .culture = "en-US", .service = u"cameralight", .expected = "null"},
    {.name = "capitals under en-US", .culture = "en-US", .service = u"CAMERALIGHT", .expected = "null"},
    {.name = "capitals under tr-TR", .culture = "tr-TR", .service = u"CAMERALIGHT", .expected = "80010001"},
    {.name = "small letters under tr-TR", .culture = "tr-TR", .service = u"cameralight", .expected = "null"},
    {.name = "a space after it", .culture = "en-US", .service = u"CameraLight ", .expected = "80010001"},
    {.name = "a space between the words", .culture = "en-US", .service = u"Camera Light", .expected = "80010001"},
    {.name = "empty", .culture = "en-US", .service = u"", .expected = "80010001"},
};

// The fixture is already a Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class ServiceName : public Controller, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ServiceName, ChoosesTheService) {
  // Set after SetUp has chosen en-US and before the request is raised. TearDown restores the saved
  // culture.
  platform::globalization::SetCurrentCulture(GetParam().culture);
  Connection c;
  ValueSet response = c.Call(Request(GetParam().service, u"GetCameraLightTime"));
  EXPECT_EQ(ErrorCode(response), GetParam().expected);
  // GetCameraLightTime is used because its answer carries data: the new driver's timer gives 0. A
  // refused name leaves "res_data" without a value.
  EXPECT_EQ(ResData(response), std::string(GetParam().expected) == "null" ? "{\"time\":0}" : "null");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceName, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& p) { return CaseName(p.param.name); });

// Each change is applied to a request that would succeed, so the expected code can be put down to
// that one change.
struct MessageCase {
  const char* name;
  std::function<void(ValueSet&)> change;
  const char* expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// In these rows a missing entry, a bad name, version or action gives 80010001. Data that is
// present but cannot be read as the contract gives 80020001, which covers a value that is no
// string as well as a time of 256. The text null reads without error but yields no object, and
// gives 80010000. Unknown keys do no harm.
const MessageCase kMessageCases[] = {
    {.name = "no service_name", .change = [](ValueSet& s) { s.Remove(u"service_name"); }, .expected = "80010001"},
    {.name = "no req_version", .change = [](ValueSet& s) { s.Remove(u"req_version"); }, .expected = "80010001"},
    {.name = "no req_action", .change = [](ValueSet& s) { s.Remove(u"req_action"); }, .expected = "80010001"},
    {.name = "no req_data", .change = [](ValueSet& s) { s.Remove(u"req_data"); }, .expected = "80010001"},
    {.name = "service_name a number", .change = [](ValueSet& s) { s.Insert(u"service_name", PropertyValue::CreateInt32(1)); }, .expected = "80010001"},
    {.name = "req_version a number", .change = [](ValueSet& s) { s.Insert(u"req_version", PropertyValue::CreateDouble(1)); }, .expected = "80010001"},
    {.name = "req_version v1", .change = [](ValueSet& s) { s.Insert(u"req_version", Text(u"v1")); }, .expected = "80010001"},
    {.name = "req_action a Boolean", .change = [](ValueSet& s) { s.Insert(u"req_action", PropertyValue::CreateBoolean(true)); }, .expected = "80010001"},
    {.name = "unknown action", .change = [](ValueSet& s) { s.Insert(u"req_action", Text(u"Blink")); }, .expected = "80010001"},
    {.name = "req_data a nested set", .change = [](ValueSet& s) { s.Insert(u"req_data", PropertyValue::CreateValueSet(ValueSet())); }, .expected = "80020001"},
    {.name = "time out of range", .change = [](ValueSet& s) { s.Insert(u"req_data", Text(u"{\"time\":256}")); }, .expected = "80020001"},
    {.name = "data no object", .change = [](ValueSet& s) { s.Insert(u"req_data", Text(u"null")); }, .expected = "80010000"},
    {.name = "extra keys", .change = [](ValueSet& s) { s.Insert(u"extra", PropertyValue::CreateInt64(5)); }, .expected = "null"},
};

class RequestSet : public Controller, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(RequestSet, IsAnswered) {
  Connection c;
  // An action that takes a time is needed here, or the row with 256 would not fail on its data.
  ValueSet request = Request(u"CameraLight", u"TurnCameraLightOnForTime", u"{\"time\":3}");
  GetParam().change(request);
  ValueSet response = c.Call(request);
  EXPECT_EQ(ErrorCode(response), GetParam().expected);
  // The answer has two entries in success and in failure alike; the one that does not apply is
  // there without a value.
  EXPECT_EQ(response.Size(), 2u);
  if (std::string(GetParam().expected) != "null") {
    EXPECT_EQ(ResData(response), "null");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestSet, ::testing::ValuesIn(kMessageCases),
                         [](const ::testing::TestParamInfo<MessageCase>& p) { return CaseName(p.param.name); });

// Follows the driver's timer through the life of a connection: 9 after the request, 0 after
// closing, with the session closed and the task ended once. The timer can be read straight after
// Call because Call waits for the deferral.
TEST_F(Controller, ClosingSwitchesTheLightOffOnce) {
  Connection c;
  EXPECT_EQ(ErrorCode(c.Call(Request(u"CameraLight", u"TurnCameraLightOnForTime", u"{\"time\":9}"))), "null");
  EXPECT_EQ(driver_->Timer(), 9);
  c.Close();
  EXPECT_EQ(driver_->Timer(), 0);
  EXPECT_EQ(driver_->OpenSessions(), 0u);
  EXPECT_EQ(c.TaskEnds(), 1);
  // A mark set behind the controller's back: if the second notification switched the light off
  // again, this 5 would turn into 0.
  driver_->SetTimer(5);
  c.Cancel();  // the second notification finds no registry
  EXPECT_EQ(driver_->Timer(), 5);
  EXPECT_EQ(c.TaskEnds(), 1);
}

TEST_F(Controller, ClosingWithoutTheDeviceOpened) {
  Connection c;
  // The refused action matters: it makes the registry, so there is something to dispose, yet it
  // sends nothing to the device.
  EXPECT_EQ(ErrorCode(c.Call(Request(u"CameraLight", u"Blink"))), "80010001");
  c.Cancel();  // the registry's disposal fails (device never opened): contained
  EXPECT_EQ(c.TaskEnds(), 1);
  EXPECT_TRUE(driver_->Messages().empty());
}

// A request that comes after the closing makes a registry of its own, which is
// disposed when that request ends.
TEST_F(Controller, RegistryMadeAfterClosingIsDisposed) {
  Connection c;
  c.Close();
  // The request succeeds and sets 7, then the disposal at its end puts the timer back to 0. Both
  // happen before the deferral completes, so the checks below need no further wait.
  EXPECT_EQ(ErrorCode(c.Call(Request(u"CameraLight", u"TurnCameraLightOnForTime", u"{\"time\":7}"))), "null");
  EXPECT_EQ(driver_->Timer(), 0);
  EXPECT_EQ(driver_->OpenSessions(), 0u);
}

TEST_F(Controller, TaskWithoutAppServiceDetails) {
  // A null trigger and one of the wrong class must behave alike; each gets a new connection and
  // task.
  for (auto details : {Connection::Details::None, Connection::Details::OtherKind}) {
    Connection c(details);
    EXPECT_EQ(c.TaskEnds(), 0);  // the deferral is held
    c.Send(Request(u"CameraLight", u"GetCameraLightTime"));  // no handler is attached: nothing answers
    c.Cancel();
    // The task still ends on cancellation, so the controller listens for that even when it has no
    // connection to serve.
    EXPECT_EQ(c.TaskEnds(), 1);
  }
  EXPECT_TRUE(driver_->Messages().empty());
}

TEST_F(Controller, UndeliveredResponseStillCompletesTheDeferral) {
  Connection c;
  // The send finishes normally but reports a failure status, unlike the second case, where it
  // throws.
  auto failed = c.Send(Request(u"CameraLight", u"IsCameraLightOn"), [] { return Status::Failure; });
  failed.ended.get();
  EXPECT_EQ(failed.responses->load(), 1);  // not retried
  // Answered at once (no such service), so the whole request runs in Send.
  long reported = rt::test::UnobservedTaskFailures();
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to a function returning Status.
  auto thrown = c.Send(Request(u"Camera", u"IsCameraLightOn"), []() -> Status {
    throw platform::hresult_error(E_FAIL);
  });
  // A wait of zero seconds checks that the deferral was complete by the time Send returned,
  // instead of giving it time to finish.
  EXPECT_EQ(thrown.ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(ErrorCode(thrown.response.get()), "80010001");
  // Compared with the count taken just before, since earlier tests may have added to it.
  EXPECT_EQ(rt::test::UnobservedTaskFailures(), reported + 1);  // the send's failure is not lost
}

// Requests raised on many threads at once share one registry: the device is
// opened once, and each request is answered once with its own response.
TEST_F(Controller, OverlappingRequestsShareOneRegistry) {
  Connection c;
  constexpr int kRequests = 48;
  // Holds each thread until all 48 have arrived, so the requests truly overlap while the registry
  // is not yet made.
  std::latch start(kRequests);
  std::vector<Connection::Sent> sent(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // The vector has its full size from the start and each thread writes its own element, so no
      // lock is needed; the joins make the results visible here.
      start.arrive_and_wait();
      // Odd numbers ask for the time and need the device, even numbers are refused: 24 of each.
      // Mixing them shows whether a response ever goes to the wrong request.
      sent[static_cast<std::size_t>(i)] =
          i % 2 ? c.Send(Request(u"CameraLight", u"GetCameraLightTime"))
                : c.Send(Request(u"CameraLight", u"Blink"));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) {
    auto& s = sent[static_cast<std::size_t>(i)];
    s.ended.get();
    EXPECT_EQ(s.responses->load(), 1);
    EXPECT_EQ(ErrorCode(s.response.get()), i % 2 ? "null" : "80010001");
  }
  // Counts sessions ever established, not those open now, so a second session that was closed
  // again would still show.
  EXPECT_EQ(driver_->EstablishedSessions(), 1u);
  c.Close();
  EXPECT_EQ(driver_->OpenSessions(), 0u);
}

// Closing notifications race with requests: every registry made is disposed,
// whatever the order, and the task ends once.
TEST_F(Controller, ClosingWhileRequestsRun) {
  // Repeated because the threads interleave differently each time. The connection is new in each
  // round while the driver is shared, so a session left open would show in its own round.
  for (int round = 0; round < 8; ++round) {
    Connection c;
    std::latch start(3);
    std::vector<Connection::Sent> sent(2);
    std::thread a([&] {
      start.arrive_and_wait();
      sent[0] = c.Send(Request(u"CameraLight", u"TurnCameraLightOnForTime", u"{\"time\":4}"));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      sent[1] = c.Send(Request(u"CameraLight", u"SetCameraLightOn"));
    });
    // Both notifications come one after the other from this thread, racing the two requests but
    // not each other.
    std::thread closer([&] {
      start.arrive_and_wait();
      c.Close();
      c.Cancel();
    });
    a.join();
    b.join();
    closer.join();
    // Waiting for both requests must come before the session check: a registry made after the
    // closing is disposed only when its request ends.
    for (auto& s : sent) {
      s.ended.get();
      EXPECT_EQ(s.responses->load(), 1);
    }
    EXPECT_EQ(c.TaskEnds(), 1);
    EXPECT_EQ(driver_->OpenSessions(), 0u) << round;
  }
}

}  // namespace
