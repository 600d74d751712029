// The assembler: sorted entries built bottom-up into full pages, which go to
// a page sink in batches of consecutive pages.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "index/page_view.h"
#include "index/pager.h"

namespace tallix::index {

constexpr uint32_t kBatchPages = 2048;
constexpr int kMaxLevels = 32;

// Where assembled pages go: the offsets they take, in order, and their
// writing in batches of consecutive pages.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // The batch buffer to fill first: kBatchPages + 1 pages.
  virtual uint8_t* buffer() = 0;
  virtual uint32_t take() = 0;
  // Writes `count` pages at `start`; returns the buffer for the next batch,
  // whose page after the first `count` may still be read from the old one.
  virtual uint8_t* write(uint8_t* pages, uint32_t start, uint32_t count) = 0;
  // The tree would need more levels than a build can hold.
  [[noreturn]] virtual void tooDeep() = 0;
};

// Pages straight to the index file, from the main thread.
class FileSink final : public PageSink {
 public:
  explicit FileSink(Pager& pager)
      : pager_(pager), buf_(new uint8_t[(kBatchPages + 1) * kPageSize]) {}
  uint8_t* buffer() override { return buf_.get(); }
  uint32_t take() override { return pager_.takeAppendOffset(); }
  uint8_t* write(uint8_t* pages, uint32_t start, uint32_t count) override;
  void tooDeep() override { failNtx(error::kGenLimit, kSubLimit, pager_.fileName()); }

 private:
  Pager& pager_;
  std::unique_ptr<uint8_t[]> buf_;
};

// Assembling: one open page per level; stored pages take consecutive offsets
// and are written in batches of up to kBatchPages. The open leaf is built in
// place in the batch, in the slot after the pages stored so far: leaves are
// stored first whenever pages are stored, and a new leaf starts after the
// pages stored above it.
class Assembler {
 public:
  Assembler(PageSink& sink, uint32_t w, uint32_t m)
      : sink_(sink), w_(w), m_(m), batch_(sink.buffer()) {
    for (int lvl = 1; lvl < kMaxLevels; ++lvl)
      pages_[lvl] = std::make_unique<std::array<uint8_t, kPageSize>>();
    PageView{empty_.data(), w_, m_}.initEmpty();
  }

  void add(const uint8_t* key, uint32_t rec) {
    uint32_t c = 0;
    int lvl = 0;
    while (open_[lvl] && view(lvl).count() == m_) {
      view(lvl).setChild(m_, c);
      c = store(lvl);
      if (lvl > 0) clear(lvl);
      if (++lvl >= kMaxLevels) sink_.tooDeep();
    }
    if (lvl > 0) clear(0);
    if (!open_[lvl]) {
      clear(lvl);
      open_[lvl] = true;
    }
    append(view(lvl), c, rec, key);
  }

  struct Top {
    uint32_t root;
    bool uneven;  // a page on the right edge holds fewer than M / 2 keys
  };
  // Stores the open pages from level 0 up; the top one is the root.
  Top finish() {
    if (!open_[0]) {
      clear(0);
      open_[0] = true;
    }
    view(0).setChild(view(0).count(), 0);
    Top top{0, false};
    for (int lvl = 0;; ++lvl) {
      const uint32_t n = view(lvl).count();
      const uint32_t off = store(lvl);
      if (lvl + 1 < kMaxLevels && open_[lvl + 1]) {
        PageView up = view(lvl + 1);
        up.setChild(up.count(), off);
        if (n < m_ / 2) top.uneven = true;
      } else {
        top.root = off;
        break;
      }
    }
    writeBatch();
    return top;
  }

 private:
  uint8_t* page(int lvl) {
    return lvl == 0 ? batch_ + static_cast<size_t>(batchCount_) * kPageSize : pages_[lvl]->data();
  }
  PageView view(int lvl) { return PageView{page(lvl), w_, m_}; }
  void clear(int lvl) { std::memcpy(page(lvl), empty_.data(), kPageSize); }

  static void append(PageView v, uint32_t child, uint32_t rec, const uint8_t* key) {
    uint16_t n = v.count();
    uint8_t* it = v.item(n);
    put32(it, child);
    put32(it + 4, rec);
    std::memcpy(it + 8, key, v.w);
    v.setCount(static_cast<uint16_t>(n + 1));
  }

  uint32_t store(int lvl) {
    const uint32_t off = sink_.take();
    if (batchCount_ > 0 &&
        (batchCount_ == kBatchPages || off != batchStart_ + batchCount_ * kPageSize)) {
      const uint8_t* leaf = page(0);
      writeBatch();
      if (lvl == 0) std::memcpy(page(0), leaf, kPageSize);
    }
    if (batchCount_ == 0) batchStart_ = off;
    if (lvl > 0) std::memcpy(page(0), pages_[lvl]->data(), kPageSize);
    ++batchCount_;
    return off;
  }

  void writeBatch() {
    if (batchCount_ == 0) return;
    batch_ = sink_.write(batch_, batchStart_, batchCount_);
    batchCount_ = 0;
  }

  PageSink& sink_;
  const uint32_t w_;
  const uint32_t m_;
  uint8_t* batch_;  // kBatchPages stored pages and the open leaf
  std::array<std::unique_ptr<std::array<uint8_t, kPageSize>>, kMaxLevels> pages_;  // above 0
  std::array<uint8_t, kPageSize> empty_;
  std::array<bool, kMaxLevels> open_{};
  uint32_t batchStart_ = 0;
  uint32_t batchCount_ = 0;
};

}  // namespace tallix::index
