// The block cache against one system call per record: appends and a walk of
// 164-byte records, and the random page reads of an index, through the raw
// Linux files and through the cached ones. Prints system calls and times.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/file.h"
#include "support/fault_env.h"

using namespace tallix::os;

namespace {

// What one run() call measures. Appending counts writes, the walk reads plus writes, the page
// phase reads only, so call counts compare between runs but not between phases.
struct Figures {
  double appendMs, walkMs, pagesMs;
  uint64_t appendCalls, walkCalls, pageCalls;
};

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The phases share one file and depend on their order: the append makes the records that the other
// two read. Opening and closing fall inside each timed block, so work put off until the close
// still lands in its own phase.
Figures run(bool cache, const std::string& name) {
  const size_t kRec = 164, kCount = 200000, kPage = 1024, kPages = 20000;
  FaultEnv env(cache ? FaultEnv::Layer::BelowCache : FaultEnv::Layer::NoCache);
  Figures f{};
  std::string rec(kRec, 'r');
  auto t = std::chrono::steady_clock::now();
  {
    OpenResult r = env.extOpen(name, "", Access::ReadWrite, Share::Exclusive, CreateMode::Truncate);
    for (size_t i = 0; i < kCount; ++i) r.file->writeAt(rec.data(), kRec, 512 + i * kRec);
    r.file->close();
  }
  f.appendMs = msSince(t);
  f.appendCalls = env.counts().writes;
  // Without this the walk's count would include the append's writes.
  env.resetCounts();
  t = std::chrono::steady_clock::now();
  {
    OpenResult r = env.extOpen(name, "", Access::ReadWrite, Share::Exclusive, CreateMode::Open);
    for (size_t i = 0; i < kCount; ++i) {
      r.file->readAt(rec.data(), kRec, 512 + i * kRec);
      rec[0] = 'R';
      r.file->writeAt(rec.data(), kRec, 512 + i * kRec);
    }
    r.file->close();
  }
  f.walkMs = msSince(t);
  f.walkCalls = env.counts().reads + env.counts().writes;
  env.resetCounts();
  t = std::chrono::steady_clock::now();
  {
    OpenResult r = env.extOpen(name, "", Access::ReadWrite, Share::Exclusive, CreateMode::Open);
    std::string page(kPage, ' ');
    // 512 + 200000 * 164 = 32800512 bytes give 32031 pages; the division drops the partial last
    // one, so each read is a full page.
    uint64_t pages = r.file->size() / kPage;
    // 7919 shares no factor with 32031, so no page comes up twice in 20000 steps: i = 1 reads page
    // 7919, i = 5 page 39595 - 32031 = 7564.
    for (size_t i = 0; i < kPages; ++i)
      r.file->readAt(page.data(), kPage, (i * 7919 % pages) * kPage);
    r.file->close();
  }
  f.pagesMs = msSince(t);
  f.pageCalls = env.counts().reads;
  return f;
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tallix-file-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string name = std::string(tmpl) + "/b.dbf";
  Figures raw = run(false, name), cached = run(true, name);
  std::printf("%-34s %12s %12s %8s\n", "", "raw", "cached", "ratio");
  auto line = [](const char* what, double a, double b) {
    // A ratio above 1 favours the cache; a cached figure of 0 prints 0 instead of dividing by it.
    std::printf("%-34s %12.1f %12.1f %8.2f\n", what, a, b, b > 0 ? a / b : 0);
  };
  line("append 200000 x 164 B: calls", double(raw.appendCalls), double(cached.appendCalls));
  line("append: ms", raw.appendMs, cached.appendMs);
  line("walk read+rewrite: calls", double(raw.walkCalls), double(cached.walkCalls));
  line("walk: ms", raw.walkMs, cached.walkMs);
  line("20000 random 1 KiB pages: calls", double(raw.pageCalls), double(cached.pageCalls));
  line("pages: ms", raw.pagesMs, cached.pagesMs);
  ::unlink(name.c_str());
  ::rmdir(tmpl);
  return 0;
}
