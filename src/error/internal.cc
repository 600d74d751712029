#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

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

// Whether the mode bits of the class of users this process falls in (owner,
// group, or other) let it write the file: the file's own say, which holds
// for root too, whom the system lets write anything.
bool modeLetsUsWrite(const struct stat& st) {
  if (::geteuid() == st.st_uid) return (st.st_mode & S_IWUSR) != 0;
  bool inGroup = ::getegid() == st.st_gid;
  if (!inGroup) {
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    const int got = n > 0 ? ::getgroups(n, groups.data()) : 0;
    for (int i = 0; i < got && !inGroup; ++i) inGroup = groups[static_cast<size_t>(i)] == st.st_gid;
  }
  return (st.st_mode & (inGroup ? S_IWGRP : S_IWOTH)) != 0;
}

// The log, open for appending; -1 when the entry is skipped. A log made
// here is written. An existing one is appended to only when it is a regular
// file with no other name (a hard link would change the file under its other
// name) that its mode lets this process write; a symbolic link at the name
// (pointing who knows where) is not followed, and a FIFO or a device, which
// the open must not wait for, is opened without blocking and left alone. The
// checks look at the file opened, not at the name.
int openLog() {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open("qv_out.log", kFlags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0 || errno != EEXIST) return fd;
  fd = ::open("qv_out.log", kFlags);
  struct stat st {};
  if (fd >= 0 &&
      (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !modeLetsUsWrite(st))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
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
  const int fd = openLog();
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
