// Load and fault soak of the camera-light app service: starts the program on the simulated
// driver, drives it with N clients of M overlapping requests each over its Unix socket, and
// measures the same load against a bare echo server over the same framing in the same run.
//
// Checked (exit status 1 when any check fails): every id answered exactly once; every answer
// a success, or in the soak a failure code that a fault in force during that request can cause;
// the program's open descriptors and resident memory not growing between the first and the last
// tenth of the run, and its descriptors back to their count before the load once every client has
// hung up; the light off ({"time":0} read on a new connection) after the last client hung up;
// the program ending with status 0 on SIGTERM. Throughput and latency are reported, not checked.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app-service/CameraLightDetailCode.h"
#include "app-service/GeneralDetailCode.h"
#include "app-service/ServiceCode.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace GranitorSDK::Service;

constexpr char kUsage[] =
    "usage: granitor-appservice-load [--clients N] [--requests M] [--window W] [--soak SEED]\n"
    "                                [--program PATH] [--timeout SECONDS]\n"
    "       granitor-appservice-load --help\n"
    "\n"
    "Starts granitor-appservice --appservice --simulated-device on a socket in a private temporary\n"
    "folder and sends N clients x M requests, at most W in flight per client, first to a bare echo\n"
    "server over the same framing, then to the service; reports throughput and the p50 and p99 round\n"
    "trip of each and their ratio.\n"
    "  --clients N        clients, each on its own connection (default 64, 1-64)\n"
    "  --requests M       requests per client after one that opens its session (default 1000)\n"
    "  --window W         requests in flight per client (default 64, 1-64)\n"
    "  --soak SEED        fault soak: the program switches the simulated driver's faults at random\n"
    "                     (--simulated-faults SEED); clients mix all actions and reconnect at random\n"
    "  --program PATH     the program (default: granitor-appservice beside this one)\n"
    "  --timeout SECONDS  the bound on the whole run (default 600)\n"
    "\n"
    "Exit status: 0 when every check passed, 1 when one failed, 2 on a usage or start-up error.\n";

constexpr std::size_t kMaxWindow = 64;  // the service's bound on requests in flight
constexpr std::size_t kMaxClients = 64;  // the simulated driver's session table
constexpr auto kHangUpBound = std::chrono::seconds(30);

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The failure code as the service writes it ("80010000").
std::string Code(ServiceCode service, std::uint16_t detail) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X",
                0x80000000u | (static_cast<unsigned>(service) << 16) | static_cast<unsigned>(detail));
  return text;
}
const std::string kUnknown = Code(ServiceCode::General, static_cast<std::uint16_t>(GeneralDetailCode::Unknown));
const std::string kDeviceNotFound =
    Code(ServiceCode::General, static_cast<std::uint16_t>(GeneralDetailCode::SystemInterfaceDeviceNotFound));
const std::string kDeviceNotExist =
    Code(ServiceCode::CameraLight, static_cast<std::uint16_t>(CameraLightDetailCode::DeviceNotExist));

// The failure codes each fault of --simulated-faults can cause. A failed driver call, a busy
// reply and a wrong answer to the session key reach the client as General/Unknown; a wrong driver
// proof fails the driver's authentication, which the component reports as the driver not found
// (General/SystemInterfaceDeviceNotFound), as it does a device interface withdrawn (or
// General/Unknown when it goes between the search and opening the device found); a device
// reported absent is CameraLight/DeviceNotExist. A failing session probe is taken as sessions
// supported and causes no failure.
const std::map<std::string, std::set<std::string>>& FaultCodes() {
  static const std::map<std::string, std::set<std::string>> codes = {
      {"busy", {kUnknown}},
      {"capsule-fails", {kUnknown}},
      {"probe-fails", {}},
      {"handshake-fails", {kUnknown}},
      {"device-absent", {kDeviceNotExist}},
      {"wrong-md", {kDeviceNotFound}},
      {"wrong-z", {kUnknown}},
      {"unplugged", {kDeviceNotFound, kUnknown}},
  };
  return codes;
}

struct Options {
  std::size_t clients = 64;
  std::size_t requests = 1000;
  std::size_t window = 64;
  std::optional<std::uint64_t> soakSeed;
  std::string program;
  std::chrono::seconds timeout{600};
};

// Everything that fails a check is collected here and printed at the end.
class Findings {
 public:
  void Add(const std::string& text) {
    std::lock_guard guard(lock_);
    if (texts_.size() < 20) texts_.push_back(text);
    ++count_;
  }
  bool Empty() {
    std::lock_guard guard(lock_);
    return count_ == 0;
  }
  void Print() {
    std::lock_guard guard(lock_);
    for (const auto& t : texts_) std::printf("FAILED: %s\n", t.c_str());
    if (count_ > texts_.size()) std::printf("FAILED: ... %zu more\n", count_ - texts_.size());
  }

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
  std::size_t count_ = 0;
};

// A point all clients reach and a gate the main thread opens; waits are bounded by the run's
// deadline.
class Rendezvous {
 public:
  void Arrive() {
    std::lock_guard guard(lock_);
    ++arrived_;
    changed_.notify_all();
  }
  bool WaitArrived(std::size_t n, Clock::time_point deadline) {
    std::unique_lock lock(lock_);
    return changed_.wait_until(lock, deadline, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitOpen(Clock::time_point deadline) {
    std::unique_lock lock(lock_);
    return changed_.wait_until(lock, deadline, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool open_ = false;
};

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what has come (waiting until the deadline for something); false at the end of the
// stream, on an error or at the deadline.
bool Receive(int fd, std::string& buffer, Clock::time_point deadline, bool& timedOut) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// The bare echo server: one line in, the same line out, a thread per connection.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 128) != 0)
      throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~EchoServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listener_);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string buffer;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end = buffer.rfind('\n');
      if (end == std::string::npos) continue;
      if (!SendAll(fd, std::string_view(buffer).substr(0, end + 1))) break;
      buffer.erase(0, end + 1);
    }
    close(fd);
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds to it
};

// The program under test, with its standard input and output on pipes: its output is read on a
// thread of its own (the soak's fault lines), and closing its input ends the faults.
class Service {
 public:
  struct FaultSpan {
    std::string name;
    std::int64_t on, off;
  };

  Service(const Options& options, const std::string& socketPath) {
    std::vector<std::string> args = {options.program, "--appservice", "--simulated-device", "--socket", socketPath};
    if (options.soakSeed) args.insert(args.end(), {"--simulated-faults", std::to_string(*options.soakSeed)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot create pipes");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) throw std::runtime_error("cannot start " + options.program);
    reader_ = std::thread([this, socketPath] { Read("serving the app service on " + socketPath); });
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    EndFaults();
    reader_.join();
    close(output_);
  }

  pid_t pid() const { return pid_; }

  bool WaitReady(Clock::time_point deadline) {
    std::unique_lock lock(lock_);
    return changed_.wait_until(lock, deadline, [&] { return ready_ || ended_; }) && ready_;
  }
  // Closes the program's standard input and waits until it reports its faults off.
  bool EndFaults(std::optional<Clock::time_point> deadline = std::nullopt) {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (!deadline) return true;
    std::unique_lock lock(lock_);
    return changed_.wait_until(lock, *deadline, [&] { return faultsOff_ || ended_; }) && faultsOff_;
  }
  std::vector<FaultSpan> Faults() {
    std::lock_guard guard(lock_);
    return spans_;
  }
  std::size_t OpenFaults() {
    std::lock_guard guard(lock_);
    return open_.size();
  }
  // SIGTERM, then its exit status (-1 when it did not exit normally within the bound).
  int Terminate(Clock::time_point deadline) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Until the end of its output (the program's exit).
  void Read(const std::string& readyLine) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        Line(buffer.substr(0, nl), readyLine);
        buffer.erase(0, nl + 1);
      }
    }
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }
  void Line(const std::string& line, const std::string& readyLine) {
    char name[64], state[8];
    long long at = 0;
    std::lock_guard guard(lock_);
    if (std::sscanf(line.c_str(), "simulated-fault %63s %7s %lld", name, state, &at) == 3) {
      if (std::strcmp(state, "on") == 0) open_[name] = at;
      else if (auto it = open_.find(name); it != open_.end()) {
        spans_.push_back({name, it->second, at});
        open_.erase(it);
      }
    } else if (line == "simulated-faults off") {
      faultsOff_ = true;
    } else {
      if (line.find(readyLine) != std::string::npos) ready_ = true;
      std::fprintf(stderr, "[service] %s\n", line.c_str());
    }
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false, ended_ = false, faultsOff_ = false;
  std::map<std::string, std::int64_t> open_;
  std::vector<FaultSpan> spans_;
};

// One answer as a client saw it. start is the send time of the oldest request in flight on the
// connection when this one was sent: a request can join an open that an earlier one started.
struct Answer {
  std::uint64_t id;
  std::int64_t start, sent, received;
  std::string code;  // empty for success
  std::string action;
};

struct Phase {
  std::string socket;
  bool echo = false;
  bool soak = false;
  Rendezvous warm, done, final;
  std::atomic<std::ptrdiff_t> connections{0};  // connected and not yet ended by the service
};

std::string RequestLine(std::uint64_t id, const std::string& action, const std::string& data) {
  std::string escaped;
  for (char c : data) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"id\":" + std::to_string(id) +
         ",\"message\":{\"service_name\":\"CameraLight\",\"req_version\":\"1\",\"req_action\":\"" + action +
         "\",\"req_data\":\"" + escaped + "\"}}\n";
}

// One client: a session-opening request, the measured requests (in connection cycles of random
// length in the soak), then after the main thread's go a final request that must succeed, and
// the hang-up, waiting until the service ends the connection.
class Client {
 public:
  Client(Phase& phase, const Options& options, std::size_t index, Findings& findings,
         std::atomic<std::size_t>& completed, Clock::time_point deadline)
      : phase_(phase),
        options_(options),
        findings_(findings),
        completed_(completed),
        deadline_(deadline),
        firstId_(index * (options.requests + 2)),
        random_(options.soakSeed.value_or(0) * 1000003u + index),
        answered_(options.requests + 2, 0) {}

  std::vector<Answer> answers;
  std::vector<std::int64_t> latencies;  // of the measured requests, in nanoseconds

  void Run() {
    bool ok = Open() && Exchange(1, false);
    phase_.warm.Arrive();
    ok = phase_.warm.WaitOpen(deadline_) && ok;
    std::size_t left = options_.requests;
    while (ok && left > 0) {
      std::size_t cycle = left;
      if (phase_.soak) cycle = std::min<std::size_t>(left, std::uniform_int_distribution<std::size_t>(1, 200)(random_));
      ok = (fd_ >= 0 || Open()) && Exchange(cycle, true);
      left -= std::min(left, cycle);
      if (ok && phase_.soak && left > 0) ok = HangUp();
    }
    phase_.done.Arrive();
    ok = phase_.done.WaitOpen(deadline_) && ok;
    if (ok && !phase_.echo) ok = (fd_ >= 0 || Open()) && Exchange(1, false);
    if (ok) HangUp();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    phase_.final.Arrive();
    for (std::size_t i = 0; ok && i < next_; ++i)
      if (answered_[i] != 1) Fail("id " + std::to_string(firstId_ + i) + " answered " + std::to_string(answered_[i]) + " times");
  }

 private:
  void Fail(const std::string& text) { findings_.Add((phase_.echo ? "echo: " : "service: ") + text); }

  bool Open() {
    ++phase_.connections;
    fd_ = Connect(phase_.socket);
    if (fd_ < 0) --phase_.connections;
    if (fd_ < 0) Fail("cannot connect to " + phase_.socket + ": " + std::strerror(errno));
    buffer_.clear();
    return fd_ >= 0;
  }

  // The service sees the end of the stream, switches the light off and ends the connection.
  bool HangUp() {
    shutdown(fd_, SHUT_WR);
    auto deadline = std::min(deadline_, Clock::now() + kHangUpBound);
    bool timedOut = false;
    while (Receive(fd_, buffer_, deadline, timedOut)) {
    }
    close(fd_);
    fd_ = -1;
    if (!timedOut) --phase_.connections;  // the service has closed its end
    if (timedOut) Fail("the connection was not ended after the client hung up");
    if (!buffer_.empty()) Fail("unexpected line after the hang-up: " + buffer_.substr(0, 200));
    return !timedOut && buffer_.empty();
  }

  std::pair<std::string, std::string> NextAction(bool measured) {
    if (!phase_.soak || !measured) return {"GetCameraLightTime", "{}"};
    switch (std::uniform_int_distribution<int>(0, 4)(random_)) {
      case 0: return {"SetCameraLightOn", "{}"};
      case 1: return {"SetCameraLightOff", "{}"};
      case 2: return {"IsCameraLightOn", "{}"};
      case 3:
        return {"TurnCameraLightOnForTime",
                "{\"time\":" + std::to_string(std::uniform_int_distribution<int>(0, 255)(random_)) + "}"};
      default: return {"GetCameraLightTime", "{}"};
    }
  }

  // Sends count requests, at most the window in flight, and takes every answer.
  bool Exchange(std::size_t count, bool measured) {
    struct InFlight {
      std::int64_t sent;
      std::int64_t start;
      std::string action;
    };
    std::map<std::uint64_t, InFlight> inFlight;
    std::size_t sent = 0, received = 0;
    while (received < count) {
      std::string burst;
      const std::int64_t now = Now();
      for (; sent < count && inFlight.size() < options_.window; ++sent) {
        const std::uint64_t id = firstId_ + next_++;
        auto [action, data] = NextAction(measured);
        std::int64_t start = now;
        for (const auto& [other, f] : inFlight) start = std::min(start, f.sent);
        inFlight[id] = {now, start, action};
        burst += RequestLine(id, action, data);
      }
      if (!burst.empty() && !SendAll(fd_, burst)) {
        Fail("the connection broke while sending");
        return false;
      }
      bool timedOut = false;
      if (!Receive(fd_, buffer_, deadline_, timedOut)) {
        Fail(timedOut ? "no answer before the run's deadline" : "the connection ended with requests in flight");
        return false;
      }
      const std::int64_t at = Now();
      std::size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        json frame = json::parse(line, nullptr, false);
        if (!frame.is_object() || !frame.contains("id") || !frame["id"].is_number_unsigned()) {
          Fail("not an answer: " + line.substr(0, 200));
          return false;
        }
        const auto id = frame["id"].get<std::uint64_t>();
        if (id < firstId_ || id >= firstId_ + answered_.size()) {
          Fail("answer to an id never sent: " + line.substr(0, 200));
          return false;
        }
        ++answered_[id - firstId_];
        auto it = inFlight.find(id);
        if (it == inFlight.end()) {
          Fail("answer to an id not in flight: " + line.substr(0, 200));
          continue;
        }
        Answer answer{id, it->second.start, it->second.sent, at, {}, it->second.action};
        if (!phase_.echo && !Judge(frame, line, answer)) return false;
        if (measured) {
          latencies.push_back(at - it->second.sent);
          ++completed_;
        }
        if (!phase_.echo) answers.push_back(std::move(answer));
        inFlight.erase(it);
        ++received;
      }
    }
    return true;
  }

  // Takes the failure code; the result data of a success must fit its action.
  bool Judge(const json& frame, const std::string& line, Answer& answer) {
    if (!frame.contains("message") || !frame["message"].is_object() || !frame["message"].contains("error_code")) {
      Fail("not a response set: " + line.substr(0, 200));
      return false;
    }
    const json& message = frame["message"];
    if (message["error_code"].is_string()) {
      answer.code = message["error_code"].get<std::string>();
      return true;
    }
    if (!message["error_code"].is_null() || !message.contains("res_data") || !message["res_data"].is_string()) {
      Fail("malformed success: " + line.substr(0, 200));
      return true;
    }
    const std::string data = message["res_data"].get<std::string>();
    json result = json::parse(data, nullptr, false);
    bool fits = false;
    if (answer.action == "GetCameraLightTime")
      fits = result.is_object() && result.size() == 1 && result.contains("time") && result["time"].is_number_unsigned() &&
             result["time"].get<std::uint64_t>() <= 255 && (phase_.soak || result["time"] == 0);
    else if (answer.action == "IsCameraLightOn")
      fits = result.is_object() && result.size() == 1 && result.contains("turned_on") && result["turned_on"].is_boolean();
    else
      fits = data == "{}";
    if (!fits) Fail("result data that does not fit " + answer.action + ": " + line.substr(0, 200));
    return true;
  }

  Phase& phase_;
  const Options& options_;
  Findings& findings_;
  std::atomic<std::size_t>& completed_;
  Clock::time_point deadline_;
  std::uint64_t firstId_;
  std::uint64_t next_ = 0;
  std::mt19937_64 random_;
  std::vector<unsigned> answered_;
  int fd_ = -1;
  std::string buffer_;
};

struct Sample {
  std::size_t completed;
  std::size_t fds;  // the service's own: its open descriptors less the clients' connections
  std::size_t rssKiB;
};

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

std::size_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct Figures {
  std::size_t requests = 0;
  double seconds = 0;
  double p50Us = 0, p99Us = 0;
  double Throughput() const { return seconds > 0 ? double(requests) / seconds : 0; }
};

Figures Summarize(std::vector<std::int64_t> latencies, double seconds) {
  Figures f;
  f.requests = latencies.size();
  f.seconds = seconds;
  if (latencies.empty()) return f;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    std::size_t i = std::min(latencies.size() - 1, static_cast<std::size_t>(q * double(latencies.size())));
    return double(latencies[i]) / 1000.0;
  };
  f.p50Us = at(0.50);
  f.p99Us = at(0.99);
  return f;
}

struct PhaseRun {
  Figures figures;
  std::vector<Answer> answers;
  std::vector<Sample> samples;
};

// Runs the clients against one server; samples the service's descriptors and memory while the
// measured requests run (once before, every millisecond, once after).
PhaseRun RunPhase(Phase& phase, const Options& options, Findings& findings, Clock::time_point deadline,
                  pid_t sampled, const std::function<void()>& beforeFinal) {
  std::atomic<std::size_t> completed{0};
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < options.clients; ++i)
    clients.push_back(std::make_unique<Client>(phase, options, i, findings, completed, deadline));
  for (auto& c : clients) threads.emplace_back([&c] { c->Run(); });

  PhaseRun run;
  auto sample = [&] {
    const std::size_t fds = OpenDescriptors(sampled);
    const auto connections = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, phase.connections.load()));
    run.samples.push_back({completed.load(), fds - std::min(fds, connections), ResidentKiB(sampled)});
  };
  if (!phase.warm.WaitArrived(options.clients, deadline)) findings.Add("the clients did not all start in time");
  if (sampled > 0) sample();
  const auto begin = Clock::now();
  phase.warm.Open();
  std::atomic<bool> sampling{sampled > 0};
  std::thread sampler([&] {
    while (sampling && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (sampling) sample();
    }
  });
  if (!phase.done.WaitArrived(options.clients, deadline)) findings.Add("the clients did not all finish in time");
  const auto end = Clock::now();
  sampling = false;
  sampler.join();
  if (sampled > 0) sample();
  beforeFinal();
  phase.done.Open();
  for (auto& t : threads) t.join();

  std::vector<std::int64_t> latencies;
  for (auto& c : clients) {
    latencies.insert(latencies.end(), c->latencies.begin(), c->latencies.end());
    run.answers.insert(run.answers.end(), c->answers.begin(), c->answers.end());
  }
  run.figures = Summarize(std::move(latencies), std::chrono::duration<double>(end - begin).count());
  return run;
}

// Every failure must come from a fault in force at some time between its start and its answer.
void JudgeFaults(const std::vector<Answer>& answers, const std::vector<Service::FaultSpan>& spans, Findings& findings,
                 std::map<std::string, std::size_t>& tally) {
  std::vector<Service::FaultSpan> byStart = spans;
  std::sort(byStart.begin(), byStart.end(), [](const auto& a, const auto& b) { return a.on < b.on; });
  for (const Answer& a : answers) {
    if (a.code.empty()) {
      ++tally["success"];
      continue;
    }
    std::string cause;
    for (const auto& s : byStart) {
      if (s.on > a.received) break;
      if (s.off < a.start) continue;
      auto codes = FaultCodes().find(s.name);
      if (codes != FaultCodes().end() && codes->second.count(a.code)) {
        cause = s.name;
        break;
      }
    }
    if (cause.empty())
      findings.Add("id " + std::to_string(a.id) + " (" + a.action + ") failed with " + a.code +
                   ", which no fault in force then causes");
    else
      ++tally[a.code + " under " + cause];
  }
}

// After the last client hung up: {"time":0} on a new connection.
void CheckLightOff(const std::string& socket, Clock::time_point deadline, Findings& findings) {
  int fd = Connect(socket);
  std::string buffer;
  bool timedOut = false;
  const bool answered = fd >= 0 && SendAll(fd, RequestLine(0, "GetCameraLightTime", "{}")) && [&] {
    while (buffer.find('\n') == std::string::npos)
      if (!Receive(fd, buffer, deadline, timedOut)) return false;
    return true;
  }();
  json frame = answered ? json::parse(buffer.substr(0, buffer.find('\n')), nullptr, false) : json();
  const json expected = json::parse(R"({"id":0,"message":{"error_code":null,"res_data":"{\"time\":0}"}})");
  if (frame != expected) findings.Add("the light is not off after the last client hung up: " + buffer.substr(0, 200));
  if (fd >= 0) {
    shutdown(fd, SHUT_WR);
    while (Receive(fd, buffer, deadline, timedOut)) {
    }
    close(fd);
  }
}

// The sanitizer the service runs under, read from the libraries it has mapped.
std::string SanitizerOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libasan.so") != std::string::npos) return "AddressSanitizer";
    if (line.find("/libtsan.so") != std::string::npos) return "ThreadSanitizer";
  }
#if defined(__SANITIZE_ADDRESS__)
  return "AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  return "ThreadSanitizer";
#else
  return "";
#endif
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) return line.substr(line.find(':') + 2);
  return "unknown";
}

// Parses a whole decimal number within [low, high].
bool Number(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return *end == '\0' && errno == 0 && value >= low && value <= high;
}

int Usage(const std::string& problem) {
  std::fprintf(stderr, "granitor-appservice-load: %s\n\n%s", problem.c_str(), kUsage);
  return 2;
}

std::string Program(const char* argv0) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  return (self.parent_path() / "granitor-appservice").string();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.program = Program(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t n = 0;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--clients" && Number(value, 1, kMaxClients, n)) {
      options.clients = n;
    } else if (arg == "--requests" && Number(value, 1, 100'000'000, n)) {
      options.requests = n;
    } else if (arg == "--window" && Number(value, 1, kMaxWindow, n)) {
      options.window = n;
    } else if (arg == "--soak" && Number(value, 0, UINT64_MAX, n)) {
      options.soakSeed = n;
    } else if (arg == "--timeout" && Number(value, 1, 86'400, n)) {
      options.timeout = std::chrono::seconds(n);
    } else if (arg == "--program" && value != nullptr && *value != '\0') {
      options.program = value;
    } else {
      return Usage(value == nullptr || arg.rfind("--", 0) != 0 ? "cannot read " + arg : "bad value for " + arg);
    }
    ++i;
  }
  const auto deadline = Clock::now() + options.timeout;
  char pattern[] = "/tmp/granitor-load-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Usage(std::string("cannot create a temporary folder: ") + std::strerror(errno));
  const fs::path dir = pattern;
  Findings findings;
  int result = 0;
  try {
    // Started before any thread of this program, so the child forks from one thread.
    Service service(options, (dir / "appservice.sock").string());
    if (!service.WaitReady(std::min(deadline, Clock::now() + std::chrono::seconds(60))))
      throw std::runtime_error("the service did not start");
    const std::size_t fdsBefore = OpenDescriptors(service.pid());
    const std::string sanitizer = SanitizerOf(service.pid());
    EchoServer echoServer((dir / "echo.sock").string());

    std::printf("granitor-appservice-load: %zu clients x %zu requests, window %zu, %s\n", options.clients,
                options.requests, options.window,
                options.soakSeed ? ("fault soak, seed " + std::to_string(*options.soakSeed) + ", all actions").c_str()
                                 : "GetCameraLightTime on an open session");
    std::printf("machine: %ld processors, %s\n", sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str());

    Phase echo;
    echo.socket = (dir / "echo.sock").string();
    echo.echo = true;
    PhaseRun echoRun = RunPhase(echo, options, findings, deadline, -1, [] {});

    Phase app;
    app.socket = (dir / "appservice.sock").string();
    app.soak = options.soakSeed.has_value();
    PhaseRun appRun = RunPhase(app, options, findings, deadline, service.pid(), [&] {
      if (app.soak && !service.EndFaults(deadline)) findings.Add("the service did not switch its faults off");
    });
    if (!app.final.WaitArrived(options.clients, deadline)) findings.Add("the clients did not all hang up");

    // The hang-ups' connections close on the service's side after they are answered.
    std::size_t fdsAfter = OpenDescriptors(service.pid());
    for (int i = 0; i < 2000 && fdsAfter > fdsBefore && Clock::now() < deadline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fdsAfter = OpenDescriptors(service.pid());
    }
    CheckLightOff(app.socket, deadline, findings);

    auto print = [](const char* name, const Figures& f) {
      std::printf("%-12s %zu requests in %.3f s: %.0f requests/s, round trip p50 %.1f us, p99 %.1f us\n", name,
                  f.requests, f.seconds, f.Throughput(), f.p50Us, f.p99Us);
    };
    print("echo server:", echoRun.figures);
    print("app service:", appRun.figures);
    if (echoRun.figures.p50Us > 0 && echoRun.figures.p99Us > 0 && echoRun.figures.Throughput() > 0)
      std::printf("app service / echo: p50 %.2fx, p99 %.2fx, throughput %.3fx\n",
                  appRun.figures.p50Us / echoRun.figures.p50Us, appRun.figures.p99Us / echoRun.figures.p99Us,
                  appRun.figures.Throughput() / echoRun.figures.Throughput());

    // Without the soak every answer must be a success.
    const auto spans = service.Faults();
    std::map<std::string, std::size_t> tally;
    JudgeFaults(appRun.answers, spans, findings, tally);
    if (app.soak) {
      std::map<std::string, std::size_t> switched;
      for (const auto& s : spans) ++switched[s.name];
      std::printf("faults switched on and off:");
      for (const auto& [name, n] : switched) std::printf(" %s %zu,", name.c_str(), n);
      std::printf(" (%zu spans)\n", spans.size());
      if (service.OpenFaults() != 0) findings.Add("a fault was switched on and never off");
    }

    std::printf("answers:");
    for (const auto& [what, n] : tally) std::printf(" %s %zu,", what.c_str(), n);
    std::printf("\n");

    // The first and the last tenth of the measured requests: the median of the service's own
    // descriptors (a leak raises it; a connection opening or closing at a sample does not), and
    // the most resident memory.
    const std::size_t total = options.clients * options.requests;
    auto tenth = [&](std::size_t t) {
      std::vector<std::size_t> fds;
      Sample most{0, 0, 0};
      for (const auto& s : appRun.samples) {
        if (s.completed * 10 < total * t || s.completed * 10 > total * (t + 1)) continue;
        fds.push_back(s.fds);
        most.rssKiB = std::max(most.rssKiB, s.rssKiB);
      }
      std::sort(fds.begin(), fds.end());
      most.fds = fds.empty() ? 0 : fds[fds.size() / 2];
      return most;
    };
    const Sample first = tenth(0), last = tenth(9);
    std::printf("service descriptors: %zu before the load; its own (less the clients' connections) %zu in the first "
                "tenth, %zu in the last (medians); %zu after the last client hung up\n",
                fdsBefore, first.fds, last.fds, fdsAfter);
    std::printf("service resident memory by tenth (MiB, the most in each):");
    for (std::size_t t = 0; t < 10; ++t) {
      const std::size_t kib = tenth(t).rssKiB;
      if (kib == 0) std::printf(" -");  // no sample in that tenth (a short run)
      else std::printf(" %.1f", double(kib) / 1024);
    }
    std::printf("\n");
    if (last.fds > first.fds) findings.Add("the service's open descriptors grew from the first to the last tenth");
    if (fdsAfter != fdsBefore) findings.Add("the service holds other descriptors after the last client hung up");
    // A tolerance for the allocator's own growth. A sanitizer's runtime holds freed memory back
    // (AddressSanitizer's quarantine) or grows its own records with the run, so there the figure
    // is reported only; LeakSanitizer judges the service's exit instead.
    const std::size_t rssTolerance = first.rssKiB / 4 + 4096;
    if (!sanitizer.empty())
      std::printf("resident memory not judged: the service runs under %s\n", sanitizer.c_str());
    else if (last.rssKiB > first.rssKiB + rssTolerance)
      findings.Add("the service's resident memory grew from the first to the last tenth beyond the tolerance");

    const int status = service.Terminate(std::min(deadline, Clock::now() + std::chrono::seconds(30)));
    if (status != 0) findings.Add("the service ended with status " + std::to_string(status) + " on SIGTERM");
    std::printf("every id answered once, light off after the last client, exit 0 on SIGTERM: %s\n",
                findings.Empty() ? "yes" : "no");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "granitor-appservice-load: %s\n", e.what());
    result = 2;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (result != 0) return result;
  findings.Print();
  std::printf("result: %s\n", findings.Empty() ? "pass" : "FAIL");
  return findings.Empty() ? 0 : 1;
}
