// The records of a table held in memory between its file and its current
// record, each kind a class of its own with its own lifetime:
//
// - RecordBlock: records read ahead in one read for a walk in record order;
//   a record changed there is changed in place and marked in DirtyRuns, to
//   go out from the block, a run of neighbours one write.
// - KnownBytes: one field's bytes of the current record as an index whose
//   keys are that field hands them over, so that reading that field alone
//   reads no record.
//
// Invariants (kept by their owners: RecordFile holds the block, TableFile
// the known bytes):
// - the block holds records [first, first + count) of the file; every one
//   that DirtyRuns does not mark equals the file's bytes, every marked one
//   is the record as the table holds it;
// - the marked records are written before the block is filled again, and
//   before anything else reads, sizes or writes the file (TableFile calls
//   writeBack first); a write that fails drops the whole block and its marks;
// - known bytes are meaningful only while the current record is not loaded,
//   and every move of the current record forgets them.
//
// Thread safety: none; a table and its block are used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "os/file.h"

namespace tallix::table {

// Told of the records (first..last) whose changes a failed write lost.
using LostRecords = std::function<void(uint32_t first, uint32_t last)>;

// Which records of the block were changed in place and not yet written:
// marks by place in the block, every mark within [first, end), nothing
// marked when first == end.
class DirtyRuns {
 public:
  bool empty() const { return first_ == end_; }
  // Marks place i of a block of `capacity` records.
  void mark(uint32_t i, uint32_t capacity);
  // Takes every mark off, handing over the marked places in runs
  // (from, last): a run goes on over up to `bridge` unmarked places between
  // two marked ones. In order; the marks are gone when it returns.
  void drain(uint32_t bridge, const std::function<void(uint32_t from, uint32_t last)>& run);

 private:
  std::vector<uint8_t> marks_;
  uint32_t first_ = 0;
  uint32_t end_ = 0;
};

class RecordBlock {
 public:
  // The table's layout: the records' first byte in the file and their length.
  void setLayout(uint32_t headerLength, uint32_t recordLength) {
    hdrLen_ = headerLength;
    recLen_ = recordLength;
  }

  bool holds(uint32_t n) const { return n >= first_ && n - first_ < count_; }
  // Record n's bytes in the block; only while holds(n).
  uint8_t* at(uint32_t n) { return bytes_.data() + static_cast<size_t>(n - first_) * recLen_; }
  // True when `rec` is record n's place in the block.
  bool isAt(uint32_t n, const uint8_t* rec) { return holds(n) && rec == at(n); }

  // Notes n as the record loaded last; true when it comes right after the
  // one before (a walk in record order).
  bool loads(uint32_t n) {
    const bool next = n == last_ + 1;
    last_ = n;
    return next;
  }
  // Reads records n on, as many as the block takes and at most up to record
  // `count`; false, with nothing held, when the read comes up short. The
  // marked records must have been written (writeBack).
  bool fill(os::PosFile& file, uint32_t n, uint32_t count);

  // Record n, held, was changed in place: written by the next writeBack.
  void markChanged(uint32_t n) { dirty_.mark(n - first_, capacity()); }
  bool hasChanges() const { return !dirty_.empty(); }
  // Writes the marked records. On failure the block is dropped (the changes
  // are lost, as a record whose write fails is) and `lost` told of each run
  // that did not reach the file (record numbers first..last); false then.
  bool writeBack(os::PosFile& file, const LostRecords& lost);
  // After record n (held) was written from elsewhere: the block takes its bytes.
  void written(uint32_t n, const uint8_t* rec) {
    if (holds(n)) std::memcpy(at(n), rec, recLen_);
  }
  // Holds nothing any more (marks must have been written or be lost).
  void drop() { count_ = 0; }
  // Drops the block and its memory.
  void release();

 private:
  uint32_t capacity() const { return static_cast<uint32_t>(bytes_.size() / recLen_); }
  uint64_t offsetOf(uint32_t n) const;

  uint32_t hdrLen_ = 0;
  uint32_t recLen_ = 1;
  std::vector<uint8_t> bytes_;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
  uint32_t last_ = 0;  // the record loaded last, to tell a walk
  DirtyRuns dirty_;
};

class KnownBytes {
 public:
  // Copies the field's bytes; they stand for the current record once
  // holdFor names the field. Taken before the record is left, as writing it
  // may change where they come from (an index's page).
  void take(const uint8_t* bytes, uint32_t length) {
    if (bytes_.size() != length) bytes_.resize(length);
    std::memcpy(bytes_.data(), bytes, length);
  }
  void holdFor(int field) { field_ = field; }
  void forget() { field_ = -1; }
  // The bytes of `field` when they are the ones held; null otherwise.
  const uint8_t* of(int field) const { return field == field_ ? bytes_.data() : nullptr; }

 private:
  int field_ = -1;
  std::vector<uint8_t> bytes_;
};

}  // namespace tallix::table
