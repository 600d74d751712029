// The terminal on a pseudo-terminal of its own, in a child process: every
// signal whose default action ends the process restores its modes (and sends
// the undo bytes) before that action, the second cancel signal too; a stop
// gives it back for the time of the stop and the continue takes it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"

namespace tallix::console {
namespace {

constexpr std::string_view kUndo = "<undo>";
constexpr std::string_view kErrUndo = "<err>";

// What the master side reads until it holds `want` or `ms` milliseconds pass
// without a byte.
std::string readUntil(int master, std::string_view want, int ms) {
  std::string got;
  pollfd p{master, POLLIN, 0};
  while (got.find(want) == std::string::npos && ::poll(&p, 1, ms) > 0) {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool canonical(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST(TerminalSignals, EndingSignalsRestoreTheTerminalBeforeTheirDefaultAction) {
  for (int sig : {SIGQUIT, SIGTRAP, SIGSYS, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                  SIGIO, SIGPWR, SIGABRT, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(sig);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::alarm(10);
      PosixIo io;
      if (!io.enterRawMode()) ::_exit(1);
      io.setOutputRestore(kUndo);
      io.setErrorRestore(kErrUndo);
      if (::write(1, "R", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    EXPECT_EQ(readUntil(master, "R", 5000), "R");
    EXPECT_FALSE(canonical(slave));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(canonical(slave));
    // Standard output's undo bytes, then standard error's (the same terminal here).
    const std::string both = std::string(kUndo) + std::string(kErrUndo);
    EXPECT_EQ(readUntil(master, both, 2000), both);
    ::close(slave);
    ::close(master);
  }
}

// The program runs in a process group of its own in the foreground of the
// terminal, its parent acting as the shell (a group whose parent shares it
// would be orphaned, and the system drops stops of those). Exit codes of
// the "shell" say which step failed.
TEST(TerminalSignals, AStopGivesTheTerminalBackAndTheContinueTakesItAgain) {
  int master = -1;
  pid_t shell = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::alarm(20);
    termios cooked{};
    ::tcgetattr(0, &cooked);
    int news[2];
    if (::pipe(news) != 0) ::_exit(2);
    pid_t run = ::fork();
    if (run == 0) {
      ::setpgid(0, 0);
      while (::tcgetpgrp(0) != ::getpgrp()) ::usleep(1000);
      PosixIo io;
      if (!io.enterRawMode()) ::_exit(1);
      io.setOutputRestore(kUndo);
      if (::write(news[1], "R", 1) != 1) ::_exit(2);
      for (;;) {
        if (io.resumed() && ::write(news[1], "C", 1) != 1) ::_exit(2);
        ::usleep(1000);
      }
    }
    ::setpgid(run, run);
    ::tcsetpgrp(0, run);
    // The shell's own terminal calls from the background.
    ::signal(SIGTTOU, SIG_IGN);
    auto next = [&] {
      char c = 0;
      return ::read(news[0], &c, 1) == 1 ? c : '\0';
    };
    auto stopBy = [&](int sig) {
      int st = 0;
      ::kill(run, sig);
      return ::waitpid(run, &st, WUNTRACED) == run && WIFSTOPPED(st) && WSTOPSIG(st) == sig;
    };
    if (next() != 'R' || canonical(0)) ::_exit(10);
    if (!stopBy(SIGTSTP)) ::_exit(11);
    if (!canonical(0)) ::_exit(12);  // given back for the stop
    ::kill(run, SIGCONT);
    if (next() != 'C' || canonical(0)) ::_exit(13);  // raw again
    // A stop it cannot see; the shell sets its own modes meanwhile.
    if (!stopBy(SIGSTOP)) ::_exit(14);
    ::tcsetattr(0, TCSANOW, &cooked);
    ::kill(run, SIGCONT);
    if (next() != 'C' || canonical(0)) ::_exit(15);
    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
    ::_exit(0);
  }
  int status = 0;
  std::string sent;
  // Read while it runs, so that its writes never wait for room.
  while (::waitpid(shell, &status, WNOHANG) == 0) {
    pollfd p{master, POLLIN, 0};
    char buf[256];
    ssize_t n = ::poll(&p, 1, 10) > 0 ? ::read(master, buf, sizeof buf) : 0;
    if (n > 0) sent.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The undo bytes went out for the stop.
  EXPECT_NE(sent.find(kUndo), std::string::npos) << sent;
}

// The second cancel signal, which ends the process at once from its handler:
// the listing first, then the terminal's modes and output modes put back,
// then the end by that signal.
TEST(TerminalSignals, TheSecondCancelSignalListsRestoresAndEndsBySignal) {
  int master = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    startup();
    setCancelLister([] { writeFully(2, "<listed>"); });
    QQOUT("working");
    ::raise(SIGTERM);
    if (!cancelPending()) ::_exit(2);
    if (::write(2, "R", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string sent = readUntil(master, "R", 5000);
  EXPECT_FALSE(canonical(slave));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(canonical(slave));
  sent += readUntil(master, "\x1b[?25h", 2000);
  const size_t listed = sent.find("<listed>");
  ASSERT_NE(listed, std::string::npos) << sent;
  EXPECT_NE(sent.find("\x1b[0m\x1b[?25h", listed), std::string::npos) << sent;
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace tallix::console
