// Test support for the SDF and transfer tests: a fresh working directory per
// test, a scripted error handler that records what was raised, and small file
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "error/error.h"
#include "sdf/sdf.h"
#include "support/scratch_dir.h"
#include "table/workarea.h"

namespace tallix::testing {

// Thrown by the scripted handler for an error that allows neither retry nor
// default, so that a test sees the raise instead of the process ending.
struct Stopped {
  error::Error e;
};

// Runs each test in a new temporary directory and installs a handler that
// answers from a script: the queued answers first (true retry, false default),
// then default when allowed, else Stopped is thrown.
class TempDirTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    previous_ = error::ERRORBLOCK([this](error::Error& e) -> Value {
      raised.push_back(e);
      if (onRaise) onRaise(e);
      if (!answers.empty()) {
        bool a = answers.front();
        answers.pop_front();
        return Value::logical(a);
      }
      if (e.canDefault()) return Value::logical(false);
      throw Stopped{e};
    });
  }
  void TearDown() override {
    if (previous_) error::ERRORBLOCK(previous_);
    ScratchDirTest::TearDown();
  }

  static void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool exists(const std::string& name) { return std::filesystem::exists(name); }

  std::vector<error::Error> raised;
  std::deque<bool> answers;
  std::function<void(error::Error&)> onRaise;

 private:
  error::Handler previous_;
};

// As TempDirTest, with the SDF driver registered and every work area closed
// before and after.
class TransferTestBase : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    sdf::registerDriver();
    table::DBCLOSEALL();
  }
  void TearDown() override {
    table::DBCLOSEALL();
    TempDirTest::TearDown();
  }
};

}  // namespace tallix::testing
