#include "index/key_sorter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "error/error.h"
#include "prim/file.h"

namespace tallix::index {

namespace {

constexpr uint32_t kBlockBytes = 65536;
constexpr uint32_t kBatchPages = kBlockBytes / kPageSize;
constexpr int kMaxLevels = 32;

// The temporary file of the sort runs; closed and removed when it goes.
class RunFile {
 public:
  RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile() {
    if (file_) {
      file_->close();
      int os = 0;
      prim::fileEnv().remove(name_, &os);
    }
  }

  void append(const uint8_t* data, uint64_t bytes) {
    if (!file_) {
      prim::OpenResult r = prim::fileEnv().createTemp();
      name_ = r.name;
      if (!r.file) failNtx(20, kSubTempCreate, r.name, r.oscode);
      file_ = std::move(r.file);
    }
    if (file_->writeAt(data, bytes, size_) != bytes)
      failNtx(24, kSubTempWrite, name_, file_->lastError());
    size_ += bytes;
  }

  void read(uint8_t* dst, uint64_t bytes, uint64_t offset) {
    if (file_->readAt(dst, bytes, offset) != bytes)
      failNtx(23, kSubTempRead, name_, file_->lastError());
  }

  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<prim::PosFile> file_;
  std::string name_;
  uint64_t size_ = 0;
};

// Bottom-up assembly: one open page per level, stored pages batched into
// consecutive writes.
class Assembler {
 public:
  Assembler(KeyTree& tree, uint8_t* batch) : tree_(tree), batch_(batch), m_(tree.maxKeys()) {
    for (auto& p : pages_) p = std::make_unique<std::array<uint8_t, kPageSize>>();
  }

  void add(const uint8_t* key, uint32_t rec) {
    uint32_t c = 0;
    int lvl = 0;
    while (open_[lvl] && view(lvl).count() == m_) {
      PageView v = view(lvl);
      v.setChild(m_, c);
      c = store(lvl);
      v.initEmpty();
      if (++lvl >= kMaxLevels) failNtx(31, kSubLimit, tree_.fileName());
    }
    if (!open_[lvl]) {
      view(lvl).initEmpty();
      open_[lvl] = true;
    }
    append(view(lvl), c, rec, key);
  }

  // Stores the open pages from level 0 up and makes the top one the root.
  void finish() {
    if (!open_[0]) {
      view(0).initEmpty();
      open_[0] = true;
    }
    view(0).setChild(view(0).count(), 0);
    bool uneven = false;
    uint32_t root = 0;
    for (int lvl = 0;; ++lvl) {
      uint32_t off = store(lvl);
      if (lvl + 1 < kMaxLevels && open_[lvl + 1]) {
        PageView up = view(lvl + 1);
        up.setChild(up.count(), off);
        if (view(lvl).count() < m_ / 2) uneven = true;
      } else {
        root = off;
        break;
      }
    }
    writeBatch();
    tree_.setRoot(root);
    if (uneven) evenRightEdge();
  }

 private:
  PageView view(int lvl) { return PageView{pages_[lvl]->data(), tree_.keyWidth(), m_}; }

  static void append(PageView v, uint32_t child, uint32_t rec, const uint8_t* key) {
    uint16_t n = v.count();
    uint8_t* it = v.item(n);
    put32(it, child);
    put32(it + 4, rec);
    std::memcpy(it + 8, key, v.w);
    v.setCount(static_cast<uint16_t>(n + 1));
  }

  uint32_t store(int lvl) {
    uint32_t off = tree_.takeAppendOffset();
    if (batchCount_ > 0 &&
        (batchCount_ == kBatchPages || off != batchStart_ + batchCount_ * kPageSize))
      writeBatch();
    if (batchCount_ == 0) batchStart_ = off;
    std::memcpy(batch_ + static_cast<size_t>(batchCount_) * kPageSize, pages_[lvl]->data(),
                kPageSize);
    ++batchCount_;
    return off;
  }

  void writeBatch() {
    if (batchCount_ == 0) return;
    tree_.writePages(batchStart_, batch_, batchCount_);
    batchCount_ = 0;
  }

  // Walks the right edge from the root and balances every last child that
  // holds fewer than M / 2 keys with its left sibling.
  void evenRightEdge() {
    uint32_t off = tree_.root();
    for (int depth = 0; depth < kMaxLevels; ++depth) {
      PageRef p = tree_.load(off);
      PageView v = p.view();
      const uint32_t n = v.count();
      const uint32_t c = v.child(n);
      if (c == 0) break;
      if (n >= 1) {
        PageRef right = tree_.load(c);
        if (right.view().count() < m_ / 2) {
          PageRef left = tree_.load(v.child(n - 1));
          tree_.balance(left, right, p, n - 1);
        }
      }
      off = c;
    }
  }

  KeyTree& tree_;
  uint8_t* batch_;
  const uint32_t m_;
  std::array<std::unique_ptr<std::array<uint8_t, kPageSize>>, kMaxLevels> pages_;
  std::array<bool, kMaxLevels> open_{};
  uint32_t batchStart_ = 0;
  uint32_t batchCount_ = 0;
};

struct Run {
  uint64_t offset;  // in the temporary file
  uint32_t entries;
  uint32_t leftInFile = 0;
  uint32_t bufStart = 0;  // first entry of its buffer in the pool
  uint32_t inBuf = 0;     // entries in its buffer
  uint32_t pos = 0;       // current entry in its buffer
};

}  // namespace

BuildTuning& buildTuning() {
  static BuildTuning t;
  return t;
}

uint32_t runSizeFor(uint32_t n, uint32_t w) {
  if (n == 0) n = 1;
  const uint32_t e = w + 4;
  uint64_t p = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<double>(n) / e))) * 128;
  const uint64_t floor = 1048576 / e;
  while (p < floor) p *= 2;
  if (p > n) p = n;
  return static_cast<uint32_t>(p);
}

KeySorter::KeySorter(KeyTree& tree, KeySource& source) : tree_(tree), src_(source) {}

void KeySorter::build() {
  const uint32_t w = tree_.keyWidth();
  const uint32_t e = w + 4;
  const uint32_t total = src_.recordCount();
  const uint32_t n = total == 0 ? 1 : total;
  const uint32_t minP = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));

  // Sizing: the 4P probe, then the 2P pool, halving P down to min.
  uint32_t p = runSizeFor(n, w);
  std::unique_ptr<uint8_t[]> pool;
  if (buildTuning().forcedRunSize) {
    p = buildTuning().forcedRunSize;
    pool.reset(new uint8_t[static_cast<size_t>(2) * p * e]);
  }
  for (uint32_t tryP = p; !pool && tryP >= minP && tryP > 0; tryP /= 2) {
    std::unique_ptr<uint8_t[]> probe(new (std::nothrow) uint8_t[static_cast<size_t>(4) * tryP * e]);
    if (!probe) continue;
    probe.reset();
    pool.reset(new (std::nothrow) uint8_t[static_cast<size_t>(2) * tryP * e]);
    if (pool) {
      p = tryP;
      break;
    }
  }
  if (!pool) {
    p = minP;
    pool.reset(new (std::nothrow) uint8_t[static_cast<size_t>(2) * p * e]);
    if (!pool) error::internalError(9302, "Out of memory building an index");
  }
  p_ = p;

  const uint32_t recLen = std::max<uint32_t>(1, src_.recordLength());
  std::vector<uint8_t> block(std::max<size_t>(kBlockBytes, recLen));
  const uint32_t perBlock = std::max<uint32_t>(1, kBlockBytes / recLen);
  if (buildTuning().firstPageOffset) tree_.setNextPage(buildTuning().firstPageOffset);

  RunFile temp;
  std::vector<Run> runs;
  struct SortItem {
    uint64_t head;  // the first 8 key bytes, big-endian, zero-filled
    uint32_t at;    // entry number in the run
  };
  std::vector<SortItem> order;
  uint8_t* const half1 = pool.get();
  uint8_t* const half2 = pool.get() + static_cast<size_t>(p) * e;
  uint32_t inRun = 0;
  KeyShape shape = tree_.shape();

  // Sorts the current run stably into the second half of the pool.
  // Entries are ordered by their first 8 key bytes read as a big-endian
  // number, then by the rest of the key: the same order as comparing the
  // whole keys, mostly settled without touching the entries.
  const uint32_t head = std::min<uint32_t>(w, 8);
  auto sortRun = [&]() {
    order.resize(inRun);
    for (uint32_t i = 0; i < inRun; ++i) {
      const uint8_t* k = half1 + static_cast<size_t>(i) * e;
      uint64_t v = 0;
      for (uint32_t j = 0; j < 8; ++j) v = (v << 8) | (j < head ? k[j] : 0u);
      order[i] = SortItem{v, i};
    }
    std::stable_sort(order.begin(), order.end(), [&](const SortItem& a, const SortItem& b) {
      if (a.head != b.head) return a.head < b.head;
      return w > head && std::memcmp(half1 + static_cast<size_t>(a.at) * e + head,
                                     half1 + static_cast<size_t>(b.at) * e + head, w - head) < 0;
    });
    for (uint32_t i = 0; i < inRun; ++i)
      std::memcpy(half2 + static_cast<size_t>(i) * e, half1 + static_cast<size_t>(order[i].at) * e,
                  e);
  };
  auto writeRun = [&]() {
    sortRun();
    runs.push_back(Run{temp.size(), inRun});
    temp.append(half2, static_cast<uint64_t>(inRun) * e);
    inRun = 0;
  };

  // Collecting.
  for (uint32_t next = 1; next <= total;) {
    uint32_t want = std::min(perBlock, total - next + 1);
    uint32_t got = src_.readRecords(next, want, block.data());
    if (got != want) throw IndexFailure{};
    for (uint32_t i = 0; i < got; ++i, ++next) {
      if ((next & 255) == 0) error::checkCancel();
      src_.makeCurrent(next, block.data() + static_cast<size_t>(i) * recLen);
      Value v = src_.evaluate();
      if (inRun == p) writeRun();
      uint8_t* ent = half1 + static_cast<size_t>(inRun) * e;
      if (!encodeKey(v, shape, ent)) failNtx(33, kSubKeyType, tree_.fileName());
      src_.keyEncoded(ent);
      put32(ent + w, next);
      ++inRun;
    }
  }
  error::checkCancel();

  // Merging and assembling; the block buffer now collects pages.
  Assembler out(tree_, block.data());
  const bool unique = tree_.unique();
  std::vector<uint8_t> lastKey(w);
  bool havePassed = false;
  auto pass = [&](const uint8_t* ent) {
    if (unique) {
      if (havePassed && std::memcmp(lastKey.data(), ent, w) == 0) return;
      std::memcpy(lastKey.data(), ent, w);
      havePassed = true;
    }
    out.add(ent, get32(ent + w));
  };

  if (runs.empty()) {
    sortRun();
    for (uint32_t i = 0; i < inRun; ++i) pass(half2 + static_cast<size_t>(i) * e);
  } else {
    if (inRun > 0) writeRun();
    runsWritten_ = static_cast<uint32_t>(runs.size());
    const uint32_t r = static_cast<uint32_t>(runs.size());
    uint32_t bufSize = 2 * p / r;
    if (bufSize == 0) {
      bufSize = 1;
      pool.reset(new uint8_t[static_cast<size_t>(r) * e]);
    }
    uint8_t* const base = pool.get();
    auto refill = [&](Run& run) {
      uint32_t cnt = std::min(run.leftInFile, bufSize);
      uint64_t consumed = run.entries - run.leftInFile;
      temp.read(base + static_cast<size_t>(run.bufStart) * e, static_cast<uint64_t>(cnt) * e,
                run.offset + consumed * e);
      run.leftInFile -= cnt;
      run.inBuf = cnt;
      run.pos = 0;
    };
    for (uint32_t i = 0; i < r; ++i) {
      runs[i].bufStart = i * bufSize;
      runs[i].leftInFile = runs[i].entries;
      refill(runs[i]);
    }
    auto cur = [&](uint32_t i) {
      return base + (static_cast<size_t>(runs[i].bufStart) + runs[i].pos) * e;
    };
    // Runs ordered by current key, then run number.
    auto before = [&](uint32_t a, uint32_t b) {
      int c = std::memcmp(cur(a), cur(b), w);
      return c < 0 || (c == 0 && a < b);
    };
    std::vector<uint32_t> order;
    order.reserve(r);
    for (uint32_t i = 0; i < r; ++i)
      order.insert(std::upper_bound(order.begin(), order.end(), i, before), i);
    size_t head = 0;
    while (head < order.size()) {
      const uint32_t i = order[head];
      pass(cur(i));
      Run& run = runs[i];
      if (++run.pos == run.inBuf) {
        if (run.leftInFile == 0) {
          ++head;
          continue;
        }
        refill(run);
      }
      // Place run i again among the runs after it.
      auto it = std::lower_bound(order.begin() + static_cast<std::ptrdiff_t>(head) + 1, order.end(),
                                 i, before);
      std::move(order.begin() + static_cast<std::ptrdiff_t>(head) + 1, it,
                order.begin() + static_cast<std::ptrdiff_t>(head));
      *(it - 1) = i;
    }
  }
  out.finish();
}

}  // namespace tallix::index
