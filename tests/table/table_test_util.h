// Helpers of the table tests: a private working directory, an error handler
// that records what was raised, and a file environment that fails writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "prim/file.h"
#include "support/scratch_dir.h"
#include "table/table_file.h"
#include "table/workarea.h"

namespace tallix::table::testing {

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Records every raised error and answers with `answer` (true: retry, false:
// default) when the error allows it. An error that allows neither ends the
// "run" the way Quit does: by RunEnd, which the test catches.
class ErrorRecorder {
 public:
  ErrorRecorder() {
    previous_ = error::ERRORBLOCK([this](error::Error& e) -> Value {
      errors.push_back(e);
      if (onError) onError(e);
      bool allowed = answer ? e.canRetry() : e.canDefault();
      if (!allowed) throw error::RunEnd{1};
      return Value::logical(answer);
    });
  }
  ~ErrorRecorder() {
    if (previous_) error::ERRORBLOCK(previous_);
  }
  std::vector<error::Error> errors;
  bool answer = false;
  std::function<void(error::Error&)> onError;

 private:
  error::Handler previous_;
};

// Each test runs in a fresh directory of its own, its raised errors recorded.
class TableDirTest : public ::tallix::testing::ScratchDirTest {
 protected:
  ErrorRecorder rec_;
};

// As TableDirTest, with every work area closed before and after and area 1
// current.
class AreaTest : public TableDirTest {
 protected:
  void SetUp() override {
    TableDirTest::SetUp();
    DBCLOSEALL();
  }
  void TearDown() override {
    DBCLOSEALL();
    TableDirTest::TearDown();
  }
};

// A file environment over the Linux one whose files write short from the
// `failAt`-th writeAt call on (counted over all files), with OS code 28.
class FailingWriteEnv : public prim::FileEnv {
 public:
  long failAt = -1;  // 1-based call number; -1 never
  long calls = 0;
  bool persistent = true;

  prim::OpenResult extOpen(const std::string& name, const std::string& defext, prim::Access a,
                           prim::Share s, prim::CreateMode m) override {
    prim::OpenResult r = prim::posixFileEnv().extOpen(name, defext, a, s, m);
    if (r.file) r.file = std::make_unique<File>(std::move(r.file), *this);
    return r;
  }
  bool remove(const std::string& name, int* oscode) override {
    return prim::posixFileEnv().remove(name, oscode);
  }
  prim::OpenResult createTemp() override { return prim::posixFileEnv().createTemp(); }

 private:
  class File : public prim::PosFile {
   public:
    File(std::unique_ptr<prim::PosFile> f, FailingWriteEnv& env) : f_(std::move(f)), env_(env) {}
    const std::string& name() const override { return f_->name(); }
    size_t readAt(void* b, size_t n, uint64_t o) override { return f_->readAt(b, n, o); }
    size_t writeAt(const void* b, size_t n, uint64_t o) override {
      ++env_.calls;
      bool fail = env_.failAt > 0 &&
                  (env_.persistent ? env_.calls >= env_.failAt : env_.calls == env_.failAt);
      if (fail) {
        size_t part = n / 2;
        f_->writeAt(b, part, o);
        err_ = 28;
        return part;
      }
      return f_->writeAt(b, n, o);
    }
    uint64_t size() override { return f_->size(); }
    bool truncAt(uint64_t o) override { return f_->truncAt(o); }
    bool commit() override { return f_->commit(); }
    void close() override { f_->close(); }
    int lastError() const override { return err_ ? err_ : f_->lastError(); }

   private:
    std::unique_ptr<prim::PosFile> f_;
    FailingWriteEnv& env_;
    int err_ = 0;
  };
};

}  // namespace tallix::table::testing
