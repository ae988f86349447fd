// The local-socket host with a scripted background task that this test
// program serves through its own exported DllGetActivationFactory.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/appmodel/app_service_frame.h"
#include "platform/appmodel/app_service_host.h"
#include "platform/appmodel/app_service_socket.h"
#include "platform/appmodel/app_service_trigger_details.h"
#include "platform/appmodel/background_task.h"
#include "platform/runtime/module.h"
#include "platform/runtime/thread_pool.h"
#include "tests/support/line_client.h"

namespace {

using namespace platform::appmodel;
using json = nlohmann::json;
namespace fs = std::filesystem;

// What the scripted tasks saw, and a gate that "hold" requests wait at.
struct Journal {
  // Guards the other fields, which tasks write on the runtime's threads while the test's thread
  // waits on them.
  std::mutex lock;
  std::condition_variable changed;
  // holding counts requests that have reached the gate and does not go down when they leave. runs
  // goes up at the end of Run, once the handlers are attached.
  int runs = 0, closed = 0, canceled = 0, holding = 0;
  bool gateOpen = false;
  BackgroundTaskCancellationReason reason{};
  // Results in the order the sends finished, which need not be the order of the ids.
  std::vector<AppServiceResponseStatus> firstSends, secondSends;

  template <class P>
  void WaitFor(P done) {
    // done runs with the lock held, so it reads the fields directly and must not call Change or
    // WaitFor, which would lock again. A timeout marks the test failed but returns only from this
    // function; the caller goes on.
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), done)) << "the host never got there";
  }
  void Change(const std::function<void()>& f) {
    // f also runs under the lock and must not take it again. All waiters are woken because they
    // wait for different conditions: held requests for the gate, the test for a count.
    std::lock_guard guard(lock);
    f();
    changed.notify_all();
  }
};
// Global because the tasks are created through the activation factory, where a test cannot hand
// them a pointer.
Journal journal;

// Answers each request by its "op": "echo" sends the message back, "hold"
// waits at the gate first, "silent" ends without a response, "twice" sends
// two responses. Closing and cancellation complete the task's deferral.
class ScriptedTask final : public rt::module_implements<ScriptedTask, IBackgroundTask> {
 public:
  // Must equal the EntryPoint in the manifest that SetUp writes; this name ties the service to the
  // class.
  static const char16_t* RuntimeClassName() { return u"Test.ScriptedTask"; }

  void Run(const rt::com_ptr<IBackgroundTaskInstance>& instance) override {
    // Taken before Run returns, since a background task otherwise ends with Run. Completing it is
    // what lets the task finish, and either handler below may do so.
    deferral_ = instance->GetDeferral();
    instance->Canceled([this](const auto&, BackgroundTaskCancellationReason r) {
      journal.Change([&] {
        ++journal.canceled;
        journal.reason = r;
      });
      deferral_->Complete();
    });
    auto details = instance->TriggerDetails().as<AppServiceTriggerDetails>();
    EXPECT_EQ(details->Name(), rt::hstring(u"Test.Service"));
    details->AppServiceConnection()->RequestReceived([](const auto&, const auto& args) { Handle(args); });
    details->AppServiceConnection()->ServiceClosed([this](const auto&, const auto&) {
      journal.Change([] { ++journal.closed; });
      deferral_->Complete();
    });
    journal.Change([] { ++journal.runs; });
  }

 private:
  static void Handle(const rt::com_ptr<AppServiceRequestReceivedEventArgs>& args) {
    auto request = args->Request();
    std::string op = rt::to_string(request->Message().Lookup(u"op").GetString());
    // No deferral is taken here, so the request is over as soon as the handler returns, with
    // nothing sent.
    if (op == "silent") return;
    // Keeps the request open until Complete, however long the gate stays shut.
    auto deferral = args->GetDeferral();
    if (op == "hold") {
      journal.Change([] { ++journal.holding; });
      rt::thread_pool::blocking_region blocked;  // the other requests still get threads
      journal.WaitFor([] { return journal.gateOpen; });
    }
    auto first = request->SendResponseAsync(request->Message()).get();
    // Recorded after the send has finished, by which time the client may already have read the
    // answer. Tests that check these results therefore wait for them.
    journal.Change([&] { journal.firstSends.push_back(first); });
    if (op == "twice") {
      auto second = request->SendResponseAsync(request->Message()).get();
      journal.Change([&] { journal.secondSends.push_back(second); });
    }
    deferral->Complete();
  }

  rt::com_ptr<BackgroundTaskDeferral> deferral_;
};

}  // namespace

// Stands outside the unnamed namespace, which would give it internal linkage, and has default
// visibility so that the runtime can look it up by name in this program.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetActivationFactory(const rt::hstring& id,
                                                                                   rt::IActivationFactory** factory) {
  return rt::get_activation_factory<ScriptedTask>(id, factory);
}

namespace {

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The journal outlives each test, so its counts start again here, before a host runs.
      std::lock_guard guard(journal.lock);
      journal.runs = journal.closed = journal.canceled = journal.holding = 0;
      journal.gateOpen = false;
      journal.firstSends.clear();
      journal.secondSends.clear();
    }
    // mkdtemp writes the unique name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/host-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    // The temporary stream closes at the end of the statement, so the manifest is complete on disk
    // before its path is announced.
    std::ofstream(dir_ / "package-manifest.xml")
        << "<Package><AppService Name=\"Test.Service\" EntryPoint=\"Test.ScriptedTask\"/></Package>\n";
    rt::test::SetPackageManifestPath((dir_ / "package-manifest.xml").string());
    path_ = (dir_ / "s.sock").string();
  }
  void TearDown() override {
    // A test that ends early may leave the host running. It has to be stopped before the directory
    // goes, and destroying a thread that was never joined would end the whole program.
    if (server_.joinable()) Stop();
    rt::test::SetPackageManifestPath(std::nullopt);
    fs::remove_all(dir_);
  }

  void Start() {
    // The host reports through this promise once it listens, so a client made after Start can
    // connect at once without retrying.
    std::promise<void> listening;
    auto ready = listening.get_future();
    AppServiceHostOptions options;
    options.socketPath = path_;
    options.listening = [&listening](const std::string&) { listening.set_value(); };
    // The thread gets its own copy of the options, since the local ones end with Start. It writes
    // exitCode_, which is read only after the join.
    server_ = std::thread([this, options] { exitCode_ = RunAppServiceHost(options); });
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // SIGTERM, as a service manager stops the program; returns the host's result.
  int Stop() {
    // The signal goes to the whole test program, which survives because the running host handles
    // it. Call this only while a host is running.
    kill(getpid(), SIGTERM);
    server_.join();
    return exitCode_;
  }

  static std::string Frame(std::uint64_t id, const std::string& op) {
    // Frame(3, "hold") gives {"id":3,"message":{"op":"hold"}} and a newline.
    return json{{"id", id}, {"message", {{"op", op}}}}.dump() + "\n";
  }
  static json Line(test_support::LineClient& c) {
    auto line = c.ReadLine();
    // A closed connection becomes a JSON string, so a comparison fails with readable text instead
    // of using a missing line.
    if (!line) return json("end of stream");
    return json::parse(*line);
  }

  fs::path dir_;
  std::string path_;
  std::thread server_;
  int exitCode_ = -1;
};

TEST_F(Host, EchoesAndMapsTheMessage) {
  Start();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  test_support::LineClient c(path_);
  ASSERT_GE(c.fd(), 0);
  std::string message = R"({"a":[1,2.5,"x",null,{"b":true}],"op":"echo"})";
  ASSERT_TRUE(c.Send("{\"id\":5,\"message\":" + message + "}\n"));
  // Compared as text, not as parsed JSON, so the spelling must survive too: 1 stays an integer,
  // 2.5 a fraction, and no spaces appear.
  EXPECT_EQ(c.ReadLine(), "{\"id\":5,\"message\":" + message + "}");
  EXPECT_EQ(Stop(), 0);
  // An orderly stop removes the socket file.
  EXPECT_FALSE(fs::exists(path_));
}

// Sent in one write, so the ids are judged together before any is answered.
TEST_F(Host, ProtocolErrorsKeepTheConnection) {
  Start();
  test_support::LineClient c(path_);
  // Three lines fail on their own. The fourth takes id 3 and waits at the gate, so the fifth
  // collides with it. With the gate shut, the four errors are the only lines that can arrive
  // first.
  std::string burst = "not json\n{\"message\":{}}\n{\"id\":2,\"message\":\"x\"}\n" + Frame(3, "hold") + Frame(3, "echo");
  ASSERT_TRUE(c.Send(burst));
  EXPECT_EQ(Line(c), json::parse(R"({"id":null,"error":"line is not JSON"})"));
  EXPECT_EQ(Line(c), json::parse(R"({"id":null,"error":"\"id\" is not an integer from 0 to 2^53"})"));
  EXPECT_EQ(Line(c), json::parse(R"({"id":2,"error":"\"message\" is not an object"})"));
  EXPECT_EQ(Line(c), json::parse(R"({"id":3,"error":"\"id\" is already in flight"})"));
  journal.Change([] { journal.gateOpen = true; });
  EXPECT_EQ(Line(c), json::parse(R"({"id":3,"message":{"op":"hold"}})"));
  ASSERT_TRUE(c.Send(Frame(3, "echo")));  // answered: the id is free again
  EXPECT_EQ(Line(c), json::parse(R"({"id":3,"message":{"op":"echo"}})"));
}

TEST_F(Host, AtMost64InFlight) {
  Start();
  test_support::LineClient c(path_);
  std::string burst;
  // Ids 0 to 63 fill the limit and id 64 is one too many. Its refusal comes first because the
  // others are still held.
  for (std::uint64_t id = 0; id < 65; ++id) burst += Frame(id, "hold");
  ASSERT_TRUE(c.Send(burst));
  EXPECT_EQ(Line(c), json::parse(R"({"id":64,"error":"more than 64 requests in flight"})"));
  // Waiting for all 64 at the gate shows that they are handled at the same time, not one after
  // another.
  journal.WaitFor([] { return journal.holding == 64; });
  journal.Change([] { journal.gateOpen = true; });
  std::set<std::uint64_t> answered;
  for (int i = 0; i < 64; ++i) answered.insert(Line(c).at("id").get<std::uint64_t>());
  EXPECT_EQ(answered.size(), 64u);
  // With 64 different ids and none above 63, the answers are exactly 0 to 63.
  EXPECT_EQ(*answered.rbegin(), 63u);
}

TEST_F(Host, EveryRequestGetsOneAnswer) {
  Start();
  test_support::LineClient c(path_);
  ASSERT_TRUE(c.Send(Frame(1, "silent") + Frame(2, "twice")));
  // The two requests may be answered in either order, so the lines are sorted by id before they
  // are compared.
  std::map<std::uint64_t, json> lines;
  for (int i = 0; i < 2; ++i) {
    json line = Line(c);
    lines[line.at("id").get<std::uint64_t>()] = line;
  }
  EXPECT_EQ(lines[1], json::parse(R"({"id":1,"error":"the service ended the request without a response"})"));
  EXPECT_EQ(lines[2], json::parse(R"({"id":2,"message":{"op":"twice"}})"));
  // The client can have its line before the task has recorded the second send.
  journal.WaitFor([] { return journal.secondSends.size() == 1; });
  EXPECT_EQ(journal.secondSends[0], AppServiceResponseStatus::Failure);
}

TEST_F(Host, LineOver1MiBIsRefusedAndClosed) {
  Start();
  test_support::LineClient c(path_);
  // A first exchange makes sure the service is running, so that its closing can be counted at the
  // end.
  ASSERT_TRUE(c.Send(Frame(1, "echo")));
  EXPECT_EQ(Line(c).at("id"), 1);
  std::string longest = "{\"id\":2,\"message\":{\"op\":\"echo\",\"pad\":\"";
  // The 3 is for the closing quote and two braces. The newline does not count towards the limit,
  // as the next send shows.
  longest += std::string(frame::kMaxLineBytes - longest.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(longest.size(), frame::kMaxLineBytes);
  ASSERT_TRUE(c.Send(longest + "\n"));
  EXPECT_EQ(Line(c).at("id"), 2);  // exactly 1 MiB is still a frame
  // Request 3 follows the oversized line and must get no answer: after the error comes the end of
  // the stream. The result of Send is not checked, because the host may close while the client is
  // still writing.
  c.Send(std::string(frame::kMaxLineBytes + 1, ' ') + "\n" + Frame(3, "echo"));
  EXPECT_EQ(Line(c), json::parse(R"({"id":null,"error":"line longer than 1 MiB; closing the connection"})"));
  EXPECT_TRUE(c.ReadsEnd());
  journal.WaitFor([] { return journal.closed == 1; });
}

// Answers that outgrow the socket's buffer: the threads that answer meet a
// full socket and leave the rest to the host's loop, and every answer still
// arrives whole and once, and every send reports success.
TEST_F(Host, AClientThatReadsLateGetsEveryAnswerWhole) {
  Start();
  test_support::LineClient c(path_);
  // 64 KiB of one letter chosen by id, so id 27 gets b. Bytes from a neighbouring answer would
  // show up as a wrong letter. With 64 requests the padding alone comes to 4 MiB.
  auto pad = [](std::uint64_t id) { return std::string(65536, char('a' + id % 26)); };
  std::string burst;
  for (std::uint64_t id = 0; id < frame::kMaxInFlight; ++id)
    burst += json{{"id", id}, {"message", {{"op", "hold"}, {"pad", pad(id)}}}}.dump() + "\n";
  ASSERT_TRUE(c.Send(burst));
  // All answered at once, while the host's loop waits for nothing but this client's next request.
  journal.WaitFor([] { return journal.holding == int(frame::kMaxInFlight); });
  journal.Change([] { journal.gateOpen = true; });
  std::set<std::uint64_t> answered;
  for (std::uint64_t i = 0; i < frame::kMaxInFlight; ++i) {
    json line = Line(c);
    ASSERT_TRUE(line.contains("id")) << line;
    const auto id = line.at("id").get<std::uint64_t>();
    EXPECT_EQ(line.at("message").at("pad"), pad(id));
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), frame::kMaxInFlight);
  // The last answers can reach the client before their sends are recorded.
  journal.WaitFor([] { return journal.firstSends.size() == frame::kMaxInFlight; });
  EXPECT_EQ(std::count(journal.firstSends.begin(), journal.firstSends.end(), AppServiceResponseStatus::Success),
            std::ptrdiff_t(frame::kMaxInFlight));
}

// A client that sends refused lines and never reads its answers: the host
// stops reading from it once the answers back up, instead of queuing them
// without end (each short line would cost twenty times its size). The socket
// then stops taking the client's bytes long before 8 MiB, and the host still
// serves others.
TEST_F(Host, AClientThatNeverReadsIsReadNoFurther) {
  Start();
  test_support::LineClient c(path_);
  // Without this, send would block forever once the host stops reading, and the test could not see
  // it happen.
  ASSERT_EQ(fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK), 0);
  // Each two-byte line "x" is refused as not JSON, so one chunk asks for 32,768 error answers.
  const std::string chunk = [] {
    std::string s;
    while (s.size() < 65536) s += "x\n";
    return s;
  }();
  constexpr std::size_t kBound = std::size_t{8} << 20;
  std::size_t taken = 0;
  while (taken < kBound) {
    // MSG_NOSIGNAL makes a closed connection an error the assertion below can report, instead of a
    // signal that ends the program.
    ssize_t n = send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // The next send starts the chunk over. After an odd count a line becomes "xx", which is
      // refused just the same.
      taken += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd p{c.fd(), POLLOUT, 0};
    // Two seconds without room for more bytes counts as the host having stopped reading. If it
    // kept reading, the loop would instead end at the bound and fail the check after it.
    if (poll(&p, 1, 2000) == 0) break;  // the host takes no more
  }
  EXPECT_LT(taken, kBound);
  test_support::LineClient other(path_);
  ASSERT_TRUE(other.Send(Frame(1, "echo")));
  EXPECT_EQ(Line(other).at("id"), 1);
}

// The end of the stream right behind a burst: every request before it, the
// last one without its "\n" too, is answered before the connection ends.
TEST_F(Host, RequestsRightBeforeTheEndAreAllAnswered) {
  Start();
  test_support::LineClient c(path_);
  std::string burst;
  for (std::uint64_t id = 0; id < 20; ++id) burst += Frame(id, "echo");
  // The last request has no newline; only the end of the stream completes it.
  burst += json{{"id", 20}, {"message", {{"op", "echo"}}}}.dump();
  ASSERT_TRUE(c.Send(burst));
  // Ends the sending direction only, so the answers can still be read.
  c.ShutdownWrite();
  std::set<std::uint64_t> answered;
  for (int i = 0; i < 21; ++i) {
    json line = Line(c);
    // An error line has no "message", so it fails here and is not counted as an answer.
    ASSERT_TRUE(line.contains("message")) << line;
    answered.insert(line.at("id").get<std::uint64_t>());
  }
  EXPECT_EQ(answered.size(), 21u);
  EXPECT_TRUE(c.ReadsEnd());
  journal.WaitFor([] { return journal.closed == 1; });
}

TEST_F(Host, HangUpClosesTheConnectionsService) {
  Start();
  {
    test_support::LineClient c(path_);
    ASSERT_TRUE(c.Send(Frame(1, "echo")));
    EXPECT_EQ(Line(c).at("id"), 1);
    c.ShutdownWrite();
    EXPECT_TRUE(c.ReadsEnd());  // the host closes once the service has heard of it
    // No waiting here, unlike in other tests: the count must already be 1 when the client sees the
    // end of the stream.
    std::lock_guard guard(journal.lock);
    EXPECT_EQ(journal.closed, 1);
  }
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(journal.canceled, 0);  // that task had ended
}

TEST_F(Host, TerminationCancelsEveryLiveTask) {
  Start();
  // Both clients use id 1, which is no conflict because ids are tracked per connection. Reading
  // both answers first makes sure that two tasks are alive when the signal comes.
  test_support::LineClient a(path_), b(path_);
  ASSERT_TRUE(a.Send(Frame(1, "echo")));
  ASSERT_TRUE(b.Send(Frame(1, "echo")));
  EXPECT_EQ(Line(a).at("id"), 1);
  EXPECT_EQ(Line(b).at("id"), 1);
  EXPECT_EQ(Stop(), 0);
  // Read without the lock, since the host's thread has been joined by now. Each task hears of the
  // shutdown as a cancellation, not as a closed connection.
  EXPECT_EQ(journal.canceled, 2);
  EXPECT_EQ(journal.reason, BackgroundTaskCancellationReason::Terminating);
  EXPECT_EQ(journal.closed, 0);
  EXPECT_TRUE(a.ReadsEnd());
  EXPECT_FALSE(fs::exists(path_));
}

// Root passes the file's mode, so the check that refuses it is the peer's uid.
TEST_F(Host, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  Start();
  // mkdtemp makes the directory private and the host does the same for its socket, so both are
  // opened up here. Otherwise the other user could not even connect, and the host's own check
  // would not be reached.
  chmod(path_.c_str(), 0666);
  chmod(dir_.c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after giving up root the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    test_support::LineClient c(path_);
    if (c.fd() < 0) _exit(4);
    c.Send(Frame(1, "echo"));
    // The child leaves through _exit so that it runs none of the parent's cleanup. Its codes tell
    // the failures apart: 3 for the change of user, 4 for connecting, 5 for a connection that did
    // not simply end.
    _exit(c.ReadsEnd() ? 0 : 5);  // closed without an answer
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard guard(journal.lock);
  // The peer was turned away before a task was started for it.
  EXPECT_EQ(journal.runs, 0);
}

TEST_F(Host, SetupFailuresAreClearErrors) {
  struct Case {
    const char* name;
    // Without a value no path is given, and the host has to derive one from the environment. A
    // relative name is placed in the test's directory.
    std::optional<std::string> socket;
    std::string manifest;
    std::string message;
  } cases[] = {
      {"no runtime directory", std::nullopt, "", "XDG_RUNTIME_DIR is not set and no --socket PATH was given"},
      {"not a socket", "/", "", "/ exists and is not a socket"},
      {"no app service", "x.sock", "<Package/>", "names no app service"},
  };
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  for (const Case& c : cases) {
    // Overwrites the manifest for good, so a case with its own manifest has to come after those
    // that rely on the one from SetUp.
    if (!c.manifest.empty()) std::ofstream(dir_ / "package-manifest.xml") << c.manifest;
    AppServiceHostOptions options;
    options.socketPath = c.socket ? std::optional((dir_ / *c.socket).string()) : std::nullopt;
    if (c.socket && c.socket->front() == '/') options.socketPath = c.socket;
    testing::internal::CaptureStderr();
    // Called on this thread, because a setup failure returns instead of serving. server_ stays
    // unused, so TearDown sends no signal.
    EXPECT_EQ(RunAppServiceHost(options), 1) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
  if (saved) setenv("XDG_RUNTIME_DIR", saved, 1);
}

TEST_F(Host, DefaultPathIsPrivate) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  fs::create_directory(dir_ / "granitorsdk");
  // Deliberately too open: the host must tighten a directory that already exists to 0700, not just
  // create new ones that way.
  chmod((dir_ / "granitorsdk").c_str(), 0755);
  std::promise<std::string> listening;
  auto shown = listening.get_future();
  AppServiceHostOptions options;
  options.listening = [&listening](const std::string& p) { listening.set_value(p); };
  // Start is not used here because it sets a socket path, and this test needs the default one.
  server_ = std::thread([this, options] { exitCode_ = RunAppServiceHost(options); });
  std::string path = shown.get();
  EXPECT_EQ(path, (dir_ / "granitorsdk" / "appservice.sock").string());
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "granitorsdk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The host is stopped before the environment is restored, so no other thread of the host reads
  // variables while they change.
  EXPECT_EQ(Stop(), 0);
  if (saved) setenv("XDG_RUNTIME_DIR", saved, 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// Socket activation is read once per process: each case runs in a fresh
// process (the threadsafe death-test style runs the test program again).
struct ActivationCase {
  const char* name;
  bool forThisProcess;
  // Kept as text so that a malformed count can be passed on as it is.
  const char* fds;
  int kind;      // what fd 3 is: 0 a listening Unix stream socket, 1 a datagram socket, 2 a file
  int expected;  // exit code: 0 taken, 1 ignored, 2 refused
};

[[noreturn]] void Claim(const ActivationCase& c) {
  int fd = c.kind == 2 ? open("/dev/null", O_RDONLY) : socket(AF_UNIX, c.kind == 0 ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (c.kind == 0) {
    // Binding with nothing but the address family makes Linux choose a free abstract name, so no
    // socket file is left behind.
    sockaddr_un autobind{};
    autobind.sun_family = AF_UNIX;
    bind(fd, reinterpret_cast<sockaddr*>(&autobind), sizeof(sa_family_t));
    listen(fd, 1);
  }
  // Socket activation hands over descriptors starting at 3, so the prepared one is moved there.
  dup2(fd, 3);
  setenv("LISTEN_PID", c.forThisProcess ? std::to_string(getpid()).c_str() : "1", 1);
  setenv("LISTEN_FDS", c.fds, 1);
  int result;
  try {
    // An empty result means the variables were meant for another process and were ignored; a
    // thrown error means the offer was refused.
    result = ClaimSocketActivation() == std::optional<int>(3) ? 0 : 1;
  } catch (const SocketSetupError&) {
    result = 2;
  }
  // Both variables must be gone whatever the outcome, so that child processes do not inherit them.
  // 9 matches no expected code, so a leftover variable fails the case.
  _exit(std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") ? 9 : result);
}

TEST(SocketActivation, ChecksWhatItIsHanded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ActivationCase cases[] = {
      {"taken", true, "1", 0, 0},
      {"meant for another process", false, "1", 0, 1},
      {"two sockets", true, "2", 0, 2},
      {"malformed count", true, "+1", 0, 2},
      {"a datagram socket", true, "1", 1, 2},
      {"a file", true, "1", 2, 2},
  };
  // The empty pattern accepts whatever the process prints; only the exit code counts. The "+1" row
  // is there because common number parsers accept a leading sign.
  for (const ActivationCase& c : cases) EXPECT_EXIT(Claim(c), ::testing::ExitedWithCode(c.expected), "") << c.name;
}

}  // namespace
