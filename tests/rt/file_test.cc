#include "os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error/error.h"
#include "rt/fileio.h"
#include "support/fault_env.h"
#include "support/scratch_dir.h"

namespace tallix::rt {
namespace {

// Each test runs in a fresh directory of its own.
class FileTest : public ::tallix::testing::ScratchDirTest {
 protected:
  static std::set<std::string> entries() {
    std::set<std::string> out;
    DIR* d = ::opendir(".");
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    ::closedir(d);
    return out;
  }
  // Runs `body` in a child process and returns its exit code.
  template <class F>
  static int inChild(F body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  }
};

TEST_F(FileTest, NamesMatchWithoutRegardToCase) {
  int h = FCREATE("records.dbf");
  ASSERT_GE(h, 3);
  EXPECT_EQ(FWRITE(h, "abc"), 3);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_TRUE(FILE("RECORDS.DBF"));

  h = FOPEN("Records.Dbf");
  ASSERT_GE(h, 3);
  std::string buf(3, ' ');
  EXPECT_EQ(FREAD(h, &buf, 3), 3);
  EXPECT_EQ(buf, "abc");
  EXPECT_TRUE(FCLOSE(h));

  // Creating under another spelling empties the entry and keeps its name.
  h = FCREATE("RECORDS.DBF");
  ASSERT_GE(h, 3);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(entries(), std::set<std::string>{"records.dbf"});
  EXPECT_EQ(get("records.dbf"), "");

  EXPECT_EQ(FERASE("RECORDS.DBF"), 0);
  EXPECT_EQ(FERROR(), 0);
  EXPECT_TRUE(entries().empty());
}

// LC_ALL for the rest of one test (each test runs in a process of its own).
void useLocale(const char* name) {
  ASSERT_EQ(::setenv("LC_ALL", name, 1), 0);
}

TEST_F(FileTest, TypedNamesAreSpelledInTheLocalesEncoding) {
  put("caf\xC3\xA9.txt", "utf-8 name");  // "café.txt" as a UTF-8 system spells it
  put("caf\x82.txt", "byte name");       // the same letters as screen (CP437) bytes
  struct Case {
    const char* locale;
    std::string typed;    // screen bytes, as the keys give them
    std::string content;  // "" when no file answers to the name
  };
  const std::vector<Case> cases = {
      {"C.UTF-8", "caf\x82.txt", "utf-8 name"},
      {"C.UTF-8", "CAF\x82.TXT", "utf-8 name"},  // ASCII letters still match in any case
      {"C.UTF-8", "caf\x90.txt", ""},            // but only ASCII: \x90 is the capital of \x82
      {"C", "caf\x82.txt", "byte name"},         // other locales take the bytes as they are
      {"C", "CAF\x82.TXT", "byte name"},
  };
  for (const auto& c : cases) {
    useLocale(c.locale);
    SCOPED_TRACE(std::string(c.locale) + " " + c.typed);
    EXPECT_EQ(FILE(c.typed), !c.content.empty());
    int h = FOPEN(c.typed);
    if (c.content.empty()) {
      EXPECT_EQ(h, -1);
      continue;
    }
    ASSERT_GE(h, 3);
    std::string buf(c.content.size(), ' ');
    EXPECT_EQ(FREAD(h, &buf, static_cast<int64_t>(buf.size())), static_cast<int64_t>(buf.size()));
    EXPECT_EQ(buf, c.content);
    EXPECT_TRUE(FCLOSE(h));
  }
  useLocale("C.UTF-8");
  EXPECT_TRUE(FILE("CAF\x82*"));
  int h = FCREATE("na\x8Fve.txt");  // Å
  ASSERT_GE(h, 3);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(FERASE("caf\x82.TXT"), 0);
  EXPECT_EQ(entries(), (std::set<std::string>{"caf\x82.txt", "na\xC3\x85ve.txt"}));
}

TEST_F(FileTest, FileMatchesPlainFilesWithWildcards) {
  put("stopword.txt", "");
  put("a1.dbf", "x");
  put(".hidden.txt", "x");
  put("noext", "x");
  ASSERT_EQ(::mkdir("sub.txt", 0755), 0);
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  put("dir/Inner.Txt", "x");
  struct Case {
    std::string pattern;
    bool want;
  };
  const std::vector<Case> cases = {
      {"stopword.txt", true},  {"STOPWORD.TXT", true}, {"*.TXT", true},    {"s?opword.txt", true},
      {"*.dbf", true},         {"a?.dbf", true},       {"a??.dbf", false}, {"b*", false},
      {".hidden.txt", false},  {".h*", false},         {"sub.txt", false}, {"sub*", false},
      {"*.*", true},           {"noext", true},        {"", false},        {"dir", false},
      {"dir/inner.txt", true}, {"dir/*.TXT", true},    {"dir/", false},    {"missing/a", false},
      {"*word*", true},        {"*w*d.t?t", true},     {"*w*d.t?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FILE(c.pattern), c.want) << c.pattern;
  EXPECT_FALSE(FILE(Value::integer(1)));
}

TEST_F(FileTest, EraseFailures) {
  EXPECT_EQ(FERASE("missing.txt"), -1);
  EXPECT_EQ(FERROR(), 2);
  EXPECT_EQ(FERASE(Value::integer(3)), -1);
  EXPECT_EQ(FERROR(), 3);
  ASSERT_EQ(::mkdir("d", 0755), 0);
  EXPECT_EQ(FERASE("d"), -1);

  put("ro.txt", "x");
  ASSERT_EQ(::chmod("ro.txt", 0444), 0);
  EXPECT_EQ(FERASE("ro.txt"), -1);  // read-only, root included
  EXPECT_EQ(FERROR(), 5);
  EXPECT_EQ(FCREATE("ro.txt"), -1);
  EXPECT_EQ(get("ro.txt"), "x");

  // Held by a handle of any kind: refused, and allowed once released.
  put("held.txt", "x");
  for (int mode : {FO_READ | FO_DENYNONE, FO_READWRITE | FO_EXCLUSIVE}) {
    int h = FOPEN("held.txt", mode);
    ASSERT_GE(h, 3);
    EXPECT_EQ(FERASE("HELD.TXT"), -1);
    EXPECT_EQ(FERROR(), 32);
    EXPECT_TRUE(FCLOSE(h));
  }
  os::OpenResult r = os::fileEnv().extOpen("held", ".txt", os::Access::ReadWrite,
                                           os::Share::Exclusive, os::CreateMode::Open);
  ASSERT_TRUE(r.file);
  int code = 0;
  EXPECT_FALSE(os::fileEnv().remove("held.txt", &code));
  EXPECT_EQ(code, 32);
  r.file->close();
  EXPECT_TRUE(os::fileEnv().remove("held.txt", &code));
  EXPECT_FALSE(FILE("held.txt"));
}

// A large file's name goes at once; the descriptor the erase kept, whose
// close frees the file, is closed soon after by a thread of its own.
TEST_F(FileTest, ErasingALargeFileTakesTheNameAtOnceAndLetsTheFileGo) {
  put("big.dbf", std::string(9 * 1024 * 1024, 'b'));
  auto erasedStillOpen = [] {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        n += std::string(target).find("big.dbf (deleted)") != std::string::npos;
      }
      ::closedir(d);
    }
    return n;
  };
  EXPECT_EQ(FERASE("big.dbf"), 0);
  EXPECT_FALSE(FILE("big.dbf"));
  int h = FCREATE("big.dbf");
  ASSERT_GE(h, 3);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(get("big.dbf"), "");
  int open = erasedStillOpen();
  for (int i = 0; i < 200 && open; ++i) {
    ::usleep(10000);
    open = erasedStillOpen();
  }
  EXPECT_EQ(open, 0);
}

TEST_F(FileTest, OpenCreateAndCloseEdges) {
  EXPECT_EQ(FOPEN("missing.txt"), -1);
  EXPECT_EQ(FERROR(), 2);
  std::string buf = "keep";
  EXPECT_EQ(FREAD(-1, &buf, 4), 0);
  EXPECT_EQ(buf, "keep");
  EXPECT_FALSE(FCLOSE(-1));
  EXPECT_FALSE(FCLOSE(Value::string("3")));
  EXPECT_EQ(FCREATE(Value::integer(1)), -1);
  EXPECT_EQ(FERROR(), 0);
  EXPECT_EQ(FOPEN("x", 3), -1);  // no such access

  put("big.txt", std::string(1000, 'z'));
  int h = FCREATE("big.txt");
  ASSERT_GE(h, 3);
  EXPECT_EQ(get("big.txt"), "");
  // Handles are small and reused; a closed one is gone.
  int h2 = FOPEN("big.txt");
  EXPECT_EQ(h2, -1);  // FCREATE denies all sharing
  EXPECT_EQ(FERROR(), 32);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_FALSE(FCLOSE(h));
  EXPECT_EQ(FOPEN("big.txt"), h);
  EXPECT_TRUE(FCLOSE(h));
}

TEST_F(FileTest, FopenOfANonStringRaisesBase2021) {
  std::vector<error::Error> seen;
  struct Stop {};
  error::Handler saved = error::ERRORBLOCK([&](error::Error& e) -> Value {
    seen.push_back(e);
    throw Stop{};
  });
  EXPECT_THROW(FOPEN(Value::integer(5)), Stop);
  error::ERRORBLOCK(saved ? saved : [](error::Error&) { return Value(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].subsystem, "BASE");
  EXPECT_EQ(seen[0].gencode, 1);
  EXPECT_EQ(seen[0].subcode, 2021);
  EXPECT_EQ(seen[0].operation, "FOPEN");
  EXPECT_EQ(seen[0].flags, 0u);
}

TEST_F(FileTest, FreadEdges) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += char('A' + i % 26);
  put("h.txt", data);
  int h = FOPEN("h.txt");
  ASSERT_GE(h, 3);
  Value buf = Value::string(std::string(512, ' '));
  EXPECT_EQ(FREAD(Value::integer(h), buf, false, Value::integer(512)), 0);  // passed by value
  EXPECT_EQ(buf.str(), std::string(512, ' '));
  EXPECT_EQ(FREAD(Value::integer(h), buf, true, Value::integer(512)), 100);
  EXPECT_EQ(buf.str().size(), 512u);
  EXPECT_EQ(buf.str().substr(0, 100), data);
  EXPECT_EQ(buf.str().substr(100), std::string(412, ' '));
  EXPECT_EQ(FREAD(Value::integer(h), buf, true, Value::integer(512)), 0);
  EXPECT_EQ(FERROR(), 0);  // the end is no failure
  EXPECT_TRUE(FCLOSE(h));

  // The length rule: len + 1 >= count reads (the length), beyond it nothing.
  h = FOPEN("h.txt");
  std::string small(10, '.');
  EXPECT_EQ(FREAD(h, &small, 12), 0);
  EXPECT_EQ(small, std::string(10, '.'));
  EXPECT_EQ(FREAD(h, &small, 11), 10);
  EXPECT_EQ(small, data.substr(0, 10));
  EXPECT_EQ(FREAD(h, &small, 10), 10);  // nothing was lost
  EXPECT_EQ(small, data.substr(10, 10));
  EXPECT_EQ(FREAD(h, nullptr, 1), 0);
  Value notString = Value::integer(1);
  EXPECT_EQ(FREAD(Value::integer(h), notString, true, Value::integer(1)), 0);
  EXPECT_TRUE(FCLOSE(h));
}

TEST_F(FileTest, FwriteEdges) {
  int h = FCREATE("w.txt");
  ASSERT_GE(h, 3);
  EXPECT_EQ(FWRITE(h, "abc", 10), 3);  // a larger count writes the data
  EXPECT_EQ(FWRITE(h, "defg", 2), 2);  // a smaller one cuts it
  EXPECT_EQ(FWRITE(h, "hij", -1), 3);  // negative is a huge unsigned count
  EXPECT_EQ(FWRITE(h, "", 5), 0);      // at the end: changes nothing
  EXPECT_EQ(FWRITE(Value::integer(h), Value::integer(7)), 0);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(get("w.txt"), "abcdehij");

  // A zero-byte write cuts the file at the position.
  h = FOPEN("w.txt", FO_READWRITE);
  ASSERT_GE(h, 3);
  std::string buf(3, ' ');
  EXPECT_EQ(FREAD(h, &buf, 3), 3);
  EXPECT_EQ(FWRITE(h, "xyz", 0), 0);
  EXPECT_EQ(FERROR(), 0);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(get("w.txt"), "abc");

  EXPECT_EQ(FWRITE(-1, "abc"), 0);
  EXPECT_NE(FERROR(), 0);
  h = FOPEN("w.txt");  // read only
  EXPECT_EQ(FWRITE(h, "q"), 0);
  EXPECT_EQ(FERROR(), 5);
  EXPECT_EQ(FWRITE(h, ""), 0);  // nor cut
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(get("w.txt"), "abc");
  h = FOPEN("w.txt", FO_WRITE);
  EXPECT_EQ(FREAD(h, &buf, 3), 0);
  EXPECT_EQ(FERROR(), 5);
  EXPECT_TRUE(FCLOSE(h));
}

// Attribute bit 0 of FCREATE leaves the file read-only for everyone once
// made; the handle still writes it.
TEST_F(FileTest, FcreateReadOnlyAttributeTakesTheWritePermissionAway) {
  int h = FCREATE("ro.txt", 1);
  ASSERT_GE(h, 3);
  EXPECT_EQ(FWRITE(h, "kept"), 4);
  EXPECT_TRUE(FCLOSE(h));
  struct stat st {};
  ASSERT_EQ(::stat("ro.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(get("ro.txt"), "kept");
}

// The standard handles go through the file environment, so the double's
// faults reach them: each reports its code in FERROR, and a call that goes
// through clears it.
TEST_F(FileTest, StandardHandlesMeetTheFaultsOfTheFileEnvironment) {
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  env.failAt(os::FaultEnv::Op::Write, 1, 29);
  EXPECT_EQ(FWRITE(2, "x"), 0);
  EXPECT_EQ(FERROR(), 29);
  EXPECT_EQ(FWRITE(2, ""), 0);  // nothing to write: no failure, nothing cut
  EXPECT_EQ(FERROR(), 0);
  env.failAt(os::FaultEnv::Op::Read, 1, 30);
  std::string buf(4, ' ');
  EXPECT_EQ(FREAD(0, &buf, 4), 0);
  EXPECT_EQ(FERROR(), 30);
  EXPECT_EQ(buf, "    ");
  EXPECT_EQ(env.counts().writes, 1u);
  EXPECT_EQ(env.counts().reads, 1u);
}

TEST_F(FileTest, SharingHoldsAcrossProcesses) {
  int h = FCREATE("t.txt");
  ASSERT_GE(h, 3);
  ASSERT_EQ(FWRITE(h, "held"), 4);
  auto tryOpen = [] {
    int c = FOPEN("T.TXT");
    if (c >= 0) return FCLOSE(c) ? 0 : 1;
    return FERROR() == 32 ? 32 : 2;
  };
  EXPECT_EQ(inChild(tryOpen), 32);
  EXPECT_TRUE(FCLOSE(h));
  EXPECT_EQ(inChild(tryOpen), 0);

  // A shared reader keeps a create from truncating, in another process too.
  h = FOPEN("t.txt");
  ASSERT_GE(h, 3);
  EXPECT_EQ(inChild([] { return FCREATE("t.txt") < 0 ? FERROR() : 0; }), 32);
  EXPECT_EQ(inChild([] {
              os::OpenResult r = os::fileEnv().extOpen("t", ".txt", os::Access::ReadWrite,
                                                       os::Share::Exclusive, os::CreateMode::Open);
              return r.file ? 0 : r.oscode;
            }),
            32);
  EXPECT_EQ(inChild([] { return FERASE("t.txt") == 0 ? 0 : FERROR(); }), 32);
  EXPECT_EQ(get("t.txt"), "held");
  // Others may share a read.
  EXPECT_EQ(inChild(tryOpen), 0);
  EXPECT_TRUE(FCLOSE(h));
}

TEST_F(FileTest, PositionedOpenReportsTheSystemCodes) {
  os::OpenResult r = os::fileEnv().extOpen("nothere", ".dbf", os::Access::ReadWrite,
                                           os::Share::Exclusive, os::CreateMode::Open);
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.oscode, 2);
  EXPECT_EQ(r.name, "nothere.dbf");
  r = os::fileEnv().extOpen("nodir/x", ".dbf", os::Access::ReadWrite, os::Share::Exclusive,
                            os::CreateMode::Truncate);
  EXPECT_EQ(r.oscode, 3);  // the directory is missing
  ASSERT_EQ(::mkdir("d.dbf", 0755), 0);
  r = os::fileEnv().extOpen("d", ".dbf", os::Access::Read, os::Share::DenyNone,
                            os::CreateMode::Open);
  EXPECT_EQ(r.oscode, 32);  // access denied on a plain open reads as 32
  r = os::fileEnv().extOpen("d", ".dbf", os::Access::ReadWrite, os::Share::Exclusive,
                            os::CreateMode::Truncate);
  EXPECT_EQ(r.oscode, 5);
  put("ro.dbf", "x");
  ::chmod("ro.dbf", 0444);
  r = os::fileEnv().extOpen("ro", ".dbf", os::Access::ReadWrite, os::Share::Exclusive,
                            os::CreateMode::Open);
  EXPECT_EQ(r.oscode, 32);
  r = os::fileEnv().extOpen("ro", ".dbf", os::Access::Read, os::Share::DenyNone,
                            os::CreateMode::Open);
  EXPECT_TRUE(r.file);
  r.file.reset();
  // The procedures' FOPEN keeps access denied as it is; only a lock is 32.
  EXPECT_EQ(FOPEN("ro.dbf", FO_READWRITE), -1);
  EXPECT_EQ(FERROR(), 5);
  EXPECT_EQ(FOPEN("d.dbf"), -1);
  EXPECT_EQ(FERROR(), 5);

  EXPECT_EQ(os::completeName("words", ".dbf"), "words.dbf");
  EXPECT_EQ(os::completeName("t.txt", ".dbf"), "t.txt");
  EXPECT_EQ(os::completeName("a.b/words", ".ntx"), "a.b/words.ntx");
  EXPECT_EQ(os::completeName("words", ""), "words");
}

TEST_F(FileTest, TempFilesAreUniqueAndLeaveNoName) {
  os::OpenResult a = os::fileEnv().createTemp(), b = os::fileEnv().createTemp();
  ASSERT_TRUE(a.file && b.file);
  EXPECT_NE(a.name, b.name);
  // Nameless from the start, so nothing stays whatever ends the process.
  EXPECT_NE(::access(a.name.c_str(), F_OK), 0);
  EXPECT_NE(::access(b.name.c_str(), F_OK), 0);
  EXPECT_EQ(a.file->writeAt("run", 3, 0), 3u);
  EXPECT_EQ(b.file->writeAt("other", 5, 0), 5u);
  EXPECT_EQ(a.file->size(), 3u);
  char buf[3];
  EXPECT_EQ(a.file->readAt(buf, 3, 0), 3u);
  EXPECT_EQ(std::string(buf, 3), "run");
  a.file->close();
  b.file->close();
}

// The block cache against a plain model of the file: random writes, reads,
// sizes and truncations, then the bytes on disk after close.
TEST_F(FileTest, BlockCacheStaysCoherent) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    os::OpenResult r = os::fileEnv().extOpen("c.dbf", "", os::Access::ReadWrite,
                                             os::Share::Exclusive, os::CreateMode::Truncate);
    ASSERT_TRUE(r.file);
    os::PosFile& f = *r.file;
    std::string model;
    uint64_t lastEnd = 0;  // walking on from here exercises the read-ahead
    for (int step = 0; step < 400; ++step) {
      int what = int(rng() % 10);
      // Mostly small and sequential, sometimes large or far.
      size_t len = rng() % 8 == 0 ? rng() % 150000 : rng() % 400;
      const unsigned pick = unsigned(rng() % 3);
      uint64_t off = pick == 0 ? model.size() : pick == 1 ? lastEnd : rng() % (model.size() + 2000);
      lastEnd = off + len;
      if (what < 5) {
        std::string bytes(len, '\0');
        for (auto& c : bytes) c = char('a' + rng() % 26);
        ASSERT_EQ(f.writeAt(bytes.data(), len, off), len);
        if (len) {  // an empty write does not lengthen a file
          if (model.size() < off + len) model.resize(off + len, '\0');
          model.replace(off, len, bytes);
        }
      } else if (what < 8) {
        std::string got(len, '#');
        size_t n = f.readAt(got.data(), len, off);
        size_t want = off >= model.size() ? 0 : std::min<size_t>(len, model.size() - off);
        ASSERT_EQ(n, want) << "round " << round << " step " << step;
        if (n) {
          ASSERT_EQ(got.substr(0, n), model.substr(off, n));
        }
      } else if (what == 8) {
        ASSERT_EQ(f.size(), model.size());
      } else {
        uint64_t to = rng() % (model.size() + 100);
        ASSERT_TRUE(f.truncAt(to));
        model.resize(to, '\0');
      }
    }
    f.close();
    ASSERT_EQ(get("c.dbf"), model) << "round " << round;
  }
}

TEST_F(FileTest, BlockCacheSavesSystemCalls) {
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  const size_t kRec = 164, kCount = 10000;
  std::string rec(kRec, 'r');
  {
    os::OpenResult r = os::fileEnv().extOpen("t", ".dbf", os::Access::ReadWrite,
                                             os::Share::Exclusive, os::CreateMode::Truncate);
    ASSERT_TRUE(r.file);
    for (size_t i = 0; i < kCount; ++i) {
      rec[0] = char('0' + i % 10);
      ASSERT_EQ(r.file->writeAt(rec.data(), kRec, 32 + i * kRec), kRec);
      ASSERT_EQ(r.file->writeAt("\x1a", 1, 32 + (i + 1) * kRec), 1u);  // end mark, overwritten next
    }
    r.file->close();
  }
  EXPECT_LT(env.counts().writes, kCount / 100);
  EXPECT_GE(env.counts().bytesWritten, kCount * kRec + 1);
  EXPECT_LE(env.counts().bytesWritten, kCount * kRec + 1 + env.counts().writes);
  env.resetCounts();
  {
    os::OpenResult r = os::fileEnv().extOpen("t", ".dbf", os::Access::ReadWrite,
                                             os::Share::Exclusive, os::CreateMode::Open);
    ASSERT_TRUE(r.file);
    std::string buf(kRec, ' ');
    for (size_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(r.file->readAt(buf.data(), kRec, 32 + i * kRec), kRec);
      ASSERT_EQ(buf[0], char('0' + i % 10));
      if (i % 7 == 0) {  // change some records on the walk
        buf[1] = 'X';
        ASSERT_EQ(r.file->writeAt(buf.data(), kRec, 32 + i * kRec), kRec);
      }
    }
    r.file->close();
  }
  EXPECT_LT(env.counts().reads, kCount / 100);
  EXPECT_LT(env.counts().writes, kCount / 20);
  std::string disk = get("t.dbf");
  ASSERT_EQ(disk.size(), 32 + kCount * kRec + 1);
  EXPECT_EQ(disk.substr(0, 32), std::string(32, '\0'));
  for (size_t i = 0; i < kCount; ++i)
    ASSERT_EQ(disk[32 + i * kRec + 1], i % 7 == 0 ? 'X' : 'r') << i;
  EXPECT_EQ(disk.back(), '\x1a');
}

TEST_F(FileTest, InjectedFaultsReportTheirCodes) {
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  put("in.txt", "data");

  env.failAt(os::FaultEnv::Op::Open, 1, 5);
  EXPECT_EQ(FOPEN("in.txt"), -1);
  EXPECT_EQ(FERROR(), 5);
  int h = FOPEN("in.txt");  // transient: the next one works
  ASSERT_GE(h, 3);
  env.failAt(os::FaultEnv::Op::Read, 1, 5);
  std::string buf(4, ' ');
  EXPECT_EQ(FREAD(h, &buf, 4), 0);
  EXPECT_EQ(FERROR(), 5);
  EXPECT_EQ(buf, "    ");
  EXPECT_EQ(FREAD(h, &buf, 4), 4);
  EXPECT_TRUE(FCLOSE(h));

  env.failAt(os::FaultEnv::Op::Create, 2, 28);
  h = FCREATE("a.txt");
  ASSERT_GE(h, 3);
  EXPECT_EQ(FCREATE("b.txt"), -1);
  EXPECT_EQ(FERROR(), 28);
  env.failAt(os::FaultEnv::Op::Remove, 1, 32);
  EXPECT_EQ(FERASE("in.txt"), -1);
  EXPECT_EQ(FERROR(), 32);

  // A write-back that fails persistently shows at close.
  env.failAt(os::FaultEnv::Op::Write, 1, 5, true);
  EXPECT_EQ(FWRITE(h, "abc"), 3);
  EXPECT_FALSE(FCLOSE(h));
  EXPECT_EQ(FERROR(), 5);
  env.clearFaults();

  env.failAt(os::FaultEnv::Op::Temp, 1, 5);
  EXPECT_FALSE(os::fileEnv().createTemp().file);
  EXPECT_GE(env.injected(), 6u);
}

// Someone else's work runs once, at the chosen call: before it goes ahead,
// or right after it; calls of other kinds and the calls before it pass.
TEST_F(FileTest, AnActionRunsAtTheChosenCall) {
  os::FaultEnv env(os::FaultEnv::Layer::NoCache);
  os::OpenResult r =
      env.extOpen("f", "", os::Access::ReadWrite, os::Share::Exclusive, os::CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "after" : "before");
    ASSERT_TRUE(r.file->truncAt(0));
    std::vector<std::string> seen;
    env.runAt(
        os::FaultEnv::Op::Write, 2, [&] { seen.push_back(get("f")); }, after);
    char c = 0;
    r.file->readAt(&c, 1, 0);
    const std::string bytes = "abc";
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(r.file->writeAt(&bytes[i], 1, i), 1u);
    EXPECT_EQ(seen, std::vector<std::string>{after ? "ab" : "a"});
  }
  r.file->close();
}

// A write of kStraightWrite bytes or more goes to the file from the caller's
// bytes, after what the run holds (even where it overlaps them), and the read
// window sees it; when it fails, nothing stale is read back.
TEST_F(FileTest, LargeWriteGoesStraightOutAfterTheRun) {
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  os::OpenResult r = os::fileEnv().extOpen("big", ".dbf", os::Access::ReadWrite,
                                           os::Share::Exclusive, os::CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  os::PosFile& f = *r.file;
  std::string model(3 * os::kStraightWrite, '.');
  ASSERT_EQ(f.writeAt(model.data(), model.size(), 0), model.size());
  char got[16];
  ASSERT_EQ(f.readAt(got, 16, 0), 16u);  // fills the read window
  ASSERT_EQ(f.writeAt("small", 5, 100), 5u);
  env.resetCounts();
  std::string big(os::kStraightWrite, 'B');
  ASSERT_EQ(f.writeAt(big.data(), big.size(), 102), big.size());
  EXPECT_EQ(env.counts().writes, 2u);  // the run, then the large write itself
  model.replace(100, 5, "small");
  model.replace(102, big.size(), big);
  ASSERT_EQ(f.readAt(got, 16, 96), 16u);
  EXPECT_EQ(std::string(got, 16), model.substr(96, 16));
  // A failed large write: the window is dropped, reads show the file.
  env.failAt(os::FaultEnv::Op::Write, 1, 29);
  std::string other(os::kStraightWrite, 'o');
  EXPECT_EQ(f.writeAt(other.data(), other.size(), 0), 0u);
  EXPECT_EQ(f.lastError(), 29);
  ASSERT_EQ(f.readAt(got, 16, 96), 16u);
  EXPECT_EQ(std::string(got, 16), model.substr(96, 16));
  f.close();
  EXPECT_EQ(get("big.dbf"), model);
}

// Disk full under the cache: the append whose run fails to go out comes back
// short with the code; bytes on disk are a prefix of what was written; once
// space returns, the kept bytes go out and the file is whole.
TEST_F(FileTest, WriteBackFailureReachesTheWriter) {
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  os::OpenResult r = os::fileEnv().extOpen("full", ".dbf", os::Access::ReadWrite,
                                           os::Share::Exclusive, os::CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  os::PosFile& f = *r.file;
  env.diskFullAfter(100000);
  std::string model;
  size_t i = 0, n = 0;
  for (; i < 10000; ++i) {
    std::string rec(164, char('a' + i % 26));
    n = f.writeAt(rec.data(), rec.size(), model.size());
    model += rec;
    if (n < rec.size()) break;
  }
  ASSERT_LT(i, 10000u) << "the disk never filled";
  EXPECT_EQ(f.lastError(), 112);
  EXPECT_LT(model.size(), 100000u + 2 * os::kWriteBackRun);
  // The failed call's own bytes that reached the file, never all of them.
  EXPECT_LT(n, 164u);
  EXPECT_FALSE(f.commit());
  EXPECT_EQ(get("full.dbf"), model.substr(0, 100000));
  // Space again: the kept bytes go out, and the writer's retry of the short
  // record completes the file.
  env.clearFaults();
  EXPECT_TRUE(f.flush());
  std::string last = model.substr(model.size() - 164);
  EXPECT_EQ(f.writeAt(last.data(), last.size(), model.size() - 164), 164u);
  EXPECT_EQ(f.size(), model.size());
  f.close();
  EXPECT_EQ(get("full.dbf"), model);

  // A transient failure at write-back: the retry of the write succeeds.
  env.resetCounts();
  r = os::fileEnv().extOpen("full", ".dbf", os::Access::ReadWrite, os::Share::Exclusive,
                            os::CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  std::string big(os::kWriteBackRun - 10, 'q');
  // Written in pieces the run takes (a large write would go straight out).
  for (size_t at = 0; at < big.size(); at += os::kStraightWrite / 2) {
    const size_t k = std::min(os::kStraightWrite / 2, big.size() - at);
    ASSERT_EQ(r.file->writeAt(big.data() + at, k, at), k);
  }
  env.failAt(os::FaultEnv::Op::Write, 1, 5);
  EXPECT_EQ(r.file->writeAt("0123456789", 10, big.size()), 0u);  // fills the run, flush fails
  EXPECT_EQ(r.file->lastError(), 5);
  EXPECT_EQ(r.file->writeAt("0123456789", 10, big.size()), 10u);
  r.file->close();
  EXPECT_EQ(get("full.dbf"), big + "0123456789");
}

// A file committed at close starts a data sync of what it wrote early, on a
// thread of its own. A failure of that sync is the commit's failure (the
// system reports it once, to the early sync), and close waits for a sync still
// in flight before the descriptor goes.
std::atomic<int> g_syncs{0};
std::atomic<bool> g_syncDone{false};

TEST_F(FileTest, EarlyDataSyncFailureIsTheCommitsAndCloseWaitsForIt) {
  struct Restore {
    ~Restore() { os::setEarlyDataSync(nullptr); }
  } restore;
  std::string mb(1024 * 1024, 'w');
  auto writeTenMegabytes = [&](os::PosFile& f) {
    for (uint64_t i = 0; i < 10; ++i)
      ASSERT_EQ(f.writeAt(mb.data(), mb.size(), i * mb.size()), mb.size());
  };

  os::setEarlyDataSync([](int) {
    ++g_syncs;
    errno = EIO;
    return -1;
  });
  os::OpenResult r = os::rawPosixFileEnv().extOpen("synced", ".dbf", os::Access::ReadWrite,
                                                   os::Share::Exclusive, os::CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  writeTenMegabytes(*r.file);
  EXPECT_FALSE(r.file->commit());
  EXPECT_EQ(r.file->lastError(), 29);
  EXPECT_EQ(g_syncs.load(), 1);
  EXPECT_TRUE(r.file->commit()) << "the failure is reported once";
  r.file->close();
  EXPECT_EQ(get("synced.dbf").size(), 10 * mb.size());

  os::setEarlyDataSync([](int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_syncDone = ::fcntl(fd, F_GETFD) != -1;  // the descriptor is still open
    return 0;
  });
  r = os::rawPosixFileEnv().extOpen("synced", ".dbf", os::Access::ReadWrite, os::Share::Exclusive,
                                    os::CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  writeTenMegabytes(*r.file);
  r.file->close();
  EXPECT_TRUE(g_syncDone.load());
}

// The handles of the file procedures are never committed: they start no
// early data sync, whose failure no one would hear of.
TEST_F(FileTest, HandlesThatAreNeverCommittedStartNoEarlyDataSync) {
  struct Restore {
    ~Restore() {
      os::setEarlyDataSync(nullptr);
      os::setWriteBackStart(0);
    }
  } restore;
  os::setWriteBackStart(4096);
  os::setEarlyDataSync([](int) {
    ++g_syncs;
    errno = EIO;
    return -1;
  });
  g_syncs = 0;
  const Value block = Value::string(std::string(64 * 1024, 't'));
  int h = FCREATE(Value::string("t.txt"));
  ASSERT_GE(h, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(FWRITE(Value::integer(h), block), 64 * 1024);
  EXPECT_TRUE(FCLOSE(Value::integer(h)));
  EXPECT_EQ(g_syncs.load(), 0);
  EXPECT_EQ(get("t.txt").size(), 4u * 64 * 1024);
  // A file that is committed does start them.
  os::OpenResult r = os::fileEnv().extOpen("c.dbf", "", os::Access::ReadWrite, os::Share::Exclusive,
                                           os::CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(r.file->writeAt(block.str().data(), block.str().size(), i * block.str().size()),
              block.str().size());
  EXPECT_FALSE(r.file->commit());
  r.file->close();
  EXPECT_GT(g_syncs.load(), 0);
}

}  // namespace
}  // namespace tallix::rt
