// RebuildDigest: the rebuild's account of the file it leaves (a FileDigest,
// page_digest.h), summed up from the page images the rebuild puts, for the
// build memo to prove the file by later (build_memo.h).
//
// The pager calls it only from reset() to the flush() that ends the rebuild:
// every page image the rebuild puts (written or found in place: the file's
// bytes there are that image either way) and the header are added; a page
// changed again after it was put has its earlier term taken out; a page read
// back from the file counts with the bytes read, and stays listed as read
// back unless it is changed again. After that flush built() is the account
// of the whole file until anything is written outside a rebuild (forget()).
//
// Invariants: built() is null unless the last rebuild ended with every page
// of the file counted once, no write failed, and no more pages read back than
// it keeps (kReadBackPages); a page with onFile set has its term `shown` in
// the sum.
//
// Thread safety: none; the owning thread's, or the build's writer thread's
// within PageWriter's rules (page_writer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "index/page_cache.h"
#include "index/page_digest.h"

namespace tallix::index {

class RebuildDigest {
 public:
  // A rebuild starts: nothing counted, nothing built.
  void start();
  // Takes over `digest` as the account of a file found as a rebuild leaves it.
  void adopt(const FileDigest& digest);
  // `count` new page images put at `offset`.
  void add(uint64_t offset, const uint8_t* pages, size_t count);
  // The page, as its buffer holds it, is what the sum counts at its offset
  // (its term kept in the page); `readBack` when its bytes came from the
  // file. Not added here: its term is in the sum already, or added by
  // showWritten().
  void show(IndexPage* p, bool readBack);
  // The page was written: shown and added.
  void showWritten(IndexPage* p) {
    show(p, false);
    digest_.add(p->shown);
  }
  // The page is changed again: its term, and its listing as read back, go.
  void changedAgain(IndexPage* p);
  // What the file holds is no longer known (a write failed).
  void unsound() { sound_ = false; }
  // The rebuild ends with a file of `pages` pages.
  void finish(uint64_t pages);
  // Something was written outside a rebuild.
  void forget() { built_.reset(); }
  const FileDigest* built() const { return built_ ? &*built_ : nullptr; }

 private:
  FileDigest digest_;
  bool sound_ = false;  // every page put is in digest_ with its latest image
  PageHasher hasher_;
  std::optional<FileDigest> built_;
};

}  // namespace tallix::index
