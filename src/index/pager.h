// Pager: the pages of one open index file as the key tree sees them. The
// tree algorithms (KeyTree) work on pages only through it; the byte layout is
// described in ntx_format.h. It composes one room for each concern, each with
// its own invariants atop its header:
//   page_cache.h      the write-back cache of pages in memory (PageRef, uses)
//   read_batch.h      a walk's read-ahead, whose pages a walk borrows
//   header_state.h    root, free list, file end, and the header's version
//   page_store.h      the writes into the file and a rebuild's compare-and-write
//   rebuild_digest.h  the rebuild's account of the file, for the build memo
//   page_writer.h     what a build's writer thread may use (pageWriter())
// and hands out and takes back pages (file end and free list).
//
// Invariants between operations:
// - changed pages stay in the cache, marked changed, until flush() (the
//   index's close), or until more than changedLimit() of them have gathered
//   at the end of an operation, when they are all written in offset order;
// - the header is counted as written at the end of every operation that
//   changed the tree's shape (endOperation()) and goes out at flush(); the
//   bytes after flush() are exactly those that writing everything at the end
//   of every operation gives. Apart from a rebuild's batches, pages are
//   written only at those points;
// - between reset() and the flush() that ends the rebuild, writes skip what
//   the file already holds (page_store.h) and the rebuild's digest sums up
//   the file (rebuild_digest.h); a page the rebuild holds back is loaded as a
//   changed one;
// - a page is loaded from the cache, the pages a rebuild holds back, the read
//   batch or the file, in that order; the batch is filled only by a walk's
//   loads (loadForWalk()), and a page from it is checked when it is loaded,
//   as one read alone is. load() hands out only pages with their own bytes.
// Failures raise a DBFNTX error and throw IndexFailure; the cache then still
// holds a consistent tree whose unwritten pages stay marked changed, so a
// later flush() writes them again. A write that fails raises Write error.
//
// Thread safety: none; one thread uses a pager, except for the build's
// writer thread within PageWriter's rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "index/header_state.h"
#include "index/ntx_format.h"
#include "index/page_cache.h"
#include "index/page_digest.h"
#include "index/page_store.h"
#include "index/page_view.h"
#include "index/page_writer.h"
#include "index/read_batch.h"
#include "index/rebuild_digest.h"
#include "os/file.h"

namespace tallix::index {

class Pager {
 public:
  // `fixed` holds the header fields the key sets (width, decimals, max keys,
  // unique, key text); version, root and free list are the pager's.
  Pager(std::unique_ptr<os::PosFile> file, std::string fileName, const NtxHeader& fixed);
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  const std::string& fileName() const { return store_.fileName(); }
  os::PosFile* file() const { return file_.get(); }
  uint32_t root() const { return header_.root(); }
  uint32_t nextFree() const { return header_.nextFree(); }
  uint64_t nextPage() const { return header_.nextPage(); }
  uint16_t version() const { return header_.version(); }

  using State = TreeState;
  // The tree as flush() left it (nothing unwritten).
  State state() const { return header_.state(); }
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
  const FileDigest* builtDigest() const { return digest_.built(); }
  // Forgets the tree for a rebuild over the file's present bytes: version 0,
  // no free pages, new pages from 1024 on, an empty cache (changed pages are
  // dropped: the rebuild covers every page up to its end). Nothing is written
  // or cut here; the flush() that ends the rebuild cuts the file to its new
  // size. No page may be in use.
  void reset();
  // Starts handing out new pages at `offset` (a multiple of 1024).
  void setNextPage(uint64_t offset) { header_.setNextPage(offset); }
  void setRoot(uint32_t root) { header_.setRoot(root); }
  // Hands out the next offset at the end of the file; raises "Limit
  // exceeded" rather than give one beyond kMaxPageOffset.
  uint32_t takeAppendOffset();
  // True when `pages` new pages can be handed out, from the free list or the
  // file's end, without passing kMaxPageOffset. Far from the limit it looks
  // at nothing; near it, it loads free pages (which may raise Read error).
  bool canTake(uint32_t pages);
  // Writes `count` consecutive new page images at `offset` (taken already),
  // in one write outside a rebuild; during one, only the runs of pages that
  // differ from the file's bytes there.
  void writePages(uint32_t offset, const uint8_t* pages, size_t count) {
    store_.putNew(offset, pages, count);
  }
  // The writer for a build's writer thread (see page_writer.h).
  PageWriter pageWriter() { return PageWriter(header_, store_); }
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
  bool hasChangedPages() const { return cache_.changedPages() != 0; }
  size_t changedPages() const { return cache_.changedPages(); }
  // True when flush() has anything to write or cut.
  bool hasUnwritten() const {
    return hasChangedPages() || header_.due() || header_.unwritten() || store_.rebuilding();
  }
  void setChangedLimit(size_t pages) { changedLimit_ = pages; }

  // The page at `offset`, from the cache, the held pages of a rebuild, the
  // read batch or the file, with its own bytes (it may be changed next);
  // raises Corruption for an offset off the page grid or a malformed page,
  // Read error when the file's read comes short.
  PageRef load(uint32_t offset) { return loadForWalk(offset, Walk::None); }
  // The same for a walk stepping in direction `walk`: pages near the leaf
  // read last come in batches, and a page from the batch borrows its bytes
  // there (read its view before the walk's next load, change it never).
  // Walk::None: as load().
  PageRef loadForWalk(uint32_t offset, Walk walk);
  // A page for the tree, from the free list or the file's end, empty and
  // changed.
  PageRef newPage();
  // Puts the page at the head of the free list (changed).
  void freePage(PageRef& p);
  void markChanged(IndexPage* p);
  // One more use of a page in use already.
  PageRef share(IndexPage* p) { return cache_.use(p); }
  // A use of the page at `offset` when the cache holds it, else an empty
  // reference: reads nothing and raises nothing.
  PageRef holdIfCached(uint32_t offset) {
    IndexPage* p = cache_.find(offset);
    return p ? cache_.use(p) : PageRef();
  }
  size_t cacheBuffers() const { return cache_.buffers(); }
  PageView viewOf(IndexPage* p) const { return cache_.viewOf(p); }

 private:
  // A page the cache does not hold, into a buffer of its own.
  PageRef loadMissing(uint32_t offset, Walk walk);
  // Writes the changed pages in offset order; those written are unchanged
  // afterwards, the rest stay changed. Raises Write error.
  void writeChangedPages();
  // The tree of state `s` with an empty cache, no rebuild going on, and the
  // header due as `due` says.
  void takeState(const State& s, bool due);

  std::unique_ptr<os::PosFile> file_;
  PageCache cache_;
  ReadBatch batch_;
  RebuildDigest digest_;
  HeaderState header_;
  PageStore store_;
  size_t changedLimit_;
};

}  // namespace tallix::index
