// End to end: the built program serving the app service on the simulated
// driver, reached through its real socket by the command-line client and by
// raw frames.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/line_client.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
constexpr auto kBound = std::chrono::seconds(60);
// Also used as the group id when a child gives up root.
constexpr uid_t kNobody = 65534;

using Process = test_support::ChildProcess;

// The program serving on a socket in a fresh private directory.
class Service {
 public:
  // Starts the program and waits for its serving line. A failed start only leaves ready false, so
  // each test asserts ready first and prints the program's output.
  explicit Service(std::vector<std::string> args = {"--simulated-device"}, std::optional<uid_t> uid = std::nullopt) {
    char pattern[] = "/tmp/appservice-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
    // mkdtemp makes the directory with mode 0700 for the caller, so another uid could not create
    // its socket there without becoming the owner.
    if (uid) {
      chown(dir_.c_str(), *uid, *uid);
      chmod(dir_.c_str(), 0755);
    }
    path = (dir_ / "appservice.sock").string();
    args.insert(args.begin(), "--appservice");
    args.insert(args.end(), {"--socket", path});
    process_ = std::make_unique<Process>(GRANITOR_APPSERVICE_PATH, Process::Options{.args = args, .uid = uid});
    ready = process_->ReadUntil("serving the app service on " + path);
  }
  ~Service() {
    // The process goes first, so the directory is not removed under a running service.
    process_.reset();
    fs::remove_all(dir_);
  }
  Process& process() { return *process_; }

  std::string path;
  bool ready = false;

 private:
  fs::path dir_;
  std::unique_ptr<Process> process_;
};

struct ClientRun {
  int status;
  std::string output;
};

// Runs the client to its end and returns its exit status and output. An empty socket leaves the
// option out, as for --help; otherwise it goes before the caller's arguments.
ClientRun RunClient(const std::string& socket, std::vector<std::string> args) {
  if (!socket.empty()) args.insert(args.begin(), {"--socket", socket});
  Process client(GRANITOR_APPSERVICE_CLIENT_PATH, {.args = args});
  int status = client.Wait();
  return {status, client.output};
}

// Builds one request line. The data travels as JSON text inside a string, not as a nested object,
// and dump() escapes any newline in it, so the one at the end is the only line break and marks the
// end of the frame.
std::string Request(std::uint64_t id, const std::string& action, const std::string& data = "{}") {
  return json{{"id", id},
              {"message", {{"service_name", "CameraLight"}, {"req_version", "1"}, {"req_action", action}, {"req_data", data}}}}
             .dump() +
         "\n";
}

// Without a line this returns a JSON string instead of an object, so a comparison fails with
// readable text and at("message") throws, which also fails the test.
json ReadFrame(test_support::LineClient& c) {
  auto line = c.ReadLine();
  return line ? json::parse(*line) : json("end of stream");
}

// One client run per row: what it prints and its exit status.
struct Row {
  const char* name;
  std::vector<std::string> args;
  // 0 for a response without an error code, 1 for one with an error code, 2 when the client ends
  // without a response.
  int status;
  std::string printed;  // the response set, or for exit 2 part of the message
  std::string codeName = {};
};

// GoogleTest finds this overload by the argument's type and prints a failing row by its name
// instead of its bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// GoogleTest allows only letters, digits and underscores here, so "a key missing" becomes
// "a_key_missing". Two rows must not become equal after the replacement, since test names have to
// be unique.
std::string CaseName(const char* name) {
  std::string n;
  for (const char* ch = name; *ch; ++ch) n += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
  return n;
}

// The printed text is searched for as a substring, so rows that stop after "time": or "turned_on":
// accept any value. The time 256 is one above the largest 8-bit value. Data that is not valid JSON
// gives 80020001, while null, which is valid JSON but no object, gives 80010000.
const Row kRows[] = {
    {.name = "SetCameraLightOn",
     .args = {"CameraLight", "SetCameraLightOn"},
     .status = 0,
     .printed = R"({"error_code":null,"res_data":"{}"})"},
    {.name = "GetCameraLightTime",
     .args = {"CameraLight", "GetCameraLightTime"},
     .status = 0,
     .printed = R"({"error_code":null,"res_data":"{\"time\":)"},
    {.name = "IsCameraLightOn",
     .args = {"CameraLight", "IsCameraLightOn"},
     .status = 0,
     .printed = R"({"error_code":null,"res_data":"{\"turned_on\":)"},
    {.name = "TurnCameraLightOnForTime",
     .args = {"CameraLight", "TurnCameraLightOnForTime", R"({"time":9})"},
     .status = 0,
     .printed = R"({"error_code":null,"res_data":"{}"})"},
    {.name = "SetCameraLightOff",
     .args = {"CameraLight", "SetCameraLightOff"},
     .status = 0,
     .printed = R"({"error_code":null,"res_data":"{}"})"},
    {.name = "service name in other case",
     .args = {"cameraLIGHT", "isCameraLightOn"},
     .status = 0,
     .printed = R"({"error_code":null,"res_data":"{\"turned_on\":)"},
    {.name = "unknown service",
     .args = {"Camera", "GetCameraLightTime"},
     .status = 1,
     .printed = R"({"error_code":"80010001","res_data":null})",
     .codeName = "General/InvalidRequestParameter"},
    {.name = "unknown action",
     .args = {"CameraLight", "Blink"},
     .status = 1,
     .printed = R"({"error_code":"80010001","res_data":null})",
     .codeName = "General/InvalidRequestParameter"},
    {.name = "version not a number",
     .args = {"--req-version", "one", "CameraLight", "IsCameraLightOn"},
     .status = 1,
     .printed = R"({"error_code":"80010001","res_data":null})",
     .codeName = "General/InvalidRequestParameter"},
    {.name = "a key missing",
     .args = {"--raw", R"({"service_name":"CameraLight","req_version":"1","req_action":"IsCameraLightOn"})"},
     .status = 1,
     .printed = R"({"error_code":"80010001","res_data":null})",
     .codeName = "General/InvalidRequestParameter"},
    {.name = "req_data not a text",
     .args = {"--raw", R"({"service_name":"CameraLight","req_version":"1","req_action":"TurnCameraLightOnForTime","req_data":{"time":1}})"},
     .status = 1,
     .printed = R"({"error_code":"80020001","res_data":null})",
     .codeName = "CameraLight/InvalidRequestData"},
    {.name = "req_data not JSON",
     .args = {"CameraLight", "TurnCameraLightOnForTime", "time=1"},
     .status = 1,
     .printed = R"({"error_code":"80020001","res_data":null})",
     .codeName = "CameraLight/InvalidRequestData"},
    {.name = "time out of range",
     .args = {"CameraLight", "TurnCameraLightOnForTime", R"({"time":256})"},
     .status = 1,
     .printed = R"({"error_code":"80020001","res_data":null})",
     .codeName = "CameraLight/InvalidRequestData"},
    {.name = "time given twice",
     .args = {"CameraLight", "TurnCameraLightOnForTime", R"({"time":1,"time":2})"},
     .status = 1,
     .printed = R"({"error_code":"80020001","res_data":null})",
     .codeName = "CameraLight/InvalidRequestData"},
    {.name = "data no object",
     .args = {"CameraLight", "TurnCameraLightOnForTime", "null"},
     .status = 1,
     .printed = R"({"error_code":"80010000","res_data":null})",
     .codeName = "General/Unknown"},
    {.name = "raw set not an object",
     .args = {"--raw", "[]"},
     .status = 2,
     .printed = "--raw needs a JSON object"},
    {.name = "action missing",
     .args = {"CameraLight"},
     .status = 2,
     .printed = "SERVICE and ACTION are required"},
};

// One service process answers all rows. It starts before the first row and is deleted after the
// last, which also removes its directory.
class ClientRows : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static Service* service_;
};
Service* ClientRows::service_ = nullptr;

// Each row is one client run, so one connection: the light's state does not
// carry over from row to row (see HangingUpSwitchesTheLightOff).
TEST_P(ClientRows, PrintsTheResponse) {
  ASSERT_TRUE(service_->ready) << service_->process().output;
  const Row& row = GetParam();
  ClientRun run = RunClient(service_->path, row.args);
  EXPECT_EQ(run.status, row.status) << run.output;
  EXPECT_NE(run.output.find(row.printed), std::string::npos) << run.output;
  // Error rows must show the readable name of the code as well as the number.
  if (!row.codeName.empty()) {
    EXPECT_NE(run.output.find(row.codeName), std::string::npos) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ClientRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) { return CaseName(p.param.name); });

TEST(EndToEnd, WithoutADeviceOpeningFails) {
  // The empty list replaces the default arguments, so --simulated-device is not passed. The
  // service still comes up; the missing device shows only in the answer to a request.
  Service service(std::vector<std::string>{});
  ASSERT_TRUE(service.ready) << service.process().output;
  ClientRun run = RunClient(service.path, {"CameraLight", "GetCameraLightTime"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find(R"({"error_code":"80011001","res_data":null})"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("General/SystemInterfaceDeviceNotFound"), std::string::npos) << run.output;
}

TEST(EndToEnd, ClientUsageAndConnectionErrors) {
  ClientRun help = RunClient("", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: granitor-appservice-client"), std::string::npos);
  // No response arrives at all, hence 2 and not the 1 of an error response.
  ClientRun nobody = RunClient("/nonexistent/appservice.sock", {"CameraLight", "IsCameraLightOn"});
  EXPECT_EQ(nobody.status, 2);
  EXPECT_NE(nobody.output.find("cannot connect to /nonexistent/appservice.sock"), std::string::npos) << nobody.output;
}

// A client that hangs up ends its connection's task: the light goes off
// before the host closes the connection.
TEST(EndToEnd, HangingUpSwitchesTheLightOff) {
  Service service;
  ASSERT_TRUE(service.ready) << service.process().output;
  {
    // The steps share one connection because the light's state lasts only as long as it does.
    // Reusing id 1 is allowed, since each answer is read before the next request goes out.
    test_support::LineClient first(service.path);
    const std::pair<std::string, std::string> steps[] = {
        {"SetCameraLightOn", "{}"},      {"GetCameraLightTime", R"({"time":6})"},
        {"IsCameraLightOn", R"({"turned_on":true})"}, {"SetCameraLightOff", "{}"},
        {"IsCameraLightOn", R"({"turned_on":false})"},
    };
    for (const auto& [action, result] : steps) {
      ASSERT_TRUE(first.Send(Request(1, action)));
      EXPECT_EQ(ReadFrame(first).at("message"), (json{{"error_code", nullptr}, {"res_data", result}})) << action;
    }
    // Leaves the light on with a time that differs from 0, so the second connection can tell
    // whether it was switched off.
    ASSERT_TRUE(first.Send(Request(1, "TurnCameraLightOnForTime", R"({"time":200})")));
    EXPECT_EQ(ReadFrame(first).at("message").at("error_code"), nullptr);
    ASSERT_TRUE(first.Send(Request(1, "GetCameraLightTime")));
    EXPECT_EQ(ReadFrame(first).at("message").at("res_data"), R"({"time":200})");
    // Closes only the sending side. The client can still read, and so waits for the service to
    // close its end; by then the light must be off, and the next connection does not race with the
    // cleanup.
    first.ShutdownWrite();
    EXPECT_TRUE(first.ReadsEnd());
  }
  test_support::LineClient second(service.path);
  ASSERT_TRUE(second.Send(Request(1, "GetCameraLightTime")));
  EXPECT_EQ(ReadFrame(second).at("message").at("res_data"), R"({"time":0})");
}

// SIGTERM from a service manager, SIGINT from Ctrl-C.
TEST(EndToEnd, TerminationEndsTheServiceCleanly) {
  // Each signal gets a new service, since the first one has exited.
  for (int signal : {SIGTERM, SIGINT}) {
    Service service;
    ASSERT_TRUE(service.ready) << service.process().output;
    test_support::LineClient client(service.path);
    // The light is on and the client still connected when the signal arrives, so the service has a
    // live connection to wind up before it exits.
    ASSERT_TRUE(client.Send(Request(1, "TurnCameraLightOnForTime", R"({"time":200})")));
    EXPECT_EQ(ReadFrame(client).at("message").at("error_code"), nullptr);
    service.process().Signal(signal);
    // 0 only when every task has completed its deferral: the light was switched off.
    EXPECT_EQ(service.process().Wait(), 0) << service.process().output;
    EXPECT_TRUE(client.ReadsEnd());
    // The service made this socket file itself and must remove it, unlike the one handed over in
    // SocketActivation.
    EXPECT_FALSE(fs::exists(service.path));
  }
}

TEST(EndToEnd, ThousandOverlappingRequestsOnOneConnection) {
  Service service;
  ASSERT_TRUE(service.ready) << service.process().output;
  test_support::LineClient c(service.path);
  // The window equals the limit of 64 requests in flight that ProtocolErrors checks; a larger one
  // could draw refusals instead of answers.
  constexpr std::uint64_t kRequests = 1000, kWindow = 64;
  const char* actions[] = {"GetCameraLightTime", "IsCameraLightOn", "Blink", "SetCameraLightOn"};
  std::map<std::uint64_t, int> answers;
  std::uint64_t sent = 0, received = 0;
  while (received < kRequests) {
    std::string burst;
    // The first pass sends ids 0 to 63 in one write. After that each frame read frees one place,
    // so each pass adds one request until all 1000 are sent.
    for (; sent < kRequests && sent - received < kWindow; ++sent) burst += Request(sent, actions[sent % 4]);
    if (!burst.empty()) {
      ASSERT_TRUE(c.Send(burst));
    }
    json frame = ReadFrame(c);
    ASSERT_TRUE(frame.contains("message")) << frame.dump();
    std::uint64_t id = frame.at("id");
    ++answers[id];
    // Answers are matched by id, not by order. Id 6 has remainder 2 and so asked for "Blink", the
    // unknown action; the other three must succeed.
    EXPECT_EQ(frame.at("message").at("error_code"), id % 4 == 2 ? json("80010001") : json(nullptr)) << id;
    ++received;
  }
  // 1000 frames over 1000 different ids: no request was lost and none was answered twice.
  EXPECT_EQ(answers.size(), kRequests);
  for (auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
}

TEST(EndToEnd, SixtyFourConnectionsAtOnce) {
  Service service;
  ASSERT_TRUE(service.ready) << service.process().output;
  std::vector<std::unique_ptr<test_support::LineClient>> clients;
  // All connections are open before the first request is sent, and all requests are sent before
  // the first answer is read.
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<test_support::LineClient>(service.path));
    ASSERT_GE(clients.back()->fd(), 0);
  }
  // The same id on every connection is no clash, because ids count per connection.
  for (auto& c : clients) ASSERT_TRUE(c->Send(Request(7, "IsCameraLightOn")));
  for (auto& c : clients) {
    json frame = ReadFrame(*c);
    EXPECT_EQ(frame.at("id"), 7);
    EXPECT_EQ(frame.at("message").at("error_code"), nullptr) << frame.dump();
  }
}

// All in one write, so the ids are judged before any request is answered.
TEST(EndToEnd, ProtocolErrors) {
  Service service;
  ASSERT_TRUE(service.ready) << service.process().output;
  test_support::LineClient c(service.path);
  // Three malformed lines: cut-off JSON, an id that is a string, and a message that is an array.
  // Only the third has a usable id, so its error carries 1 and the others null.
  std::string burst = "{\"id\":\n{\"id\":\"1\",\"message\":{}}\n{\"id\":1,\"message\":[]}\n";
  // These are 65 requests: ids 10 to 73 fill the 64 places and 74 is one too many.
  for (std::uint64_t id = 10; id < 75; ++id) burst += Request(id, "IsCameraLightOn");
  // Id 10 is still unanswered here. All places are taken too, yet the expected error names the
  // duplicate, so that check comes before the limit.
  burst += Request(10, "IsCameraLightOn");
  ASSERT_TRUE(c.Send(burst));
  std::vector<json> errors;
  std::set<std::uint64_t> answered;
  // 69 frames in all: 3 for the malformed lines, 64 answers and 2 refusals.
  while (answered.size() + errors.size() < 3 + 64 + 2) {
    json frame = ReadFrame(c);
    ASSERT_TRUE(frame.is_object()) << frame.dump();
    // Answers may arrive between errors, so the two are kept apart. Errors stay in arrival order,
    // which the comparison below relies on.
    if (frame.contains("error")) errors.push_back(frame);
    else answered.insert(frame.at("id").get<std::uint64_t>());
  }
  std::vector<json> expected = {
      json::parse(R"({"id":null,"error":"line is not JSON"})"),
      json::parse(R"({"id":null,"error":"\"id\" is not an integer from 0 to 2^53"})"),
      json::parse(R"({"id":1,"error":"\"message\" is not an object"})"),
      json::parse(R"({"id":74,"error":"more than 64 requests in flight"})"),
      json::parse(R"({"id":10,"error":"\"id\" is already in flight"})"),
  };
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(answered.size(), 64u);
  // The shift binds before the |, so this is 1048576 | 1 = 1048577 spaces, one byte over 1 MiB.
  std::string tooLong(std::size_t{1} << 20 | 1, ' ');
  c.Send(tooLong + "\n");
  EXPECT_EQ(ReadFrame(c), json::parse(R"({"id":null,"error":"line longer than 1 MiB; closing the connection"})"));
  EXPECT_TRUE(c.ReadsEnd());
}

// Whether uid can run the built program (every folder above it must let it through).
bool CanRun(uid_t uid) {
  // The switch of user happens in a child, so the test process keeps its own rights.
  pid_t child = fork();
  if (child == 0) {
    // The group must change first: once the uid is no longer root, setgid would be refused.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    // access() judges by the real uid, which setuid changes too when called by root. _exit ends
    // the child without running the test program's exit handlers.
    _exit(access(GRANITOR_APPSERVICE_PATH, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(EndToEnd, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service or a client as another uid";
  if (!CanRun(kNobody)) GTEST_SKIP() << "uid 65534 cannot reach the built program (a folder above it is private)";
  // The service runs as nobody; this client (root) passes the file's mode, so
  // what refuses it is the peer-uid check.
  {
    Service service({"--simulated-device"}, kNobody);
    ASSERT_TRUE(service.ready) << service.process().output;
    test_support::LineClient c(service.path);
    ASSERT_GE(c.fd(), 0);
    // The result is not checked, since the service may have closed the connection already. What
    // counts is that the stream ends without an answer.
    c.Send(Request(1, "IsCameraLightOn"));
    EXPECT_TRUE(c.ReadsEnd());
  }
  // A client of another uid does not get past the socket's mode.
  Service service;
  ASSERT_TRUE(service.ready) << service.process().output;
  pid_t child = fork();
  if (child == 0) {
    // The exit code tells the failures apart: 3 when the user could not be switched, 4 when the
    // connection succeeded or failed for a reason other than EACCES.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    test_support::LineClient c(service.path);
    _exit(c.fd() < 0 && c.error() == EACCES ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Prints the raw wait status, in which the exit code sits above the low 8 bits: on Linux, exit
  // code 4 shows as 1024.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(EndToEnd, SocketActivation) {
  char pattern[] = "/tmp/appservice-e2e-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  std::string path = (dir / "activated.sock").string();
  // The test plays the service manager: it binds and listens itself, then hands the descriptor
  // over through listeningFd, so the program gets no --socket argument.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is never copied over, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  {
    Process service(GRANITOR_APPSERVICE_PATH, {.args = {"--appservice", "--simulated-device"}, .listeningFd = fd});
    ASSERT_TRUE(service.ReadUntil("serving the app service on the socket handed over")) << service.output;
    test_support::LineClient c(path);
    ASSERT_TRUE(c.Send(Request(1, "IsCameraLightOn")));
    EXPECT_EQ(ReadFrame(c).at("message").at("error_code"), nullptr);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.output;
  }
  EXPECT_TRUE(fs::exists(path));  // a socket handed over is not removed
  close(fd);
  fs::remove_all(dir);
}

}  // namespace
