// Countdown faults over whole runs: for every file read, write, commit,
// truncation and early data sync of a small run, fail that call once, and
// fail it and every later one, with an I/O error and with a full disk. Each
// run must end exactly as the clean run did (the same report) or with an
// error and exit status 1; a failed commit or data sync always ends with an
// error. No sort-run file may stay. No table left may claim a record that is
// not on disk; after a fault of one call, none may lose a record written
// before it. The fault double hands out readers, so faults reach the keys
// copied side by side too; every file to be committed starts its early data
// sync after each write that extends it.
//
// Every run is a forked child of its own, so that each starts from a clean
// process; the keys come from a script that ends after the file name, so a
// message box that waits is answered with Quit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/tallix.h"
#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "error/error.h"
#include "run_to_end.h"
#include "sdf/sdf.h"
#include "support/fault_env.h"
#include "table/workarea.h"

namespace tallix::app {
namespace {

namespace fs = std::filesystem;
using os::FaultEnv;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Fault {
  FaultEnv::Op op;
  uint64_t nth = 0;  // 0: no fault
  int oscode = 0;
  bool persistent = false;
  bool earlySync = false;  // the nth early data sync fails (with EIO) instead
};

struct Outcome {
  int status = -1;
  FaultEnv::Counts counts;
  uint64_t syncs = 0;     // early data syncs started
  uint64_t injected = 0;  // calls failed by injection
};

// The early data sync of the child: counted, and failing as its fault says.
std::atomic<uint64_t> g_syncs{0}, g_syncInjected{0};
uint64_t g_syncFailAt = 0;
bool g_syncPersistent = false;
int countedSync(int) {
  const uint64_t n = ++g_syncs;
  if (g_syncFailAt && (n == g_syncFailAt || (g_syncPersistent && n > g_syncFailAt))) {
    ++g_syncInjected;
    errno = EIO;
    return -1;
  }
  return 0;
}

// The calls to fail, of `calls`: each in turn. A slow build (the thread
// sanitizer's) sets TALLIX_COUNTDOWN_STRIDE to fail only every so many of
// them, from the first, and the last always.
std::vector<uint64_t> callsToFail(uint64_t calls) {
  const char* env = std::getenv("TALLIX_COUNTDOWN_STRIDE");
  const uint64_t stride = env && std::atoi(env) > 1 ? uint64_t(std::atoi(env)) : 1;
  std::vector<uint64_t> out;
  for (uint64_t n = 1; n <= calls; n += stride) out.push_back(n);
  if (!out.empty() && out.back() != calls) out.push_back(calls);
  return out;
}

const char kText[] =
    "The cat and the dog.\r\nCats & dogs, 1990 and 2nd; e-mail @home #1\n"
    "\r\n   leading spaces and\ttabs\r\nthe end of the text, the END\r\n";
const char kStopWords[] = "the\r\n  and\r\ncats\r\n";

class CountdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hundreds of runs, each committing its tables: in memory where it can.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "tallix-countdown-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh directory holding the text (and the stop words), and its TMPDIR.
  fs::path prepare(const std::string& name, bool stopWords) {
    fs::path d = root_ / name;
    fs::create_directories(d / "tmp");
    std::ofstream(d / "TEXT.txt", std::ios::binary) << kText;
    if (stopWords) std::ofstream(d / "stopword.txt", std::ios::binary) << kStopWords;
    return d;
  }

  // One whole run in a child, in `dir`, with `fault` injected.
  static Outcome run(const fs::path& dir, const Fault& fault) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      if (::chdir(dir.c_str()) != 0) ::_exit(98);
      ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
      console::ScriptedIo io;
      io.input = {"x", "\r"};
      console::startup(io);
      error::ERRORSYS();
      sdf::registerDriver();
      FaultEnv env;
      FaultEnv::Installed on(env);
      os::setWriteBackStart(1);
      os::setEarlyDataSync(countedSync);
      if (fault.nth && fault.earlySync) {
        g_syncFailAt = fault.nth;
        g_syncPersistent = fault.persistent;
      } else if (fault.nth) {
        env.failAt(fault.op, fault.nth, fault.oscode, fault.persistent);
      }
      const int code = runToEnd([] { TALLIX(); });
      Outcome o;
      o.counts = env.counts();
      o.syncs = g_syncs.load();
      o.injected = env.injected() + g_syncInjected.load();
      if (::write(pipefd[1], &o, sizeof o) != sizeof o) ::_exit(97);
      ::_exit(code);
    }
    ::close(pipefd[1]);
    Outcome o;
    if (::read(pipefd[0], &o, sizeof o) != sizeof o) o = {};
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  // What is wrong with the tables of `dir`: a header that claims records
  // the file does not hold, or (`counted`) complete records beyond the count.
  static std::vector<std::string> unsoundTables(const fs::path& dir, bool counted) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".dbf") continue;
      std::string b = slurp(e.path());
      const std::string name = e.path().filename().string();
      // A file left without a whole header claims nothing; after a fault of
      // one call it should not be left so.
      if (b.size() < 32) {
        if (counted) out.push_back(name + ": " + std::to_string(b.size()) + " bytes, no header");
        continue;
      }
      auto u8 = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(b[i])); };
      const uint64_t count = u8(4) | u8(5) << 8 | u8(6) << 16 | u8(7) << 24;
      const uint64_t header = u8(8) | u8(9) << 8;
      const uint64_t reclen = u8(10) | u8(11) << 8;
      if (reclen == 0 || b.size() < header) {
        if (counted) out.push_back(name + ": header longer than the file");
        continue;
      }
      const uint64_t onDisk = (b.size() - header) / reclen;
      if (header + count * reclen > b.size())
        out.push_back(name + ": claims " + std::to_string(count) + " records, holds " +
                      std::to_string(onDisk));
      else if (counted && onDisk > count)
        out.push_back(name + ": " + std::to_string(onDisk - count) +
                      " complete records beyond the count of " + std::to_string(count));
    }
    return out;
  }

  void countdown(bool stopWords) {
    fs::path clean = prepare("clean", stopWords);
    Outcome base = run(clean, Fault{});
    ASSERT_EQ(base.status, 0);
    const std::string report = slurp(clean / "wrdfrq.txt");
    ASSERT_FALSE(report.empty());
    struct Kind {
      FaultEnv::Op op;
      uint64_t calls;
      const char* name;
      bool earlySync = false;
    };
    // The early data syncs a run starts depend on how fast each ends; the
    // clean run's number is a guide, and a run whose fault was not reached
    // must end as the clean one.
    const Kind kinds[] = {{FaultEnv::Op::Read, base.counts.reads, "read"},
                          {FaultEnv::Op::Write, base.counts.writes, "write"},
                          {FaultEnv::Op::Commit, base.counts.commits, "commit"},
                          {FaultEnv::Op::Truncate, base.counts.truncates, "truncate"},
                          {FaultEnv::Op::Commit, base.syncs, "early data sync", true}};
    int runs = 0;
    for (const Kind& k : kinds) {
      ASSERT_GT(k.calls, 0u) << k.name;
      for (uint64_t n : callsToFail(k.calls)) {
        for (int code : {k.op == FaultEnv::Op::Read ? 30 : 29, 112}) {
          if (k.earlySync && code == 112) continue;  // a sync fails with EIO
          for (bool persistent : {false, true}) {
            const std::string what = std::string(k.name) + " " + std::to_string(n) + " code " +
                                     std::to_string(code) +
                                     (persistent ? " from then on" : " once");
            fs::path d = prepare("run" + std::to_string(runs++), stopWords);
            Outcome o = run(d, Fault{k.op, n, code, persistent, k.earlySync});
            // What failed on the way to disk has no other way to be told.
            const bool mustFail = (k.op == FaultEnv::Op::Commit || k.earlySync) && o.injected;
            if (o.status == 0 && !mustFail)
              EXPECT_EQ(slurp(d / "wrdfrq.txt"), report) << what << ": status 0, other report";
            else
              EXPECT_EQ(o.status, 1) << what;
            // A fault that lasts leaves no way to bring a header up to date,
            // so records written before it may go uncounted; no header may
            // ever claim more than the file holds.
            for (const std::string& fault : unsoundTables(d, !persistent))
              ADD_FAILURE() << what << ": " << fault;
            EXPECT_TRUE(fs::is_empty(d / "tmp")) << what << ": a sort-run file stayed";
            fs::remove_all(d);
          }
        }
      }
    }
  }

  fs::path root_;
};

TEST_F(CountdownTest, EveryFaultOfAPlainRunEndsCleanOrWithAnError) {
  countdown(false);
}

// The phase log only measures: a run whose log cannot be opened at any step
// leaves every file as a run without the log does.
TEST_F(CountdownTest, APhaseLogThatCannotBeOpenedLeavesTheRunTheSame) {
  const fs::path clean = prepare("clean", false);
  ASSERT_EQ(run(clean, Fault{}).status, 0);
  const fs::path d = prepare("logged", false);
  ::setenv("TALLIX_PHASE_LOG", "phases.log", 1);
  const Outcome o = run(d, Fault{FaultEnv::Op::Append, 1, 29, true});
  ::unsetenv("TALLIX_PHASE_LOG");
  EXPECT_EQ(o.status, 0);
  EXPECT_GT(o.counts.appends, 1u);  // a try at every step
  EXPECT_EQ(o.injected, o.counts.appends);
  std::vector<std::string> names, loggedNames;
  for (const auto& e : fs::directory_iterator(clean)) names.push_back(e.path().filename());
  for (const auto& e : fs::directory_iterator(d)) loggedNames.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::sort(loggedNames.begin(), loggedNames.end());
  EXPECT_EQ(loggedNames, names);
  for (const std::string& name : names) {
    if (fs::is_regular_file(clean / name)) {
      EXPECT_EQ(slurp(d / name), slurp(clean / name)) << name;
    }
  }
}

TEST_F(CountdownTest, EveryFaultOfAStopWordRunEndsCleanOrWithAnError) {
  countdown(true);
}

// A commit that never returns (a device that does not answer): the first
// cancel signal waits for it, the second ends the process at once, with the
// listing of the levels it was stuck in, by the signal.
TEST_F(CountdownTest, SecondCancelSignalEndsARunStuckInACommit) {
  fs::path d = prepare("stuck", false);
  const fs::path errFile = d / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(d.c_str()) != 0) ::_exit(98);
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::setenv("TMPDIR", (d / "tmp").c_str(), 1);
    console::installBreakSignals();
    console::ScriptedIo io;
    io.input = {"x", "\r"};
    console::startup(io);
    error::ERRORSYS();
    sdf::registerDriver();
    FaultEnv env;
    FaultEnv::Installed on(env);
    env.blockAt(FaultEnv::Op::Commit, 1);
    try {
      TALLIX();
    } catch (const error::RunEnd&) {
    }
    ::_exit(99);  // the commit came back
  }
  ASSERT_GT(pid, 0);
  // Time to reach the first commit, which a run of this text does at once.
  ::usleep(300'000);
  ::kill(pid, SIGTERM);
  ::usleep(100'000);
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 1000) ::kill(pid, SIGKILL);  // ten seconds: it hangs
    ::usleep(10'000);
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  const std::string err = slurp(errFile);
  EXPECT_EQ(err.rfind("\r\nCancelled at: ", 0), 0u) << err;
  EXPECT_NE(err.find("TALLIX ("), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace tallix::app
