#include "table/record_block.h"

#include <algorithm>

#include "table/dbf_format.h"

namespace tallix::table {

namespace {

// Records read at a time by a walk in record order.
constexpr size_t kAheadBytes = 256 * 1024;
// Unchanged records up to this many bytes are written with the changed ones
// around them rather than splitting the write.
constexpr size_t kBridgeBytes = 4096;

}  // namespace

void DirtyRuns::mark(uint32_t i, uint32_t capacity) {
  if (marks_.size() < capacity) marks_.resize(capacity);
  marks_[i] = 1;
  if (empty()) {
    first_ = i;
    end_ = i + 1;
  } else {
    first_ = std::min(first_, i);
    end_ = std::max(end_, i + 1);
  }
}

void DirtyRuns::drain(uint32_t bridge,
                      const std::function<void(uint32_t from, uint32_t last)>& run) {
  const uint32_t end = end_;
  uint32_t i = first_;
  first_ = end_ = 0;
  while (i < end) {
    uint32_t last = i;  // the run's last marked place
    marks_[i] = 0;
    for (uint32_t j = i + 1; j < end && j - last <= bridge + 1; ++j) {
      if (marks_[j]) {
        marks_[j] = 0;
        last = j;
      }
    }
    run(i, last);
    i = last + 1;
    while (i < end && !marks_[i]) ++i;
  }
}

uint64_t RecordBlock::offsetOf(uint32_t n) const {
  return dbf::recordOffset(hdrLen_, recLen_, n);
}

bool RecordBlock::fill(os::PosFile& file, uint32_t n, uint32_t count) {
  const uint32_t per = std::max<uint32_t>(1, static_cast<uint32_t>(kAheadBytes / recLen_));
  const uint32_t want = std::min(per, count - n + 1);
  const size_t bytes = static_cast<size_t>(want) * recLen_;
  bytes_.resize(static_cast<size_t>(per) * recLen_);
  count_ = 0;
  if (file.readAt(bytes_.data(), bytes, offsetOf(n)) != bytes) return false;
  first_ = n;
  count_ = want;
  return true;
}

bool RecordBlock::writeBack(os::PosFile& file, const LostRecords& lost) {
  bool ok = true;
  dirty_.drain(static_cast<uint32_t>(kBridgeBytes / recLen_), [&](uint32_t from, uint32_t last) {
    if (ok) {
      const size_t bytes = static_cast<size_t>(last - from + 1) * recLen_;
      ok = file.writeAt(bytes_.data() + static_cast<size_t>(from) * recLen_, bytes,
                        offsetOf(first_ + from)) == bytes;
    }
    // A run that failed or came after a failure is not in the file.
    if (!ok) lost(first_ + from, first_ + last);
  });
  if (!ok) drop();
  return ok;
}

void RecordBlock::release() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  count_ = 0;
}

}  // namespace tallix::table
