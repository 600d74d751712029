#include "console/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// The terminal modes found at start-up and the bytes that undo the console's
// output modes, kept where a fatal-signal handler can reach them without
// allocating.
struct RawState {
  termios saved{};
  std::atomic<bool> active{false};     // `saved` is to be put back
  std::atomic<bool> outputSet{false};  // `restoreBytes` are to be sent
  char restoreBytes[128] = {};
  size_t restoreLen = 0;
  std::atomic<bool> errorSet{false};  // `errorBytes` are to be sent to standard error
  char errorBytes[16] = {};
  size_t errorLen = 0;
};
RawState g_raw;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: tcsetattr and write only.
void restoreTerminal() {
  if (g_raw.active.exchange(false)) ::tcsetattr(0, TCSANOW, &g_raw.saved);
  if (g_raw.outputSet.exchange(false)) writeAll(1, g_raw.restoreBytes, g_raw.restoreLen);
  if (g_raw.errorSet.exchange(false)) writeAll(2, g_raw.errorBytes, g_raw.errorLen);
}

// The handlers found for the fatal signals at installation (a sanitizer's, a
// debugger's), called after the terminal is restored.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];

extern "C" void onFatalSignal(int sig, siginfo_t* info, void* context) {
  restoreTerminal();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& old = g_previous[i];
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
  ::raise(sig);
}

extern "C" void atExitRestore() {
  restoreTerminal();
}

void installEmergencyRestore() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(atExitRestore);
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    // A handler someone else installed is kept and called after ours.
    if (::sigaction(kFatalSignals[i], nullptr, &g_previous[i]) == 0)
      ::sigaction(kFatalSignals[i], &sa, nullptr);
  }
}

bool fdOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

void restoreTerminalNow() {
  restoreTerminal();
}

PosixIo::~PosixIo() {
  leaveRawMode();
}

void PosixIo::setOutputRestore(std::string_view bytes) {
  g_raw.outputSet.store(false);
  size_t n = std::min(bytes.size(), sizeof g_raw.restoreBytes);
  if (n) std::memcpy(g_raw.restoreBytes, bytes.data(), n);
  g_raw.restoreLen = n;
  if (n) {
    installEmergencyRestore();
    g_raw.outputSet.store(true);
  }
}

void PosixIo::setErrorRestore(std::string_view bytes) {
  g_raw.errorSet.store(false);
  size_t n = std::min(bytes.size(), sizeof g_raw.errorBytes);
  if (n) std::memcpy(g_raw.errorBytes, bytes.data(), n);
  g_raw.errorLen = n;
  if (n) {
    installEmergencyRestore();
    g_raw.errorSet.store(true);
  }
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
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  installEmergencyRestore();
  g_raw.active.store(true);
  if (::tcsetattr(0, TCSANOW, &t) != 0) {
    g_raw.active.store(false);
    return false;
  }
  return true;
}

void PosixIo::breakKeyAsSignal() {
  if (!g_raw.active.load()) return;
  termios t{};
  if (::tcgetattr(0, &t) != 0) return;
  t.c_lflag |= ISIG | NOFLSH;
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  ::tcsetattr(0, TCSANOW, &t);
}

void PosixIo::leaveRawMode() {
  if (g_raw.active.exchange(false)) ::tcsetattr(0, TCSANOW, &g_raw.saved);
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
  if (r < 0) return errno == EINTR ? ReadStatus::Timeout : ReadStatus::End;
  if (r == 0) return ReadStatus::Timeout;
  if (p.revents & POLLNVAL) return ReadStatus::End;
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
