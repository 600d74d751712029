// A cancel ends the run with the listing of the levels open where it was
// seen: a key at a prompt as a cancel of its own, a second cancel signal at
// once, by that signal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "error/error.h"

namespace tallix::error {
namespace {

const std::string kPrompt = "Type filename without extension :  ";

class CancelListingTest : public ::testing::Test {
 protected:
  void start(std::initializer_list<std::string> chunks) {
    io.inTerminal = true;
    io.input.assign(chunks.begin(), chunks.end());
    console::startup(io);
    console::SCROLL();
    console::SETPOS(Value::integer(0), Value::integer(0));
  }
  void TearDown() override {
    console::shutdown();
    resetRun();
  }
  console::ScriptedIo io;
};

TEST_F(CancelListingTest, AltCAtPromptCancelsWithListing) {
  start(
      {"ab\x1b"
       "cz\r"});
  std::optional<std::string> r;
  try {
    CallLevel proc("TALLIX", "tallix");
    proc.line(52);
    {
      CallLevel op("__ACCEPT");
      r = console::stmt::ACCEPT(kPrompt);
      checkCancel();
    }
    ADD_FAILURE() << "the run did not end";
  } catch (const RunEnd& end) {
    EXPECT_EQ(end.code, console::kCancelStatus);
    EXPECT_TRUE(end.cancelled);
  }
  EXPECT_EQ(console::cancelSignal(), 0);  // a key, no signal
  EXPECT_EQ(r, "ab");
  EXPECT_EQ(io.err, "\r\nCancelled at: __ACCEPT (0)\r\nTALLIX (52) in tallix\r\n");
  EXPECT_EQ(io.out, "\r\n" + kPrompt + "ab");  // nothing after the cancel key is echoed
}

// Runs `body` in a child with standard error on a pipe; the child's wait
// status and what it wrote there.
std::pair<int, std::string> inChild(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::alarm(10);
    body();
    ::_exit(99);  // the body did not end the process
  }
  ::close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, err};
}

// The first cancel signal only sets the flag and is kept as the cancel's
// signal; the second, while the run may be stuck, writes the listing from the
// signal handler and ends the process by that signal.
TEST(CancelSignals, SecondSignalListsAndEndsBySignal) {
  auto [status, err] = inChild([] {
    console::installBreakSignals();
    ERRORSYS();
    CallLevel proc("TALLIX", "tallix");
    proc.line(217);
    CallLevel op("__DBPACK");
    ::raise(SIGTERM);
    if (!console::cancelPending() || console::cancelSignal() != SIGTERM) ::_exit(3);
    ::raise(SIGHUP);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  EXPECT_EQ(err, "\r\nCancelled at: __DBPACK (0)\r\nTALLIX (217) in tallix\r\n");
}

// A cancel listed already (checkCancel) is not listed again by the second.
TEST(CancelSignals, SecondSignalAfterTheListingEndsWithoutAnother) {
  auto [status, err] = inChild([] {
    console::installBreakSignals();
    ERRORSYS();
    CallLevel proc("TALLIX", "tallix");
    proc.line(283);
    ::raise(SIGINT);
    try {
      checkCancel();
    } catch (const RunEnd& end) {
      if (!end.cancelled || end.code != console::kCancelStatus) ::_exit(3);
    }
    ::raise(SIGINT);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(err, "\r\nCancelled at: TALLIX (283) in tallix\r\n");
}

}  // namespace
}  // namespace tallix::error
