/*
 * Keeps index pages in reusable buffers, found by file offset through a hash table with linear
 * probing. A buffer is unused, in use, changed, or released; a released page stays findable until
 * takeBuffer() needs its buffer, oldest release first. Changed pages stay off the released list,
 * so their bytes are not lost to reuse. A page may also borrow its bytes from outside its own
 * buffer, and such a borrow ends before the buffer is reused.
 */
#include "index/page_cache.h"

#include <bit>
#include <cstring>

#include "error/error.h"

namespace tallix::index {

namespace {
constexpr int kCacheStart = 8;
constexpr int kCacheGrowth = 4;

[[noreturn]] void cacheFault() {
  error::internalError(error::kInternalIndexCache, "Index page cache inconsistent");
}
}  // namespace

// ---- PageTable ----

void PageTable::put(uint32_t offset, IndexPage* p) {
  // Keeps the table at most half full, so each probe loop meets an empty slot and ends. The first
  // put finds no slots and allocates 32; the 17th entry makes it 64.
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
  // Also covers a table that has no slots yet, where probing would read out of bounds.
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
    // With the gap at 5 and an entry at 7, home 5 moves (2 >= 2), but home 6 stays (1 < 2), since
    // a lookup starting at 6 would miss it at 5.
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
  // put() counts the entries again as it places them under the new mask and shift.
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

// ---- PageCache ----

PageCache::PageCache(uint32_t w, uint32_t m) : w_(w), m_(m) {
  addBuffers(kCacheStart);
}

void PageCache::addBuffers(int count) {
  for (int i = 0; i < count; ++i) {
    buffers_.push_back(std::make_unique<IndexPage>());
    unused_.push_back(buffers_.back().get());
  }
}

void PageCache::unrelease(IndexPage* p) {
  released_.erase(p);
  p->released = false;
}

PageRef PageCache::enter(IndexPage* b, uint32_t offset) {
  b->offset = offset;
  b->changed = false;
  b->onFile = false;
  b->useCount = 1;
  byOffset_.put(offset, b);
  return PageRef(this, b);
}

IndexPage* PageCache::takeBuffer() {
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
  // Reached only when every buffer is in use or changed, so the pool grows rather than fail.
  addBuffers(kCacheGrowth);
  IndexPage* p = unused_.back();
  unused_.pop_back();
  return p;
}

void PageCache::giveBack(IndexPage* b) {
  if (b->borrowed) endBorrow(b);
  unused_.push_back(b);
}

void PageCache::release(IndexPage* p) {
  if (p->useCount <= 0) cacheFault();
  // A changed page goes on no list here at its last release; it stays reachable through byOffset_
  // and changed_.
  if (--p->useCount == 0 && !p->changed) {
    released_.pushBack(p);
    p->released = true;
  }
}

void PageCache::markChanged(IndexPage* p) {
  // Borrowed bytes must be copied by ownBytes() before the page may change.
  if (p->borrowed) cacheFault();
  if (p->released) unrelease(p);
  p->changed = true;
  changed_.push_back(p);
}

void PageCache::clear() {
  byOffset_.clear();
  released_.clear();
  changed_.clear();
  unused_.clear();
  for (auto& b : buffers_) {
    // No page may be held or borrowed at this point. Changes not yet written are dropped, while
    // the buffers stay allocated.
    if (b->useCount != 0 || b->borrowed) cacheFault();
    b->changed = false;
    b->released = false;
    unused_.push_back(b.get());
  }
}

void PageCache::endBorrow(IndexPage* p) {
  p->data = p->own;
  p->borrowed = false;
  --borrowedPages_;
}

void PageCache::ownBytes(IndexPage* p) {
  if (!p->borrowed) return;
  // The copy must come first, because endBorrow() points data back at the page's own bytes.
  std::memcpy(p->own, p->data, kPageSize);
  endBorrow(p);
}

void PageCache::returnBorrowed() {
  for (size_t i = 0; borrowedPages_ != 0 && i < buffers_.size(); ++i) {
    IndexPage* p = buffers_[i].get();
    if (!p->borrowed) continue;
    // A held page stays cached under its offset with a copy of the bytes, as its holder may still
    // read them.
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

}  // namespace tallix::index
