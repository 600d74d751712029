// The collection of the build's keys: one entry (W key bytes, the record
// number) per record in record order, evaluated one by one or, when they are
// a field's bytes, copied out of the records side by side.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "console/progress.h"
#include "error/error.h"
#include "index/builder/key_source.h"
#include "index/builder/spiller.h"
#include "index/key_tree.h"
#include "index/ntx_format.h"
#include "os/file.h"

namespace tallix::index {

// The table is read in blocks of this many bytes (whole records): several
// times the file layer's read-ahead window, so that a block is read straight
// into place rather than through the window.
constexpr uint32_t kBlockBytes = 256 * 1024;
static_assert(kBlockBytes >= 4 * os::kReadAhead);

// The key field a build into `tree` copies its keys from, if any.
std::optional<KeySource::KeyField> copiedField(const KeyTree& tree, KeySource& src);

// Encodes the key of every record, in record order and read in blocks, at
// the place slot() gives; taken(entry, recno) follows each. Checks for a
// cancel every 256 records and moves the progress line over the first half.
template <typename Slot, typename Taken>
void forEachKey(KeySource& src, const KeyTree& tree, uint32_t total, Slot&& slot, Taken&& taken) {
  const KeyShape& shape = tree.shape();
  const uint32_t recLen = std::max<uint32_t>(1, src.recordLength());
  std::vector<uint8_t> block(std::max<size_t>(kBlockBytes, recLen));
  const uint32_t perBlock = std::max<uint32_t>(1, kBlockBytes / recLen);
  const std::optional<KeySource::KeyField> field = copiedField(tree, src);
  const uint32_t w = shape.width;
  const uint32_t copied = field ? std::min(field->length, w) : 0;
  for (uint32_t next = 1; next <= total;) {
    const uint32_t want = std::min(perBlock, total - next + 1);
    if (src.readRecords(next, want, block.data()) != want) throw IndexFailure{};
    for (uint32_t i = 0; i < want; ++i, ++next) {
      if ((next & 255) == 0) {
        error::checkCancel();
        console::progress::advance(next, 2 * uint64_t{total});
      }
      const uint8_t* rec = block.data() + static_cast<size_t>(i) * recLen;
      uint8_t* ent;
      if (field) {
        ent = slot();
        std::memcpy(ent, rec + field->offset, copied);
        std::memset(ent + copied, ' ', w - copied);
        src.keyEncoded(ent, rec);
      } else {
        src.makeCurrent(next, rec);
        Value v = src.evaluate();
        ent = slot();
        if (!encodeKey(v, shape, ent))
          failNtx(error::kGenDataType, kSubKeyType, tree.pager().fileName());
        src.keyEncoded(ent);
      }
      taken(ent, next);
    }
  }
  error::checkCancel();
}

// Told of each key the collection evaluated (`width` bytes), in record
// order. Keys copied from a field are not told: the field stands for them.
using KeySeen = std::function<void(const uint8_t* key, uint32_t width)>;

// Collecting: one entry per record in record order; a full run is handed off
// before the next entry goes in, and `seen` is told of every evaluated key.
// Returns the number of entries of the last run, which the spiller has
// sorted.
uint32_t collect(KeySource& src, const KeyTree& tree, uint32_t total, uint32_t p, Spiller& spill,
                 const KeySeen& seen);

}  // namespace tallix::index
