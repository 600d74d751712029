#include "console/io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "os/codepage.h"

namespace tallix::console {

namespace {

// The terminal modes found at start-up, kept where a signal handler can
// reach them. `saved` is written before `wanted` is set; the raw modes are
// made from it (rawModes()), so that a handler can put them back after a stop.
struct RawState {
  termios saved{};
  std::atomic<bool> wanted{false};     // raw mode is to be on (enterRawMode .. leaveRawMode)
  std::atomic<bool> active{false};     // the terminal is in raw mode: `saved` is to be put back
  std::atomic<bool> breakKey{false};   // Ctrl+C raises SIGINT (breakKeyAsSignal)
  std::atomic<bool> stopped{false};    // the terminal was given back for a stop
  std::atomic<bool> continued{false};  // continued since resumed() was asked
};
RawState g_raw;

// The bytes that undo the console's modes on one output stream (colours,
// cursor and mouse reporting, or the progress line), kept where a signal
// handler can reach them without allocating. `bytes` are written before
// `set` is.
struct UndoBytes {
  std::atomic<bool> set{false};  // `bytes` are to be sent
  char bytes[128] = {};
  size_t len = 0;
};
// Standard output's and standard error's.
UndoBytes g_undo[2];

UndoBytes& undoOf(int fd) {
  return g_undo[fd == 2 ? 1 : 0];
}

// A short write moves on by what was taken: if 4 of 10 bytes go out, the next round sends the
// remaining 6.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // Raw by design: the terminal's and standard streams' own I/O, signal-safe.
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Sends the undo bytes of descriptor `fd` (1 or 2) when it has any; for good
// (the process ends) they are forgotten, else they stay for the end.
// Async-signal-safe.
void sendUndo(int fd, bool forGood) {
  UndoBytes& u = undoOf(fd);
  if (forGood ? u.set.exchange(false) : u.set.load()) writeAll(fd, u.bytes, u.len);
}

void installEmergencyRestore();

// Keeps `bytes` (cut to the room there is) as the undo bytes of descriptor
// `fd` (1 or 2); none when empty.
void setUndo(int fd, std::string_view bytes) {
  UndoBytes& u = undoOf(fd);
  u.set.store(false);
  size_t n = std::min(bytes.size(), sizeof u.bytes);
  if (n) std::memcpy(u.bytes, bytes.data(), n);
  u.len = n;
  if (n) {
    installEmergencyRestore();
    u.set.store(true);
  }
}

// The modes of raw input, made from those found at start-up: no echo, no
// line editing, no signals from keys, unless the break key is to raise
// SIGINT (Ctrl+\ and Ctrl+Z stay keys then). Async-signal-safe.
termios rawModes() {
  termios t = g_raw.saved;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (g_raw.breakKey.load()) {
    t.c_lflag |= ISIG | NOFLSH;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
  }
  return t;
}

// Puts the modes back and sends the undo bytes, once, for good: the process
// ends. Async-signal-safe: tcsetattr and write only.
void restoreTerminal() {
  g_raw.wanted.store(false);
  if (g_raw.active.exchange(false)) ::tcsetattr(0, TCSANOW, &g_raw.saved);
  for (int fd : {1, 2}) sendUndo(fd, true);
}

// The same for a stop: the shell gets its terminal as it was, and the undo
// bytes stay for the end. Async-signal-safe.
void suspendTerminal() {
  if (g_raw.stopped.exchange(true)) return;
  if (g_raw.active.exchange(false)) ::tcsetattr(0, TCSANOW, &g_raw.saved);
  for (int fd : {1, 2}) sendUndo(fd, false);
}

// The process goes on after a stop: once it stands in the foreground of its
// terminal, raw mode again, and the screen is to be painted anew (resumed()).
// In the background nothing yet; the SIGCONT of a later fg does it.
// Async-signal-safe.
void resumeTerminal() {
  const pid_t group = ::getpgrp();
  for (int fd : {0, 1}) {
    const pid_t front = ::tcgetpgrp(fd);
    if (front == -1) continue;
    if (front != group) return;
    break;
  }
  g_raw.stopped.store(false);
  // Also without a stop seen (SIGSTOP cannot be caught): the shell may have
  // set its own modes meanwhile.
  if (g_raw.wanted.load()) {
    const termios t = rawModes();
    if (::tcsetattr(0, TCSANOW, &t) == 0) g_raw.active.store(true);
  }
  g_raw.continued.store(true);
}

// Signals whose default action ends the process (SIGINT, SIGTERM and SIGHUP
// are the break's, SIGPIPE and SIGXFSZ ignored, cancel.cc): the terminal is
// restored before the default action. The faults come first: a handler found
// for one (a sanitizer's, a debugger's) is kept and called after the restore.
// The others are taken only where their action is the default one: an
// inherited SIG_IGN stays, and so does a handler of someone else's (a
// profiler's SIGPROF). The real-time signals end the process too and are
// taken from SIGRTMIN to SIGRTMAX.
constexpr int kFaultSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kEndingSignals[] = {SIGQUIT,   SIGTRAP, SIGSYS,  SIGUSR1,   SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGSTKFLT, SIGIO,   SIGPWR};
// The stops of job control; SIGCONT ends one.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The actions found at installation, by signal number.
struct sigaction g_previous[NSIG];

extern "C" void onFatalSignal(int sig, siginfo_t* info, void* context) {
  restoreTerminal();
  if (sig > 0 && sig < NSIG) {
    const struct sigaction& old = g_previous[sig];
    if (old.sa_flags & SA_SIGINFO) {
      if (old.sa_sigaction) {
        ::sigaction(sig, &old, nullptr);
        old.sa_sigaction(sig, info, context);
        return;
      }
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      ::sigaction(sig, &old, nullptr);
      old.sa_handler(sig);
      return;
    }
  }
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

// SIGTSTP, SIGTTIN, SIGTTOU: the terminal given back, the stop taken with the
// default action (which the system drops in an orphaned process group), then,
// continued, the terminal taken back. Async-signal-safe.
extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  suspendTerminal();
  struct sigaction dfl {};
  struct sigaction mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, &mine);
  sigset_t only;
  sigset_t before;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
  ::raise(sig);  // stopped here until SIGCONT
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(sig, &mine, nullptr);
  // The SIGCONT held here takes the terminal back once this returns (or did
  // so on another thread); without one the stop was dropped.
  sigset_t pending;
  if (::sigpending(&pending) == 0 && !sigismember(&pending, SIGCONT) && g_raw.stopped.load())
    resumeTerminal();
  errno = savedErrno;
}

extern "C" void onContinue(int) {
  const int savedErrno = errno;
  resumeTerminal();
  errno = savedErrno;
}

extern "C" void atExitRestore() {
  restoreTerminal();
}

// Installs `sa` for `sig`, keeping the action found in g_previous; unless
// `always`, only over the default action.
void installFor(int sig, const struct sigaction& sa, bool always) {
  if (::sigaction(sig, nullptr, &g_previous[sig]) != 0) return;
  const struct sigaction& old = g_previous[sig];
  if (!always && ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)) return;
  ::sigaction(sig, &sa, nullptr);
}

// A CPU-time limit whose soft and hard values are the same (what a shell's
// "ulimit -t" sets) ends the process by SIGKILL, which leaves no chance to
// restore the terminal: the soft limit is put a second below, so that
// SIGXCPU (whose default action ends the process too) comes first.
void warnBeforeTheCpuLimit() {
  rlimit cpu{};
  if (::getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_max == RLIM_INFINITY) return;
  if (cpu.rlim_cur == cpu.rlim_max && cpu.rlim_max > 1) {
    cpu.rlim_cur = cpu.rlim_max - 1;
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
}

void installEmergencyRestore() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(atExitRestore);
  warnBeforeTheCpuLimit();
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  for (int sig : kFaultSignals) installFor(sig, sa, true);
  for (int sig : kEndingSignals) installFor(sig, sa, false);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < NSIG; ++sig) installFor(sig, sa, false);

  // The handlers of job control run with its other signals held, so that
  // their terminal calls from the background raise no SIGTTOU; interrupted
  // calls go on after a stop.
  struct sigaction job {};
  sigemptyset(&job.sa_mask);
  for (int sig : kStopSignals) sigaddset(&job.sa_mask, sig);
  sigaddset(&job.sa_mask, SIGCONT);
  job.sa_flags = SA_RESTART;
  job.sa_handler = onStopSignal;
  for (int sig : kStopSignals) installFor(sig, job, false);
  job.sa_handler = onContinue;
  installFor(SIGCONT, job, true);
}

bool fdOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

void restoreTerminalNow() {
  restoreTerminal();
}

unsigned openClosedStandardStreams() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    // The lowest free descriptor: this one, those below being open by now.
    // Raw by design: a start-up descriptor, before any file layer is in use.
    const int null = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return closed;
}

PosixIo::~PosixIo() {
  leaveRawMode();
}

void PosixIo::setOutputRestore(std::string_view bytes) {
  setUndo(1, bytes);
}

void PosixIo::setErrorRestore(std::string_view bytes) {
  setUndo(2, bytes);
}

bool PosixIo::outputIsTerminal() {
  return ::isatty(1) == 1;
}
bool PosixIo::inputIsTerminal() {
  return ::isatty(0) == 1;
}
bool PosixIo::errorIsTerminal() {
  return ::isatty(2) == 1;
}
bool PosixIo::outputOpen() {
  return fdOpen(1);
}

bool PosixIo::terminalCapable() {
  const char* term = std::getenv("TERM");
  return term && *term && std::strcmp(term, "dumb") != 0;
}

bool PosixIo::utf8() {
  return os::localeIsUtf8();
}

std::pair<int, int> PosixIo::terminalSize() {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return {0, 0};
  return {ws.ws_row, ws.ws_col};
}

std::pair<int, int> PosixIo::errorTerminalSize() {
  winsize ws{};
  if (::ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return {0, 0};
  return {ws.ws_row, ws.ws_col};
}

bool PosixIo::enterRawMode() {
  if (!fdOpen(0)) return false;
  if (!inputIsTerminal()) return true;
  if (g_raw.active.load()) return true;
  termios t{};
  if (::tcgetattr(0, &t) != 0) return false;
  g_raw.saved = t;
  g_raw.breakKey.store(false);
  g_raw.stopped.store(false);
  installEmergencyRestore();
  const termios raw = rawModes();
  g_raw.wanted.store(true);
  g_raw.active.store(true);
  if (::tcsetattr(0, TCSANOW, &raw) != 0) {
    g_raw.active.store(false);
    g_raw.wanted.store(false);
    return false;
  }
  return true;
}

void PosixIo::breakKeyAsSignal() {
  if (!g_raw.wanted.load()) return;
  g_raw.breakKey.store(true);
  if (!g_raw.active.load()) return;  // stopped: the raw modes put back after it have it
  const termios t = rawModes();
  ::tcsetattr(0, TCSANOW, &t);
}

void PosixIo::leaveRawMode() {
  g_raw.wanted.store(false);
  if (g_raw.active.exchange(false)) ::tcsetattr(0, TCSANOW, &g_raw.saved);
}

bool PosixIo::resumed() {
  return g_raw.continued.exchange(false);
}

void writeFully(int fd, std::string_view bytes) {
  writeAll(fd, bytes.data(), bytes.size());
}

void PosixIo::writeOut(std::string_view bytes) {
  writeAll(1, bytes.data(), bytes.size());
}
void PosixIo::writeErr(std::string_view bytes) {
  writeAll(2, bytes.data(), bytes.size());
}

Io::ReadStatus PosixIo::read(std::string& buf, int timeoutMs) {
  pollfd p{0, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  // An interrupted wait counts as a timeout, so the caller regains control early after a signal.
  if (r < 0) return errno == EINTR ? ReadStatus::Timeout : ReadStatus::End;
  if (r == 0) return ReadStatus::Timeout;
  if (p.revents & POLLNVAL) return ReadStatus::End;
  // One call takes at most 4096 bytes; of 5000 waiting, 904 are left for the next.
  char chunk[4096];
  ssize_t n = ::read(0, chunk, sizeof chunk);
  if (n > 0) {
    buf.append(chunk, static_cast<size_t>(n));
    return ReadStatus::Data;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadStatus::Timeout;
  return ReadStatus::End;
}

}  // namespace tallix::console
