// PageCache: the key pages of one open index file held in memory, by offset,
// with their use counts — the write-back cache of the pager (pager.h). It
// reads and writes nothing itself: the pager fills its buffers (from the file,
// the read batch or a rebuild's held pages) and hands it the write of the
// changed ones (writeBack()).
//
// Invariants between the pager's operations:
// - every page in the map is in use (useCount > 0), changed (listed for
//   writeBack(), whatever its use count), or released (unchanged and unused:
//   in the released list, oldest release first); a buffer holding no page is
//   unused, in neither the map nor a list;
// - a changed page is never reused for another page until writeBack() has
//   written it; buffers are reused unused first, then released oldest first,
//   and the cache grows (by a few buffers) only while every buffer is in use
//   or changed;
// - a page's bytes are its own buffer's, or, for a page only read, the read
//   batch's bytes of that page (borrowed, see read_batch.h): borrowedPages()
//   counts those; a changed page always owns its bytes.
//
// Thread safety: none; its pager's thread's (the build's writer thread drops
// the read batch before its writes, which ends borrowings here, within
// PageWriter's rules: page_writer.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/ntx_format.h"
#include "index/page_digest.h"
#include "index/page_view.h"

namespace tallix::index {

// The in-memory image of one key page with its cache bookkeeping. Its bytes
// are `own`, or, for an unchanged page a walk loaded out of the read batch,
// the batch's bytes of that page (borrowed): the page is then read without a
// copy, and takes its bytes over into `own` before the batch changes or
// anything may change the page.
struct IndexPage {
  IndexPage() = default;
  IndexPage(const IndexPage&) = delete;
  IndexPage& operator=(const IndexPage&) = delete;

  uint32_t offset = 0;
  bool changed = false;
  int useCount = 0;
  bool released = false;  // in the list of released, unchanged pages
  bool borrowed = false;  // data points into the read batch
  // During a rebuild: the page's bytes are counted in the rebuild's digest
  // with `shown`, its term (see rebuild_digest.h).
  bool onFile = false;
  PageTerm shown;
  // Neighbours in that list (oldest first), while released.
  IndexPage* relPrev = nullptr;
  IndexPage* relNext = nullptr;
  uint8_t* data = own;
  uint8_t own[kPageSize];
};

// The released, unchanged pages in the order of their release: the oldest is
// reused first. Linked through the pages themselves, so that releasing and
// taking back a page allocates nothing.
class ReleasedPages {
 public:
  bool empty() const { return !head_; }
  IndexPage* front() const { return head_; }
  void pushBack(IndexPage* p);
  void erase(IndexPage* p);
  void clear() { head_ = tail_ = nullptr; }

 private:
  IndexPage* head_ = nullptr;
  IndexPage* tail_ = nullptr;
};

// The cached pages by offset: open addressing with linear probing, so that
// entering and dropping pages, as a walk does for every leaf, allocates
// nothing once the table has grown to the cache's size.
class PageTable {
 public:
  IndexPage* find(uint32_t offset) const {
    if (used_ == 0) return nullptr;
    for (size_t i = home(offset);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.page) return nullptr;
      if (s.offset == offset) return s.page;
    }
  }
  // Enters the page under `offset`, replacing the page there, if any.
  void put(uint32_t offset, IndexPage* p);
  void erase(uint32_t offset);
  void clear();
  size_t size() const { return used_; }

 private:
  struct Slot {
    uint32_t offset = 0;
    IndexPage* page = nullptr;  // null: free
  };
  size_t home(uint32_t offset) const {
    return static_cast<size_t>(((offset >> 10) * 0x9E3779B1u) >> shift_) & mask_;
  }
  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  uint32_t shift_ = 32;
  size_t used_ = 0;
};

class PageCache;

// A use of a cached page; releasing lowers its use count.
class PageRef {
 public:
  PageRef() = default;
  PageRef(PageCache* cache, IndexPage* p) : cache_(cache), p_(p) {}
  PageRef(PageRef&& o) noexcept : cache_(o.cache_), p_(o.p_) { o.p_ = nullptr; }
  PageRef& operator=(PageRef&& o) noexcept {
    if (this != &o) {
      release();
      cache_ = o.cache_;
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  ~PageRef() { release(); }
  inline void release();

  IndexPage* page() const { return p_; }
  uint32_t offset() const { return p_->offset; }
  inline PageView view() const;

 private:
  PageCache* cache_ = nullptr;
  IndexPage* p_ = nullptr;
};

class PageCache {
 public:
  // Pages of key width `w` and `m` max keys.
  PageCache(uint32_t w, uint32_t m);
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  PageView viewOf(IndexPage* p) const { return PageView{p->data, w_, m_}; }
  // The cached page at `offset`, or null; changes nothing.
  IndexPage* find(uint32_t offset) const { return byOffset_.find(offset); }
  // One more use of a cached page (taken out of the released list).
  PageRef use(IndexPage* p) {
    if (p->released) unrelease(p);
    ++p->useCount;
    return PageRef(this, p);
  }
  // A buffer for another page: an unused one, else the oldest released one
  // (which leaves the map), else one of a few new ones.
  IndexPage* takeBuffer();
  // Enters `b`, now holding the page at `offset` (unchanged), in the map, in
  // use once.
  PageRef enter(IndexPage* b, uint32_t offset);
  // Puts back a buffer from takeBuffer() that holds no page after all.
  void giveBack(IndexPage* b);
  // Ends one use; an unchanged page nobody uses any more is released.
  void release(IndexPage* p);
  // Marks the page changed (it must own its bytes).
  void markChanged(IndexPage* p);
  size_t changedPages() const { return changed_.size(); }
  size_t buffers() const { return buffers_.size(); }
  // Empties the cache: every page unused and unchanged (changed pages are
  // dropped). No page may be in use or borrowed.
  void clear();

  // Writes the changed pages back in offset order through `put(page)`; those
  // written are unchanged afterwards. When `put` throws, the pages it did
  // not write stay changed.
  template <class Put>
  void writeBack(Put&& put);

  // The page reads `bytes` (the batch's image of it) instead of its buffer.
  void lend(IndexPage* p, uint8_t* bytes) {
    p->data = bytes;
    p->borrowed = true;
    ++borrowedPages_;
  }
  // The page's bytes into its own buffer, when borrowed.
  void ownBytes(IndexPage* p);
  // Ends every borrowing: a page in use takes its bytes over into its own
  // buffer, a released one leaves the cache (a later load reads it again).
  void returnBorrowed();
  size_t borrowedPages() const { return borrowedPages_; }

 private:
  void unrelease(IndexPage* p);
  // The borrowed page `p` reads its own buffer again (its bytes left as they are).
  void endBorrow(IndexPage* p);
  void addBuffers(int count);

  const uint32_t w_;
  const uint32_t m_;
  std::vector<std::unique_ptr<IndexPage>> buffers_;
  std::vector<IndexPage*> unused_;
  PageTable byOffset_;
  ReleasedPages released_;
  std::vector<IndexPage*> changed_;
  size_t borrowedPages_ = 0;
};

template <class Put>
void PageCache::writeBack(Put&& put) {
  std::sort(changed_.begin(), changed_.end(),
            [](const IndexPage* a, const IndexPage* b) { return a->offset < b->offset; });
  size_t i = 0;
  try {
    for (; i < changed_.size(); ++i) {
      IndexPage* p = changed_[i];
      put(p);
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

inline void PageRef::release() {
  if (p_) {
    cache_->release(p_);
    p_ = nullptr;
  }
}

inline PageView PageRef::view() const {
  return cache_->viewOf(p_);
}

}  // namespace tallix::index
