// Internal errors end the process: each case runs in a forked child inside a
// fresh directory, with standard error sent to a file there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "console/cancel.h"
#include "error/error.h"
#include "support/fault_env.h"

namespace tallix::error {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ChildRun {
  int status = -1;
  std::string err;
  std::string log;
};

class InternalError : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tallix_internal_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs `body` in a child with TALLIX(10) and DBUSEAREA as its call levels.
  ChildRun run(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(98);
      int fd = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      console::shutdown();
      resetRun();
      CallLevel proc("TALLIX", "tallix");
      proc.line(10);
      CallLevel op("DBUSEAREA");
      body();
      ::_exit(99);  // the body did not end the process
    }
    ChildRun r;
    // A child that hangs is killed after a while; only then does it take long.
    for (int waited = 0; ::waitpid(pid, &r.status, WNOHANG) == 0; ++waited) {
      if (waited == 1000) ::kill(pid, SIGKILL);
      ::usleep(10'000);
    }
    r.err = slurp(dir + "/stderr.txt");
    if (std::filesystem::is_regular_file(dir + "/qv_out.log")) r.log = slurp(dir + "/qv_out.log");
    return r;
  }

  void expectEnd(const ChildRun& r, const std::string& text) {
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err, "\r\n" + text +
                         "\r\nCalled from DBUSEAREA(0)\r\nCalled from TALLIX(10) in tallix\r\n");
    // The log entry: program, time, message, levels, a rule of dashes.
    std::vector<std::string> lines;
    std::istringstream in(r.log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << r.log;
    EXPECT_EQ(lines[0].rfind("Application Internal Error - /", 0), 0u) << lines[0];
    EXPECT_TRUE(isTimestampLine(lines[1])) << lines[1];
    EXPECT_EQ(lines[2], text);
    EXPECT_EQ(lines[3], "Called from DBUSEAREA(0)");
    EXPECT_EQ(lines[4], "Called from TALLIX(10) in tallix");
    EXPECT_EQ(lines[5], std::string(72, '-'));
    EXPECT_EQ(r.log.back(), '\n');
  }

  // "Terminated at: YYYY.MM.DD HH:MM:SS"
  static bool isTimestampLine(const std::string& l) {
    const std::string head = "Terminated at: ";
    const std::string shape = "dddd.dd.dd dd:dd:dd";
    if (l.size() != head.size() + shape.size() || l.rfind(head, 0) != 0) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      char c = l[head.size() + i];
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
        return false;
    }
    return true;
  }

  std::string dir;
};

TEST_F(InternalError, HandlerTrueWithoutRetryIsRecoveryFailure) {
  ChildRun r = run([] {
    ERRORBLOCK([](Error&) { return Value::logical(true); });
    Error e = makeError("DBFNTX", 21, 1001, kCanDefault, "x.dbf");
    raise(e);
  });
  expectEnd(r, "Unrecoverable error 9001: Error recovery failure");
}

TEST_F(InternalError, NonLogicalAnswerToPlainRaiseIsRecoveryFailure) {
  ChildRun r = run([] {
    ERRORBLOCK([](Error&) { return Value::integer(0); });
    Error e = makeError("DBFNTX", 21, 1001, kCanRetry | kCanDefault, "x.dbf");
    raise(e);
  });
  expectEnd(r, "Unrecoverable error 9001: Error recovery failure");
}

TEST_F(InternalError, NoHandler) {
  ChildRun r = run([] {
    Error e = makeError("DBFNTX", 21, 1001, kCanDefault, "x.dbf");
    raise(e);
  });
  expectEnd(r, "Unrecoverable error 9002: No ERRORBLOCK() for error");
}

TEST_F(InternalError, NinthNestedHandlerCall) {
  ChildRun r = run([] {
    static int calls = 0;
    ERRORBLOCK([](Error&) {
      ++calls;
      Error again = makeError("DBFNTX", 24, 1011, kCanDefault, "y.dbf");
      raise(again);
      return Value::logical(false);
    });
    Error e = makeError("DBFNTX", 24, 1011, kCanDefault, "y.dbf");
    raise(e);
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err.substr(0, 52), "\r\nUnrecoverable error 9003: Too many recursive error");
  EXPECT_NE(r.log.find("Unrecoverable error 9003: Too many recursive error handler calls\n"),
            std::string::npos);
}

TEST_F(InternalError, ConsoleThatCannotStartAndLogIsAppended) {
  ChildRun first = run([] { internalError(10001, "Can't allocate console (input)"); });
  expectEnd(first, "Unrecoverable error 10001: Can't allocate console (input)");
  ChildRun second = run([] { internalError(10001, "Can't allocate console"); });
  EXPECT_EQ(second.log.substr(0, first.log.size()), first.log);
  EXPECT_NE(second.log.find("10001: Can't allocate console\n", first.log.size()),
            std::string::npos);
}

// A link at the log's name is not written through: the entry is skipped, the
// link and its target stay as they were, and the error stream still tells.
TEST_F(InternalError, LinkAtTheLogNameSkipsTheEntry) {
  const std::string target = dir + "/elsewhere.txt";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/qv_out.log").c_str()), 0);
  ChildRun r = run([] { internalError(10001, "Can't allocate console"); });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err.rfind("\r\nUnrecoverable error 10001: Can't allocate console\r\n", 0), 0u);
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/qv_out.log"));
}

// Nor is anything but a regular file: a FIFO at the name (no reader) neither
// holds the program in the open nor takes the entry.
TEST_F(InternalError, FifoAtTheLogNameSkipsTheEntry) {
  ASSERT_EQ(::mkfifo((dir + "/qv_out.log").c_str(), 0644), 0);
  ChildRun r = run([] { internalError(10001, "Can't allocate console"); });
  ASSERT_TRUE(WIFEXITED(r.status)) << "the child hung or died";
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err.rfind("\r\nUnrecoverable error 10001: Can't allocate console\r\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/qv_out.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A log is appended to only when it is a regular file with no other name that
// the process may write by its mode bits, for the class (owner, group, other)
// it falls in: a hard link would change the user's file under its other name,
// and root may write a read-only file the user meant to keep as it is.
TEST_F(InternalError, OnlyALogOfItsOwnThatItsModeLetsUsWriteTakesTheEntry) {
  constexpr uid_t kOther = 65534;  // nobody
  struct Case {
    const char* what;
    bool hardLink;
    mode_t mode;
    bool another;  // owned by another user and group (root only)
    bool appended;
  };
  const std::vector<Case> cases = {
      {"a log of its own", false, 0644, false, true},
      {"a hard link to the user's file", true, 0644, false, false},
      {"a read-only log", false, 0444, false, false},
      {"another's log that others may write", false, 0606, true, true},
      {"another's log only its owner and group may write", false, 0660, true, false},
  };
  const std::string log = dir + "/qv_out.log", mine = dir + "/mine.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.another && ::geteuid() != 0) continue;
    ::unlink(log.c_str());
    { std::ofstream(mine) << "keep\n"; }
    if (c.hardLink) {
      ASSERT_EQ(::link(mine.c_str(), log.c_str()), 0);
    } else {
      std::ofstream(log) << "keep\n";
    }
    ASSERT_EQ(::chmod(log.c_str(), c.mode), 0);
    if (c.another) {
      ASSERT_EQ(::chown(log.c_str(), kOther, kOther), 0);
    }
    ChildRun r = run([] { internalError(10001, "Can't allocate console"); });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err.rfind("\r\nUnrecoverable error 10001: Can't allocate console\r\n", 0), 0u);
    if (c.appended) {
      EXPECT_EQ(slurp(log).rfind("keep\nApplication Internal Error - ", 0), 0u) << slurp(log);
    } else {
      EXPECT_EQ(slurp(log), "keep\n");
    }
    EXPECT_EQ(slurp(mine), "keep\n");
  }
}

// The log goes through the file seam, so the fault double reaches it: a log
// that cannot be opened, or whose entry cannot be written, is skipped
// quietly, and the error stream and the status are those of any other end.
TEST_F(InternalError, ALogThatFailsIsSkippedQuietly) {
  struct Case {
    const char* what;
    os::FaultEnv::Op op;
    bool made;  // the open made the log, empty
  };
  const std::vector<Case> cases = {
      {"the open fails", os::FaultEnv::Op::Append, false},
      {"the entry's write fails", os::FaultEnv::Op::Write, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir + "/qv_out.log");
    const os::FaultEnv::Op op = c.op;
    ChildRun r = run([op] {
      os::FaultEnv env;
      os::FaultEnv::Installed on(env);
      env.failAt(op, 1, op == os::FaultEnv::Op::Write ? 29 : 5);
      internalError(10001, "Can't allocate console");
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err,
              "\r\nUnrecoverable error 10001: Can't allocate console\r\n"
              "Called from DBUSEAREA(0)\r\nCalled from TALLIX(10) in tallix\r\n");
    EXPECT_EQ(std::filesystem::exists(dir + "/qv_out.log"), c.made);
    EXPECT_EQ(r.log, "");
  }
}

// Out of memory is found only after the failed allocation has unwound the
// levels; the listing is that of the levels open when it failed, and a
// nothrow allocation still just returns null.
TEST_F(InternalError, OutOfMemoryListsTheLevelsWhereItFailed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports a failed allocation instead of failing it";
#endif
  ChildRun r = run([] {
    noteLevelsWhenOutOfMemory();
    const size_t huge = size_t{1} << 62;
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    try {
      CallLevel inner("__DBPACK");
      inner.line(3);
      void* p = ::operator new(huge);
      ::operator delete(p);
    } catch (const std::bad_alloc&) {
      internalError(9009, "Out of memory", levelsAtOutOfMemory());
    }
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err,
            "\r\nUnrecoverable error 9009: Out of memory\r\nCalled from __DBPACK(3)\r\n"
            "Called from DBUSEAREA(0)\r\nCalled from TALLIX(10) in tallix\r\n");
  EXPECT_NE(r.log.find("9009: Out of memory\nCalled from __DBPACK(3)\nCalled from DBUSEAREA(0)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tallix::error
