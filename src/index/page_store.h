// PageStore: where the pager's page and header images go into the file, and
// the compare-and-write of a rebuild.
//
// Outside a rebuild every image is written as it comes. A rebuild (begin()
// to end()) keeps the file's bytes and writes only what differs, so that
// rebuilding a file that already holds the same tree writes nothing:
// - until the first write the file is exactly what it was; the first runs of
//   pages that differ are held back (up to kHeldPages) rather than written,
//   so that a rebuild of the same tree, whose right edge is evened through
//   the cache afterwards, can still find them equal; the pager takes a held
//   page over as a changed one (takeHeld());
// - before the first write that could disturb the old tree, the header on
//   disk is made to claim no tree (root 0, version 0); cut() then puts the
//   file at its new size, and only then does the pager write the real
//   header. No write leaves the header describing a tree made of old and new
//   pages; this costs one header write, and only when something differs;
// - only the bytes the file held at begin() are compared; a short or failed
//   read of them leaves the rest to be written;
// - every image put is accounted in the rebuild's digest (rebuild_digest.h).
// Before every write or cut the read batch is dropped (it holds the file's
// bytes), and a write outside a rebuild forgets the last rebuild's digest.
//
// Failures: a write, cut or commit that fails makes the digest unsound,
// raises Write error with the file's OS code and throws IndexFailure; inside
// quietly() it raises nothing and only throws.
//
// Thread safety: none; the owning thread's, or the build's writer thread's
// within PageWriter's rules (page_writer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/header_state.h"
#include "index/ntx_format.h"
#include "index/read_batch.h"
#include "index/rebuild_digest.h"
#include "os/file.h"

namespace tallix::index {

class PageStore {
 public:
  // `header` gives the image that claims no tree.
  PageStore(os::PosFile* file, std::string fileName, const HeaderState& header, ReadBatch& batch,
            RebuildDigest& digest);
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  const std::string& fileName() const { return name_; }
  bool rebuilding() const { return rebuilding_; }
  // Starts a rebuild over the file's present bytes (nothing written here).
  void begin();
  // Ends a rebuild without anything more written; held pages are dropped.
  void forget();
  // Ends the rebuild, its file `pages` pages long (see RebuildDigest::finish).
  void end(uint64_t pages);

  // `count` new page images at `offset`: accounted, then put().
  void putNew(uint64_t offset, const uint8_t* pages, size_t count);
  // Writes `count` page images at `offset`; during a rebuild only the runs
  // of pages that differ from the file's bytes there (held back at first).
  void put(uint64_t offset, const uint8_t* pages, size_t count);
  // The header image: written (during a rebuild only when it differs from the
  // file's) and accounted.
  void putHeader(const uint8_t* image);
  // When the held pages include the one at `offset`, it moves into `dst`
  // and true; the caller keeps it as changed.
  bool takeHeld(uint32_t offset, uint8_t* dst);
  // Writes the held pages; from then on the rebuild writes what differs at once.
  void releaseHeld();
  // During a rebuild: the file cut to `size` bytes unless it is that long.
  void cut(uint64_t size);
  // Hands everything written to the operating system.
  void commit();

  // Raises Write error with the file's last OS code, then throws IndexFailure.
  [[noreturn]] void raiseWriteFailure();
  // Runs `step` with write failures raising nothing; false when it failed.
  template <class Step>
  bool quietly(Step&& step);

 private:
  // A run of pages that differ from the file: held back while few have
  // differed, else written (with everything held so far).
  void holdOrWrite(uint64_t offset, const uint8_t* pages, size_t count);
  // Makes sure the header on disk claims no tree (once per rebuild).
  void disownOldTree();
  void writeRaw(const uint8_t* bytes, size_t count, uint64_t offset);
  [[noreturn]] void failed();

  os::PosFile* file_;
  const std::string name_;
  uint8_t noTree_[kPageSize];  // the header image that claims no tree
  ReadBatch& batch_;
  RebuildDigest& digest_;
  bool quiet_ = false;  // failures raise nothing (see quietly())

  // From begin() to end().
  bool rebuilding_ = false;
  uint64_t oldSize_ = 0;          // bytes the file held at begin(); only these are compared
  bool oldDisowned_ = true;       // the header on disk claims no tree (or there was none)
  std::vector<uint8_t> scratch_;  // the file's bytes under a batch being written
  // Pages of the rebuild that differ from the file but are not written yet.
  struct HeldPage {
    uint32_t offset;
    uint8_t data[kPageSize];
  };
  std::vector<HeldPage> held_;
  bool writeDirect_ = false;  // held pages were released: write at once
};

template <class Step>
bool PageStore::quietly(Step&& step) {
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

}  // namespace tallix::index
