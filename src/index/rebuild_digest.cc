/*
 * Sums one hash term for each page image a rebuild puts, takes the term out when its page changes
 * again, and publishes the sum at the end only if it is sound and counts as many pages as the file
 * has.
 */
#include "index/rebuild_digest.h"

#include <utility>
#include <vector>

namespace tallix::index {

namespace {
// Pages a rebuild may read back and still account for (evening the right
// edge reads three a level).
constexpr size_t kReadBackPages = 256;
}  // namespace

void RebuildDigest::start() {
  digest_ = FileDigest{};
  built_.reset();
  sound_ = true;
}

void RebuildDigest::adopt(const FileDigest& digest) {
  digest_ = FileDigest{};
  built_ = digest;
}

void RebuildDigest::add(uint64_t offset, const uint8_t* pages, size_t count) {
  for (size_t i = 0; i < count; ++i)
    digest_.add(hasher_.term(offset + i * kPageSize, pages + i * kPageSize));
}

void RebuildDigest::show(IndexPage* p, bool readBack) {
  p->shown = hasher_.term(p->offset, p->data);
  p->onFile = true;
  if (!readBack) return;
  // Past 256 listed pages the whole account is given up: finish() then publishes nothing for this
  // rebuild.
  if (digest_.readBack.size() >= kReadBackPages)
    sound_ = false;
  else
    digest_.readBack.push_back({p->offset / kPageSize, p->shown});
}

void RebuildDigest::changedAgain(IndexPage* p) {
  if (!p->onFile) return;
  // The buffer may hold new bytes already, so the kept term is removed, not a fresh one.
  digest_.remove(p->shown);
  std::erase_if(digest_.readBack,
                [&](const FileDigest::ReadBack& r) { return r.page == p->offset / kPageSize; });
  p->onFile = false;
}

void RebuildDigest::finish(uint64_t pages) {
  if (sound_ && digest_.pages == pages) built_ = std::move(digest_);
  digest_ = FileDigest{};
}

}  // namespace tallix::index
