// The index build, as a sequence of named steps:
//
//   sizing      P entries a run, a pool of 2P entries (the 4P probe first)
//   collecting  one entry (key, record number) per record, in record order;
//               keys that are a field's bytes are read and copied by the main
//               thread and three workers side by side, a quarter of a run each
//   sorting     each full run stably by key, in two slots by turns, so that two
//               runs are sorted while the main thread collects the next; a
//               slot splits its run into eight key ranges, sorted and packed
//               side by side on its worker and helpers
//   spilling    a sorted run appended to the temporary file, which is created
//               when the first run is handed off; each run is written, packed
//               (keys without their trailing spaces), when the run after it
//               is handed off, or when collecting ends
//   merging     a loser tree over the runs by (key, run number), on a worker;
//               the main thread reads every run's next chunk ahead, unpacked
//               to whole entries, into a second buffer while the worker merges
//               from the first
//   assembling  bottom-up into full pages on the same worker; a writer thread
//               writes them in batches of up to 2048 consecutive pages while
//               the worker fills a second batch
//   evening     the right edge balanced with its left siblings
//
// Memory beyond the pool: one run buffer, and per sort slot the sort items and
// a packed run, while collecting (the pool's second half serves as the third
// run buffer), and a block of records per copying thread; while merging, as
// much again as the pool for the second run buffers, one packed chunk, and two
// page batches.
//
// Invariants: the merged sequence is in ascending key order with equal keys in
// ascending record number (within a run by the stable sort, across runs by run
// number); the pages and their offsets depend on that sequence alone. Every
// raise and every cancel check happens on the main thread, and so does every
// file call but the page writes of the writer and the record reads of the
// copying workers, which raise nothing and hand their failures back (a read
// that came short is made again on the main thread); other workers only work
// on memory and hand their failures back.
// Every thread is joined before build() returns or unwinds.
#include "index/key_sorter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "console/progress.h"
#include "error/error.h"
#include "prim/file.h"
#include "prim/strings.h"
#include "prim/task_group.h"

namespace tallix::index {

namespace {

// The table is read in blocks of this many bytes (whole records): several
// times the file layer's read-ahead window, so that a block is read straight
// into place rather than through the window.
constexpr uint32_t kBlockBytes = 256 * 1024;
static_assert(kBlockBytes >= 4 * prim::kReadAhead);
constexpr uint32_t kBatchPages = 2048;
constexpr int kMaxLevels = 32;
// How often the main thread looks for a cancel while the worker merges.
constexpr auto kCancelLook = std::chrono::milliseconds(20);

// The first 8 key bytes as a big-endian number, zero-filled past the key: two
// keys compare as their heads do whenever their heads differ.
uint64_t headOf(const uint8_t* key, uint32_t w) {
  uint64_t v = 0;
  const uint32_t n = std::min<uint32_t>(w, 8);
  for (uint32_t j = 0; j < n; ++j) v = (v << 8) | key[j];
  return v << (8 * (8 - n));
}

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

// Sorting a run: `count` entries of `in` stably by key. Items carry the first
// 16 key bytes as two big-endian numbers. A run of kSplitSort entries or more
// is split by its keys' first 8 bytes into up to kSortParts ranges of keys
// (bounds drawn from a sample of the run); the ranges are sorted side by side,
// on the calling thread and helpers, and each, once sorted, goes to
// `done(part, items, first, n)` on the thread that sorted it: `items` its n
// sorted items, `first` the place of its first entry in the sorted run. Equal
// keys always fall in one range, so the ranges one after the other are the
// sorted run. `order` and `spread` hold `count` items each.
struct SortItem {
  uint64_t head[2];
  uint32_t at;  // entry number in the run: the tie-break that keeps it stable
};
constexpr uint32_t kSplitSort = 4096;  // fewer entries are sorted on one thread
constexpr uint32_t kSortParts = 8;
constexpr uint32_t kSamplesPerPart = 16;

template <typename Done>
void sortRun(const uint8_t* in, uint32_t count, uint32_t w, SortItem* order, SortItem* spread,
             prim::TaskGroup& helpers, Done&& done) {
  const size_t e = w + 4;
  const uint32_t w2 = w > 8 ? w - 8 : 0;
  const uint32_t rest = w > 16 ? w - 16 : 0;
  auto less = [&](const SortItem& a, const SortItem& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    const int c = rest ? std::memcmp(in + a.at * e + 16, in + b.at * e + 16, rest) : 0;
    return c < 0 || (c == 0 && a.at < b.at);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* k = in + i * e;
    order[i] = SortItem{{headOf(k, w), w2 ? headOf(k + 8, w2) : 0}, i};
  }
  if (count < kSplitSort) {
    std::sort(order, order + count, less);
    done(0, order, 0, count);
    return;
  }
  // Bounds between the ranges: every kSamplesPerPart-th of an evenly spaced
  // sample's first 8 key bytes; a range holds the heads from its bound on.
  std::array<uint64_t, kSortParts * kSamplesPerPart> sample;
  for (size_t i = 0; i < sample.size(); ++i)
    sample[i] = order[static_cast<uint64_t>(i) * count / sample.size()].head[0];
  std::sort(sample.begin(), sample.end());
  std::array<uint64_t, kSortParts - 1> bound;
  for (uint32_t j = 1; j < kSortParts; ++j) bound[j - 1] = sample[j * kSamplesPerPart];
  auto partOf = [&](uint64_t head) {
    return static_cast<uint32_t>(std::upper_bound(bound.begin(), bound.end(), head) -
                                 bound.begin());
  };
  std::array<uint32_t, kSortParts + 1> cut{};
  for (uint32_t i = 0; i < count; ++i) ++cut[partOf(order[i].head[0]) + 1];
  for (uint32_t j = 0; j < kSortParts; ++j) cut[j + 1] += cut[j];
  std::array<uint32_t, kSortParts> next;
  std::copy(cut.begin(), cut.end() - 1, next.begin());
  for (uint32_t i = 0; i < count; ++i) spread[next[partOf(order[i].head[0])]++] = order[i];
  helpers.runParts(kSortParts, [&](uint32_t j) {
    std::sort(spread + cut[j], spread + cut[j + 1], less);
    done(j, spread + cut[j], cut[j], cut[j + 1] - cut[j]);
  });
}

// The temporary file of the sort runs, nameless from its create (see
// FileEnv::createTemp); closed when it goes.
class RunFile {
 public:
  RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  // The file has no name from its create on: closing it is all it takes.
  ~RunFile() {
    if (file_) file_->close();
  }

  void create() {
    if (file_) return;
    prim::OpenResult r = prim::fileEnv().createTemp();
    name_ = r.name;
    if (!r.file) failNtx(error::kGenCreate, kSubTempCreate, r.name, r.oscode);
    file_ = std::move(r.file);
  }

  void append(const uint8_t* data, uint64_t bytes) {
    if (file_->writeAt(data, bytes, size_) != bytes)
      failNtx(error::kGenWrite, kSubTempWrite, name_, file_->lastError());
    size_ += bytes;
  }

  void read(uint8_t* dst, uint64_t bytes, uint64_t offset) {
    if (file_->readAt(dst, bytes, offset) != bytes)
      failNtx(error::kGenRead, kSubTempRead, name_, file_->lastError());
  }

  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<prim::PosFile> file_;
  std::string name_;
  uint64_t size_ = 0;
};

// A run in the temporary file is stored packed: each entry as the length of
// its key without the trailing spaces (one byte, or 255 and two bytes for 255
// or more), those key bytes, and the record number (4 bytes LE). Keys are
// padded to W bytes again when read back. marks[k] is where entry k * kMarkEvery
// starts, counted from the run's offset.
constexpr uint32_t kMarkEvery = 16;

struct Run {
  uint64_t offset;  // in the temporary file
  uint32_t entries;
  uint64_t bytes = 0;
  std::vector<uint32_t> marks;
};

// The most bytes one packed entry of key width w takes.
constexpr size_t packedMax(uint32_t w) {
  return 3 + size_t{w} + 4;
}

// Packs the `count` fixed entries (W key bytes and 4 record bytes) of `in` in
// the order `sorted` gives into `out`; the entries are those from place
// `first` on of a sorted run, and each kMarkEvery-th place of the run is
// recorded in `marks` (bytes from `out`). Returns the bytes written.
size_t packRun(const uint8_t* in, const SortItem* sorted, uint32_t count, uint32_t w,
               uint32_t first, uint8_t* out, std::vector<uint32_t>& marks) {
  const size_t e = w + 4;
  uint8_t* o = out;
  marks.clear();
  for (uint32_t i = 0; i < count; ++i) {
    if ((first + i) % kMarkEvery == 0) marks.push_back(static_cast<uint32_t>(o - out));
    const uint8_t* ent = in + sorted[i].at * e;
    const size_t used = prim::trim(std::string_view(reinterpret_cast<const char*>(ent), w)).size();
    if (used < 255) {
      *o++ = static_cast<uint8_t>(used);
    } else {
      *o++ = 255;
      put16(o, static_cast<uint32_t>(used));
      o += 2;
    }
    std::memcpy(o, ent, used);
    o += used;
    std::memcpy(o, ent + w, 4);
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

// The key length of the packed entry at p; p is left at its key bytes.
size_t packedLength(const uint8_t*& p) {
  const size_t used = *p++;
  if (used < 255) return used;
  p += 2;
  return get16(p - 2);
}

// The bytes of the next `count` packed entries at `in`.
size_t packedBytes(const uint8_t* in, uint32_t count) {
  const uint8_t* p = in;
  for (uint32_t i = 0; i < count; ++i) p += packedLength(p) + 4;
  return static_cast<size_t>(p - in);
}

// Unpacks `count` entries from `in` into fixed entries at `out`; returns the
// bytes read.
size_t unpackEntries(const uint8_t* in, uint32_t count, uint32_t w, uint8_t* out) {
  const size_t e = w + 4;
  const uint8_t* p = in;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t used = packedLength(p);
    uint8_t* ent = out + i * e;
    std::memcpy(ent, p, used);
    std::memset(ent + used, ' ', w - used);
    p += used;
    std::memcpy(ent + w, p, 4);
    p += 4;
  }
  return static_cast<size_t>(p - in);
}

// Sorting and spilling: a full run is handed off to a sort slot to be sorted
// and packed, and written when that slot takes its next run or at the end;
// meanwhile the main thread fills another run buffer.
class Spiller {
 public:
  Spiller(uint32_t w, uint32_t p, uint8_t* fill, uint8_t* out)
      : w_(w), e_(w + 4), p_(p), fill_(fill), out_(out) {}

  // The buffer collecting the current run.
  uint8_t* fill() const { return fill_; }

  // Hands the full run in fill() off and starts a new one. Runs are sorted in
  // two slots by turns, so that two sort side by side; they are written in
  // the order they were handed off.
  void handOff(uint32_t count) {
    temp_.create();
    Slot& s = slots_[next_];
    writePending(s);  // its run is older than the other slot's
    prepare(s, true);
    uint8_t* in = fill_;
    if (s.in) {
      fill_ = s.in;
    } else if (!spare_) {
      spare_.reset(new uint8_t[static_cast<size_t>(p_) * e_]);
      fill_ = spare_.get();
    } else {
      fill_ = out_;  // free until the last run, which then goes to the file
    }
    s.in = in;
    s.pending = count;
    auto sort = [this, &s] { sortAndPack(s, s.in, s.pending); };
    if (!s.worker.start(sort)) sort();
    next_ ^= 1;
  }

  // Sorts the last run: into memory when it is the only one, else it is
  // written after the others. Frees the buffers of the sorts.
  void finish(uint32_t count) {
    writePending(slots_[next_]);
    writePending(slots_[next_ ^ 1]);
    Slot& s = slots_[0];
    if (count > 0) {
      prepare(s, !runs_.empty());
      if (runs_.empty()) {
        sortRun(fill_, count, w_, s.order.data(), s.spread.data(), s.helpers,
                [&](uint32_t, const SortItem* items, uint32_t first, uint32_t n) {
                  for (uint32_t i = 0; i < n; ++i)
                    std::memcpy(out_ + (first + i) * e_, fill_ + items[i].at * e_, e_);
                });
      } else {
        sortAndPack(s, fill_, count);
        write(s);
      }
    }
    spare_.reset();
    for (Slot& t : slots_) {
      t.packed.reset();
      t.order = {};
      t.spread = {};
    }
  }

  const std::vector<Run>& runs() const { return runs_; }
  RunFile& temp() { return temp_; }

 private:
  // One sort at a time: its items, its packed run and where that goes, the
  // run's buffer while it is sorted, and the threads that sort it.
  struct Slot {
    std::vector<SortItem> order, spread;
    std::unique_ptr<uint8_t[]> packed;
    std::array<std::vector<uint32_t>, kSortParts> marks;  // of each range as packed
    Run run{0, 0, 0, {}};
    uint8_t* in = nullptr;  // the run buffer handed off last
    uint32_t pending = 0;   // entries of the run handed off and not yet written
    // Last: joined before the buffers they use go.
    prim::TaskGroup helpers{prim::workersFor(kSortParts - 1)};
    prim::TaskGroup worker{1};
  };

  // The slot's sort items, and its packed run when `packed`, for runs of P.
  void prepare(Slot& s, bool packed) {
    s.order.resize(p_);
    s.spread.resize(p_);
    if (packed && !s.packed) s.packed.reset(new uint8_t[static_cast<size_t>(p_) * packedMax(w_)]);
  }

  void writePending(Slot& s) {
    s.worker.wait();
    if (s.pending > 0) write(s);
  }
  // Sorts the run in `in` into s.packed (on the slot's worker): each range of
  // keys is packed where its worst case would begin, then moved down behind
  // the one before.
  void sortAndPack(Slot& s, const uint8_t* in, uint32_t count) {
    std::array<size_t, kSortParts> bytes{};
    std::array<uint32_t, kSortParts> firsts{};
    uint8_t* const out = s.packed.get();
    for (auto& m : s.marks) m.clear();  // a range left out (the run sorted whole) has none
    sortRun(in, count, w_, s.order.data(), s.spread.data(), s.helpers,
            [&](uint32_t j, const SortItem* items, uint32_t first, uint32_t n) {
              firsts[j] = first;
              bytes[j] = packRun(in, items, n, w_, first, out + first * packedMax(w_), s.marks[j]);
            });
    s.run = Run{0, count, 0, {}};
    s.run.marks.reserve(count / kMarkEvery + 1);
    size_t at = 0;
    for (uint32_t j = 0; j < kSortParts; ++j) {
      std::memmove(out + at, out + firsts[j] * packedMax(w_), bytes[j]);
      for (uint32_t m : s.marks[j]) s.run.marks.push_back(static_cast<uint32_t>(at + m));
      at += bytes[j];
    }
    s.run.bytes = at;
  }
  // Writes the slot's packed run.
  void write(Slot& s) {
    s.run.offset = temp_.size();
    s.pending = 0;
    temp_.append(s.packed.get(), s.run.bytes);
    runs_.push_back(std::move(s.run));
  }

  const uint32_t w_;
  const size_t e_;
  const uint32_t p_;
  uint8_t* fill_;
  uint8_t* const out_;
  std::unique_ptr<uint8_t[]> spare_;
  std::vector<Run> runs_;
  RunFile temp_;
  size_t next_ = 0;  // the slot the next run goes to
  // Last: joined before the buffers they use go.
  std::array<Slot, 2> slots_;
};

// Merging: a loser tree over the runs' current entries by (key, run number);
// each run's entries come in chunks from `fetch`.
//
// Keys are compared by offset-value codes: an entry's code against a base key
// not above it is (W - o) * 256 + the entry's byte at o, o the first offset at
// which they differ (0: equal). Two entries coded against the same base whose
// codes differ compare as their codes; only equal codes need the bytes past o.
// Every loser in the tree is coded against the winner of its match, so the
// losers on the path of the entry passed on are all coded against it, as is
// the next entry of its run.
class Merger {
 public:
  // The next chunk of a run's entries and their number, 0 when it is used up.
  // The chunk before is no longer read once the next is asked for.
  using Fetch = std::function<const uint8_t*(uint32_t run, uint32_t* count)>;
  Merger(uint32_t runs, Fetch fetch, uint32_t w)
      : fetch_(std::move(fetch)), w_(w), e_(w + 4), r_(runs), last_(w) {
    cursors_.resize(r_);
    cur_.resize(r_);
    code_.resize(r_);
    const std::vector<uint8_t> lowest(w, 0);
    for (uint32_t i = 0; i < r_; ++i) {
      cur_[i] = fetch_(i, &cursors_[i].inBuf);
      code_[i] = cursors_[i].inBuf ? codeOf(cur_[i], lowest.data()) : kDone;
    }
    tree_.resize(r_);
    std::vector<uint32_t> winner(2 * r_);
    for (uint32_t i = 0; i < r_; ++i) winner[r_ + i] = i;
    for (uint32_t node = r_ - 1; node >= 1; --node) {
      const uint32_t a = winner[2 * node], b = winner[2 * node + 1];
      winner[node] = match(a, b);
      tree_[node] = winner[node] == a ? b : a;
    }
    tree_[0] = r_ > 1 ? winner[1] : 0;
  }

  // Passes every entry on in merged order.
  template <typename Pass>
  void run(Pass&& pass) {
    uint32_t win = tree_[0];
    while (code_[win] != kDone) {
      pass(cur_[win]);
      step(win);
      if (code_[win] == 0) continue;  // an equal key of the same run stays ahead
      for (uint32_t node = (win + r_) / 2; node > 0; node /= 2) {
        const uint32_t other = tree_[node];
        if (match(win, other) == other) {
          tree_[node] = win;
          win = other;
        }
      }
    }
  }

 private:
  static constexpr uint32_t kDone = UINT32_MAX;  // the code of a used-up run

  struct Cursor {
    uint32_t inBuf = 0;  // entries of the current chunk
    uint32_t pos = 0;
  };

  // Steps run i to its next entry, coded against the one before.
  void step(uint32_t i) {
    Cursor& c = cursors_[i];
    const uint8_t* prev = cur_[i];
    if (++c.pos < c.inBuf) {
      cur_[i] += e_;
    } else {
      std::memcpy(last_.data(), prev, w_);
      prev = last_.data();
      cur_[i] = fetch_(i, &c.inBuf);
      c.pos = 0;
      if (c.inBuf == 0) {
        code_[i] = kDone;
        return;
      }
    }
    code_[i] = codeOf(cur_[i], prev);
  }

  // The first offset from `from` on at which the keys differ; W when none.
  uint32_t mismatch(const uint8_t* a, const uint8_t* b, uint32_t from) const {
    uint32_t i = from;
    for (; i + 8 <= w_; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<uint32_t>(std::countr_zero(x ^ y)) / 8;
    }
    for (; i < w_; ++i)
      if (a[i] != b[i]) return i;
    return w_;
  }

  uint32_t codeOf(const uint8_t* key, const uint8_t* base) const {
    const uint32_t o = mismatch(key, base, 0);
    return o == w_ ? 0 : (w_ - o) << 8 | key[o];
  }

  // Plays run a against run b, both coded against the same base: returns the
  // winner and codes the loser against it.
  uint32_t match(uint32_t a, uint32_t b) {
    if (code_[a] != code_[b]) return code_[a] < code_[b] ? a : b;
    if (code_[a] == 0 || code_[a] == kDone) return std::min(a, b);
    const uint32_t o = mismatch(cur_[a], cur_[b], w_ - (code_[a] >> 8) + 1);
    if (o == w_) {
      code_[std::max(a, b)] = 0;
      return std::min(a, b);
    }
    const bool aFirst = cur_[a][o] < cur_[b][o];
    const uint32_t loser = aFirst ? b : a;
    code_[loser] = (w_ - o) << 8 | cur_[loser][o];
    return aFirst ? a : b;
  }

  Fetch fetch_;
  const uint32_t w_;
  const size_t e_;
  const uint32_t r_;
  std::vector<Cursor> cursors_;
  std::vector<const uint8_t*> cur_;  // each run's current entry
  std::vector<uint32_t> code_;       // of each run's current entry
  std::vector<uint32_t> tree_;       // [0] the first winner, [1..r) the losers of the matches
  std::vector<uint8_t> last_;        // the entry passed on last, once its chunk is gone
};

// The key field a build into `tree` copies its keys from, if any.
std::optional<KeySource::KeyField> copiedField(const KeyTree& tree, KeySource& src) {
  if (tree.shape().type != KeyType::Character) return std::nullopt;
  return src.keyField();
}

// Encodes the key of every record, in record order and read in blocks, at
// the place slot() gives; taken(entry, recno) follows each. Checks for a
// cancel every 256 records and moves the progress line over the first half.
template <typename Slot, typename Taken>
void forEachKey(KeySource& src, const KeyTree& tree, uint32_t total, Slot&& slot, Taken&& taken) {
  const KeyShape& shape = tree.shape();
  const uint32_t recLen = std::max<uint32_t>(1, src.recordLength());
  std::vector<uint8_t> block(std::max<size_t>(kBlockBytes, recLen));
  const uint32_t perBlock = std::max<uint32_t>(1, kBlockBytes / recLen);
  const std::optional<KeySource::KeyField> field = copiedField(tree, src);
  const uint32_t w = shape.width;
  const uint32_t copied = field ? std::min(field->length, w) : 0;
  for (uint32_t next = 1; next <= total;) {
    const uint32_t want = std::min(perBlock, total - next + 1);
    if (src.readRecords(next, want, block.data()) != want) throw IndexFailure{};
    for (uint32_t i = 0; i < want; ++i, ++next) {
      if ((next & 255) == 0) {
        error::checkCancel();
        console::progress::advance(next, 2 * uint64_t{total});
      }
      const uint8_t* rec = block.data() + static_cast<size_t>(i) * recLen;
      uint8_t* ent;
      if (field) {
        ent = slot();
        std::memcpy(ent, rec + field->offset, copied);
        std::memset(ent + copied, ' ', w - copied);
        src.keyEncoded(ent, rec);
      } else {
        src.makeCurrent(next, rec);
        Value v = src.evaluate();
        ent = slot();
        if (!encodeKey(v, shape, ent)) failNtx(error::kGenDataType, kSubKeyType, tree.fileName());
        src.keyEncoded(ent);
      }
      taken(ent, next);
    }
  }
  error::checkCancel();
}

// The fingerprint's parameters of a build into `tree` from `src`, with the
// key field when the keys are copied from one.
KeyFingerprint startFingerprint(const KeyTree& tree, KeySource& src) {
  KeyFingerprint fp;
  const uint64_t first = buildTuning().firstPageOffset;
  fp.addParameters(tree.keyText(), tree.shape(), tree.unique(), first ? first : kPageSize);
  if (auto f = copiedField(tree, src)) fp.addKeyField(f->offset, f->length);
  return fp;
}

// The threads that copy keys out of the records side by side: the calling
// thread and kCopiers - 1 workers, each reading through a reader of its own.
constexpr uint32_t kCopiers = 4;

// Where copied keys go and how: the record and entry layouts.
struct CopyLayout {
  uint32_t recLen, perBlock;  // records read at a time
  uint32_t offset, copied;    // the field's bytes taken into the key
  uint32_t w;
  size_t e;
};

// The entries of `count` records in `block`, the first of them record
// `first`, at dst.
void copyKeys(const CopyLayout& l, const uint8_t* block, uint32_t count, uint32_t first,
              uint8_t* dst) {
  for (uint32_t i = 0; i < count; ++i, dst += l.e) {
    const uint8_t* rec = block + static_cast<size_t>(i) * l.recLen;
    std::memcpy(dst, rec + l.offset, l.copied);
    std::memset(dst + l.copied, ' ', l.w - l.copied);
    put32(dst + l.w, first + i);
  }
}

// Copies the key field of records [first, first + n), read through `r` in
// blocks, into the entries at dst. Returns the first record not copied
// (first + n when every read came whole).
uint32_t copySlice(table::RecordReader& r, const CopyLayout& l, uint32_t first, uint32_t n,
                   uint8_t* dst, uint8_t* block) {
  for (uint32_t done = 0; done < n;) {
    const uint32_t want = std::min(l.perBlock, n - done);
    const uint32_t got = r.read(first + done, want, block);
    copyKeys(l, block, got, first + done, dst + static_cast<size_t>(done) * l.e);
    done += got;
    if (got < want) return first + done;
  }
  return first + n;
}

// The same through the source itself, which raises the table's read error
// on a read that comes short; the collect then ends.
void copyThroughSource(KeySource& src, const CopyLayout& l, uint32_t first, uint32_t n,
                       uint8_t* dst, uint8_t* block) {
  for (uint32_t done = 0; done < n;) {
    const uint32_t want = std::min(l.perBlock, n - done);
    if (src.readRecords(first + done, want, block) != want) throw IndexFailure{};
    copyKeys(l, block, want, first + done, dst + static_cast<size_t>(done) * l.e);
    done += want;
  }
}

// Collecting keys that are a field's bytes: each run's entries, in record
// order, are cut into kCopiers slices read and copied side by side. When a
// slice's read came short, the rest of the run's entries from its first
// record not copied on are read through the source (see copyThroughSource).
// Cancel checks and the progress line come after each run's part.
uint32_t collectCopied(KeySource& src, const KeyTree& tree, uint32_t total, uint32_t p,
                       Spiller& spill, const KeySource::KeyField& field,
                       std::array<std::unique_ptr<table::RecordReader>, kCopiers>& readers) {
  const uint32_t recLen = std::max<uint32_t>(1, src.recordLength());
  const uint32_t w = tree.keyWidth();
  const CopyLayout l{recLen,
                     std::max<uint32_t>(1, kBlockBytes / recLen),
                     field.offset,
                     std::min(field.length, w),
                     w,
                     size_t{w} + 4};
  const size_t blockBytes = std::max<size_t>(kBlockBytes, recLen);
  std::unique_ptr<uint8_t[]> blocks(new uint8_t[kCopiers * blockBytes]);
  // Joined before the readers and blocks go.
  prim::TaskGroup workers(prim::workersFor(kCopiers - 1));
  uint32_t inRun = 0;
  for (uint32_t next = 1; next <= total;) {
    if (inRun == p) {
      spill.handOff(inRun);
      inRun = 0;
    }
    const uint32_t n = std::min(p - inRun, total - next + 1);
    uint8_t* dst = spill.fill() + static_cast<size_t>(inRun) * l.e;
    const uint32_t per = (n + kCopiers - 1) / kCopiers;
    std::array<uint32_t, kCopiers> stop{}, end{};
    workers.runParts(kCopiers, [&](uint32_t c) {
      const uint32_t from = std::min(n, c * per), len = std::min(per, n - from);
      end[c] = stop[c] = next + from + len;
      if (len == 0) return;
      stop[c] = copySlice(*readers[c], l, next + from, len, dst + from * l.e,
                          blocks.get() + c * blockBytes);
    });
    for (uint32_t c = 0; c < kCopiers; ++c) {
      if (stop[c] == end[c]) continue;
      copyThroughSource(src, l, stop[c], next + n - stop[c], dst + (stop[c] - next) * l.e,
                        blocks.get());
      break;
    }
    next += n;
    inRun += n;
    error::checkCancel();
    console::progress::advance(next - 1, 2 * uint64_t{total});
  }
  error::checkCancel();
  spill.finish(inRun);
  return inRun;
}

// Collecting: one entry per record in record order; a full run is handed off
// before the next entry goes in, and every key is added to `fp` (unless the
// keys are copied from a field, which `fp` names instead). Returns the number
// of entries of the last run, which the spiller has sorted.
uint32_t collect(KeySource& src, const KeyTree& tree, uint32_t total, uint32_t p, Spiller& spill,
                 KeyFingerprint& fp) {
  const std::optional<KeySource::KeyField> field = copiedField(tree, src);
  if (field) {
    std::array<std::unique_ptr<table::RecordReader>, kCopiers> readers;
    bool all = true;
    for (auto& r : readers) all = all && (r = src.recordReader()) != nullptr;
    if (all) return collectCopied(src, tree, total, p, spill, *field, readers);
  }
  const uint32_t w = tree.keyWidth();
  const size_t e = w + 4;
  const bool keysInFp = !field;
  uint32_t inRun = 0;
  forEachKey(
      src, tree, total,
      [&] {
        if (inRun == p) {
          spill.handOff(inRun);
          inRun = 0;
        }
        return spill.fill() + inRun * e;
      },
      [&](uint8_t* ent, uint32_t recno) {
        if (keysInFp) fp.addKey(ent, w);
        put32(ent + w, recno);
        ++inRun;
      });
  spill.finish(inRun);
  return inRun;
}

// Where assembled pages go: the offsets they take, in order, and their
// writing in batches of consecutive pages.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // The batch buffer to fill first: kBatchPages + 1 pages.
  virtual uint8_t* buffer() = 0;
  virtual uint32_t take() = 0;
  // Writes `count` pages at `start`; returns the buffer for the next batch,
  // whose page after the first `count` may still be read from the old one.
  virtual uint8_t* write(uint8_t* pages, uint32_t start, uint32_t count) = 0;
  // The tree would need more levels than a build can hold.
  [[noreturn]] virtual void tooDeep() = 0;
};

// Pages straight to the index file, from the main thread.
class FileSink final : public PageSink {
 public:
  explicit FileSink(KeyTree& tree)
      : tree_(tree), buf_(new uint8_t[(kBatchPages + 1) * kPageSize]) {}
  uint8_t* buffer() override { return buf_.get(); }
  uint32_t take() override { return tree_.takeAppendOffset(); }
  uint8_t* write(uint8_t* pages, uint32_t start, uint32_t count) override {
    tree_.writePages(start, pages, count);
    return pages;
  }
  void tooDeep() override { failNtx(error::kGenLimit, kSubLimit, tree_.fileName()); }

 private:
  KeyTree& tree_;
  std::unique_ptr<uint8_t[]> buf_;
};

// Assembling: one open page per level; stored pages take consecutive offsets
// and are written in batches of up to kBatchPages. The open leaf is built in
// place in the batch, in the slot after the pages stored so far: leaves are
// stored first whenever pages are stored, and a new leaf starts after the
// pages stored above it.
class Assembler {
 public:
  Assembler(PageSink& sink, uint32_t w, uint32_t m)
      : sink_(sink), w_(w), m_(m), batch_(sink.buffer()) {
    for (int lvl = 1; lvl < kMaxLevels; ++lvl)
      pages_[lvl] = std::make_unique<std::array<uint8_t, kPageSize>>();
    PageView{empty_.data(), w_, m_}.initEmpty();
  }

  void add(const uint8_t* key, uint32_t rec) {
    uint32_t c = 0;
    int lvl = 0;
    while (open_[lvl] && view(lvl).count() == m_) {
      view(lvl).setChild(m_, c);
      c = store(lvl);
      if (lvl > 0) clear(lvl);
      if (++lvl >= kMaxLevels) sink_.tooDeep();
    }
    if (lvl > 0) clear(0);
    if (!open_[lvl]) {
      clear(lvl);
      open_[lvl] = true;
    }
    append(view(lvl), c, rec, key);
  }

  struct Top {
    uint32_t root;
    bool uneven;  // a page on the right edge holds fewer than M / 2 keys
  };
  // Stores the open pages from level 0 up; the top one is the root.
  Top finish() {
    if (!open_[0]) {
      clear(0);
      open_[0] = true;
    }
    view(0).setChild(view(0).count(), 0);
    Top top{0, false};
    for (int lvl = 0;; ++lvl) {
      const uint32_t n = view(lvl).count();
      const uint32_t off = store(lvl);
      if (lvl + 1 < kMaxLevels && open_[lvl + 1]) {
        PageView up = view(lvl + 1);
        up.setChild(up.count(), off);
        if (n < m_ / 2) top.uneven = true;
      } else {
        top.root = off;
        break;
      }
    }
    writeBatch();
    return top;
  }

 private:
  uint8_t* page(int lvl) {
    return lvl == 0 ? batch_ + static_cast<size_t>(batchCount_) * kPageSize : pages_[lvl]->data();
  }
  PageView view(int lvl) { return PageView{page(lvl), w_, m_}; }
  void clear(int lvl) { std::memcpy(page(lvl), empty_.data(), kPageSize); }

  static void append(PageView v, uint32_t child, uint32_t rec, const uint8_t* key) {
    uint16_t n = v.count();
    uint8_t* it = v.item(n);
    put32(it, child);
    put32(it + 4, rec);
    std::memcpy(it + 8, key, v.w);
    v.setCount(static_cast<uint16_t>(n + 1));
  }

  uint32_t store(int lvl) {
    const uint32_t off = sink_.take();
    if (batchCount_ > 0 &&
        (batchCount_ == kBatchPages || off != batchStart_ + batchCount_ * kPageSize)) {
      const uint8_t* leaf = page(0);
      writeBatch();
      if (lvl == 0) std::memcpy(page(0), leaf, kPageSize);
    }
    if (batchCount_ == 0) batchStart_ = off;
    if (lvl > 0) std::memcpy(page(0), pages_[lvl]->data(), kPageSize);
    ++batchCount_;
    return off;
  }

  void writeBatch() {
    if (batchCount_ == 0) return;
    batch_ = sink_.write(batch_, batchStart_, batchCount_);
    batchCount_ = 0;
  }

  PageSink& sink_;
  const uint32_t w_;
  const uint32_t m_;
  uint8_t* batch_;  // kBatchPages stored pages and the open leaf
  std::array<std::unique_ptr<std::array<uint8_t, kPageSize>>, kMaxLevels> pages_;  // above 0
  std::array<uint8_t, kPageSize> empty_;
  std::array<bool, kMaxLevels> open_{};
  uint32_t batchStart_ = 0;
  uint32_t batchCount_ = 0;
};

// Evening: walks the right edge from the root and balances every last child
// that holds fewer than M / 2 keys with its left sibling.
void evenRightEdge(KeyTree& tree) {
  const uint32_t m = tree.maxKeys();
  uint32_t off = tree.root();
  for (int depth = 0; depth < kMaxLevels; ++depth) {
    PageRef p = tree.load(off);
    PageView v = p.view();
    const uint32_t n = v.count();
    const uint32_t c = v.child(n);
    if (c == 0) break;
    if (n >= 1) {
      PageRef right = tree.load(c);
      if (right.view().count() < m / 2) {
        PageRef left = tree.load(v.child(n - 1));
        tree.balance(left, right, p, n - 1);
      }
    }
    off = c;
  }
}

// Merging and assembling on a worker while the main thread does the file
// work. Each run has two buffers of 2P / r entries (the pool and as much
// again): the worker merges from one while the main thread reads the run's
// next chunk into the other. Full page batches are handed over and written
// on the main thread while the worker fills a second batch buffer. Page
// offsets are worked out ahead on the worker and taken from the tree as their
// batch is written. The main thread raises every error; stop() makes a
// waiting worker give up. Inline, the same work runs on the main thread alone.
class MergePipe final : public PageSink {
 public:
  MergePipe(KeyTree& tree, RunFile& temp, const std::vector<Run>& runs, uint8_t* pool, uint32_t p)
      : tree_(tree),
        temp_(temp),
        e_(tree.keyWidth() + 4),
        chunk_(std::max<uint32_t>(1, 2 * p / static_cast<uint32_t>(runs.size()))),
        next_(tree.nextPage()),
        batches_{std::make_unique<uint8_t[]>((kBatchPages + 1) * kPageSize),
                 std::make_unique<uint8_t[]>((kBatchPages + 1) * kPageSize)} {
    const size_t r = runs.size();
    for (const Run& run : runs) total_ += run.entries;
    const size_t bytes = r * chunk_ * e_;
    if (2 * p / r == 0) own_.reset(new uint8_t[bytes]);
    second_.reset(new uint8_t[bytes]);
    packed_.resize((chunk_ + 2 * kMarkEvery) * packedMax(tree.keyWidth()));
    uint8_t* first = own_ ? own_.get() : pool;
    runs_.resize(r);
    for (size_t i = 0; i < r; ++i) {
      RunState& s = runs_[i];
      s.run = &runs[i];
      s.left = runs[i].entries;
      s.ahead = first + i * chunk_ * e_;
      s.cur = second_.get() + i * chunk_ * e_;
      fill(i);
    }
  }

  // The worker's part runs on the main thread itself.
  void runInline() { inline_ = true; }
  // Batches are written by writeLoop() on a thread of their own, not by serve().
  void writeApart() { apart_ = true; }

  // Worker side.
  const uint8_t* fetch(uint32_t i, uint32_t* count) {
    std::unique_lock<std::mutex> lock(mu_);
    RunState& s = runs_[i];
    cv_.wait(lock, [&] { return s.ready || stop_; });
    if (stop_) throw Stopped{};
    std::swap(s.cur, s.ahead);
    *count = s.aheadCount;
    s.ready = s.left == 0;
    s.aheadCount = 0;
    if (!s.ready) {
      if (inline_) {
        lock.unlock();
        fill(i);
        error::checkCancel();  // this is the main thread
      } else {
        queue_.push_back(i);
        cv_.notify_all();
      }
    }
    return s.cur;
  }
  uint8_t* buffer() override { return batches_[0].get(); }
  uint32_t take() override {
    if (next_ > kMaxPageOffset) throw TooFar{taken_};
    ++taken_;
    next_ += kPageSize;
    return static_cast<uint32_t>(next_ - kPageSize);
  }
  uint8_t* write(uint8_t* pages, uint32_t start, uint32_t count) override {
    if (inline_) {
      writeBatch(Batch{pages, start, count});
    } else {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !batch_.count || stop_; });
      if (stop_) throw Stopped{};
      batch_ = Batch{pages, start, count};
      cv_.notify_all();
    }
    taken_ -= count;
    return pages == batches_[0].get() ? batches_[1].get() : batches_[0].get();
  }
  void tooDeep() override { throw TooFar{taken_}; }
  // Runs the worker's part; its end goes to the main thread, its failure to
  // the task group that runs it.
  void work(const std::function<void()>& part) {
    struct Done {
      MergePipe& pipe;
      ~Done() {
        std::lock_guard<std::mutex> lock(pipe.mu_);
        pipe.done_ = true;
        pipe.cv_.notify_all();
      }
    } done{*this};
    try {
      part();
    } catch (const Stopped&) {
    }
  }

  // Writer side (writeApart): writes the batches as the worker hands them
  // over until the worker is done and the last batch is written, or until a
  // write fails (the worker is stopped then, and serve() raises the error).
  void writeLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return batch_.count || done_ || stop_; });
      if (stop_ || !batch_.count) break;
      const Batch b = batch_;
      lock.unlock();
      const bool ok = writeBatch(b, /*quietly=*/true);
      lock.lock();
      batch_.count = 0;
      if (!ok) {
        writeFailed_ = stop_ = true;
        break;
      }
      cv_.notify_all();
    }
    written_ = true;
    cv_.notify_all();
  }

  // Main side: reads chunks (and writes batches, unless a writer does) until
  // the worker and the writer are done, then raises what they failed with.
  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    auto over = [this] { return apart_ ? written_ : done_; };
    for (;;) {
      // A cancel is looked for while the worker merges; it unwinds from here,
      // and the caller's stop() releases the worker and the writer.
      while (!cv_.wait_for(lock, kCancelLook, [&] {
        return !queue_.empty() || (batch_.count && !apart_) || over();
      })) {
        lock.unlock();
        error::checkCancel();
        lock.lock();
      }
      // A busy merge keeps the waits short: the cancel is looked for after
      // every chunk and batch as well.
      if (!queue_.empty() && !writeFailed_) {
        const uint32_t i = queue_.front();
        queue_.pop_front();
        lock.unlock();
        fill(i);
        error::checkCancel();
        lock.lock();
      } else if (batch_.count && !apart_) {
        const Batch b = batch_;
        lock.unlock();
        writeBatch(b);
        error::checkCancel();
        lock.lock();
        batch_.count = 0;
        cv_.notify_all();
      } else if (over()) {
        break;
      }
    }
    if (writeFailed_) {
      lock.unlock();
      tree_.raiseWriteFailure();
    }
  }
  // Main side, after serve(): waits for the worker and the writer in
  // `threads` and raises what the worker failed with.
  void finish(prim::TaskGroup& threads) {
    try {
      threads.wait();
    } catch (const TooFar& t) {
      for (uint32_t i = 0; i < t.pending; ++i) tree_.takeAppendOffset();
      failNtx(error::kGenLimit, kSubLimit, tree_.fileName());
    }
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  struct Stopped {};
  struct TooFar {
    uint32_t pending;  // pages taken and not yet handed over
  };
  struct Batch {
    const uint8_t* pages = nullptr;
    uint32_t start = 0;
    uint32_t count = 0;  // set while a batch waits to be written
  };
  struct RunState {
    const Run* run;
    uint32_t next = 0;  // the entry its next chunk starts with
    uint32_t left;      // entries not yet read
    uint8_t* cur;       // the chunk the worker merges from
    uint8_t* ahead;     // the chunk read next
    uint32_t aheadCount = 0;
    bool ready = false;  // `ahead` holds the next chunk, or the run is used up
  };

  // Reads run i's next chunk into its ahead buffer (main thread, or inline).
  void fill(size_t i) {
    RunState& s = runs_[i];
    uint8_t* dst;
    uint32_t cnt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dst = s.ahead;
      cnt = std::min(s.left, chunk_);
      s.left -= cnt;
    }
    // The packed bytes from the mark at or before the chunk's first entry to
    // the mark at or after its end, the entries before the first passed over.
    const Run& run = *s.run;
    const uint32_t first = s.next;
    s.next += cnt;
    const uint32_t fromMark = first / kMarkEvery;
    const uint32_t toMark = (s.next + kMarkEvery - 1) / kMarkEvery;
    const uint64_t from = run.marks[fromMark];
    const uint64_t to = toMark < run.marks.size() ? run.marks[toMark] : run.bytes;
    temp_.read(packed_.data(), to - from, run.offset + from);
    const size_t skip = packedBytes(packed_.data(), first - fromMark * kMarkEvery);
    unpackEntries(packed_.data() + skip, cnt, static_cast<uint32_t>(e_ - 4), dst);
    fetched_ += cnt;
    console::progress::advance(total_ + fetched_, 2 * total_);
    std::lock_guard<std::mutex> lock(mu_);
    s.aheadCount = cnt;
    s.ready = true;
    cv_.notify_all();
  }

  // Takes the batch's page offsets and writes its pages; `quietly` (the
  // writer thread) raises nothing and is false when a write failed.
  bool writeBatch(const Batch& b, bool quietly = false) {
    for (uint32_t i = 0; i < b.count; ++i) tree_.takeAppendOffset();
    if (quietly) return tree_.writePagesQuietly(b.start, b.pages, b.count);
    tree_.writePages(b.start, b.pages, b.count);
    return true;
  }

  KeyTree& tree_;
  RunFile& temp_;
  const size_t e_;
  const uint32_t chunk_;  // entries of a run buffer
  uint64_t total_ = 0;    // entries of all runs
  uint64_t fetched_ = 0;  // main thread: entries read back so far
  bool inline_ = false;
  bool apart_ = false;
  bool written_ = false;      // the writer is done
  bool writeFailed_ = false;  // the writer's write failed
  uint64_t next_;             // worker: the offset the next page takes
  uint32_t taken_ = 0;        // worker: pages taken since the last hand-over
  std::unique_ptr<uint8_t[]> batches_[2];
  std::unique_ptr<uint8_t[]> own_;  // the first run buffers when the pool has no room
  std::unique_ptr<uint8_t[]> second_;
  std::vector<uint8_t> packed_;  // main thread: the packed bytes of a chunk as read
  std::vector<RunState> runs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;  // runs whose next chunk is to be read
  Batch batch_;
  bool done_ = false;
  bool stop_ = false;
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
  if (buildTuning().firstPageOffset) tree_.setNextPage(buildTuning().firstPageOffset);
  // A tree too large for its file fails here, before any key is read. A
  // unique index may keep fewer keys: its limit is met as the pages go out.
  if (!tree_.unique() && treePassesLimit(total, tree_.maxKeys(), tree_.nextPage()))
    failNtx(error::kGenLimit, kSubLimit, tree_.fileName());
  Pool pool = reservePool(total, e, w);
  const uint32_t p = p_ = pool.p;

  uint8_t* const half2 = pool.mem.get() + static_cast<size_t>(p) * e;
  Spiller spill(w, p, pool.mem.get(), half2);
  inputs_ = startFingerprint(tree_, src_);
  const uint32_t last = collect(src_, tree_, total, p, spill, inputs_);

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
    FileSink sink(tree_);
    Assembler out(sink, w, tree_.maxKeys());
    auto pass = passTo(out);
    for (uint32_t i = 0; i < last; ++i) pass(half2 + static_cast<size_t>(i) * e);
    top = out.finish();
  } else {
    const std::vector<Run>& runs = spill.runs();
    runsWritten_ = static_cast<uint32_t>(runs.size());
    MergePipe pipe(tree_, spill.temp(), runs, pool.mem.get(), p);
    // The merge worker and the writer, joined before the pipe goes, after
    // stopOnExit has stopped them.
    prim::TaskGroup threads(prim::workersFor(2));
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
  tree_.setRoot(top.root);
  if (top.uneven) evenRightEdge(tree_);
}

}  // namespace tallix::index
