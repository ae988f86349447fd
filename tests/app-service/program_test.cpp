// The built program run as a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Generous bounds so that a hung child fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(60);

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), GRANITOR_APPSERVICE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool Started() const { return pid_ > 0; }

  // Reads standard output until it holds text or ends; false when the bound passes first.
  bool ReadUntil(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (output.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return output.find(text) != std::string::npos;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void ReadToEnd() { ReadUntil(std::string(1, '\0')); }

  // The exit status, or -1 when the child did not exit normally within the bound.
  int Wait() {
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

TEST(Program, HelpPrintsTheUsage) {
  Child child({"--help"});
  ASSERT_TRUE(child.Started());
  child.ReadToEnd();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.output.find("usage: granitor-appservice"), std::string::npos);
  EXPECT_NE(child.output.find("--simulated-device"), std::string::npos);
}

TEST(Program, AnUnknownArgumentIsAUsageError) {
  Child child({"--no-such-option"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 2);
}

struct Ending {
  const char* name;
  int signal;
  std::vector<std::string> args;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class UserLaunch : public ::testing::TestWithParam<Ending> {};

TEST_P(UserLaunch, ShowsThePageUntilItIsEnded) {
  Child child(GetParam().args);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.ReadUntil("camera-light service")) << child.output;
  child.Signal(GetParam().signal);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.output, "GranitorSDK camera-light service: it serves other applications; there is nothing to do here.\n");
}

INSTANTIATE_TEST_SUITE_P(Program, UserLaunch,
                         ::testing::ValuesIn(std::vector<Ending>{
                             {.name = "ended_by_SIGTERM", .signal = SIGTERM, .args = {}},
                             {.name = "ended_by_SIGINT", .signal = SIGINT, .args = {}},
                             {.name = "with_the_simulated_device", .signal = SIGTERM, .args = {"--simulated-device"}},
                         }),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
