#include "index/pager.h"

#include <cstring>
#include <utility>

#include "error/error.h"

namespace tallix::index {

namespace {
// Changed pages gathered before they are written ahead of the index's close:
// 1 MB of page images, enough to hold every page the upkeep of an index the
// size of the run's frequency index changes.
constexpr size_t kChangedLimit = 1024;
}  // namespace

Pager::Pager(std::unique_ptr<os::PosFile> file, std::string fileName, const NtxHeader& fixed)
    : file_(std::move(file)),
      cache_(fixed.keyWidth, fixed.maxKeys),
      batch_(cache_),
      header_(fixed),
      store_(file_.get(), std::move(fileName), header_, batch_, digest_),
      changedLimit_(kChangedLimit) {}

Pager::~Pager() = default;

PageRef Pager::loadForWalk(uint32_t offset, Walk walk) {
  if (offset == 0 || offset % kPageSize != 0)
    failNtx(error::kGenCorruption, kSubCorrupt, fileName());
  if (IndexPage* p = cache_.find(offset)) {
    // A page loaded outside a walk may be changed: it owns its bytes.
    if (walk == Walk::None) cache_.ownBytes(p);
    return cache_.use(p);
  }
  return loadMissing(offset, walk);
}

PageRef Pager::loadMissing(uint32_t offset, Walk walk) {
  IndexPage* b = cache_.takeBuffer();
  if (store_.takeHeld(offset, b->own)) {
    // Not on disk yet: the cache takes it over as a changed page.
    PageRef r = cache_.enter(b, offset);
    if (store_.rebuilding()) digest_.show(b, false);
    markChanged(b);
    return r;
  }
  if (!batch_.fetch(*file_, b, offset, walk)) {
    cache_.giveBack(b);
    // Pages written before may have failed to go out ahead of the read.
    const int code = file_->lastError();
    if (os::isWriteFailure(code)) failNtx(error::kGenWrite, kSubWritePage, fileName(), code);
    failNtx(error::kGenRead, kSubReadPage, fileName(), code);
  }
  if (!cache_.viewOf(b).wellFormed()) {
    cache_.giveBack(b);
    failNtx(error::kGenCorruption, kSubCorrupt, fileName());
  }
  if (cache_.viewOf(b).child(0) == 0) batch_.noteLeaf(offset);
  PageRef r = cache_.enter(b, offset);
  if (store_.rebuilding()) digest_.show(b, true);
  return r;
}

void Pager::markChanged(IndexPage* p) {
  if (p->changed) return;
  if (p->borrowed) {
    // Every page the tree changes is loaded outside a walk, which owns its
    // bytes; should one be changed in place all the same, the batch no
    // longer holds the file's bytes and goes.
    cache_.ownBytes(p);
    batch_.drop();
  }
  cache_.markChanged(p);
  if (store_.rebuilding()) digest_.changedAgain(p);  // it is put again
}

uint32_t Pager::takeAppendOffset() {
  uint32_t off;
  if (!header_.takeAppend(&off)) failNtx(error::kGenLimit, kSubLimit, fileName());
  return off;
}

bool Pager::canTake(uint32_t pages) {
  const uint64_t next = header_.nextPage();
  if (next + uint64_t{pages - 1} * kPageSize <= kMaxPageOffset) return true;
  uint32_t free = 0;
  for (uint32_t f = header_.nextFree(); f != 0 && free < pages; ++free) f = load(f).view().child(0);
  const uint64_t room = next > kMaxPageOffset ? 0 : (kMaxPageOffset - next) / kPageSize + 1;
  return free + room >= pages;
}

PageRef Pager::newPage() {
  if (header_.nextFree() != 0) {
    PageRef p = load(header_.nextFree());
    PageView v = p.view();
    const uint32_t next = v.child(0);
    v.initEmpty();
    header_.setNextFree(next);
    markChanged(p.page());
    return p;
  }
  const uint32_t off = takeAppendOffset();
  IndexPage* b = cache_.takeBuffer();
  PageRef r = cache_.enter(b, off);
  cache_.viewOf(b).initEmpty();
  markChanged(b);
  header_.shapeChanged();
  return r;
}

void Pager::freePage(PageRef& p) {
  PageView v = p.view();
  v.setCount(0);
  v.setChild(0, header_.nextFree());
  header_.setNextFree(p.offset());
  markChanged(p.page());
}

void Pager::takeState(const State& s, bool due) {
  batch_.drop();
  cache_.clear();
  header_.take(s, due);
  store_.forget();
}

void Pager::reset() {
  takeState(State{0, 0, kPageSize, 0}, true);
  store_.begin();
  digest_.start();
}

bool Pager::holdsWritten(const State& s) {
  uint8_t img[kPageSize];
  header_.imageOf(s, img);
  uint8_t disk[kPageSize];
  return file_->size() == s.nextPage && file_->readAt(disk, kPageSize, 0) == kPageSize &&
         std::memcmp(disk, img, kPageSize) == 0;
}

void Pager::adopt(const State& s, const FileDigest& digest) {
  takeState(s, false);
  digest_.adopt(digest);
}

void Pager::writeChangedPages() {
  cache_.writeBack([this](IndexPage* p) {
    store_.put(p->offset, p->data, 1);
    if (store_.rebuilding()) digest_.showWritten(p);
  });
}

void Pager::endOperation() {
  header_.endOperation();
  if (cache_.changedPages() > changedLimit_) writeChangedPages();
}

void Pager::flush() {
  endOperation();
  if (store_.rebuilding()) store_.releaseHeld();
  writeChangedPages();
  store_.cut(header_.nextPage());
  if (header_.unwritten()) {
    uint8_t img[kPageSize];
    header_.image(img);
    store_.putHeader(img);
    header_.written();
  }
  store_.end(header_.nextPage() / kPageSize);
  store_.commit();
}

bool Pager::flushQuietly() {
  return store_.quietly([this] { flush(); });
}

}  // namespace tallix::index
