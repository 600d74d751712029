// KeySorter: builds the key tree of a freshly cut index file from every record
// of its table. Keys are collected in record order, sorted in runs of P entries
// inside a bounded pool (runs beyond the first spill to a temporary file),
// merged with equal keys in record order, and assembled bottom-up into full
// pages, the right edge evened out at the end.
//
// An entry is W key bytes followed by the record number (4 bytes LE); in the
// temporary file its key goes without its trailing spaces.
// The temporary file, when one was needed, has no name from its create on, so
// nothing of it stays whatever ends the build or the process.
//
// Threads, all living only inside build() and joined on every way out:
// - two sort slots take the runs by turns, so two runs are sorted while the
//   next is collected; each splits its run into eight key ranges sorted and
//   packed side by side;
// - the merge and the page assembly run on a worker;
// - the assembled pages are written by a writer of their own, which raises
//   nothing: a failed write stops the merge and its error is raised on the
//   calling thread.
// - keys that are a field's bytes are read and copied out of the records by
//   the calling thread and three workers side by side, each through a reader
//   of its own; a read that comes short is made again on the calling thread.
// Reading the runs, every other file call, errors, the progress line and
// cancel checks stay on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/value.h"
#include "index/build_memo.h"
#include "index/key_tree.h"
#include "table/table_file.h"

namespace tallix::index {

// The table as the build reads it: records in blocks, each made current in
// turn so that the key can be evaluated on it.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual uint32_t recordCount() = 0;
  virtual uint32_t recordLength() = 0;
  // Reads `count` whole records from record `first` on; fewer on failure
  // (the source has raised its error then).
  virtual uint32_t readRecords(uint32_t first, uint32_t count, uint8_t* dst) = 0;
  // Makes record `recno`, whose bytes are at `rec`, the current record.
  virtual void makeCurrent(uint32_t recno, const uint8_t* rec) = 0;
  // The key value of the current record.
  virtual Value evaluate() = 0;
  // The encoded key (W bytes) of the current record, right after evaluate();
  // with `rec` the record's bytes when the key was copied out of them (see
  // keyField), nothing having been made current.
  virtual void keyEncoded(const uint8_t* /*key*/, const uint8_t* /*rec*/ = nullptr) {}
  // When every key is the bytes of one character field of the record, that
  // field: the build then copies its bytes, cut or padded with spaces to W,
  // and neither makes a record current nor evaluates anything. Only for a
  // table with a content number (see TableFile::contentToken).
  struct KeyField {
    uint32_t offset;  // inside the record, deletion flag first
    uint32_t length;
  };
  virtual std::optional<KeyField> keyField() { return std::nullopt; }
  // With keyField: a reader of the records for another thread, when the
  // build may copy the keys there (keyEncoded needs to see none of them);
  // nullptr otherwise.
  virtual std::unique_ptr<table::RecordReader> recordReader() { return nullptr; }
};

// Knobs for tests: a forced run size, and the offset the build's first page
// takes (0: as the format says).
struct BuildTuning {
  uint32_t forcedRunSize = 0;
  uint64_t firstPageOffset = 0;
};
BuildTuning& buildTuning();

// The run size P the sizing rules give for n records of key width w, before
// the memory probe (which may halve it).
uint32_t runSizeFor(uint32_t n, uint32_t w);

class KeySorter {
 public:
  KeySorter(KeyTree& tree, KeySource& source);
  // Builds the tree; the caller writes the changed pages and the header
  // afterwards. Throws IndexFailure after a raised error.
  void build();

  uint32_t runSize() const { return p_; }
  // The fingerprint of what the build read (see build_memo.h).
  const KeyFingerprint& inputs() const { return inputs_; }
  uint32_t runsWritten() const { return runsWritten_; }

 private:
  KeyTree& tree_;
  KeySource& src_;
  uint32_t p_ = 0;
  uint32_t runsWritten_ = 0;
  KeyFingerprint inputs_;
};

// The fingerprint a build into `tree` from `source` would take, from one read
// of the table with every key evaluated as the build evaluates it (errors,
// cancel checks and the progress line included); no page is touched. Keys
// copied from a field are not read: their fingerprint names the field (see
// BuiltIndex::tableToken).
KeyFingerprint fingerprintKeys(const KeyTree& tree, KeySource& source);

}  // namespace tallix::index
