#include <unistd.h>

#include <ctime>
#include <new>
#include <string>

#include "console/cancel.h"
#include "error/error.h"
#include "os/file.h"

namespace tallix::error {

namespace {

std::string programPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "tallix";
  return std::string(buf, static_cast<size_t>(n));
}

// The log's entry: the program, the time, the message and the levels, and a
// rule of dashes.
std::string logEntry(const std::string& text, const std::string& levels) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y.%m.%d %H:%M:%S", &tm);
  return "Application Internal Error - " + programPath() + "\nTerminated at: " + when + "\n" +
         text + "\n" + levels + std::string(72, '-') + "\n";
}

// Appends the entry to the log. A log made here is written. An existing one
// is appended to only when it is a regular file with no other name (a hard
// link would change the file under its other name) that its mode lets this
// process write; a symbolic link at the name (pointing who knows where) is
// not followed, and a FIFO or a device is left alone (os::AppendRules). An
// entry that cannot be written is skipped: the error stream tells all the
// same.
void appendToLog(const std::string& text, const std::string& levels) {
  try {
    os::OpenResult r = os::fileEnv().openForAppend("qv_out.log", os::AppendRules{});
    if (!r.file) return;
    const std::string entry = logEntry(text, levels);
    r.file->writeAt(entry.data(), entry.size(), 0);
    r.file->close();
  } catch (const std::bad_alloc&) {
  }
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
  } else {
    levels = levelListing(kCalledFromLog);
    streamLevels = levelListing(kCalledFromStream);
  }
  appendToLog(text, levels);
  console::writeError("\r\n" + text + "\r\n" + streamLevels);
  console::shutdown();
  ::_exit(1);
}

}  // namespace tallix::error
