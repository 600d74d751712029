// Fixtures shared by the tests that touch files: each test runs in a fresh
// directory of its own (tests of one binary run in parallel processes), and
// leaves the default file environment and, for table work, every work area
// closed behind it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "prim/file.h"
#include "table/workarea.h"

namespace tallix::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallix-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    prim::setFileEnv(nullptr);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // A file's whole content, written and read back as bytes.
  static void put(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool exists(const std::string& name) { return std::filesystem::exists(name); }

  std::string dir_;
  std::filesystem::path old_;
};

// As ScratchDirTest, with every work area closed before and after the test
// (a close that raises at the end is the test's own business, not the next one's).
class ScratchAreaTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    table::DBCLOSEALL();
  }
  void TearDown() override {
    prim::setFileEnv(nullptr);
    try {
      table::DBCLOSEALL();
    } catch (...) {
    }
    ScratchDirTest::TearDown();
  }
};

}  // namespace tallix::testing
