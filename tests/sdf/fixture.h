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

namespace tallix::testing {

// Thrown by the scripted handler for an error that allows neither retry nor
// default, so that a test sees the raise instead of the process ending.
struct Stopped {
  error::Error e;
};

// Runs each test in a new temporary directory and installs a handler that
// answers from a script: the queued answers first (true retry, false default),
// then default when allowed, else Stopped is thrown.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tallix-sdf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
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
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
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
  std::filesystem::path dir_, old_;
  error::Handler previous_;
};

}  // namespace tallix::testing
