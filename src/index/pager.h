// Pager: the pages of one open index file as the key tree sees them — a
// write-back page cache, the read batch of a walk, the hand-out and return of
// pages (file end and free list), the header's state and when it goes out, and
// the compare-and-write of a rebuild. The tree algorithms (KeyTree) work on
// pages only through it; the byte layout is described in ntx_format.h.
//
// Invariants between operations:
// - the cache is write-back: changed pages stay in it, marked changed, and
//   are never reused for another page, until flush() (the index's close), or
//   until more than changedLimit() of them have gathered at the end of an
//   operation, when they are all written in offset order. Unchanged pages
//   that nobody uses stand in the released list and are reused oldest first;
//   the cache grows only while every buffer is in use or changed;
// - the header is counted as written (its version grows) at the end of every
//   operation that changed the tree's shape (root, free list, a page handed
//   out), and goes out at flush(); the bytes after flush() are exactly those
//   that writing everything at the end of every operation gives. Apart from a
//   rebuild's batches, pages are written only at those points;
// - between reset() and the flush() that ends the rebuild, page and header
//   writes skip what the file already holds. The first pages that differ are
//   held back (up to a fixed count) rather than written, so that a rebuild of
//   the same tree, whose right edge is evened through the cache afterwards,
//   can still find them equal; load() takes a held page over as a changed
//   one. Before the first write that could disturb the old tree, the header
//   on disk is made to claim no tree (root 0, version 0); the flush() that
//   ends the rebuild cuts the file to its new size and only then writes the
//   real header. No write leaves the header describing a tree made of old
//   and new pages;
// - from reset() to the flush() that ends the rebuild, every page image the
//   rebuild puts (written or found in place: the file's bytes there are that
//   image either way) and the header are summed up in a digest
//   (page_digest.h), a page changed again after it was put having its earlier
//   term taken out; a page read back from the file counts with the bytes
//   read, and stays listed as read back unless it is changed again. After
//   that flush the digest is the rebuild's account of the whole file
//   (builtDigest()) until anything is written outside a rebuild;
// - no page offset beyond kMaxPageOffset is ever handed out;
// - the read batch holds the file's bytes at its pages: it is dropped before
//   every write or cut of the file, and is consulted only for pages that are
//   neither cached nor held back; a page from it is checked when it is
//   loaded, as one read alone is. It is filled only while a walk steps (see
//   setWalkDirection()), near the leaf read last. A page a walk loads from it
//   borrows its bytes there instead of copying them; before the batch is
//   refilled or dropped, a borrowing page in use copies them into its own
//   buffer and a released one leaves the cache, and a load outside a walk
//   (whose page may be changed next) hands out only pages with their own
//   bytes. A view of a borrowed page is read before the step's next load.
// Failures raise a DBFNTX error and throw IndexFailure; the cache then still
// holds a consistent tree whose unwritten pages stay marked changed, so a
// later flush() writes them again. A write that fails raises Write error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/ntx_format.h"
#include "index/page_digest.h"
#include "os/file.h"

namespace tallix::index {

// Accessors over one 1024-byte key page image.
struct PageView {
  uint8_t* d;
  uint32_t w;  // key width
  uint32_t m;  // max keys

  uint16_t count() const { return get16(d); }
  void setCount(uint16_t n) { put16(d, n); }
  uint16_t slot(uint32_t i) const { return get16(d + 2 + 2 * i); }
  void setSlot(uint32_t i, uint16_t v) { put16(d + 2 + 2 * i, v); }
  uint8_t* item(uint32_t i) const { return d + slot(i); }
  uint32_t child(uint32_t i) const { return get32(item(i)); }
  void setChild(uint32_t i, uint32_t c) { put32(item(i), c); }
  uint32_t rec(uint32_t i) const { return get32(item(i) + 4); }
  const uint8_t* key(uint32_t i) const { return item(i) + 8; }
  uint32_t itemSize() const { return w + 8; }
  uint16_t firstItem() const { return static_cast<uint16_t>(2 * m + 4); }

  // n = 0, slot entry i = 2M + 4 + i * (W + 8), everything else zero.
  void initEmpty();
  // Puts (child, rec, key) at position p (n < M): only slot entries move.
  void put(uint32_t p, uint32_t child, uint32_t rec, const uint8_t* key);
  // Takes the key at position p out: only slot entries move.
  void erase(uint32_t p);
  // Replaces record number and key of the item at p; its child stays.
  void setRecKey(uint32_t p, uint32_t rec, const uint8_t* key);
  // n <= M and the slot table is a permutation of the item positions.
  bool wellFormed() const;
};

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
  // with `shown`, its term (see Pager::builtDigest()).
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

class Pager;

// A use of a cached page; releasing lowers its use count.
class PageRef {
 public:
  PageRef() = default;
  PageRef(Pager* pager, IndexPage* p) : pager_(pager), p_(p) {}
  PageRef(PageRef&& o) noexcept : pager_(o.pager_), p_(o.p_) { o.p_ = nullptr; }
  PageRef& operator=(PageRef&& o) noexcept {
    if (this != &o) {
      release();
      pager_ = o.pager_;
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
  Pager* pager_ = nullptr;
  IndexPage* p_ = nullptr;
};

class PageWriter;

class Pager {
 public:
  // `fixed` holds the header fields the key sets (width, decimals, max keys,
  // unique, key text); version, root and free list are the pager's.
  Pager(std::unique_ptr<os::PosFile> file, std::string fileName, const NtxHeader& fixed);
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  const std::string& fileName() const { return name_; }
  os::PosFile* file() const { return file_.get(); }
  uint32_t root() const { return root_; }
  uint32_t nextFree() const { return nextFree_; }
  uint64_t nextPage() const { return nextPage_; }
  uint16_t version() const { return version_; }

  // What the header of a written tree says of it.
  struct State {
    uint32_t root = 0;
    uint32_t nextFree = 0;
    uint64_t nextPage = 0;
    uint16_t version = 0;
  };
  // The tree as flush() left it (nothing unwritten).
  State state() const { return State{root_, nextFree_, nextPage_, version_}; }
  // True when the file holds the tree of that state already: its size and
  // header page are that state's. Reads, changes nothing.
  bool holdsWritten(const State& s);
  // Takes up that state as a rebuild that finds every page and the header in
  // place leaves it: an empty cache, nothing to write, `digest` the account
  // of the file's bytes (builtDigest()). No page may be in use.
  void adopt(const State& s, const FileDigest& digest);
  // The digest of the file's bytes as the last rebuild produced them (or
  // adopt() took them over), every page counted once; null when that rebuild
  // failed, did not account for every page of the file, read back more pages
  // than it keeps, or anything was written outside a rebuild since.
  const FileDigest* builtDigest() const { return built_ ? &*built_ : nullptr; }
  // Forgets the tree for a rebuild over the file's present bytes: version 0,
  // no free pages, new pages from 1024 on, an empty cache (changed pages are
  // dropped: the rebuild covers every page up to its end). Nothing is written
  // or cut here; the flush() that ends the rebuild cuts the file to its new
  // size. No page may be in use.
  void reset();
  // Starts handing out new pages at `offset` (a multiple of 1024).
  void setNextPage(uint64_t offset) { nextPage_ = offset; }
  void setRoot(uint32_t root);
  // Hands out the next offset at the end of the file; raises "Limit
  // exceeded" rather than give one beyond kMaxPageOffset.
  uint32_t takeAppendOffset();
  // True when `pages` new pages can be handed out, from the free list or the
  // file's end, without passing kMaxPageOffset. Far from the limit it looks
  // at nothing; near it, it loads free pages (which may raise Read error).
  bool canTake(uint32_t pages);
  // Writes `count` consecutive page images at `offset`, in one write outside
  // a rebuild; during one, only the runs of pages that differ from the file's
  // bytes there (see above).
  void writePages(uint32_t offset, const uint8_t* pages, size_t count);
  // Ends an operation that may have changed the tree: a due header counts as
  // written (version + 1); the changed pages are written when more than
  // changedLimit() have gathered.
  void endOperation();
  // Ends the operation, then writes every changed page, cuts the file to its
  // new size after a rebuild, writes the header when it is unwritten and hands
  // everything to the operating system.
  void flush();
  // flush() for a destructor: raises nothing; false when a write failed.
  bool flushQuietly();
  bool headerDue() const { return headerDue_; }
  bool hasChangedPages() const { return !changed_.empty(); }
  size_t changedPages() const { return changed_.size(); }
  // True when flush() has anything to write or cut.
  bool hasUnwritten() const {
    return !changed_.empty() || headerDue_ || headerUnwritten_ || rebuilding_;
  }
  size_t changedLimit() const { return changedLimit_; }
  void setChangedLimit(size_t pages) { changedLimit_ = pages; }

  // The page at `offset`, from the cache, the held pages of a rebuild, the
  // read batch or the file; raises Corruption for an offset off the page grid
  // or a malformed page, Read error when the file's read comes short.
  PageRef load(uint32_t offset);
  // A page for the tree, from the free list or the file's end, empty and
  // changed.
  PageRef newPage();
  // Puts the page at the head of the free list (changed).
  void freePage(PageRef& p);
  void markChanged(IndexPage* p);
  // One more use of a page in use already.
  PageRef share(IndexPage* p);
  // A use of the page at `offset` when the cache holds it, else an empty
  // reference: reads nothing and raises nothing.
  PageRef holdIfCached(uint32_t offset);
  size_t cacheBuffers() const { return buffers_.size(); }
  PageView viewOf(IndexPage* p) const { return PageView{p->data, w_, m_}; }
  // While a walk steps: +1 forward, -1 backward; 0 otherwise. Pages a step
  // loads near the leaf read last come in batches.
  void setWalkDirection(int dir) { walkDir_ = dir; }

 private:
  friend class PageRef;
  friend class PageWriter;
  void releasePage(IndexPage* p);
  void unrelease(IndexPage* p);
  IndexPage* takeBuffer();
  // Enters `b`, now holding the page at `offset`, in the map, in use once.
  void enter(IndexPage* b, uint32_t offset);
  // Reads the page at `offset` into `b`: from the read batch when it holds
  // the page (borrowed from it during a walk, else copied), else from the
  // file, first filling the batch when a walk goes on near the leaf read
  // last. False when the file's read came short.
  bool fetch(IndexPage* b, uint32_t offset);
  // Reads the pages of [from, to) into the batch (never the header page), as
  // many as the file holds.
  void fillBatch(uint64_t from, uint64_t to);
  void dropBatch() {
    returnBorrowed();
    batchLen_ = 0;
  }
  // Ends every borrowing of the batch's bytes: a page in use takes its bytes
  // over into its own buffer, a released one leaves the cache.
  void returnBorrowed();
  // The page's bytes into its own buffer, when borrowed.
  void ownBytes(IndexPage* p);
  // The borrowed page `p` reads its own buffer again (its bytes left as they are).
  void endBorrow(IndexPage* p);
  void clearCache();
  // Writes the changed pages in offset order; those written are unchanged
  // afterwards, the rest stay changed. Raises Write error.
  void writeChangedPages();
  // Writes bytes at `offset` (a rebuild skips pages the file holds already).
  void putPages(uint64_t offset, const uint8_t* pages, size_t count);
  // A rebuild's run of pages that differ from the file: held back while few
  // have differed, else written (with everything held so far).
  void holdOrWrite(uint64_t offset, const uint8_t* pages, size_t count);
  // Writes the held pages; from then on a rebuild writes what differs at once.
  void releaseHeld();
  void writeRaw(const uint8_t* bytes, size_t count, uint64_t offset);
  // During a rebuild: `count` new page images put at `offset`, counted in
  // the digest, then written as putPages() writes them.
  void putNew(uint64_t offset, const uint8_t* pages, size_t count);
  // During a rebuild: the page, as the buffer holds it, is what the digest
  // counts at its offset; `readBack` when its bytes came from the file.
  void showOnFile(IndexPage* p, bool readBack);
  // Raises Write error (nothing in quiet mode) and throws IndexFailure.
  [[noreturn]] void writeFailed();
  [[noreturn]] void raiseWriteFailure();
  // Runs `step` with failures raising nothing; false when it failed.
  template <class Step>
  bool quietly(Step&& step);
  // During a rebuild: makes sure the header on disk claims no tree before
  // the first write that could disturb the old one.
  void disownOldTree();
  // The header of a tree in state `s`.
  NtxHeader headerOf(const State& s) const;
  // The tree of state `s` with an empty cache and no header due to be
  // written (the rebuild flags are the caller's).
  void takeState(const State& s);
  void writeHeaderPage();

  std::unique_ptr<os::PosFile> file_;
  std::string name_;
  NtxHeader fixed_;
  uint32_t w_;
  uint32_t m_;

  uint32_t root_ = 0;
  uint32_t nextFree_ = 0;
  uint64_t nextPage_ = kPageSize;
  uint16_t version_ = 0;          // of the last header counted as written
  bool headerDue_ = false;        // the shape changed during this operation
  bool headerUnwritten_ = false;  // version_ is not on disk yet
  size_t changedLimit_;
  bool quiet_ = false;  // failures raise nothing (see quietly())

  // Rebuild state, from reset() to the flush() that ends the rebuild.
  bool rebuilding_ = false;
  uint64_t oldSize_ = 0;          // bytes the file held at reset(); only these are compared
  bool oldDisowned_ = true;       // the header on disk claims no tree (or there was none)
  std::vector<uint8_t> scratch_;  // the file's bytes under a batch being written
  // Pages of the rebuild that differ from the file but are not written yet.
  struct HeldPage {
    uint32_t offset;
    uint8_t data[kPageSize];
  };
  std::vector<HeldPage> held_;
  bool writeDirect_ = false;  // held pages were released: write at once
  // The rebuild's account of the file (see builtDigest()): summed up while
  // it runs (by the writer thread too, within PageWriter's rules), taken
  // into built_ by the flush() that ends it.
  FileDigest digest_;
  bool digestSound_ = false;  // every page put is in digest_ with its latest image
  PageHasher hasher_;
  std::optional<FileDigest> built_;

  std::vector<std::unique_ptr<IndexPage>> buffers_;
  std::vector<IndexPage*> unused_;
  PageTable byOffset_;
  ReleasedPages released_;
  std::vector<IndexPage*> changed_;

  // The read batch: a copy of the file's pages [batchBase_, batchBase_ +
  // batchLen_) as read in one call. Leaves of a built tree lie in key order,
  // so a walk finds its next leaves here.
  std::unique_ptr<uint8_t[]> batch_;
  uint64_t batchBase_ = 0;
  size_t batchLen_ = 0;
  size_t borrowedPages_ = 0;  // pages of the cache whose bytes are the batch's
  int walkDir_ = 0;
  uint64_t lastLeaf_ = 0;  // offset of the leaf read last
};

// The part of a pager that an index build's writer thread uses: the pages of
// a batch at the file's end, their offsets taken and their bytes written as
// Pager::writePages() writes them (compared first during a rebuild, the old
// tree disowned in the header before the first page that differs goes out).
// It raises nothing: a failure is kept and handed back, for the owning
// thread to raise.
//
// Thread safety: made on the thread that owns the pager. write() may then run
// on one other thread, while the owner touches neither the pager, its tree
// nor its file, until that thread has finished with it and handed the end
// over under a lock (or been joined); raiseFailure() runs on the owner after
// that. write() with the owner's own thread is allowed too.
class PageWriter {
 public:
  explicit PageWriter(Pager& pager) : pager_(pager) {}

  // Takes the offsets of `count` pages at the file's end (the first of them
  // `offset`) and writes the pages there. False, with the failure kept, when
  // an offset would pass kMaxPageOffset (nothing written) or a write failed
  // (the pages before it may be written).
  bool write(uint32_t offset, const uint8_t* pages, size_t count);
  // Raises what the last failed write() met: Limit exceeded, or Write error
  // with the file's OS code; then throws IndexFailure.
  [[noreturn]] void raiseFailure();

 private:
  enum class Failure { None, Limit, Write };
  Pager& pager_;
  Failure failure_ = Failure::None;
};

inline void PageRef::release() {
  if (p_) {
    pager_->releasePage(p_);
    p_ = nullptr;
  }
}

inline PageView PageRef::view() const {
  return pager_->viewOf(p_);
}

}  // namespace tallix::index
