// The OS codes the file layer reports for real failures of Linux calls.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "prim/file.h"
#include "support/scratch_dir.h"

namespace tallix::prim {
namespace {

using OsCodeTest = ::tallix::testing::ScratchDirTest;

// Gives 0 for a successful open, so one comparison covers both outcomes. The result is local, so
// no handle is kept for the next call.
int openCode(const std::string& name, CreateMode mode) {
  OpenResult r = fileEnv().extOpen(name, "", Access::ReadWrite, Share::Exclusive, mode);
  return r.file ? 0 : r.oscode;
}

// A missing directory on the way gives 3, and so does a plain file used as one ("plain/x"); 2
// means that only the last name is missing.
TEST_F(OsCodeTest, OpenFailuresNameTheirCause) {
  put("plain", "x");
  EXPECT_EQ(openCode("missing", CreateMode::Truncate), 0);
  EXPECT_EQ(openCode("nodir/x", CreateMode::Truncate), 3);
  EXPECT_EQ(openCode("nodir/x", CreateMode::Open), 3);
  EXPECT_EQ(openCode("/nonexistent/x", CreateMode::Truncate), 3);
  // Needs a name of its own: the Truncate open above has already created "missing".
  EXPECT_EQ(openCode("absent", CreateMode::Open), 2);
  EXPECT_EQ(openCode("plain/x", CreateMode::Truncate), 3);
  // 300 bytes exceed the 255 that Linux file systems commonly allow for one name.
  EXPECT_EQ(openCode(std::string(300, 'n'), CreateMode::Truncate), 206);
}

TEST_F(OsCodeTest, CallsOnAClosedFileReportABadHandle) {
  OpenResult r =
      rawPosixFileEnv().extOpen("g", "", Access::ReadWrite, Share::Exclusive, CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  r.file->close();
  EXPECT_EQ(r.file->writeAt("x", 1, 0), 0u);
  EXPECT_EQ(r.file->lastError(), 6);
}

// A sort-run file in a directory that does not exist: path not found.
TEST_F(OsCodeTest, TempFileInAMissingDirectoryIsPathNotFound) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent", 1);
  OpenResult r = rawPosixFileEnv().createTemp();
  ::setenv("TMPDIR", "nodir/deeper", 1);
  OpenResult rel = rawPosixFileEnv().createTemp();
  // An unset variable is unset again rather than left empty.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.oscode, 3);
  EXPECT_FALSE(rel.file);
  EXPECT_EQ(rel.oscode, 3);
}

// A write beyond the file-size limit is a full disk to the user: 112.
TEST_F(OsCodeTest, FileSizeLimitReadsAsDiskFull) {
  // The lowered hard limit and the ignored signal stay in the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal would kill the child; ignored, the write fails with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    OpenResult r = rawPosixFileEnv().extOpen("big", "", Access::ReadWrite, Share::Exclusive,
                                             CreateMode::Truncate);
    if (!r.file) ::_exit(1);
    // Twice the limit: the first 4096 bytes fit, the rest fail, so writeAt returns 4096 with the
    // code set.
    std::string block(8192, 'b');
    size_t n = r.file->writeAt(block.data(), block.size(), 0);
    ::_exit(n == 4096 && r.file->lastError() == 112 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tallix::prim
