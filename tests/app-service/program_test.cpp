// The built program run as a child process.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// The program with its standard output in a pipe; its standard error stays the test's.
class Child : public test_support::ChildProcess {
 public:
  explicit Child(std::vector<std::string> args)
      : ChildProcess(GRANITOR_APPSERVICE_PATH, {.args = std::move(args), .captureStderr = false}) {}
};

TEST(Program, HelpPrintsTheUsage) {
  Child child({"--help"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0);
  // Looks for fragments only, so the wording of the help can change around them.
  EXPECT_NE(child.output.find("usage: granitor-appservice"), std::string::npos);
  EXPECT_NE(child.output.find("--simulated-device"), std::string::npos);
}

TEST(Program, AnUnknownArgumentIsAUsageError) {
  Child child({"--no-such-option"});
  ASSERT_TRUE(child.Started());
  // Status 2 keeps a usage error apart from the 0 of a normal end.
  EXPECT_EQ(child.Wait(), 2);
}

struct Ending {
  const char* name;
  int signal;
  std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, it
// would print the bytes of the struct.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class UserLaunch : public ::testing::TestWithParam<Ending> {};

TEST_P(UserLaunch, ShowsThePageUntilItIsEnded) {
  Child child(GetParam().args);
  ASSERT_TRUE(child.Started());
  // The page's text has to arrive before the signal is sent. A signal during startup could end the
  // process before it is ready to handle it, and the exit status would not be 0.
  ASSERT_TRUE(child.ReadUntil("camera-light service")) << child.output;
  child.Signal(GetParam().signal);
  EXPECT_EQ(child.Wait(), 0);
  // Equality with the whole output shows that the page is written once and that ending the program
  // adds nothing.
  EXPECT_EQ(child.output, "GranitorSDK camera-light service: it serves other applications; there is nothing to do here.\n");
}

// The row names become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Program, UserLaunch,
                         ::testing::ValuesIn(std::vector<Ending>{
                             {.name = "ended_by_SIGTERM", .signal = SIGTERM, .args = {}},
                             {.name = "ended_by_SIGINT", .signal = SIGINT, .args = {}},
                             {.name = "with_the_simulated_device", .signal = SIGTERM, .args = {"--simulated-device"}},
                         }),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
