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

void internalError(int code, std::string_view message) {
  std::string text = "Unrecoverable error " + std::to_string(code) + ": " + std::string(message);
  std::string levels;
  for (int n = 0; n < procDepth(); ++n) {
    levels += "Called from " + PROCNAME(n) + "(" + std::to_string(PROCLINE(n)) + ")";
    std::string module = PROCMODULE(n);
    if (!module.empty()) levels += " in " + module;
    levels += "\n";
  }
  if (FILE* log = std::fopen("qv_out.log", "ab")) {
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
  console::writeError("\r\n" + text + "\r\n" + levels);
  console::shutdown();
  ::_exit(1);
}

}  // namespace tallix::error
