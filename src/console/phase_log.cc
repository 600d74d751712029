#include "console/phase_log.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/file.h"

namespace tallix::console::phase_log {

namespace {

struct Sample {
  double wall = 0, thread = 0, process = 0;
  unsigned long long read = 0, written = 0;
};

struct Log {
  std::string path;  // of the step that runs
  bool running = false;
  std::string words;
  // Set once, at the first step logged, so that every line's start offset counts from the same
  // moment.
  double first = -1;
  Sample at;
};

Log& log() {
  static Log l;
  return l;
}

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Sample now() {
  Sample s;
  s.wall = seconds(CLOCK_MONOTONIC);
  s.thread = seconds(CLOCK_THREAD_CPUTIME_ID);
  s.process = seconds(CLOCK_PROCESS_CPUTIME_ID);
  // Lines of "key: value"; rchar and wchar come first.
  os::OpenResult io = os::fileEnv().extOpen("/proc/self/io", "", os::Access::Read,
                                            os::Share::Unlocked, os::CreateMode::Open);
  if (!io.file) return s;
  char text[512];
  const size_t n = io.file->readAt(text, sizeof text - 1, 0);
  io.file->close();
  text[n] = '\0';
  const char* at = text;
  char key[32];
  unsigned long long value = 0;
  for (int used = 0; std::sscanf(at, "%31s %llu%n", key, &value, &used) == 2; at += used) {
    if (std::strcmp(key, "rchar:") == 0) s.read = value;
    if (std::strcmp(key, "wchar:") == 0) s.written = value;
  }
  return s;
}

// Read at every step, so that a test may set it at any time.
const char* logPath() {
  const char* p = std::getenv("TALLIX_PHASE_LOG");
  return p && *p ? p : nullptr;
}

void close(Log& l, const Sample& s) {
  if (!l.running) return;
  l.running = false;
  // Any file at the name but a symbolic link takes the line.
  os::AppendRules rules;
  rules.createMode = 0644;
  rules.ownFileOnly = false;
  os::OpenResult out = os::fileEnv().openForAppend(l.path, rules);
  if (!out.file) return;
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%s\t%.3f\t%.3f\t%.3f\t%.3f\t%llu\t%llu\t%.6f\n",
                              l.words.c_str(), l.at.wall - l.first, s.wall - l.at.wall,
                              s.thread - l.at.thread, s.process - l.at.process, s.read - l.at.read,
                              s.written - l.at.written, l.at.wall);
  if (n > 0) {
    const size_t len =
        static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    out.file->writeAt(line, len, 0);
  }
  out.file->close();
}

}  // namespace

void begin(std::string_view words) {
  Log& l = log();
  const char* path = logPath();
  if (!path && !l.running) return;
  const Sample s = now();
  close(l, s);
  if (!path) return;
  if (l.first < 0) l.first = s.wall;
  l.path = path;
  l.words.assign(words);
  l.at = s;  // a step starts where the one before it ended (and the clock, at the first)
  l.running = true;
}

void end() {
  Log& l = log();
  if (l.running) close(l, now());
}

}  // namespace tallix::console::phase_log
