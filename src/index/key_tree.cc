#include "index/key_tree.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>

#include "error/error.h"

namespace tallix::index {

namespace {
constexpr int kCacheStart = 8;
constexpr int kCacheGrowth = 4;
// Changed pages gathered before they are written ahead of the index's close:
// 1 MB of page images, enough to hold every page the upkeep of an index the
// size of the run's frequency index changes.
constexpr size_t kChangedLimit = 1024;
// Differing pages a rebuild holds back before it writes them as they come.
constexpr size_t kHeldPages = 64;
constexpr uint32_t kMaxDepth = 64;
constexpr uint16_t kNoSlot = 0xFFFF;
// The read batch of a walk, read in one call: 128 pages. Fewer make more
// calls; more leave the batch less of the processor's cache.
constexpr size_t kBatchBytes = 128 * kPageSize;
// A page this close to the leaf read last, in a walk's direction, goes on
// with the walk's run of pages.
constexpr uint64_t kNearBytes = 16 * kPageSize;

// Marks the walk's direction for the pages a step loads.
class WalkStep {
 public:
  WalkStep(int& dir, int d) : dir_(dir) { dir_ = d; }
  ~WalkStep() { dir_ = 0; }
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;

 private:
  int& dir_;
};

[[noreturn]] void cacheFault() {
  error::internalError(error::kInternalIndexCache, "Index page cache inconsistent");
}

// The one sibling a page at position q of its parent balances or merges with:
// the right one when it exists, else the left one; offset 0 when it has none.
struct Sibling {
  uint32_t offset = 0;
  bool right = false;
};
Sibling pickSibling(const PageView& parent, uint32_t q) {
  if (q < parent.count() && parent.child(q + 1) != 0) return {parent.child(q + 1), true};
  if (q > 0 && parent.child(q - 1) != 0) return {parent.child(q - 1), false};
  return {};
}
}  // namespace

// ---- PageView ----

void PageView::initEmpty() {
  std::memset(d, 0, kPageSize);
  for (uint32_t i = 0; i <= m; ++i) setSlot(i, static_cast<uint16_t>(firstItem() + i * itemSize()));
}

void PageView::put(uint32_t p, uint32_t child, uint32_t rec, const uint8_t* key) {
  uint32_t n = count();
  uint16_t spare = slot(n + 1);
  for (uint32_t i = n + 1; i > p; --i) setSlot(i, slot(i - 1));
  setSlot(p, spare);
  uint8_t* it = d + spare;
  put32(it, child);
  put32(it + 4, rec);
  std::memmove(it + 8, key, w);
  setCount(static_cast<uint16_t>(n + 1));
}

void PageView::erase(uint32_t p) {
  uint32_t n = count();
  uint16_t e = slot(p);
  for (uint32_t i = p; i < n; ++i) setSlot(i, slot(i + 1));
  setSlot(n, e);
  setCount(static_cast<uint16_t>(n - 1));
}

void PageView::setRecKey(uint32_t p, uint32_t r, const uint8_t* k) {
  uint8_t* it = item(p);
  put32(it + 4, r);
  std::memmove(it + 8, k, w);
}

bool PageView::wellFormed() const {
  if (count() > m) return false;
  std::bitset<128> seen;
  const uint32_t first = firstItem(), size = itemSize();
  // The item number of a slot by a multiplication with the rounded-up
  // reciprocal of the item size, without a division per slot: exact while
  // the distance times the item size stays below 2^20, as it does for items
  // that fit in a page.
  const uint32_t limit = first + (m + 1) * size;
  const uint32_t recip = ((1u << 20) + size - 1) / size;
  for (uint32_t i = 0; i <= m; ++i) {
    const uint32_t s = slot(i);
    if (s < first || s >= limit) return false;
    const uint32_t dist = s - first;
    const uint32_t k = (dist * recip) >> 20;
    if (k * size != dist || seen[k]) return false;
    seen[k] = true;
  }
  return true;
}

// ---- PageTable ----

void PageTable::put(uint32_t offset, IndexPage* p) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  for (size_t i = home(offset);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (!s.page) {
      s = Slot{offset, p};
      ++used_;
      return;
    }
    if (s.offset == offset) {
      s.page = p;
      return;
    }
  }
}

// Drops the entry and moves later entries of its probe run back into the
// gap, so that no lookup meets a hole before its entry.
void PageTable::erase(uint32_t offset) {
  if (used_ == 0) return;
  size_t i = home(offset);
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i].page) return;
    if (slots_[i].offset == offset) break;
  }
  for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
    const Slot& s = slots_[j];
    if (!s.page) break;
    // The entry at j may fill the gap at i when its home does not lie in
    // (i, j] (cyclically).
    const size_t h = home(s.offset);
    if (((j - h) & mask_) >= ((j - i) & mask_)) {
      slots_[i] = s;
      i = j;
    }
  }
  slots_[i] = Slot{};
  --used_;
}

void PageTable::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  used_ = 0;
}

void PageTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  const size_t cap = old.empty() ? 32 : old.size() * 2;
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  shift_ = 32 - static_cast<uint32_t>(std::countr_zero(cap));
  used_ = 0;
  for (const Slot& s : old)
    if (s.page) put(s.offset, s.page);
}

// ---- PageRef ----

PageRef& PageRef::operator=(PageRef&& o) noexcept {
  if (this != &o) {
    release();
    t_ = o.t_;
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}

void PageRef::release() {
  if (p_) {
    t_->releasePage(p_);
    p_ = nullptr;
  }
}

PageView PageRef::view() const {
  return t_->viewOf(p_);
}

// ---- KeyTree: cache ----

KeyTree::KeyTree(std::unique_ptr<prim::PosFile> file, std::string fileName, const KeyShape& shape,
                 std::string keyText, bool unique)
    : file_(std::move(file)),
      name_(std::move(fileName)),
      shape_(shape),
      keyText_(std::move(keyText)),
      w_(shape.width),
      m_(maxKeysFor(shape.width)),
      unique_(unique),
      changedLimit_(kChangedLimit),
      curKey_(shape.width, 0) {
  if (keyText_.size() > kMaxKeyText) keyText_.resize(kMaxKeyText);
  for (int i = 0; i < kCacheStart; ++i) {
    buffers_.push_back(std::make_unique<IndexPage>());
    unused_.push_back(buffers_.back().get());
  }
}

KeyTree::~KeyTree() = default;

void ReleasedPages::pushBack(IndexPage* p) {
  p->relPrev = tail_;
  p->relNext = nullptr;
  (tail_ ? tail_->relNext : head_) = p;
  tail_ = p;
}

void ReleasedPages::erase(IndexPage* p) {
  (p->relPrev ? p->relPrev->relNext : head_) = p->relNext;
  (p->relNext ? p->relNext->relPrev : tail_) = p->relPrev;
  p->relPrev = p->relNext = nullptr;
}

void KeyTree::unrelease(IndexPage* p) {
  released_.erase(p);
  p->released = false;
}

void KeyTree::mapPage(uint32_t offset, IndexPage* b) {
  byOffset_.put(offset, b);
}

IndexPage* KeyTree::takeBuffer() {
  if (!unused_.empty()) {
    IndexPage* p = unused_.back();
    unused_.pop_back();
    return p;
  }
  if (!released_.empty()) {
    IndexPage* p = released_.front();
    unrelease(p);
    if (p->useCount != 0 || p->changed) cacheFault();
    byOffset_.erase(p->offset);
    return p;
  }
  for (int i = 0; i < kCacheGrowth; ++i) {
    buffers_.push_back(std::make_unique<IndexPage>());
    unused_.push_back(buffers_.back().get());
  }
  IndexPage* p = unused_.back();
  unused_.pop_back();
  return p;
}

void KeyTree::releasePage(IndexPage* p) {
  if (p->useCount <= 0) cacheFault();
  if (--p->useCount == 0 && !p->changed) {
    released_.pushBack(p);
    p->released = true;
  }
}

void KeyTree::markChanged(IndexPage* p) {
  if (p->changed) return;
  if (p->released) unrelease(p);
  p->changed = true;
  changed_.push_back(p);
}

PageRef KeyTree::load(uint32_t offset) {
  if (offset == 0 || offset % kPageSize != 0) failNtx(error::kGenCorruption, kSubCorrupt, name_);
  if (IndexPage* p = byOffset_.find(offset)) {
    if (p->released) unrelease(p);
    ++p->useCount;
    return PageRef(this, p);
  }
  IndexPage* b = takeBuffer();
  auto held = std::find_if(held_.begin(), held_.end(),
                           [&](const HeldPage& h) { return h.offset == offset; });
  if (held != held_.end()) {
    // Not on disk yet: the cache takes it over as a changed page.
    std::memcpy(b->data, held->data, kPageSize);
    held_.erase(held);
    b->offset = offset;
    b->changed = false;
    b->useCount = 1;
    mapPage(offset, b);
    markChanged(b);
    return PageRef(this, b);
  }
  if (!fetch(b->data, offset)) {
    unused_.push_back(b);
    // Pages written before may have failed to go out ahead of the read.
    const int code = file_->lastError();
    if (prim::isWriteFailure(code)) failNtx(error::kGenWrite, kSubWritePage, name_, code);
    failNtx(error::kGenRead, kSubReadPage, name_, code);
  }
  if (!viewOf(b).wellFormed()) {
    unused_.push_back(b);
    failNtx(error::kGenCorruption, kSubCorrupt, name_);
  }
  if (viewOf(b).child(0) == 0) lastLeaf_ = offset;
  b->offset = offset;
  b->changed = false;
  b->useCount = 1;
  mapPage(offset, b);
  return PageRef(this, b);
}

bool KeyTree::fetch(uint8_t* dst, uint32_t offset) {
  const uint64_t off = offset;
  auto inBatch = [&] { return off >= batchBase_ && off + kPageSize <= batchBase_ + batchLen_; };
  if (walkDir_ != 0 && !inBatch()) {
    // A walk whose page lies near the last leaf read, in the walk's
    // direction, reads on from that leaf; a page farther off is read alone
    // and leaves the batch in place. Leaves of a built tree lie in key order,
    // each inner page after its subtree: stepping forward, the next leaf
    // lies a few inner pages past the last one, and so does the parent met
    // before it (behind which its other leaves lie), while an inner page
    // higher up lies far ahead. Stepping backward, every page lies just
    // below the one before.
    if (walkDir_ > 0 && off > lastLeaf_ && off - lastLeaf_ <= kNearBytes)
      fillBatch(lastLeaf_ + kPageSize, lastLeaf_ + kPageSize + kBatchBytes);
    else if (walkDir_ < 0 && off < lastLeaf_ && lastLeaf_ - off <= kNearBytes)
      fillBatch(lastLeaf_ > kBatchBytes ? lastLeaf_ - kBatchBytes : 0, lastLeaf_);
  }
  if (inBatch()) {
    std::memcpy(dst, batch_.get() + (off - batchBase_), kPageSize);
    return true;
  }
  // Not in the batch (also when the batch's read came short of the page):
  // the page alone, which fails as the file says.
  return file_->readAt(dst, kPageSize, off) == kPageSize;
}

void KeyTree::fillBatch(uint64_t from, uint64_t to) {
  if (!batch_) batch_ = std::make_unique_for_overwrite<uint8_t[]>(kBatchBytes);
  from = std::max<uint64_t>(from, kPageSize);
  batchLen_ = 0;
  const size_t got = from < to ? file_->readAt(batch_.get(), size_t(to - from), from) : 0;
  batchBase_ = from;
  batchLen_ = got - got % kPageSize;
}

uint32_t KeyTree::takeAppendOffset() {
  if (nextPage_ > kMaxPageOffset) failNtx(error::kGenLimit, kSubLimit, name_);
  uint32_t off = static_cast<uint32_t>(nextPage_);
  nextPage_ += kPageSize;
  return off;
}

PageRef KeyTree::newPage() {
  if (nextFree_ != 0) {
    PageRef p = load(nextFree_);
    PageView v = p.view();
    uint32_t next = v.child(0);
    v.initEmpty();
    nextFree_ = next;
    markChanged(p.page());
    headerDue_ = true;
    return p;
  }
  uint32_t off = takeAppendOffset();
  IndexPage* b = takeBuffer();
  b->offset = off;
  b->changed = false;
  b->useCount = 1;
  mapPage(off, b);
  viewOf(b).initEmpty();
  markChanged(b);
  headerDue_ = true;
  return PageRef(this, b);
}

void KeyTree::freePage(PageRef& p) {
  PageView v = p.view();
  v.setCount(0);
  v.setChild(0, nextFree_);
  nextFree_ = p.offset();
  markChanged(p.page());
  headerDue_ = true;
}

void KeyTree::clearCache() {
  here_.release();
  pins_.clear();
  dropBatch();
  byOffset_.clear();
  released_.clear();
  changed_.clear();
  unused_.clear();
  for (auto& b : buffers_) {
    if (b->useCount != 0) cacheFault();
    b->changed = false;
    b->released = false;
    unused_.push_back(b.get());
  }
}

// A rebuild keeps the file's bytes and writes only what differs, so rebuilding
// a file that already holds the same tree writes nothing. Soundness: until the
// first write, the file is exactly what it was. Before the first write, the
// header on disk is replaced by one that claims no tree (root 0, version 0), so
// a rebuild that fails midway never leaves a header describing a tree made of
// old and new pages; the flush() that ends the rebuild cuts the file to its
// new size and only then writes the real header. This costs one header write,
// and only when something differs.
void KeyTree::takeState(const State& s) {
  clearCache();
  pathValid_ = false;
  atEnd_ = atTop_ = true;
  curRec_ = 0;
  root_ = s.root;
  nextFree_ = s.nextFree;
  nextPage_ = s.nextPage;
  version_ = s.version;
  headerUnwritten_ = false;
  held_.clear();
  writeDirect_ = false;
}

void KeyTree::reset() {
  takeState(State{0, 0, kPageSize, 0});
  headerDue_ = true;
  rebuilding_ = true;
  oldSize_ = file_->size();
  oldDisowned_ = oldSize_ < kPageSize;
}

bool KeyTree::adoptWritten(const State& s) {
  uint8_t img[kPageSize];
  writeHeaderImage(headerOf(s), img);
  uint8_t disk[kPageSize];
  if (file_->size() != s.nextPage || file_->readAt(disk, kPageSize, 0) != kPageSize ||
      std::memcmp(disk, img, kPageSize) != 0)
    return false;
  takeState(s);
  headerDue_ = rebuilding_ = false;
  return true;
}

void KeyTree::setRoot(uint32_t root) {
  root_ = root;
  headerDue_ = true;
}

void KeyTree::writeRaw(const uint8_t* bytes, size_t count, uint64_t offset) {
  dropBatch();
  if (file_->writeAt(bytes, count, offset) != count) writeFailed();
}

void KeyTree::disownOldTree() {
  if (oldDisowned_) return;
  NtxHeader h = headerOf(state());
  h.version = 0;
  h.root = 0;
  h.nextFree = 0;
  uint8_t img[kPageSize];
  writeHeaderImage(h, img);
  writeRaw(img, kPageSize, 0);
  oldDisowned_ = true;
}

void KeyTree::putPages(uint64_t offset, const uint8_t* pages, size_t count) {
  if (!rebuilding_) {
    writeRaw(pages, count * kPageSize, offset);
    return;
  }
  // Pages the file held at reset() can be compared; a short read (or a
  // failed one: nothing is assumed) leaves the rest to be written.
  size_t comparable = 0;
  if (offset < oldSize_) {
    comparable = std::min<uint64_t>(count, (oldSize_ - offset) / kPageSize);
    if (scratch_.size() < comparable * kPageSize) scratch_.resize(comparable * kPageSize);
    comparable = file_->readAt(scratch_.data(), comparable * kPageSize, offset) / kPageSize;
  }
  auto same = [&](size_t i) {
    return i < comparable &&
           std::memcmp(pages + i * kPageSize, scratch_.data() + i * kPageSize, kPageSize) == 0;
  };
  for (size_t i = 0; i < count;) {
    if (same(i)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < count && !same(j)) ++j;
    holdOrWrite(offset + i * kPageSize, pages + i * kPageSize, j - i);
    i = j;
  }
}

void KeyTree::holdOrWrite(uint64_t offset, const uint8_t* pages, size_t count) {
  if (!writeDirect_ && held_.size() + count <= kHeldPages) {
    held_.reserve(kHeldPages);
    for (size_t k = 0; k < count; ++k) {
      HeldPage& h = held_.emplace_back();
      h.offset = static_cast<uint32_t>(offset + k * kPageSize);
      std::memcpy(h.data, pages + k * kPageSize, kPageSize);
    }
    return;
  }
  releaseHeld();
  disownOldTree();
  writeRaw(pages, count * kPageSize, offset);
}

void KeyTree::releaseHeld() {
  writeDirect_ = true;
  size_t i = 0;
  try {
    for (; i < held_.size(); ++i) {
      disownOldTree();
      writeRaw(held_[i].data, kPageSize, held_[i].offset);
    }
  } catch (...) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
    throw;
  }
  held_.clear();
}

void KeyTree::writePages(uint32_t offset, const uint8_t* pages, size_t count) {
  putPages(offset, pages, count);
}

bool KeyTree::writePagesQuietly(uint32_t offset, const uint8_t* pages, size_t count) {
  quiet_ = true;
  bool ok = true;
  try {
    putPages(offset, pages, count);
  } catch (const IndexFailure&) {
    ok = false;
  }
  quiet_ = false;
  return ok;
}

void KeyTree::raiseWriteFailure() {
  failNtx(error::kGenWrite, kSubWritePage, name_, file_->lastError());
}

NtxHeader KeyTree::headerOf(const State& s) const {
  NtxHeader h;
  h.version = s.version;
  h.root = s.root;
  h.nextFree = s.nextFree;
  h.keyWidth = static_cast<uint16_t>(w_);
  h.keyDecimals = static_cast<uint16_t>(shape_.decimals);
  h.maxKeys = static_cast<uint16_t>(m_);
  h.unique = unique_;
  h.keyText = keyText_;
  return h;
}

void KeyTree::writeHeaderPage() {
  uint8_t img[kPageSize];
  writeHeaderImage(headerOf(state()), img);
  uint8_t disk[kPageSize];
  if (!rebuilding_ || file_->readAt(disk, kPageSize, 0) != kPageSize ||
      std::memcmp(disk, img, kPageSize) != 0)
    writeRaw(img, kPageSize, 0);
  headerUnwritten_ = false;
}

void KeyTree::writeChangedPages() {
  std::sort(changed_.begin(), changed_.end(),
            [](const IndexPage* a, const IndexPage* b) { return a->offset < b->offset; });
  size_t i = 0;
  try {
    for (; i < changed_.size(); ++i) {
      IndexPage* p = changed_[i];
      putPages(p->offset, p->data, 1);
      p->changed = false;
      if (p->useCount == 0) {
        released_.pushBack(p);
        p->released = true;
      }
    }
  } catch (...) {
    changed_.erase(changed_.begin(), changed_.begin() + static_cast<std::ptrdiff_t>(i));
    throw;
  }
  changed_.clear();
}

void KeyTree::endOperation() {
  if (headerDue_) {
    ++version_;
    headerUnwritten_ = true;
    headerDue_ = false;
  }
  if (changed_.size() > changedLimit_) writeChangedPages();
}

void KeyTree::flush() {
  endOperation();
  if (rebuilding_) releaseHeld();
  writeChangedPages();
  if (rebuilding_ && file_->size() != nextPage_) {
    disownOldTree();
    dropBatch();
    if (!file_->truncAt(nextPage_)) writeFailed();
  }
  if (headerUnwritten_) writeHeaderPage();
  rebuilding_ = false;
  if (!file_->flush()) writeFailed();
}

bool KeyTree::flushQuietly() {
  quiet_ = true;
  bool ok = true;
  try {
    flush();
  } catch (const IndexFailure&) {
    ok = false;
  }
  quiet_ = false;
  return ok;
}

void KeyTree::writeFailed() {
  if (quiet_) throw IndexFailure{};
  raiseWriteFailure();
}

// ---- KeyTree: searching and walking ----

PageView KeyTree::herePage() {
  const size_t last = path_.levels.size() - 1;
  const uint32_t off = path_.levels[last].page;
  if (!here_.page() || here_.offset() != off) {
    if (last < pins_.size() && pins_[last].page() && pins_[last].offset() == off) {
      IndexPage* p = pins_[last].page();
      ++p->useCount;
      here_ = PageRef(this, p);
    } else {
      here_ = load(off);
    }
  }
  return here_.view();
}

// Only pages the cache holds are pinned: pinning reads nothing and raises
// nothing. A level left unpinned is tried again at the next step. Levels are
// looked at from the bottom up to the first that is pinned already: the path
// above a page is the same while the tree keeps its shape, and a level left
// stale after a change costs a read at most.
void KeyTree::pinPath() {
  const size_t inner = path_.levels.size() - 1;
  pins_.resize(inner);
  for (size_t i = inner; i-- > 0;) {
    const uint32_t off = path_.levels[i].page;
    if (pins_[i].page() && pins_[i].offset() == off) break;
    pins_[i].release();
    IndexPage* p = byOffset_.find(off);
    if (!p) continue;
    if (p->released) unrelease(p);
    ++p->useCount;
    pins_[i] = PageRef(this, p);
  }
}

void KeyTree::setCurrentFromPath() {
  const uint32_t pos = path_.levels.back().pos;
  PageView v = herePage();
  curRec_ = v.rec(pos);
  std::memcpy(curKey_.data(), v.key(pos), w_);
  atEnd_ = false;
  atTop_ = false;
  pathValid_ = true;
  pinPath();
}

void KeyTree::descend(Kind kind, const uint8_t* key, size_t len) {
  path_.levels.clear();
  uint32_t off = root_;
  for (;;) {
    if (path_.levels.size() > kMaxDepth) failNtx(error::kGenCorruption, kSubCorrupt, name_);
    PageRef p = load(off);
    PageView v = p.view();
    const uint32_t n = v.count();
    int lo = 0, hi = static_cast<int>(n) - 1;
    uint32_t pos = n;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      int c = compareKeys(key, len, v.key(static_cast<uint32_t>(mid)), w_, false);
      bool left = kind == Kind::FirstNotLess ? c <= 0 : c < 0;
      if (left) {
        pos = static_cast<uint32_t>(mid);
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    path_.levels.push_back({off, pos});
    uint32_t c = v.child(pos);
    if (c == 0) break;
    off = c;
  }
  pathValid_ = true;
}

// Makes the entry the path points at current; a position past a page's last
// key continues at the first level above that still has a key to the right.
bool KeyTree::settle() {
  while (!path_.levels.empty()) {
    if (path_.levels.back().pos < herePage().count()) {
      setCurrentFromPath();
      return true;
    }
    path_.levels.pop_back();
  }
  here_.release();
  pins_.clear();
  atEnd_ = true;
  pathValid_ = false;
  curRec_ = 0;
  return false;
}

bool KeyTree::stepUpForward() {
  path_.levels.pop_back();
  return settle();
}

bool KeyTree::seekFirstNotLess(const uint8_t* key, size_t len) {
  len = std::min<size_t>(len, w_);
  descend(Kind::FirstNotLess, key, len);
  if (!settle()) return false;
  return len == 0 || std::memcmp(curKey_.data(), key, len) == 0;
}

bool KeyTree::findRecord(const uint8_t* key, uint32_t rec) {
  descend(Kind::FirstNotLess, key, w_);
  if (!settle()) return false;
  for (;;) {
    if (std::memcmp(curKey_.data(), key, w_) != 0) return false;
    if (curRec_ == rec) return true;
    if (!goNext()) return false;
  }
}

PageRef KeyTree::descendToFirst(uint32_t off) {
  for (;;) {
    if (path_.levels.size() > kMaxDepth) failNtx(error::kGenCorruption, kSubCorrupt, name_);
    PageRef p = load(off);
    path_.levels.push_back({off, 0});
    const uint32_t c = p.view().child(0);
    if (c == 0) return p;
    off = c;
  }
}

PageRef KeyTree::descendToLast(uint32_t off) {
  for (;;) {
    if (path_.levels.size() > kMaxDepth) failNtx(error::kGenCorruption, kSubCorrupt, name_);
    PageRef p = load(off);
    PageView v = p.view();
    const uint32_t n = v.count();
    const uint32_t c = v.child(n);
    if (c == 0) {
      if (n != 0) path_.levels.push_back({off, n - 1});
      return p;
    }
    path_.levels.push_back({off, n});
    off = c;
  }
}

bool KeyTree::goFirst() {
  WalkStep step(walkDir_, 1);
  path_.levels.clear();
  descendToFirst(root_);
  pathValid_ = true;
  bool ok = settle();
  atTop_ = true;
  return ok;
}

bool KeyTree::goLast() {
  WalkStep step(walkDir_, -1);
  path_.levels.clear();
  if (descendToLast(root_).view().count() == 0) {
    path_.levels.clear();
    atEnd_ = atTop_ = true;
    pathValid_ = false;
    curRec_ = 0;
    return false;
  }
  setCurrentFromPath();
  return true;
}

bool KeyTree::goNext() {
  if (!pathValid_ || atEnd_ || path_.levels.empty()) return false;
  WalkStep step(walkDir_, 1);
  const size_t last = path_.levels.size() - 1;
  const uint32_t pos = path_.levels[last].pos;
  PageView v = herePage();
  const uint32_t n = v.count();
  if (pos < n) {
    const uint32_t c = v.child(pos + 1);
    if (c != 0) {
      path_.levels[last].pos = pos + 1;
      here_ = descendToFirst(c);
      return settle();
    }
    if (pos + 1 < n) {
      // The common step: the next key of the same leaf.
      path_.levels[last].pos = pos + 1;
      curRec_ = v.rec(pos + 1);
      std::memcpy(curKey_.data(), v.key(pos + 1), w_);
      atTop_ = false;
      return true;
    }
  }
  return stepUpForward();
}

bool KeyTree::goPrev() {
  if (!pathValid_ || atEnd_ || path_.levels.empty()) return false;
  WalkStep step(walkDir_, -1);
  const size_t last = path_.levels.size() - 1;
  const uint32_t pos = path_.levels[last].pos;
  const uint32_t c = herePage().child(pos);
  if (c != 0) {
    here_ = descendToLast(c);
    if (here_.view().count() == 0) failNtx(error::kGenCorruption, kSubCorrupt, name_);
    setCurrentFromPath();
    return true;
  }
  if (pos > 0) {
    path_.levels[last].pos = pos - 1;
    setCurrentFromPath();
    return true;
  }
  path_.levels.pop_back();
  while (!path_.levels.empty()) {
    if (path_.levels.back().pos > 0) {
      --path_.levels.back().pos;
      setCurrentFromPath();
      return true;
    }
    path_.levels.pop_back();
  }
  here_.release();
  pins_.clear();
  atTop_ = true;
  pathValid_ = false;
  return false;
}

// ---- KeyTree: changing ----

void KeyTree::balance(PageRef& left, PageRef& right, PageRef& parent, uint32_t q) {
  PageView lv = left.view(), rv = right.view(), pv = parent.view();
  const uint32_t l = lv.count(), r = rv.count();
  const uint32_t t = (l + r + 1) / 2;
  if (t == l) return;
  if (t > l) {
    const uint32_t k = t - l;
    lv.put(l, lv.child(l), pv.rec(q), pv.key(q));
    for (uint32_t j = 0; j + 1 < k; ++j) lv.put(lv.count(), rv.child(j), rv.rec(j), rv.key(j));
    pv.setRecKey(q, rv.rec(k - 1), rv.key(k - 1));
    lv.setChild(lv.count(), rv.child(k - 1));
    for (uint32_t j = 0; j < k; ++j) rv.erase(0);
  } else {
    rv.put(0, lv.child(l), pv.rec(q), pv.key(q));
    for (uint32_t j = l - 1; j > t; --j) rv.put(0, lv.child(j), lv.rec(j), lv.key(j));
    pv.setRecKey(q, lv.rec(t), lv.key(t));
    lv.setCount(static_cast<uint16_t>(t));
  }
  markChanged(left.page());
  markChanged(right.page());
  markChanged(parent.page());
}

// Of the M + 1 items (the full page's M with `item` at `pos`), the first
// h = (M + 1) / 2 go to a new page and item h goes up as `sep`, its child the
// new page. The last M - h stay in `pg` in the item slots they hold; `item`,
// when among them, is written into a slot the move freed, and the freed slots
// follow in the slot table. Items are W + 8 bytes.
void KeyTree::splitPage(PageRef& pg, uint32_t pos, const uint8_t* item, uint8_t* sep) {
  PageView ov = pg.view();
  const uint32_t isz = w_ + 8;
  PageRef np = newPage();
  PageView nv = np.view();
  const uint32_t h = (m_ + 1) / 2;
  std::vector<const uint8_t*> comb(m_ + 1);
  std::vector<uint16_t> combSlot(m_ + 1);
  for (uint32_t j = 0; j <= m_; ++j) {
    if (j < pos) {
      comb[j] = ov.item(j);
      combSlot[j] = ov.slot(j);
    } else if (j == pos) {
      comb[j] = item;
      combSlot[j] = kNoSlot;
    } else {
      comb[j] = ov.item(j - 1);
      combSlot[j] = ov.slot(j - 1);
    }
  }
  const uint16_t lastSlot = ov.slot(m_);
  for (uint32_t j = 0; j < h; ++j) nv.put(j, get32(comb[j]), get32(comb[j] + 4), comb[j] + 8);
  nv.setChild(h, get32(comb[h]));
  std::memcpy(sep, comb[h], isz);
  put32(sep, np.offset());
  std::vector<uint16_t> freed;
  for (uint32_t j = 0; j <= h; ++j)
    if (combSlot[j] != kNoSlot) freed.push_back(combSlot[j]);
  std::vector<uint16_t> slots;
  for (uint32_t j = h + 1; j <= m_; ++j) {
    if (combSlot[j] == kNoSlot) {
      uint16_t s = freed.back();
      freed.pop_back();
      std::memcpy(ov.d + s, item, isz);
      slots.push_back(s);
    } else {
      slots.push_back(combSlot[j]);
    }
  }
  slots.push_back(lastSlot);
  slots.insert(slots.end(), freed.begin(), freed.end());
  for (uint32_t i = 0; i <= m_; ++i) ov.setSlot(i, slots[i]);
  ov.setCount(static_cast<uint16_t>(m_ - h));
  markChanged(pg.page());
}

bool KeyTree::insert(const uint8_t* key, uint32_t rec) {
  if (unique_) {
    descend(Kind::FirstNotLess, key, w_);
    KeyPath raw = path_;
    if (settle() && std::memcmp(curKey_.data(), key, w_) == 0) return false;
    path_ = std::move(raw);
  } else {
    descend(Kind::AfterEquals, key, w_);
  }
  // A split on every level and a new root would need this many new pages;
  // near the end of the 32-bit page range, refuse before anything changes.
  const uint32_t worst = static_cast<uint32_t>(path_.levels.size()) + 1;
  if (nextPage_ + uint64_t{worst - 1} * kPageSize > kMaxPageOffset) {
    uint32_t free = 0;
    for (uint32_t f = nextFree_; f != 0 && free < worst; ++free) f = load(f).view().child(0);
    uint64_t room = nextPage_ > kMaxPageOffset ? 0 : (kMaxPageOffset - nextPage_) / kPageSize + 1;
    if (free + room < worst) failNtx(error::kGenLimit, kSubLimit, name_);
  }
  const uint32_t isz = w_ + 8;
  std::vector<uint8_t> item(isz), sep(isz);
  put32(item.data(), 0);
  put32(item.data() + 4, rec);
  std::memcpy(item.data() + 8, key, w_);

  bool restructured = false;
  size_t level = path_.levels.size() - 1;
  uint32_t pos = path_.levels[level].pos;
  for (;;) {
    PageRef pg = load(path_.levels[level].page);
    PageView ov = pg.view();
    const uint8_t* it = item.data();
    if (ov.count() < m_) {
      ov.put(pos, get32(it), get32(it + 4), it + 8);
      markChanged(pg.page());
      break;
    }
    if (level > 0) {
      PageRef parent = load(path_.levels[level - 1].page);
      PageView pv = parent.view();
      const uint32_t q = path_.levels[level - 1].pos;
      const auto [sibOff, sibRight] = pickSibling(pv, q);
      if (sibOff != 0) {
        PageRef sib = load(sibOff);
        const uint32_t sn = sib.view().count();
        if (m_ + sn <= 2 * m_ - 2) {
          PageRef& left = sibRight ? pg : sib;
          PageRef& right = sibRight ? sib : pg;
          const uint32_t sq = sibRight ? q : q - 1;
          const uint32_t combined = sibRight ? pos : sn + 1 + pos;
          balance(left, right, parent, sq);
          const uint32_t t = left.view().count();
          if (combined <= t) {
            left.view().put(combined, get32(it), get32(it + 4), it + 8);
          } else {
            right.view().put(combined - t - 1, get32(it), get32(it + 4), it + 8);
          }
          restructured = true;
          break;
        }
      }
    }
    // Split: the left half goes to a new page, the middle item goes up.
    restructured = true;
    splitPage(pg, pos, it, sep.data());
    std::swap(item, sep);
    if (level == 0) {
      const uint32_t oldRoot = pg.offset();
      PageRef nr = newPage();
      PageView rv = nr.view();
      rv.put(0, get32(item.data()), get32(item.data() + 4), item.data() + 8);
      rv.setChild(1, oldRoot);
      setRoot(nr.offset());
      break;
    }
    --level;
    pos = path_.levels[level].pos;
  }
  curRec_ = rec;
  std::memcpy(curKey_.data(), key, w_);
  atEnd_ = atTop_ = false;
  pathValid_ = !restructured;
  return true;
}

bool KeyTree::remove(const uint8_t* key, uint32_t rec) {
  bool here = positionValid() && curRec_ == rec && std::memcmp(curKey_.data(), key, w_) == 0;
  if (!here && !findRecord(key, rec)) return false;
  pathValid_ = false;

  size_t level = path_.levels.size() - 1;
  {
    PageRef pg = load(path_.levels[level].page);
    PageView v = pg.view();
    const uint32_t pos = path_.levels[level].pos;
    const uint32_t c = v.child(pos);
    if (c != 0) {
      // An inner entry takes its predecessor's record and key.
      PageRef leaf = descendToLast(c);
      PageView lv = leaf.view();
      const uint32_t n = lv.count();
      if (n == 0) failNtx(error::kGenCorruption, kSubCorrupt, name_);
      v.setRecKey(pos, lv.rec(n - 1), lv.key(n - 1));
      markChanged(pg.page());
      level = path_.levels.size() - 1;
    }
  }
  {
    PageRef leaf = load(path_.levels[level].page);
    leaf.view().erase(path_.levels[level].pos);
    markChanged(leaf.page());
  }
  while (level > 0) {
    PageRef pg = load(path_.levels[level].page);
    const uint32_t n = pg.view().count();
    if (n >= m_ / 2) break;
    PageRef parent = load(path_.levels[level - 1].page);
    PageView pv = parent.view();
    const uint32_t q = path_.levels[level - 1].pos;
    const auto [sibOff, sibRight] = pickSibling(pv, q);
    if (sibOff == 0) {
      if (n == 0) {
        pv.setChild(q, 0);
        markChanged(parent.page());
        freePage(pg);
      }
      break;
    }
    PageRef sib = load(sibOff);
    PageRef& left = sibRight ? pg : sib;
    PageRef& right = sibRight ? sib : pg;
    const uint32_t sq = sibRight ? q : q - 1;
    PageView lv = left.view(), rv = right.view();
    if (lv.count() + rv.count() < m_) {
      lv.put(lv.count(), lv.child(lv.count()), pv.rec(sq), pv.key(sq));
      const uint32_t r = rv.count();
      for (uint32_t j = 0; j < r; ++j) lv.put(lv.count(), rv.child(j), rv.rec(j), rv.key(j));
      lv.setChild(lv.count(), rv.child(r));
      pv.erase(sq);
      pv.setChild(sq, left.offset());
      markChanged(left.page());
      markChanged(parent.page());
      freePage(right);
      --level;
      continue;
    }
    balance(left, right, parent, sq);
    break;
  }
  PageRef r = load(root_);
  PageView rv = r.view();
  if (rv.count() == 0 && rv.child(0) != 0) {
    uint32_t newRoot = rv.child(0);
    freePage(r);
    setRoot(newRoot);
  }
  return true;
}

}  // namespace tallix::index
