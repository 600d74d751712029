#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "console/screen.h"

namespace tallix::console {
namespace {

const std::string kPrompt = "Type filename without extension :  ";

class InputTest : public ::testing::Test {
 protected:
  // Keys come from a terminal; output goes to the plain backend so that the
  // bytes sent can be compared as well as the screen.
  void start(std::initializer_list<std::string> chunks, bool terminalInput = true) {
    io.inTerminal = terminalInput;
    io.input.assign(chunks.begin(), chunks.end());
    startup(io);
    SCROLL();
    SETPOS(Value::integer(0), Value::integer(0));
  }
  void TearDown() override {
    shutdown();
    clearCancelPending();
  }
  std::string row(int r) { return screen().rowText(r); }
  ScriptedIo io;
};

TEST_F(InputTest, WaitEchoesCharacterAfterDefaultPrompt) {
  start({"x"});
  EXPECT_EQ(stmt::WAIT(), "x");
  EXPECT_EQ(io.out, "\r\nPress any key to continue...x");
  EXPECT_EQ(row(1).substr(0, 30), "Press any key to continue...x ");
}

TEST_F(InputTest, WaitReturnsByteZeroForNonCharacterKeys) {
  for (std::string key : {"\x1b", "\r", "\x7f", "\x1bOQ"}) {
    ScriptedIo fresh;
    io = fresh;
    start({key, ""});
    EXPECT_EQ(stmt::WAIT(), std::string(1, '\0')) << "key " << key.size();
    EXPECT_EQ(io.out, "\r\nPress any key to continue...");
    EXPECT_FALSE(cancelPending());
    shutdown();
  }
}

TEST_F(InputTest, WaitWithPromptShowsIt) {
  start({"k"});
  EXPECT_EQ(stmt::WAIT("Go on? "), "k");
  EXPECT_EQ(io.out, "\r\nGo on? k");
}

TEST_F(InputTest, AcceptBackspaceRemovesLastByteFromTextAndScreen) {
  start({"ab", "\x7f", "c\r"});
  EXPECT_EQ(stmt::ACCEPT(kPrompt), "ac");
  EXPECT_EQ(row(1), kPrompt + "ac" + std::string(80 - kPrompt.size() - 2, ' '));
  EXPECT_EQ(screen().col(), static_cast<int>(kPrompt.size()) + 2);
  EXPECT_EQ(io.out, "\r\n" + kPrompt + "ab\bc");
}

TEST_F(InputTest, AcceptBackspaceOnEmptyTextKeepsPrompt) {
  start({"\x7f\r"});
  EXPECT_EQ(stmt::ACCEPT(kPrompt), "");
  EXPECT_EQ(row(1).substr(0, kPrompt.size()), kPrompt);
  EXPECT_EQ(io.out, "\r\n" + kPrompt);
}

TEST_F(InputTest, AcceptIgnoresControlKeysAndLeftDeletes) {
  // Esc (alone), Tab, F2, Ctrl+Enter, F1, then "xy", Left, Enter.
  start({"\x1b", "", "\t\x1bOQ\n\x1bOP", "xy\x1b[D\r"});
  EXPECT_EQ(stmt::ACCEPT(kPrompt), "x");
  EXPECT_EQ(io.out, "\r\n" + kPrompt + "xy\b");
}

TEST_F(InputTest, AcceptKeepsFirst255Bytes) {
  std::string typed;
  for (int i = 0; i < 300; ++i) typed += static_cast<char>('a' + i % 26);
  start({typed + "\r"});
  std::optional<std::string> r = stmt::ACCEPT(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, typed.substr(0, 255));
  EXPECT_EQ(io.out, typed.substr(0, 255));  // no prompt, nothing beyond 255 echoed
}

TEST_F(InputTest, AcceptStoresCtrlBackspaceAsByte127) {
  start({"a\x08\r"});
  EXPECT_EQ(stmt::ACCEPT(kPrompt), std::string("a\x7f"));
  EXPECT_EQ(screen().at(1, static_cast<int>(kPrompt.size()) + 1).ch, 0x7F);
}

TEST_F(InputTest, AcceptEscLeavesOnlyWhenAsked) {
  start({"ab\x1b", ""});
  EXPECT_EQ(stmt::ACCEPT(kPrompt, {.escapeLeaves = true}), std::nullopt);
}

TEST_F(InputTest, PipedLineEndsEndEachAccept) {
  start({"first\r\nsecond\n"}, /*terminalInput=*/false);
  EXPECT_EQ(stmt::ACCEPT(kPrompt), "first");
  EXPECT_EQ(stmt::ACCEPT(kPrompt), "second");
  EXPECT_FALSE(cancelPending());
}

TEST_F(InputTest, EndOfInputDuringWaitIsTheBreak) {
  start({"ab"}, /*terminalInput=*/false);
  EXPECT_EQ(stmt::ACCEPT(kPrompt), "ab");
  EXPECT_TRUE(cancelPending());
  EXPECT_EQ(stmt::WAIT(), std::string(1, '\0'));  // returns at once
}

TEST_F(InputTest, CtrlCAndCtrlBackslashWhileWorkingAreSeenByPoll) {
  for (std::string key : {"\x03", "\x1c"}) {
    for (bool terminal : {true, false}) {
      io = ScriptedIo();
      start({"q", key}, terminal);
      pollNow();
      EXPECT_FALSE(cancelPending());
      pollNow();
      EXPECT_TRUE(cancelPending()) << "terminal " << terminal;
      // The key typed before stays queued.
      clearCancelPending();
      EXPECT_EQ(stmt::WAIT(), "q");
      shutdown();
    }
  }
}

// The first cancel key hands Ctrl+C back to the terminal, once, so that a
// second reaches the break signal's handler.
TEST_F(InputTest, TheFirstCancelKeyLetsTheTerminalRaiseTheSecond) {
  start({"q", "\x03",
         "\x1b"
         "c"});
  pollNow();
  EXPECT_EQ(io.breakKeysArmed, 0);
  pollNow();
  EXPECT_TRUE(cancelPending());
  EXPECT_EQ(io.breakKeysArmed, 1);
  pollNow();
  EXPECT_EQ(io.breakKeysArmed, 1);
}

// On a real terminal: after breakKeyAsSignal a Ctrl+C typed at the terminal
// raises SIGINT in the process reading it (a child on a pseudo-terminal).
TEST(PosixIoTest, BreakKeyAsSignalMakesCtrlCRaiseSigint) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, [](int) { ::_exit(42); });
    ::alarm(5);
    PosixIo io;
    if (!io.enterRawMode()) ::_exit(1);
    termios t{};
    ::tcgetattr(0, &t);
    if (t.c_lflag & ISIG) ::_exit(2);
    io.breakKeyAsSignal();
    ::tcgetattr(0, &t);
    if (!(t.c_lflag & ISIG) || t.c_cc[VINTR] != 0x03) ::_exit(3);
    if (::write(1, "R", 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(master, &c, 1), 1);  // the child is ready
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

// Keys typed ahead in one burst, more than the queue holds, while the program
// works between the two waits: none is lost, and a cancel key behind them is
// seen all the same.
TEST_F(InputTest, KeysTypedAheadBeyondTheQueueArriveWhole) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += static_cast<char>('a' + i % 26);
  for (bool terminal : {true, false}) {
    io = ScriptedIo();
    start({"x" + name + "\r"}, terminal);
    EXPECT_EQ(stmt::WAIT(), "x");
    for (int i = 0; i < 5; ++i) pollNow();
    EXPECT_EQ(stmt::ACCEPT(kPrompt), name) << "terminal " << terminal;
    EXPECT_FALSE(cancelPending());
    shutdown();
  }
  io = ScriptedIo();
  start({name + "\x03"});
  pollNow();
  EXPECT_TRUE(cancelPending());
}

TEST_F(InputTest, CtrlCAtTheFirstScreenCancelsInsteadOfBeingAnyKey) {
  start({"\x03", "x"}, /*terminalInput=*/false);
  EXPECT_EQ(stmt::WAIT(), std::string(1, '\0'));
  EXPECT_TRUE(cancelPending());
  EXPECT_EQ(io.out, "\r\nPress any key to continue...");
}

TEST_F(InputTest, PollIsCheapButLooksSoon) {
  start(
      {"\x1b"
       "c"});
  for (int i = 0; i < 200000 && !cancelPending(); ++i) poll();
  EXPECT_TRUE(cancelPending());
}

}  // namespace
}  // namespace tallix::console
