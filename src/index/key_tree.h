// KeyTree: the page tree of one open index file — page cache, search, walking
// the order, insertion and removal with the pages kept at least half full, and
// the writing of changed pages and the header. The byte layout is described
// in ntx_format.h.
//
// How the operations are built: every path from the root is made by
// descend() (by key) or by descendToFirst() / descendToLast() (down the first
// or last children, also into a subtree below the path); a walk steps along
// the path and descends again where a step enters a subtree. insert() puts
// the new item into its leaf when there is room, else evens the full page
// with a sibling that has room, else splits it (splitPage()) and puts the
// middle item into the parent the same way, up to a new root when the root
// splits. remove() replaces an inner key by its predecessor, taken from the
// rightmost leaf of its left subtree, then merges underfull pages upwards
// and evens the first that cannot merge. A descent deeper than any sound
// tree, a page offset off the page grid and a malformed page raise
// Corruption.
//
// Invariants between operations:
// - every page other than the root holds M / 2 to M keys; slot tables are
//   permutations; child links are 0 exactly in leaves;
// - equal keys stand in insertion order (a new key goes after its equals);
// - the cache is write-back: changed pages stay in it, marked changed, until
//   flush() (the index's close), or until more than changedLimit() of them
//   have gathered at the end of an operation, when they are all written. The
//   header is counted as written (its version grows) at the end of every
//   operation that changed the tree's shape, and goes out at flush(); the
//   bytes after flush() are exactly those that writing everything at the end
//   of every operation gives. Apart from a rebuild's batches, pages are
//   written only at those points, never in the middle of a change;
// - between reset() and the flush() that ends the rebuild, page and header
//   writes skip what the file already holds, and no write leaves the file's
//   header describing a tree other than the one being built (see reset());
// - no page offset beyond kMaxPageOffset is ever handed out;
// - the read batch holds the file's bytes at its pages: it is dropped before
//   every write or cut of the file, and is consulted only for pages that are
//   neither cached nor held back by a rebuild; a page from it is checked when
//   it is loaded, as one read alone is;
// - while a walk stands on a path, the cached pages of its levels above the
//   current one are held (in use), so the cache grows by at most the depth.
// Failures raise a DBFNTX error and throw IndexFailure; the cache then still
// holds a consistent tree whose unwritten pages stay marked changed, so a
// later flush() writes them again. A write that fails raises Write error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/ntx_format.h"
#include "prim/file.h"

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

// The in-memory image of one key page with its cache bookkeeping.
struct IndexPage {
  uint32_t offset = 0;
  bool changed = false;
  int useCount = 0;
  bool released = false;  // in the list of released, unchanged pages
  // Neighbours in that list (oldest first), while released.
  IndexPage* relPrev = nullptr;
  IndexPage* relNext = nullptr;
  uint8_t data[kPageSize];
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

class KeyTree;

// A use of a cached page; releasing lowers its use count.
class PageRef {
 public:
  PageRef() = default;
  PageRef(KeyTree* t, IndexPage* p) : t_(t), p_(p) {}
  PageRef(PageRef&& o) noexcept : t_(o.t_), p_(o.p_) { o.p_ = nullptr; }
  PageRef& operator=(PageRef&& o) noexcept;
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  ~PageRef() { release(); }
  void release();

  IndexPage* page() const { return p_; }
  uint32_t offset() const { return p_->offset; }
  PageView view() const;

 private:
  KeyTree* t_ = nullptr;
  IndexPage* p_ = nullptr;
};

// The path from the root to the current entry: page offsets and positions
// (0..n; n is the place after the last key of the page).
struct KeyPath {
  struct Level {
    uint32_t page;
    uint32_t pos;
  };
  std::vector<Level> levels;
};

class KeyTree {
 public:
  KeyTree(std::unique_ptr<prim::PosFile> file, std::string fileName, const KeyShape& shape,
          std::string keyText, bool unique);
  ~KeyTree();
  KeyTree(const KeyTree&) = delete;
  KeyTree& operator=(const KeyTree&) = delete;

  const std::string& fileName() const { return name_; }
  prim::PosFile* file() const { return file_.get(); }
  uint32_t keyWidth() const { return w_; }
  uint32_t maxKeys() const { return m_; }
  const KeyShape& shape() const { return shape_; }
  const std::string& keyText() const { return keyText_; }
  bool unique() const { return unique_; }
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
  // Takes up the tree of that state which the file holds already, byte for
  // byte, as a rebuild that finds every page and the header in place leaves
  // it: an empty cache, no current entry, nothing to write. False, with
  // nothing changed, when the file's header page is not that state's.
  bool adoptWritten(const State& s);
  // Forgets the tree for a rebuild over the file's present bytes: version 0,
  // no free pages, new pages from 1024 on, an empty cache (changed pages are
  // dropped: the rebuild covers every page up to its end). Nothing is written
  // or cut here; the flush() that ends the rebuild cuts the file to its new
  // size.
  void reset();
  // Starts handing out new pages at `offset` (a multiple of 1024).
  void setNextPage(uint64_t offset) { nextPage_ = offset; }
  void setRoot(uint32_t root);
  // Hands out the next offset at the end of the file; raises "Limit
  // exceeded" rather than give one beyond kMaxPageOffset.
  uint32_t takeAppendOffset();
  // Writes `count` consecutive page images at `offset`, in one write outside
  // a rebuild; during one, only the runs of pages that differ from the file's
  // bytes there.
  void writePages(uint32_t offset, const uint8_t* pages, size_t count);
  // writePages raising nothing, for a thread that may not raise: false when a
  // write failed; raiseWriteFailure() then raises its error.
  bool writePagesQuietly(uint32_t offset, const uint8_t* pages, size_t count);
  [[noreturn]] void raiseWriteFailure();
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

  // Searches. The current entry is set; false (with atEnd) when there is none.
  // firstNotLess: true when the entry's first `len` bytes equal the key.
  bool seekFirstNotLess(const uint8_t* key, size_t len);
  // The entry with these key bytes (W) and record number.
  bool findRecord(const uint8_t* key, uint32_t rec);
  bool goFirst();
  bool goLast();
  bool goNext();
  bool goPrev();

  // The current entry; valid while positionValid().
  bool positionValid() const { return pathValid_ && !atEnd_; }
  bool atEnd() const { return atEnd_; }
  bool atTop() const { return atTop_; }
  uint32_t currentRec() const { return curRec_; }
  const uint8_t* currentKey() const { return curKey_.data(); }
  void invalidate() {
    pathValid_ = false;
    here_.release();
    pins_.clear();
  }

  // Inserts (key, rec) after its equals; false in a unique order when the
  // key is present already.
  bool insert(const uint8_t* key, uint32_t rec);
  // Removes the entry of (key, rec); false when it is not in the tree.
  bool remove(const uint8_t* key, uint32_t rec);

  // Balances the two children around key q of `parent` (used by the build).
  void balance(PageRef& left, PageRef& right, PageRef& parent, uint32_t q);

  // Page cache.
  PageRef load(uint32_t offset);
  PageRef newPage();
  void freePage(PageRef& p);
  void markChanged(IndexPage* p);
  size_t cacheBuffers() const { return buffers_.size(); }
  PageView viewOf(IndexPage* p) const { return PageView{p->data, w_, m_}; }

 private:
  friend class PageRef;
  enum class Kind { FirstNotLess, AfterEquals };
  void releasePage(IndexPage* p);
  void unrelease(IndexPage* p);
  IndexPage* takeBuffer();
  // Enters `b`, now holding the page at `offset`, in the map.
  void mapPage(uint32_t offset, IndexPage* b);
  // Reads the page at `offset` into `dst`: from the read batch when it holds
  // the page, else from the file, first filling the batch when a walk goes on
  // near the leaf read last. False when the file's read came short.
  bool fetch(uint8_t* dst, uint32_t offset);
  // Reads the pages of [from, to) into the batch (never the header page), as
  // many as the file holds.
  void fillBatch(uint64_t from, uint64_t to);
  void dropBatch() { batchLen_ = 0; }
  // Holds the pages of the path above its last level in pins_.
  void pinPath();
  // The page of the last path level, held in here_.
  PageView herePage();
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
  // Raises Write error (nothing in quiet mode) and throws IndexFailure.
  [[noreturn]] void writeFailed();
  // During a rebuild: makes sure the header on disk claims no tree before
  // the first write that could disturb the old one.
  void disownOldTree();
  // The header of a tree in state `s`.
  NtxHeader headerOf(const State& s) const;
  // The tree of state `s` with an empty cache, no current entry and no header
  // due to be written (the rebuild flags are the caller's).
  void takeState(const State& s);
  void writeHeaderPage();
  void descend(Kind kind, const uint8_t* key, size_t len);
  // Append to the path the levels from page `off` down to the leftmost
  // (first children, position 0) or rightmost (last children, position n)
  // leaf, and return that leaf. descendToLast sets the leaf's level at its
  // last key and leaves an empty leaf off the path: the caller tells an empty
  // tree from a corrupt one. A path deeper than any sound tree raises
  // Corruption, as every descent does.
  PageRef descendToFirst(uint32_t off);
  PageRef descendToLast(uint32_t off);
  // Settles the current entry after a descent that ended at a leaf.
  bool settle();
  bool stepUpForward();
  // Splits the full page `pg` on putting `item` at `pos`: the left half goes
  // to a new page, the middle item comes back in `sep` (W + 8 bytes) with the
  // new page for its child, for the caller to put into the parent.
  void splitPage(PageRef& pg, uint32_t pos, const uint8_t* item, uint8_t* sep);
  void setCurrentFromPath();
  void clearCache();

  std::unique_ptr<prim::PosFile> file_;
  std::string name_;
  KeyShape shape_;
  std::string keyText_;
  uint32_t w_;
  uint32_t m_;
  bool unique_;

  uint32_t root_ = 0;
  uint32_t nextFree_ = 0;
  uint64_t nextPage_ = kPageSize;
  uint16_t version_ = 0;          // of the last header counted as written
  bool headerDue_ = false;        // the shape changed during this operation
  bool headerUnwritten_ = false;  // version_ is not on disk yet
  size_t changedLimit_;
  bool quiet_ = false;  // flushQuietly(): failures raise nothing

  // Rebuild state, from reset() to the flush() that ends the rebuild.
  bool rebuilding_ = false;
  uint64_t oldSize_ = 0;          // bytes the file held at reset(); only these are compared
  bool oldDisowned_ = true;       // the header on disk claims no tree (or there was none)
  std::vector<uint8_t> scratch_;  // the file's bytes under a batch being written
  // Pages of the rebuild that differ from the file but are not written yet.
  // The build stores the right edge of the tree uneven and then evens it
  // through the cache; holding the first few differing pages back lets a
  // rebuild of the same tree compare the evened pages with the old ones and
  // write nothing. load() takes a held page from here.
  struct HeldPage {
    uint32_t offset;
    uint8_t data[kPageSize];
  };
  std::vector<HeldPage> held_;
  bool writeDirect_ = false;  // held pages were released: write at once

  std::vector<std::unique_ptr<IndexPage>> buffers_;
  std::vector<IndexPage*> unused_;
  PageTable byOffset_;
  ReleasedPages released_;
  std::vector<IndexPage*> changed_;
  // Holds the page of the current entry while the path is valid, so a step
  // within it needs no lookup. Declared after the buffers: released first.
  PageRef here_;
  // The pages of the path above here_, one per level from the root, held
  // while a walk stands on the path: a walk comes back to each of them after
  // the subtree below, and however many pages it loads meanwhile, none of
  // them is dropped and read again.
  std::vector<PageRef> pins_;

  // The read batch: a copy of the file's pages [batchBase_, batchBase_ +
  // batchLen_) as read in one call. Leaves of a built tree lie in key order,
  // so a walk finds its next leaves here. Every write and cut of the file
  // drops it first, and pages in the cache or held back by a rebuild are
  // taken from there before it, so it never stands for bytes the file no
  // longer holds.
  std::unique_ptr<uint8_t[]> batch_;
  uint64_t batchBase_ = 0;
  size_t batchLen_ = 0;
  // While a walk steps: +1 forward, -1 backward; 0 otherwise.
  int walkDir_ = 0;
  uint64_t lastLeaf_ = 0;  // offset of the leaf read last

  KeyPath path_;
  bool pathValid_ = false;
  bool atEnd_ = true;
  bool atTop_ = true;
  uint32_t curRec_ = 0;
  std::vector<uint8_t> curKey_;
};

}  // namespace tallix::index
