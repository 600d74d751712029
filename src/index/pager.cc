#include "index/pager.h"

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
// Pages a rebuild may read back and still account for (evening the right
// edge reads three a level).
constexpr size_t kReadBackPages = 256;
// The read batch of a walk, read in one call: 128 pages. Fewer make more
// calls; more leave the batch less of the processor's cache.
constexpr size_t kBatchBytes = 128 * kPageSize;
// A page this close to the leaf read last, in a walk's direction, goes on
// with the walk's run of pages.
constexpr uint64_t kNearBytes = 16 * kPageSize;

[[noreturn]] void cacheFault() {
  error::internalError(error::kInternalIndexCache, "Index page cache inconsistent");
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

// ---- ReleasedPages ----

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

// ---- Pager: cache ----

Pager::Pager(std::unique_ptr<os::PosFile> file, std::string fileName, const NtxHeader& fixed)
    : file_(std::move(file)),
      name_(std::move(fileName)),
      fixed_(fixed),
      w_(fixed.keyWidth),
      m_(fixed.maxKeys),
      changedLimit_(kChangedLimit) {
  for (int i = 0; i < kCacheStart; ++i) {
    buffers_.push_back(std::make_unique<IndexPage>());
    unused_.push_back(buffers_.back().get());
  }
}

Pager::~Pager() = default;

void Pager::unrelease(IndexPage* p) {
  released_.erase(p);
  p->released = false;
}

void Pager::enter(IndexPage* b, uint32_t offset) {
  b->offset = offset;
  b->changed = false;
  b->onFile = false;
  b->useCount = 1;
  byOffset_.put(offset, b);
}

IndexPage* Pager::takeBuffer() {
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
    if (p->borrowed) endBorrow(p);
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

void Pager::releasePage(IndexPage* p) {
  if (p->useCount <= 0) cacheFault();
  if (--p->useCount == 0 && !p->changed) {
    released_.pushBack(p);
    p->released = true;
  }
}

void Pager::markChanged(IndexPage* p) {
  if (p->changed) return;
  if (p->borrowed) {
    // Every page the tree changes is loaded outside a walk, which owns its
    // bytes; should one be changed in place all the same, the batch no
    // longer holds the file's bytes and goes.
    ownBytes(p);
    dropBatch();
  }
  if (p->released) unrelease(p);
  p->changed = true;
  changed_.push_back(p);
  if (rebuilding_ && p->onFile) {
    // It is put again: its term goes, and so does its listing as read back.
    digest_.remove(p->shown);
    std::erase_if(digest_.readBack,
                  [&](const FileDigest::ReadBack& r) { return r.page == p->offset / kPageSize; });
    p->onFile = false;
  }
}

void Pager::showOnFile(IndexPage* p, bool readBack) {
  if (!rebuilding_) return;
  p->shown = hasher_.term(p->offset, p->data);
  p->onFile = true;
  if (!readBack) return;
  if (digest_.readBack.size() >= kReadBackPages)
    digestSound_ = false;
  else
    digest_.readBack.push_back({p->offset / kPageSize, p->shown});
}

PageRef Pager::load(uint32_t offset) {
  if (offset == 0 || offset % kPageSize != 0) failNtx(error::kGenCorruption, kSubCorrupt, name_);
  if (IndexPage* p = byOffset_.find(offset)) {
    if (p->released) unrelease(p);
    // A page loaded outside a walk may be changed: it owns its bytes.
    if (walkDir_ == 0) ownBytes(p);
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
    enter(b, offset);
    showOnFile(b, false);
    markChanged(b);
    return PageRef(this, b);
  }
  if (!fetch(b, offset)) {
    unused_.push_back(b);
    // Pages written before may have failed to go out ahead of the read.
    const int code = file_->lastError();
    if (os::isWriteFailure(code)) failNtx(error::kGenWrite, kSubWritePage, name_, code);
    failNtx(error::kGenRead, kSubReadPage, name_, code);
  }
  if (!viewOf(b).wellFormed()) {
    ownBytes(b);
    unused_.push_back(b);
    failNtx(error::kGenCorruption, kSubCorrupt, name_);
  }
  if (viewOf(b).child(0) == 0) lastLeaf_ = offset;
  enter(b, offset);
  showOnFile(b, true);
  return PageRef(this, b);
}

bool Pager::fetch(IndexPage* b, uint32_t offset) {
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
    uint8_t* at = batch_.get() + (off - batchBase_);
    if (walkDir_ != 0) {
      // A walk only reads the page: it reads it where the batch holds it.
      b->data = at;
      b->borrowed = true;
      ++borrowedPages_;
    } else {
      std::memcpy(b->own, at, kPageSize);
    }
    return true;
  }
  // Not in the batch (also when the batch's read came short of the page):
  // the page alone, which fails as the file says.
  return file_->readAt(b->own, kPageSize, off) == kPageSize;
}

void Pager::endBorrow(IndexPage* p) {
  p->data = p->own;
  p->borrowed = false;
  --borrowedPages_;
}

void Pager::ownBytes(IndexPage* p) {
  if (!p->borrowed) return;
  std::memcpy(p->own, p->data, kPageSize);
  endBorrow(p);
}

void Pager::returnBorrowed() {
  for (size_t i = 0; borrowedPages_ != 0 && i < buffers_.size(); ++i) {
    IndexPage* p = buffers_[i].get();
    if (!p->borrowed) continue;
    if (p->useCount != 0) {
      ownBytes(p);
      continue;
    }
    // Released and unchanged: a later load reads it again.
    if (!p->released || p->changed) cacheFault();
    unrelease(p);
    byOffset_.erase(p->offset);
    endBorrow(p);
    unused_.push_back(p);
  }
}

void Pager::fillBatch(uint64_t from, uint64_t to) {
  if (!batch_) batch_ = std::make_unique_for_overwrite<uint8_t[]>(kBatchBytes);
  from = std::max<uint64_t>(from, kPageSize);
  dropBatch();
  const size_t got = from < to ? file_->readAt(batch_.get(), size_t(to - from), from) : 0;
  batchBase_ = from;
  batchLen_ = got - got % kPageSize;
}

uint32_t Pager::takeAppendOffset() {
  if (nextPage_ > kMaxPageOffset) failNtx(error::kGenLimit, kSubLimit, name_);
  uint32_t off = static_cast<uint32_t>(nextPage_);
  nextPage_ += kPageSize;
  return off;
}

bool Pager::canTake(uint32_t pages) {
  if (nextPage_ + uint64_t{pages - 1} * kPageSize <= kMaxPageOffset) return true;
  uint32_t free = 0;
  for (uint32_t f = nextFree_; f != 0 && free < pages; ++free) f = load(f).view().child(0);
  const uint64_t room =
      nextPage_ > kMaxPageOffset ? 0 : (kMaxPageOffset - nextPage_) / kPageSize + 1;
  return free + room >= pages;
}

PageRef Pager::share(IndexPage* p) {
  ++p->useCount;
  return PageRef(this, p);
}

PageRef Pager::holdIfCached(uint32_t offset) {
  IndexPage* p = byOffset_.find(offset);
  if (!p) return PageRef();
  if (p->released) unrelease(p);
  return share(p);
}

PageRef Pager::newPage() {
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
  enter(b, off);
  viewOf(b).initEmpty();
  markChanged(b);
  headerDue_ = true;
  return PageRef(this, b);
}

void Pager::freePage(PageRef& p) {
  PageView v = p.view();
  v.setCount(0);
  v.setChild(0, nextFree_);
  nextFree_ = p.offset();
  markChanged(p.page());
  headerDue_ = true;
}

void Pager::clearCache() {
  dropBatch();
  byOffset_.clear();
  released_.clear();
  changed_.clear();
  unused_.clear();
  for (auto& b : buffers_) {
    if (b->useCount != 0 || b->borrowed) cacheFault();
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
void Pager::takeState(const State& s) {
  clearCache();
  root_ = s.root;
  nextFree_ = s.nextFree;
  nextPage_ = s.nextPage;
  version_ = s.version;
  headerUnwritten_ = false;
  held_.clear();
  writeDirect_ = false;
  digest_ = FileDigest{};
  built_.reset();
}

void Pager::reset() {
  takeState(State{0, 0, kPageSize, 0});
  headerDue_ = true;
  rebuilding_ = true;
  oldSize_ = file_->size();
  oldDisowned_ = oldSize_ < kPageSize;
  digestSound_ = true;
}

bool Pager::holdsWritten(const State& s) {
  uint8_t img[kPageSize];
  writeHeaderImage(headerOf(s), img);
  uint8_t disk[kPageSize];
  return file_->size() == s.nextPage && file_->readAt(disk, kPageSize, 0) == kPageSize &&
         std::memcmp(disk, img, kPageSize) == 0;
}

void Pager::adopt(const State& s, const FileDigest& digest) {
  takeState(s);
  headerDue_ = rebuilding_ = false;
  built_ = digest;
}

void Pager::setRoot(uint32_t root) {
  root_ = root;
  headerDue_ = true;
}

void Pager::writeRaw(const uint8_t* bytes, size_t count, uint64_t offset) {
  if (!rebuilding_) built_.reset();
  dropBatch();
  if (file_->writeAt(bytes, count, offset) != count) writeFailed();
}

void Pager::disownOldTree() {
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

void Pager::putPages(uint64_t offset, const uint8_t* pages, size_t count) {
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

void Pager::holdOrWrite(uint64_t offset, const uint8_t* pages, size_t count) {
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

void Pager::releaseHeld() {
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

void Pager::putNew(uint64_t offset, const uint8_t* pages, size_t count) {
  if (rebuilding_)
    for (size_t i = 0; i < count; ++i)
      digest_.add(hasher_.term(offset + i * kPageSize, pages + i * kPageSize));
  putPages(offset, pages, count);
}

void Pager::writePages(uint32_t offset, const uint8_t* pages, size_t count) {
  putNew(offset, pages, count);
}

void Pager::raiseWriteFailure() {
  failNtx(error::kGenWrite, kSubWritePage, name_, file_->lastError());
}

NtxHeader Pager::headerOf(const State& s) const {
  NtxHeader h = fixed_;
  h.version = s.version;
  h.root = s.root;
  h.nextFree = s.nextFree;
  return h;
}

void Pager::writeHeaderPage() {
  uint8_t img[kPageSize];
  writeHeaderImage(headerOf(state()), img);
  uint8_t disk[kPageSize];
  if (!rebuilding_ || file_->readAt(disk, kPageSize, 0) != kPageSize ||
      std::memcmp(disk, img, kPageSize) != 0)
    writeRaw(img, kPageSize, 0);
  if (rebuilding_) digest_.add(hasher_.term(0, img));
  headerUnwritten_ = false;
}

void Pager::writeChangedPages() {
  std::sort(changed_.begin(), changed_.end(),
            [](const IndexPage* a, const IndexPage* b) { return a->offset < b->offset; });
  size_t i = 0;
  try {
    for (; i < changed_.size(); ++i) {
      IndexPage* p = changed_[i];
      putPages(p->offset, p->data, 1);
      if (rebuilding_) {
        showOnFile(p, false);
        digest_.add(p->shown);
      }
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

void Pager::endOperation() {
  if (headerDue_) {
    ++version_;
    headerUnwritten_ = true;
    headerDue_ = false;
  }
  if (changed_.size() > changedLimit_) writeChangedPages();
}

void Pager::flush() {
  endOperation();
  if (rebuilding_) releaseHeld();
  writeChangedPages();
  if (rebuilding_ && file_->size() != nextPage_) {
    disownOldTree();
    dropBatch();
    if (!file_->truncAt(nextPage_)) writeFailed();
  }
  if (headerUnwritten_) writeHeaderPage();
  if (rebuilding_ && digestSound_ && digest_.pages == nextPage_ / kPageSize)
    built_ = std::move(digest_);
  digest_ = FileDigest{};
  rebuilding_ = false;
  if (!file_->flush()) {
    built_.reset();
    writeFailed();
  }
}

template <class Step>
bool Pager::quietly(Step&& step) {
  quiet_ = true;
  bool ok = true;
  try {
    step();
  } catch (const IndexFailure&) {
    ok = false;
  }
  quiet_ = false;
  return ok;
}

bool Pager::flushQuietly() {
  return quietly([this] { flush(); });
}

void Pager::writeFailed() {
  digestSound_ = false;  // what the file holds is no longer known
  if (quiet_) throw IndexFailure{};
  raiseWriteFailure();
}

// ---- PageWriter ----

bool PageWriter::write(uint32_t offset, const uint8_t* pages, size_t count) {
  // The offsets are taken one by one, as takeAppendOffset() takes them, but
  // the one that would pass the limit is kept as a failure, not raised.
  for (size_t i = 0; i < count; ++i) {
    if (pager_.nextPage_ > kMaxPageOffset) {
      failure_ = Failure::Limit;
      return false;
    }
    pager_.nextPage_ += kPageSize;
  }
  if (pager_.quietly([&] { pager_.putNew(offset, pages, count); })) return true;
  failure_ = Failure::Write;
  return false;
}

void PageWriter::raiseFailure() {
  if (failure_ == Failure::Limit) failNtx(error::kGenLimit, kSubLimit, pager_.fileName());
  pager_.raiseWriteFailure();
}

}  // namespace tallix::index
