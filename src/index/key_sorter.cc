#include "index/key_sorter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "error/error.h"
#include "index/builder/assembler.h"
#include "index/builder/key_collect.h"
#include "index/builder/merge_pipe.h"
#include "index/builder/merger.h"
#include "index/builder/spiller.h"
#include "index/ntx_format.h"
#include "os/task_group.h"

namespace tallix::index {

namespace {

struct Pool {
  uint32_t p = 0;
  std::unique_ptr<uint8_t[]> mem;  // 2P entries
};

// Sizing: P from the sizing rules, the 4P probe, then the 2P pool, halving P
// down to min.
Pool reservePool(uint32_t total, uint32_t e, uint32_t w) {
  const uint32_t n = total == 0 ? 1 : total;
  const uint32_t minP = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  Pool pool;
  if (const uint32_t forced = buildTuning().forcedRunSize) {
    pool.p = forced;
    pool.mem.reset(new uint8_t[static_cast<size_t>(2) * forced * e]);
    return pool;
  }
  for (uint32_t tryP = runSizeFor(n, w); tryP >= minP && tryP > 0; tryP /= 2) {
    std::unique_ptr<uint8_t[]> probe(new (std::nothrow) uint8_t[static_cast<size_t>(4) * tryP * e]);
    if (!probe) continue;
    probe.reset();
    pool.mem.reset(new (std::nothrow) uint8_t[static_cast<size_t>(2) * tryP * e]);
    if (pool.mem) {
      pool.p = tryP;
      return pool;
    }
  }
  pool.p = minP;
  pool.mem.reset(new (std::nothrow) uint8_t[static_cast<size_t>(2) * minP * e]);
  if (!pool.mem)
    error::internalError(error::kInternalIndexMemory, "Out of memory building an index");
  return pool;
}

// Sizing: whether a tree of n entries, laid out as the assembly lays it out,
// needs a page beyond kMaxPageOffset (or more levels than a build holds) when
// its first page takes offset `first`. On every level a page takes M keys,
// the key after them goes up a level, and the page left open at the end is
// stored too: a level of k keys has k / (M + 1) full pages and one more, and
// passes k / (M + 1) keys up. Evening the right edge adds no page.
bool treePassesLimit(uint64_t n, uint32_t m, uint64_t first) {
  uint64_t pages = 0;
  for (int lvl = 0;; ++lvl) {
    if (lvl == kMaxLevels) return true;
    const uint64_t up = n / (uint64_t{m} + 1);
    pages += up + 1;
    if (up == 0) break;
    n = up;
  }
  return first + (pages - 1) * kPageSize > kMaxPageOffset;
}

}  // namespace

uint32_t runSizeFor(uint32_t n, uint32_t w) {
  if (n == 0) n = 1;
  const uint32_t e = w + 4;
  uint64_t p = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<double>(n) / e))) * 128;
  const uint64_t floor = 1048576 / e;
  while (p < floor) p *= 2;
  if (p > n) p = n;
  return static_cast<uint32_t>(p);
}

uint32_t mostKeysFor(uint32_t w) {
  const uint64_t first = buildTuning().firstPageOffset ? buildTuning().firstPageOffset : kPageSize;
  const uint32_t m = maxKeysFor(w);
  // The pages a tree needs grow with its keys: the largest n that passes.
  uint64_t fits = 0, fails = uint64_t{UINT32_MAX} + 1;
  while (fails - fits > 1) {
    const uint64_t mid = fits + (fails - fits) / 2;
    (treePassesLimit(mid, m, first) ? fails : fits) = mid;
  }
  return static_cast<uint32_t>(fits);
}

KeySorter::KeySorter(KeyTree& tree, KeySource& source)
    : tree_(tree), pager_(tree.pager()), src_(source) {}

KeyFingerprint fingerprintKeys(const KeyTree& tree, KeySource& source) {
  KeyFingerprint fp = startFingerprint(tree, source);
  if (copiedField(tree, source)) return fp;
  const uint32_t w = tree.keyWidth();
  std::vector<uint8_t> key(w);
  forEachKey(
      source, tree, source.recordCount(), [&] { return key.data(); },
      [&](const uint8_t* ent, uint32_t) { fp.addKey(ent, w); });
  return fp;
}

void KeySorter::build() {
  const uint32_t w = tree_.keyWidth();
  const uint32_t e = w + 4;
  const uint32_t total = src_.recordCount();
  if (buildTuning().firstPageOffset) pager_.setNextPage(buildTuning().firstPageOffset);
  // A tree too large for its file fails here, before any key is read. A
  // unique index may keep fewer keys: its limit is met as the pages go out.
  if (!tree_.unique() && treePassesLimit(total, tree_.maxKeys(), pager_.nextPage()))
    failNtx(error::kGenLimit, kSubLimit, pager_.fileName());
  Pool pool = reservePool(total, e, w);
  const uint32_t p = p_ = pool.p;

  uint8_t* const half2 = pool.mem.get() + static_cast<size_t>(p) * e;
  Spiller spill(w, p, pool.mem.get(), half2);
  inputs_ = startFingerprint(tree_, src_);
  const uint32_t last =
      collect(src_, tree_, total, p, spill,
              [&](const uint8_t* key, uint32_t width) { inputs_.addKey(key, width); });

  const bool unique = tree_.unique();
  std::vector<uint8_t> lastKey(w);
  bool havePassed = false;
  auto passTo = [&](Assembler& out) {
    return [&, to = &out, unique, w](const uint8_t* ent) {
      if (unique) {
        if (havePassed && std::memcmp(lastKey.data(), ent, w) == 0) return;
        std::memcpy(lastKey.data(), ent, w);
        havePassed = true;
      }
      to->add(ent, get32(ent + w));
    };
  };
  Assembler::Top top;
  if (spill.runs().empty()) {
    FileSink sink(pager_);
    Assembler out(sink, w, tree_.maxKeys());
    auto pass = passTo(out);
    for (uint32_t i = 0; i < last; ++i) pass(half2 + static_cast<size_t>(i) * e);
    top = out.finish();
  } else {
    const std::vector<Run>& runs = spill.runs();
    runsWritten_ = static_cast<uint32_t>(runs.size());
    MergePipe pipe(pager_, w, spill.temp(), runs, pool.mem.get(), p);
    // The merge worker and the writer, joined before the pipe goes, after
    // stopOnExit has stopped them.
    os::TaskGroup threads(os::workersFor(2));
    struct StopOnExit {
      MergePipe& pipe;
      ~StopOnExit() { pipe.stop(); }
    } stopOnExit{pipe};
    std::function<void()> task = [&] {
      pipe.work([&] {
        Assembler out(pipe, w, tree_.maxKeys());
        auto fetch = [&](uint32_t run, uint32_t* count) { return pipe.fetch(run, count); };
        Merger(runsWritten_, fetch, w).run(passTo(out));
        top = out.finish();
      });
    };
    if (threads.start(task)) {
      if (threads.start([&] { pipe.writeLoop(); })) pipe.writeApart();
    } else {
      pipe.runInline();
      threads.runHere(task);
    }
    pipe.serve();
    pipe.finish(threads);
  }
  pager_.setRoot(top.root);
  if (top.uneven) tree_.evenRightEdge();
}

}  // namespace tallix::index
