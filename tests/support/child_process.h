#pragma once
// A program run as a child process for tests: its standard output (and, unless asked otherwise,
// its standard error) in one pipe that the test reads, waits bounded so that a hung child fails
// a test instead of hanging it.
//
// Everything the child needs is prepared before fork, so that between fork and exec it makes
// only system calls: the test process has threads, and a lock one of them held at fork time
// would never be released in the child.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

class ChildProcess {
 public:
  static constexpr auto kBound = std::chrono::seconds(60);

  struct Options {
    std::vector<std::string> args = {};
    std::optional<uid_t> uid = std::nullopt;  // run as this uid (and gid) instead
    int listeningFd = -1;                     // handed over as descriptor 3 with LISTEN_PID / LISTEN_FDS
    bool captureStderr = true;                // false: standard error stays the test's
  };

  ChildProcess(const std::string& program, Options options) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = options.args;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "LISTEN_PID=", 11) != 0 && std::strncmp(*e, "LISTEN_FDS=", 11) != 0) env.emplace_back(*e);
    // LISTEN_PID names the child, which the parent learns only from fork: the child writes its
    // own pid into the digits reserved here.
    const std::size_t pidDigits = 10;
    std::size_t listenPid = env.size();
    if (options.listeningFd >= 0) {
      env.push_back("LISTEN_PID=" + std::string(pidDigits, '0'));
      env.push_back("LISTEN_FDS=1");
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* pidField = options.listeningFd >= 0 ? envp[listenPid] + 11 : nullptr;

    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      if (options.captureStderr) dup2(out[1], STDERR_FILENO);
      if (options.listeningFd >= 0) {
        dup2(dup(options.listeningFd), 3);  // the copy has no close-on-exec, even when it is fd 3 already
        // The pid in decimal without leading zeros, left aligned and the rest cut off.
        char digits[pidDigits];
        std::size_t n = 0;
        for (pid_t p = getpid(); p > 0 && n < pidDigits; p /= 10) digits[n++] = char('0' + p % 10);
        for (std::size_t i = 0; i < n; ++i) pidField[i] = digits[n - 1 - i];
        pidField[n] = '\0';
      }
      if (options.uid && (setgroups(0, nullptr) != 0 || setgid(*options.uid) != 0 || setuid(*options.uid) != 0))
        _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return;
    }
    out_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool Started() const { return pid_ > 0; }

  // Reads the output until it holds text; false when it ends or the bound passes first.
  bool ReadUntil(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (output.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The exit status after reading all output; -1 when it did not exit normally within the bound.
  int Wait() {
    ReadUntil(std::string(1, '\0'));
    auto deadline = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int sig) { kill(pid_, sig); }

  std::string output;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace test_support
