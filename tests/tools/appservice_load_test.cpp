// The load program and its fault soak, short, against the built program on the simulated
// driver. The program checks what it measures and exits 0 only when every check passed: every id
// answered once, each failure code one that a fault in force can cause, no growth of the
// service's descriptors or memory, the light off after the last client hung up, exit 0 on
// SIGTERM. Its figures are printed, never judged here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/param_name.h"

namespace {

struct LoadRun {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> printed;
};

void PrintTo(const LoadRun& r, std::ostream* os) { *os << r.name; }

// --timeout ends a run that hangs before the test's own bound on the child (60 s).
const LoadRun kRuns[] = {
    {.name = "LoadOf8ClientsBy200Requests",
     .args = {"--clients", "8", "--requests", "200", "--timeout", "50"},
     .status = 0,
     .printed = {"echo server: 1600 requests", "app service: 1600 requests", "app service / echo: p50",
                 "answers: success 1616,", "result: pass"}},
    {.name = "FaultSoakOf8ClientsBy1000Requests",
     .args = {"--clients", "8", "--requests", "1000", "--soak", "14", "--timeout", "50"},
     .status = 0,
     .printed = {"fault soak, seed 14", "faults switched on and off:", "app service: 8000 requests", "result: pass"}},
    {.name = "WindowBeyondTheServicesBound",
     .args = {"--window", "65"},
     .status = 2,
     .printed = {"bad value for --window", "usage: granitor-appservice-load"}},
};

class LoadProgram : public ::testing::TestWithParam<LoadRun> {};

TEST_P(LoadProgram, RunsAndPassesItsChecks) {
  const LoadRun& run = GetParam();
  test_support::ChildProcess load(GRANITOR_APPSERVICE_LOAD_PATH, {.args = run.args});
  ASSERT_TRUE(load.Started());
  EXPECT_EQ(load.Wait(), run.status) << load.output;
  for (const auto& text : run.printed) EXPECT_NE(load.output.find(text), std::string::npos) << text << "\n" << load.output;
}

INSTANTIATE_TEST_SUITE_P(Tools, LoadProgram, ::testing::ValuesIn(kRuns), test_support::RowName());

}  // namespace
