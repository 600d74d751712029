// The sort of one run of entries (W key bytes and a 4-byte record number),
// stable by key, split into key ranges sorted side by side.
#pragma once

#include <cstdint>
#include <functional>

#include "os/task_group.h"

namespace tallix::index {

struct SortItem {
  uint64_t head[2];
  uint32_t at;  // entry number in the run: the tie-break that keeps it stable
};
constexpr uint32_t kSplitSort = 4096;  // fewer entries are sorted on one thread
constexpr uint32_t kSortParts = 8;

// A sorted range: its number, its n sorted items, and the place of its first
// entry in the sorted run.
using SortDone =
    std::function<void(uint32_t part, const SortItem* items, uint32_t first, uint32_t n)>;

// Sorting a run: `count` entries of `in` stably by key. Items carry the first
// 16 key bytes as two big-endian numbers. A run of kSplitSort entries or more
// is split by its keys' first 8 bytes into up to kSortParts ranges of keys
// (bounds drawn from a sample of the run); the ranges are sorted side by side,
// on the calling thread and helpers, and each, once sorted, goes to
// `done(part, items, first, n)` on the thread that sorted it: `items` its n
// sorted items, `first` the place of its first entry in the sorted run. Equal
// keys always fall in one range, so the ranges one after the other are the
// sorted run. `order` and `spread` hold `count` items each.
void sortRun(const uint8_t* in, uint32_t count, uint32_t w, SortItem* order, SortItem* spread,
             os::TaskGroup& helpers, const SortDone& done);

}  // namespace tallix::index
