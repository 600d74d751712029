#include "index/read_batch.h"

#include <algorithm>
#include <cstring>

namespace tallix::index {

namespace {
// The read batch of a walk, read in one call: 128 pages. Fewer make more
// calls; more leave the batch less of the processor's cache.
constexpr size_t kBatchBytes = 128 * kPageSize;
// A page this close to the leaf read last, in a walk's direction, goes on
// with the walk's run of pages.
constexpr uint64_t kNearBytes = 16 * kPageSize;
}  // namespace

bool ReadBatch::fetch(os::PosFile& file, IndexPage* b, uint32_t offset, Walk walk) {
  const uint64_t off = offset;
  auto inBatch = [&] { return off >= base_ && off + kPageSize <= base_ + len_; };
  if (walk != Walk::None && !inBatch()) {
    // A walk whose page lies near the last leaf read, in the walk's
    // direction, reads on from that leaf; a page farther off is read alone
    // and leaves the batch in place. Leaves of a built tree lie in key order,
    // each inner page after its subtree: stepping forward, the next leaf
    // lies a few inner pages past the last one, and so does the parent met
    // before it (behind which its other leaves lie), while an inner page
    // higher up lies far ahead. Stepping backward, every page lies just
    // below the one before.
    if (walk == Walk::Forward && off > lastLeaf_ && off - lastLeaf_ <= kNearBytes)
      fill(file, lastLeaf_ + kPageSize, lastLeaf_ + kPageSize + kBatchBytes);
    else if (walk == Walk::Backward && off < lastLeaf_ && lastLeaf_ - off <= kNearBytes)
      fill(file, lastLeaf_ > kBatchBytes ? lastLeaf_ - kBatchBytes : 0, lastLeaf_);
  }
  if (inBatch()) {
    uint8_t* at = bytes_.get() + (off - base_);
    if (walk != Walk::None)
      cache_.lend(b, at);  // a walk only reads the page: it reads it where the batch holds it
    else
      std::memcpy(b->own, at, kPageSize);
    return true;
  }
  // Not in the batch (also when the batch's read came short of the page):
  // the page alone, which fails as the file says.
  return file.readAt(b->own, kPageSize, off) == kPageSize;
}

void ReadBatch::fill(os::PosFile& file, uint64_t from, uint64_t to) {
  if (!bytes_) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kBatchBytes);
  from = std::max<uint64_t>(from, kPageSize);
  drop();
  const size_t got = from < to ? file.readAt(bytes_.get(), size_t(to - from), from) : 0;
  base_ = from;
  len_ = got - got % kPageSize;
}

}  // namespace tallix::index
