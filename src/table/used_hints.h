// UsedHints: for one wide C field of a table (the widest, when at least
// kHintedWidth bytes long), per record a length past which the field's bytes,
// in the record as the table holds it, are all spaces: the used part of the
// field is then found without walking its blank tail.
//
// Invariant: for every record n, the field's bytes from blankFrom(n) on are
// spaces. A hint may be longer than the used part, never shorter: it is set
// from the writes that made the bytes, widened by an edit in place, and the
// field's length wherever nothing is known (an opened file, a failed write,
// a record put whole). Not kept for a shared table, which others may write.
//
// Thread safety: none; used by the table's one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/dbf_format.h"

namespace tallix::table {

class UsedHints {
 public:
  static constexpr uint32_t kHintedWidth = 256;

  // Chooses the field of `fields`, if any, for `count` records of which
  // nothing is known.
  void setUp(const std::vector<FieldSpec>& fields, uint32_t count) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].type == 'C' && fields[i].length >= kHintedWidth && fields[i].length > width_) {
        width_ = static_cast<uint16_t>(fields[i].length);
        field_ = static_cast<int>(i);
      }
    }
    if (field_ >= 0) hints_.assign(count, width_);
  }
  // Keeps no hints any more.
  void clear() {
    field_ = -1;
    width_ = 0;
    hints_.clear();
    hints_.shrink_to_fit();
  }

  bool covers(int field) const { return field_ >= 0 && field == field_; }

  // For the covered field of record n (1-based, an existing record):
  size_t blankFrom(uint32_t n) const { return hints_[n - 1]; }
  void set(uint32_t n, size_t from) { hints_[n - 1] = static_cast<uint16_t>(from); }
  void widen(uint32_t n, size_t to) { set(n, std::max<size_t>(hints_[n - 1], to)); }
  // Nothing known of record n (any number; none outside the records).
  void forget(uint32_t n) {
    if (field_ >= 0 && n >= 1 && n <= hints_.size()) hints_[n - 1] = width_;
  }

  // The records grow by a blank one, or lose their last one.
  void appended() {
    if (field_ >= 0) hints_.push_back(0);
  }
  void droppedLast() {
    if (field_ >= 0) hints_.pop_back();
  }
  // Compaction: record `from` becomes record `to` (to <= from), and at its
  // end `count` records are left. After a compaction that failed part way,
  // nothing is known of any of the `count` records.
  void moved(uint32_t from, uint32_t to) {
    if (field_ >= 0) hints_[to - 1] = hints_[from - 1];
  }
  void compacted(uint32_t count) {
    if (field_ >= 0) hints_.resize(count);
  }
  void forgetAll(uint32_t count) {
    if (field_ >= 0) hints_.assign(count, width_);
  }

 private:
  int field_ = -1;  // the covered field, -1 for none
  uint16_t width_ = 0;
  std::vector<uint16_t> hints_;  // per record
};

}  // namespace tallix::table
