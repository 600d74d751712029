// ReadBatch: the read-ahead of a walk in key order — a copy of a run of the
// file's pages read in one call, near the leaf read last, which the pages a
// walk loads next are taken from (leaves of a built tree lie in key order).
//
// Invariants:
// - the batch holds the file's bytes at its pages: the pager drops it before
//   every write or cut of the file; it never holds the header page;
// - it is filled only for a walk's load (Walk::Forward or Walk::Backward) of
//   a page near the leaf read last in the walk's direction; a page farther off
//   is read alone and leaves the batch in place;
// - a page a walk loads from it borrows its bytes there (PageCache::lend)
//   instead of copying them; a load outside a walk (whose page may be changed
//   next) copies them. Before the batch is refilled or dropped every
//   borrowing ends (PageCache::returnBorrowed()), so no page reads stale
//   bytes. A view of a borrowed page is read before the walk's next load.
//
// Thread safety: none; used by whichever thread uses its pager (see
// page_writer.h for the build's writer thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "index/page_cache.h"
#include "os/file.h"

namespace tallix::index {

// What a load is for: a walk's step forward or backward in key order, whose
// next pages are read in batches, or anything else (Walk::None).
enum class Walk : int8_t { None = 0, Forward = 1, Backward = -1 };

class ReadBatch {
 public:
  explicit ReadBatch(PageCache& cache) : cache_(cache) {}
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

  // Reads the page at `offset` into `b`: from the batch when it holds the
  // page (borrowed from it for a walk, else copied), else from `file`, first
  // filling the batch when a walk goes on near the leaf read last. False
  // when the file's read came short.
  bool fetch(os::PosFile& file, IndexPage* b, uint32_t offset, Walk walk);
  // The leaf at `offset` was read from the file or the batch.
  void noteLeaf(uint32_t offset) { lastLeaf_ = offset; }
  // Forgets the batch's bytes, every borrowing ended first.
  void drop() {
    cache_.returnBorrowed();
    len_ = 0;
  }

 private:
  // Reads the pages of [from, to) into the batch (never the header page), as
  // many as the file holds.
  void fill(os::PosFile& file, uint64_t from, uint64_t to);

  PageCache& cache_;
  // The file's pages [base_, base_ + len_) as read in one call.
  std::unique_ptr<uint8_t[]> bytes_;
  uint64_t base_ = 0;
  size_t len_ = 0;
  uint64_t lastLeaf_ = 0;  // offset of the leaf read last
};

}  // namespace tallix::index
