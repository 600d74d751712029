#include "index/builder/key_collect.h"

#include <array>
#include <memory>

#include "os/task_group.h"

namespace tallix::index {

BuildTuning& buildTuning() {
  static BuildTuning t;
  return t;
}

// The key field a build into `tree` copies its keys from, if any.
std::optional<KeySource::KeyField> copiedField(const KeyTree& tree, KeySource& src) {
  if (tree.shape().type != KeyType::Character) return std::nullopt;
  return src.keyField();
}

namespace {

// The threads that copy keys out of the records side by side: the calling
// thread and kCopiers - 1 workers, each reading through a reader of its own.
constexpr uint32_t kCopiers = 4;

// Where copied keys go and how: the record and entry layouts.
struct CopyLayout {
  uint32_t recLen, perBlock;  // records read at a time
  uint32_t offset, copied;    // the field's bytes taken into the key
  uint32_t w;
  size_t e;
};

// The entries of `count` records in `block`, the first of them record
// `first`, at dst.
void copyKeys(const CopyLayout& l, const uint8_t* block, uint32_t count, uint32_t first,
              uint8_t* dst) {
  for (uint32_t i = 0; i < count; ++i, dst += l.e) {
    const uint8_t* rec = block + static_cast<size_t>(i) * l.recLen;
    std::memcpy(dst, rec + l.offset, l.copied);
    std::memset(dst + l.copied, ' ', l.w - l.copied);
    put32(dst + l.w, first + i);
  }
}

// Copies the key field of records [first, first + n), read through `r` in
// blocks, into the entries at dst. Returns the first record not copied
// (first + n when every read came whole).
uint32_t copySlice(table::RecordReader& r, const CopyLayout& l, uint32_t first, uint32_t n,
                   uint8_t* dst, uint8_t* block) {
  for (uint32_t done = 0; done < n;) {
    const uint32_t want = std::min(l.perBlock, n - done);
    const uint32_t got = r.read(first + done, want, block);
    copyKeys(l, block, got, first + done, dst + static_cast<size_t>(done) * l.e);
    done += got;
    if (got < want) return first + done;
  }
  return first + n;
}

// The same through the source itself, which raises the table's read error
// on a read that comes short; the collect then ends.
void copyThroughSource(KeySource& src, const CopyLayout& l, uint32_t first, uint32_t n,
                       uint8_t* dst, uint8_t* block) {
  for (uint32_t done = 0; done < n;) {
    const uint32_t want = std::min(l.perBlock, n - done);
    if (src.readRecords(first + done, want, block) != want) throw IndexFailure{};
    copyKeys(l, block, want, first + done, dst + static_cast<size_t>(done) * l.e);
    done += want;
  }
}

// Collecting keys that are a field's bytes: each run's entries, in record
// order, are cut into kCopiers slices read and copied side by side. When a
// slice's read came short, the rest of the run's entries from its first
// record not copied on are read through the source (see copyThroughSource).
// Cancel checks and the progress line come after each run's part.
uint32_t collectCopied(KeySource& src, const KeyTree& tree, uint32_t total, uint32_t p,
                       Spiller& spill, const KeySource::KeyField& field,
                       std::array<std::unique_ptr<table::RecordReader>, kCopiers>& readers) {
  const uint32_t recLen = std::max<uint32_t>(1, src.recordLength());
  const uint32_t w = tree.keyWidth();
  const CopyLayout l{recLen,
                     std::max<uint32_t>(1, kBlockBytes / recLen),
                     field.offset,
                     std::min(field.length, w),
                     w,
                     size_t{w} + 4};
  const size_t blockBytes = std::max<size_t>(kBlockBytes, recLen);
  std::unique_ptr<uint8_t[]> blocks(new uint8_t[kCopiers * blockBytes]);
  // Joined before the readers and blocks go.
  os::TaskGroup workers(os::workersFor(kCopiers - 1));
  uint32_t inRun = 0;
  for (uint32_t next = 1; next <= total;) {
    if (inRun == p) {
      spill.handOff(inRun);
      inRun = 0;
    }
    const uint32_t n = std::min(p - inRun, total - next + 1);
    uint8_t* dst = spill.fill() + static_cast<size_t>(inRun) * l.e;
    const uint32_t per = (n + kCopiers - 1) / kCopiers;
    std::array<uint32_t, kCopiers> stop{}, end{};
    workers.runParts(kCopiers, [&](uint32_t c) {
      const uint32_t from = std::min(n, c * per), len = std::min(per, n - from);
      end[c] = stop[c] = next + from + len;
      if (len == 0) return;
      stop[c] = copySlice(*readers[c], l, next + from, len, dst + from * l.e,
                          blocks.get() + c * blockBytes);
    });
    for (uint32_t c = 0; c < kCopiers; ++c) {
      if (stop[c] == end[c]) continue;
      copyThroughSource(src, l, stop[c], next + n - stop[c], dst + (stop[c] - next) * l.e,
                        blocks.get());
      break;
    }
    next += n;
    inRun += n;
    error::checkCancel();
    console::progress::advance(next - 1, 2 * uint64_t{total});
  }
  error::checkCancel();
  spill.finish(inRun);
  return inRun;
}

}  // namespace

uint32_t collect(KeySource& src, const KeyTree& tree, uint32_t total, uint32_t p, Spiller& spill,
                 const KeySeen& seen) {
  const std::optional<KeySource::KeyField> field = copiedField(tree, src);
  if (field) {
    std::array<std::unique_ptr<table::RecordReader>, kCopiers> readers;
    bool all = true;
    for (auto& r : readers) all = all && (r = src.recordReader()) != nullptr;
    if (all) return collectCopied(src, tree, total, p, spill, *field, readers);
  }
  const uint32_t w = tree.keyWidth();
  const size_t e = w + 4;
  const bool evaluated = !field;
  uint32_t inRun = 0;
  forEachKey(
      src, tree, total,
      [&] {
        if (inRun == p) {
          spill.handOff(inRun);
          inRun = 0;
        }
        return spill.fill() + inRun * e;
      },
      [&](uint8_t* ent, uint32_t recno) {
        if (evaluated) seen(ent, w);
        put32(ent + w, recno);
        ++inRun;
      });
  spill.finish(inRun);
  return inRun;
}

}  // namespace tallix::index
