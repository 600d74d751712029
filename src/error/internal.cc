#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "console/cancel.h"
#include "error/error.h"

namespace tallix::error {

namespace {

std::string programPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "tallix";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void internalError(int code, std::string_view message, std::optional<std::string_view> given) {
  std::string text = "Unrecoverable error " + std::to_string(code) + ": " + std::string(message);
  // One line per calling level, innermost first; the log ends lines with LF,
  // the error stream with CR LF like every other listing there.
  std::string levels;
  std::string streamLevels;
  if (given) {
    levels = *given;
    for (char c : levels) streamLevels += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  for (int n = 0; !given && n < procDepth(); ++n) {
    std::string line = "Called from " + PROCNAME(n) + "(" + std::to_string(PROCLINE(n)) + ")";
    std::string module = PROCMODULE(n);
    if (!module.empty()) line += " in " + module;
    levels += line + "\n";
    streamLevels += line + "\r\n";
  }
  // The log is appended to only as a regular file of its own: a symbolic link
  // at its name (pointing who knows where) skips the entry, and so does a FIFO
  // or a device, which the open must not wait for (hence non-blocking).
  int fd = ::open("qv_out.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (FILE* log = fd >= 0 ? ::fdopen(fd, "ab") : nullptr) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y.%m.%d %H:%M:%S", &tm);
    std::fprintf(log, "Application Internal Error - %s\nTerminated at: %s\n", programPath().c_str(),
                 when);
    std::fprintf(log, "%s\n%s", text.c_str(), levels.c_str());
    std::fprintf(log, "%s\n", std::string(72, '-').c_str());
    std::fclose(log);
  }
  console::writeError("\r\n" + text + "\r\n" + streamLevels);
  console::shutdown();
  ::_exit(1);
}

}  // namespace tallix::error
