// The OS codes the file layer reports for real failures of Linux calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "os/file.h"
#include "rt/fileio.h"
#include "support/fault_env.h"
#include "support/scratch_dir.h"

namespace tallix::rt {
namespace {

using OsCodeTest = ::tallix::testing::ScratchDirTest;

// Runs `body` in a child process and returns its exit code.
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

int openCode(const std::string& name, os::CreateMode mode) {
  os::OpenResult r =
      os::fileEnv().extOpen(name, "", os::Access::ReadWrite, os::Share::Exclusive, mode);
  return r.file ? 0 : r.oscode;
}

TEST_F(OsCodeTest, OpenFailuresNameTheirCause) {
  put("plain", "x");
  EXPECT_EQ(openCode("missing", os::CreateMode::Truncate), 0);
  EXPECT_EQ(openCode("nodir/x", os::CreateMode::Truncate), 3);
  EXPECT_EQ(openCode("nodir/x", os::CreateMode::Open), 3);
  EXPECT_EQ(openCode("/nonexistent/x", os::CreateMode::Truncate), 3);
  EXPECT_EQ(openCode("absent", os::CreateMode::Open), 2);
  EXPECT_EQ(openCode("plain/x", os::CreateMode::Truncate), 3);
  EXPECT_EQ(openCode(std::string(300, 'n'), os::CreateMode::Truncate), 206);
}

// A file closed twice, cached or raw, and a handle no longer open.
TEST_F(OsCodeTest, CallsOnAClosedFileReportABadHandle) {
  for (os::FileEnv* env : {&os::rawPosixFileEnv(), &os::posixFileEnv()}) {
    os::OpenResult r = env->extOpen("g", "", os::Access::ReadWrite, os::Share::Exclusive,
                                    os::CreateMode::Truncate);
    ASSERT_TRUE(r.file);
    r.file->close();
    r.file->close();
    EXPECT_EQ(r.file->writeAt("x", 1, 0), 0u);
    EXPECT_EQ(r.file->lastError(), 6);
    EXPECT_FALSE(r.file->commit());
    EXPECT_EQ(r.file->lastError(), 6);
  }
  int h = FCREATE("h");
  ASSERT_GE(h, 3);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_FALSE(FCLOSE(h));
  EXPECT_EQ(FERROR(), 6);
  std::string buf(1, ' ');
  EXPECT_EQ(FREAD(h, &buf, 1), 0);
  EXPECT_EQ(FERROR(), 6);
  EXPECT_EQ(FWRITE(h, "x"), 0);
  EXPECT_EQ(FERROR(), 6);
}

// The standard handles translate their failures as files do: a closed one is
// a bad handle, one opened without the access asked for is access denied.
TEST_F(OsCodeTest, StandardHandlesReportOsCodes) {
  EXPECT_EQ(inChild([] {
              ::close(1);
              return FWRITE(1, "x") == 0 ? FERROR() : 99;
            }),
            6);
  EXPECT_EQ(inChild([] {
              int fd = ::open("/dev/null", O_WRONLY);
              if (fd < 0 || ::dup2(fd, 0) < 0) return 98;
              std::string buf(1, ' ');
              return FREAD(0, &buf, 1) == 0 ? FERROR() : 99;
            }),
            5);
  // A mode that names no access is no error code of the system's.
  EXPECT_EQ(FOPEN("g", 3), -1);
  EXPECT_EQ(FERROR(), 31);
}

// A write the layer below cuts short without saying why reads as a full disk.
TEST_F(OsCodeTest, ShortWriteWithoutACodeIsDiskFull) {
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
  os::FaultEnv::Installed on(env);
  int h = FCREATE("s");
  ASSERT_GE(h, 3);
  env.diskFullAfter(2, 0);
  EXPECT_EQ(FWRITE(h, "abcd"), 2);
  EXPECT_EQ(FERROR(), 112);
  env.clearFaults();
  EXPECT_TRUE(FCLOSE(h));
}

// A sort-run file in a directory that does not exist: path not found.
TEST_F(OsCodeTest, TempFileInAMissingDirectoryIsPathNotFound) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent", 1);
  os::OpenResult r = os::rawPosixFileEnv().createTemp();
  ::setenv("TMPDIR", "nodir/deeper", 1);
  os::OpenResult rel = os::rawPosixFileEnv().createTemp();
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.oscode, 3);
  EXPECT_FALSE(rel.file);
  EXPECT_EQ(rel.oscode, 3);
}

// A write beyond the file-size limit is a full disk to the user: 112, also
// when the cache lets it out at close.
TEST_F(OsCodeTest, FileSizeLimitReadsAsDiskFull) {
  EXPECT_EQ(inChild([] {
              std::signal(SIGXFSZ, SIG_IGN);
              struct rlimit lim = {4096, 4096};
              ::setrlimit(RLIMIT_FSIZE, &lim);
              int h = FCREATE("cached");
              if (h < 0) return 98;
              if (FWRITE(h, std::string(8192, 'c')) != 8192) return 97;  // buffered
              return FCLOSE(h) ? 99 : FERROR();
            }),
            112);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    os::OpenResult r = os::rawPosixFileEnv().extOpen(
        "big", "", os::Access::ReadWrite, os::Share::Exclusive, os::CreateMode::Truncate);
    if (!r.file) ::_exit(1);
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
}  // namespace tallix::rt
