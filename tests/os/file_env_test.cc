// The calls of the file seam beside the positioned files: the open for
// appending that the logs use, the standard streams and a directory's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/file.h"
#include "support/fault_env.h"
#include "support/scratch_dir.h"

namespace tallix::os {
namespace {

class FileEnvTest : public ::tallix::testing::ScratchDirTest {
 protected:
  // Appends `line` to `path` by `rules`; the OS code of the failure, 0 when
  // the line went out.
  static int append(const std::string& path, const AppendRules& rules, const std::string& line) {
    OpenResult r = fileEnv().openForAppend(path, rules);
    if (!r.file) return r.oscode;
    // The offset is not used: the line goes to the end.
    const size_t n = r.file->writeAt(line.data(), line.size(), 0);
    const int code = n == line.size() ? 0 : r.file->lastError();
    r.file->close();
    return code;
  }
  static AppendRules anyFile() {
    AppendRules rules;
    rules.createMode = 0644;
    rules.ownFileOnly = false;
    return rules;
  }
};

// What stands at the name decides, by the rules, whether the line is put at
// the end of the file; a refused file and a link's target keep their bytes.
TEST_F(FileEnvTest, AnAppendOpenTakesWhatItsRulesAllow) {
  struct Case {
    const char* what;
    void (*make)();  // puts it at "log"
    bool ownFileOnly;
    int code;  // 0: appended
  };
  const std::vector<Case> cases = {
      {"a file of its own", [] { put("log", "old\n"); }, true, 0},
      {"a file of its own, any file", [] { put("log", "old\n"); }, false, 0},
      {"a hard link", [] { ASSERT_EQ(::link("user.txt", "log"), 0); }, true, 5},
      {"a hard link, any file", [] { ASSERT_EQ(::link("user.txt", "log"), 0); }, false, 0},
      {"a symbolic link", [] { ASSERT_EQ(::symlink("user.txt", "log"), 0); }, true, 5},
      {"a symbolic link, any file", [] { ASSERT_EQ(::symlink("user.txt", "log"), 0); }, false, 5},
      {"a read-only file (even for root)",
       [] {
         put("log", "old\n");
         ASSERT_EQ(::chmod("log", 0444), 0);
       },
       true, 5},
      {"a FIFO without a reader (not waited for)", [] { ASSERT_EQ(::mkfifo("log", 0644), 0); },
       true, 31},
      {"a directory", [] { ASSERT_EQ(::mkdir("log", 0755), 0); }, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("log");
    put("user.txt", "old\n");
    c.make();
    AppendRules rules = c.ownFileOnly ? AppendRules{} : anyFile();
    EXPECT_EQ(append("log", rules, "new\n"), c.code);
    const bool linked =
        std::filesystem::is_symlink("log") || std::filesystem::hard_link_count("user.txt") > 1;
    EXPECT_EQ(get("user.txt"), linked && c.code == 0 ? "old\nnew\n" : "old\n");
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status("log"))) {
      EXPECT_EQ(get("log"), c.code == 0 ? "old\nnew\n" : "old\n");
    }
  }
}

// A missing log is made with the mode asked for (less the umask), and the
// name is the system's as given: an entry that differs in letter case is
// another file.
TEST_F(FileEnvTest, AnAppendOpenMakesTheFileAtTheNameAsGiven) {
  put("LOG", "other\n");
  const mode_t mask = ::umask(0);
  EXPECT_EQ(append("log", AppendRules{}, "a\n"), 0);
  EXPECT_EQ(append("log", AppendRules{}, "b\n"), 0);
  EXPECT_EQ(append("log2", anyFile(), "c\n"), 0);
  ::umask(mask);
  EXPECT_EQ(get("log"), "a\nb\n");
  EXPECT_EQ(get("LOG"), "other\n");
  struct stat st {};
  ASSERT_EQ(::stat("log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat("log2", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(append("nodir/log", AppendRules{}, "x\n"), oscode::kPathNotFound);
}

// A standard stream reads and writes where it stands, whatever the offset,
// and its close leaves it open.
TEST_F(FileEnvTest, StandardStreamsReadAndWriteWhereTheyStand) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::write(in[1], "hello", 5), 5);
  const int savedIn = ::dup(0), savedErr = ::dup(2);
  ::dup2(in[0], 0);
  ::dup2(out[1], 2);
  char buf[8] = {};
  std::unique_ptr<PosFile> f = fileEnv().standardStream(0);
  const size_t got = f->readAt(buf, 5, 1000);
  f->close();
  std::unique_ptr<PosFile> e = fileEnv().standardStream(2);
  const size_t wrote = e->writeAt("abc", 3, 77);
  e->close();
  const bool stillOpen = ::fcntl(0, F_GETFD) != -1 && ::write(2, "d", 1) == 1;
  ::dup2(savedIn, 0);
  ::dup2(savedErr, 2);
  ::close(savedIn);
  ::close(savedErr);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(wrote, 3u);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(f->writeAt("x", 1, 0), 0u);  // the handle itself is closed
  EXPECT_EQ(f->lastError(), oscode::kBadHandle);
  char back[8] = {};
  EXPECT_EQ(::read(out[0], back, sizeof back), 4);
  EXPECT_EQ(std::string(back, 4), "abcd");
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  EXPECT_EQ(fileEnv().standardStream(3), nullptr);
}

// A directory's lock is held while its object lives: another take of it
// meets the sharing violation, the probe sees it, and once it goes the
// directory can be taken again. A missing directory gives no lock and no 32.
TEST_F(FileEnvTest, ADirectoryLockIsHeldWhileItLives) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  LockResult first = fileEnv().lockDirectory("d");
  ASSERT_TRUE(first.lock);
  EXPECT_TRUE(directoryHeldExclusively("d"));
  EXPECT_FALSE(directoryHeldExclusively(""));
  LockResult second = fileEnv().lockDirectory("d");
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.oscode, oscode::kSharing);
  first.lock.reset();
  EXPECT_FALSE(directoryHeldExclusively("d"));
  EXPECT_TRUE(fileEnv().lockDirectory("d").lock);
  LockResult missing = fileEnv().lockDirectory("nodir");
  EXPECT_FALSE(missing.lock);
  EXPECT_EQ(missing.oscode, oscode::kNoFile);
}

// The double reaches each of them: an append-open and a lock fail with the
// code asked for, and a standard stream's write fails without writing.
TEST_F(FileEnvTest, TheFaultDoubleReachesLogsStreamsAndLocks) {
  FaultEnv env;
  FaultEnv::Installed on(env);
  env.failAt(FaultEnv::Op::Append, 1, 112);
  EXPECT_EQ(append("log", AppendRules{}, "a\n"), 112);
  EXPECT_FALSE(std::filesystem::exists("log"));
  env.failAt(FaultEnv::Op::Write, 1, 29);
  EXPECT_EQ(append("log", AppendRules{}, "b\n"), 29);
  EXPECT_EQ(get("log"), "");
  EXPECT_EQ(append("log", AppendRules{}, "c\n"), 0);
  EXPECT_EQ(get("log"), "c\n");
  EXPECT_EQ(env.counts().appends, 3u);

  env.failAt(FaultEnv::Op::Write, 1, 29);
  std::unique_ptr<PosFile> err = fileEnv().standardStream(2);
  EXPECT_EQ(err->writeAt("x", 1, 0), 0u);
  EXPECT_EQ(err->lastError(), 29);

  env.failAt(FaultEnv::Op::Lock, 1, 32);
  LockResult r = fileEnv().lockDirectory("");
  EXPECT_FALSE(r.lock);
  EXPECT_EQ(r.oscode, 32);
  EXPECT_FALSE(directoryHeldExclusively(""));
  EXPECT_TRUE(fileEnv().lockDirectory("").lock);
  EXPECT_EQ(env.counts().locks, 2u);
}

// What stands at a name: a missing name is 2 where its directory exists and
// 3 where a directory of its path is missing or is no directory; following
// tells a symbolic link to nothing.
TEST_F(FileEnvTest, ProbeNameTellsAMissingDirectoryFromAMissingFile) {
  put("afile", "x");
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  ASSERT_EQ(::symlink("gone", "dangling"), 0);
  struct Case {
    const char* name;
    bool follow;
    NameFacts::Kind kind;
    int oscode;
    bool dangling;
  };
  const std::vector<Case> cases = {
      {"missing", true, NameFacts::Kind::None, oscode::kNoFile, false},
      {"dir/missing", true, NameFacts::Kind::None, oscode::kNoFile, false},
      {"nodir/missing", true, NameFacts::Kind::None, oscode::kPathNotFound, false},
      {"dir/nodir/missing", false, NameFacts::Kind::None, oscode::kPathNotFound, false},
      {"afile/missing", true, NameFacts::Kind::None, oscode::kPathNotFound, false},
      {"dangling", true, NameFacts::Kind::None, oscode::kNoFile, true},
      {"dangling", false, NameFacts::Kind::Other, 0, false},
      {"AFILE", true, NameFacts::Kind::Regular, 0, false},
      {"dir", true, NameFacts::Kind::Directory, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    const NameFacts f = probeName(c.name, c.follow);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.oscode, c.oscode);
    EXPECT_EQ(f.dangling, c.dangling);
  }
}

}  // namespace
}  // namespace tallix::os
