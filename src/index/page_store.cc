/*
 * Turns page and header images into file writes. During a rebuild, put() reads the file's bytes
 * back, skips equal pages and passes each differing run to holdOrWrite(), which queues it in held_
 * until the queue would overflow. Then releaseHeld() empties the queue, and later runs go straight
 * to writeRaw(). end() writes nothing, so pages still held must be taken over or released before
 * it.
 */
#include "index/page_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "error/error.h"

namespace tallix::index {

namespace {
// Differing pages a rebuild holds back before it writes them as they come.
constexpr size_t kHeldPages = 64;
}  // namespace

PageStore::PageStore(os::PosFile* file, std::string fileName, const HeaderState& header,
                     ReadBatch& batch, RebuildDigest& digest)
    : file_(file), name_(std::move(fileName)), batch_(batch), digest_(digest) {
  header.noTreeImage(noTree_);
}

void PageStore::begin() {
  forget();
  rebuilding_ = true;
  oldSize_ = file_->size();
  // A file shorter than one page has no whole header to overwrite, so disownOldTree() then does
  // nothing.
  oldDisowned_ = oldSize_ < kPageSize;
}

void PageStore::forget() {
  rebuilding_ = false;
  held_.clear();
  writeDirect_ = false;
}

void PageStore::end(uint64_t pages) {
  if (rebuilding_) digest_.finish(pages);
  rebuilding_ = false;
}

void PageStore::writeRaw(const uint8_t* bytes, size_t count, uint64_t offset) {
  if (!rebuilding_) digest_.forget();
  batch_.drop();
  if (file_->writeAt(bytes, count, offset) != count) failed();
}

void PageStore::disownOldTree() {
  if (oldDisowned_) return;
  writeRaw(noTree_, kPageSize, 0);
  // Set only after the write succeeded: if it throws, the next call tries again.
  oldDisowned_ = true;
}

void PageStore::putNew(uint64_t offset, const uint8_t* pages, size_t count) {
  if (rebuilding_) digest_.add(offset, pages, count);
  put(offset, pages, count);
}

void PageStore::put(uint64_t offset, const uint8_t* pages, size_t count) {
  if (!rebuilding_) {
    writeRaw(pages, count * kPageSize, offset);
    return;
  }
  // Pages the file held at begin() can be compared; a short read (or a
  // failed one: nothing is assumed) leaves the rest to be written.
  size_t comparable = 0;
  if (offset < oldSize_) {
    // Whole pages only: with oldSize_ 5000, offset 2048 and count 4, 2952 / 1024 gives 2 pages to
    // compare; the last 904 bytes count as differing.
    comparable = std::min<uint64_t>(count, (oldSize_ - offset) / kPageSize);
    if (scratch_.size() < comparable * kPageSize) scratch_.resize(comparable * kPageSize);
    comparable = file_->readAt(scratch_.data(), comparable * kPageSize, offset) / kPageSize;
  }
  auto same = [&](size_t i) {
    return i < comparable &&
           std::memcmp(pages + i * kPageSize, scratch_.data() + i * kPageSize, kPageSize) == 0;
  };
  for (size_t i = 0; i < count;) {
    if (same(i)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < count && !same(j)) ++j;
    holdOrWrite(offset + i * kPageSize, pages + i * kPageSize, j - i);
    i = j;
  }
}

void PageStore::holdOrWrite(uint64_t offset, const uint8_t* pages, size_t count) {
  // With 60 pages held, a run of 4 still fits; a run of 5 writes everything.
  if (!writeDirect_ && held_.size() + count <= kHeldPages) {
    held_.reserve(kHeldPages);
    for (size_t k = 0; k < count; ++k) {
      HeldPage& h = held_.emplace_back();
      h.offset = static_cast<uint32_t>(offset + k * kPageSize);
      std::memcpy(h.data, pages + k * kPageSize, kPageSize);
    }
    return;
  }
  // Held pages go first, so an older held image cannot later overwrite this run.
  releaseHeld();
  disownOldTree();
  writeRaw(pages, count * kPageSize, offset);
}

// The digest is left alone: it still counts the term of the page taken.
bool PageStore::takeHeld(uint32_t offset, uint8_t* dst) {
  auto held = std::find_if(held_.begin(), held_.end(),
                           [&](const HeldPage& h) { return h.offset == offset; });
  if (held == held_.end()) return false;
  std::memcpy(dst, held->data, kPageSize);
  held_.erase(held);
  return true;
}

void PageStore::releaseHeld() {
  writeDirect_ = true;
  size_t i = 0;
  try {
    for (; i < held_.size(); ++i) {
      disownOldTree();
      writeRaw(held_[i].data, kPageSize, held_[i].offset);
    }
  } catch (...) {
    // Only the written pages leave the queue; the one that failed and those after it stay held.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
    throw;
  }
  held_.clear();
}

// A disowned header differs from the real image, so it is rewritten here; a failed read also
// counts as different.
void PageStore::putHeader(const uint8_t* image) {
  uint8_t disk[kPageSize];
  if (!rebuilding_ || file_->readAt(disk, kPageSize, 0) != kPageSize ||
      std::memcmp(disk, image, kPageSize) != 0)
    writeRaw(image, kPageSize, 0);
  if (rebuilding_) digest_.add(0, image, 1);
}

void PageStore::cut(uint64_t size) {
  if (!rebuilding_ || file_->size() == size) return;
  disownOldTree();
  batch_.drop();
  if (!file_->truncAt(size)) failed();
}

void PageStore::commit() {
  if (file_->flush()) return;
  digest_.forget();
  failed();
}

void PageStore::raiseWriteFailure() {
  failNtx(error::kGenWrite, kSubWritePage, name_, file_->lastError());
}

void PageStore::failed() {
  // Comes before either throw, so quiet failures spoil the digest too.
  digest_.unsound();  // what the file holds is no longer known
  if (quiet_) throw IndexFailure{};
  raiseWriteFailure();
}

}  // namespace tallix::index
