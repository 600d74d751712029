#include "console/phase_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/progress.h"
#include "support/fault_env.h"

namespace tallix::console {
namespace {

std::vector<std::vector<std::string>> readLog(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// Every step that ends is one line with its words and the figures of that
// step; without the variable nothing is written, also for a step that began
// while it was set.
TEST(PhaseLogTest, EachEndedStepIsOneLineOnlyWhileTheVariableIsSet) {
  const std::string path = ::testing::TempDir() + "phase_log_" + std::to_string(::getpid());
  std::remove(path.c_str());
  ::setenv("TALLIX_PHASE_LOG", path.c_str(), 1);
  progress::step("Reading the text");
  std::string text(4 << 20, 'x');
  volatile size_t sum = 0;
  for (char c : text) sum = sum + static_cast<unsigned char>(c);
  progress::step("Counting the words", 10);
  progress::finish();
  progress::finish();  // no step runs: nothing more
  ::unsetenv("TALLIX_PHASE_LOG");
  progress::step("Not logged");
  progress::finish();

  const auto rows = readLog(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "Reading the text");
  EXPECT_EQ(rows[1][0], "Counting the words");
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 8u);
    for (size_t i = 1; i < r.size(); ++i) EXPECT_GE(std::stod(r[i]), 0.0) << r[0] << " " << i;
  }
  EXPECT_EQ(std::stod(rows[0][1]), 0.0);  // the first step starts the clock
  EXPECT_GE(std::stod(rows[1][1]), std::stod(rows[0][2]) - 0.001);  // after the first ended
  EXPECT_GT(std::stod(rows[0][3]), 0.0);  // the thread worked in the first step
  std::remove(path.c_str());
}

// The log goes through the file seam: a line whose open or write fails is
// skipped, the steps go on, and the next line is written.
TEST(PhaseLogTest, ALineThatCannotBeWrittenIsSkipped) {
  struct Case {
    const char* what;
    os::FaultEnv::Op op;
    uint64_t nth;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"the second open fails", os::FaultEnv::Op::Append, 2, {"one", "three"}},
      {"the first write fails", os::FaultEnv::Op::Write, 1, {"two", "three"}},
  };
  const std::string path = ::testing::TempDir() + "phase_log_fault_" + std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path.c_str());
    os::FaultEnv env;
    os::FaultEnv::Installed on(env);
    env.failAt(c.op, c.nth, 29);
    ::setenv("TALLIX_PHASE_LOG", path.c_str(), 1);
    for (const char* step : {"one", "two", "three"}) progress::step(step);
    progress::finish();
    ::unsetenv("TALLIX_PHASE_LOG");
    EXPECT_EQ(env.injected(), 1u);
    std::vector<std::string> logged;
    for (const auto& row : readLog(path)) logged.push_back(row.at(0));
    EXPECT_EQ(logged, c.logged);
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tallix::console
