#include "index/builder/run_sort.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tallix::index {

namespace {
constexpr uint32_t kSamplesPerPart = 16;

// The first 8 key bytes as a big-endian number, zero-filled past the key: two
// keys compare as their heads do whenever their heads differ.
uint64_t headOf(const uint8_t* key, uint32_t w) {
  uint64_t v = 0;
  const uint32_t n = std::min<uint32_t>(w, 8);
  for (uint32_t j = 0; j < n; ++j) v = (v << 8) | key[j];
  return v << (8 * (8 - n));
}
}  // namespace

void sortRun(const uint8_t* in, uint32_t count, uint32_t w, SortItem* order, SortItem* spread,
             os::TaskGroup& helpers, const SortDone& done) {
  const size_t e = w + 4;
  const uint32_t w2 = w > 8 ? w - 8 : 0;
  const uint32_t rest = w > 16 ? w - 16 : 0;
  auto less = [&](const SortItem& a, const SortItem& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    const int c = rest ? std::memcmp(in + a.at * e + 16, in + b.at * e + 16, rest) : 0;
    return c < 0 || (c == 0 && a.at < b.at);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* k = in + i * e;
    order[i] = SortItem{{headOf(k, w), w2 ? headOf(k + 8, w2) : 0}, i};
  }
  if (count < kSplitSort) {
    std::sort(order, order + count, less);
    done(0, order, 0, count);
    return;
  }
  // Bounds between the ranges: every kSamplesPerPart-th of an evenly spaced
  // sample's first 8 key bytes; a range holds the heads from its bound on.
  std::array<uint64_t, kSortParts * kSamplesPerPart> sample;
  for (size_t i = 0; i < sample.size(); ++i)
    sample[i] = order[static_cast<uint64_t>(i) * count / sample.size()].head[0];
  std::sort(sample.begin(), sample.end());
  std::array<uint64_t, kSortParts - 1> bound;
  for (uint32_t j = 1; j < kSortParts; ++j) bound[j - 1] = sample[j * kSamplesPerPart];
  auto partOf = [&](uint64_t head) {
    return static_cast<uint32_t>(std::upper_bound(bound.begin(), bound.end(), head) -
                                 bound.begin());
  };
  std::array<uint32_t, kSortParts + 1> cut{};
  for (uint32_t i = 0; i < count; ++i) ++cut[partOf(order[i].head[0]) + 1];
  for (uint32_t j = 0; j < kSortParts; ++j) cut[j + 1] += cut[j];
  std::array<uint32_t, kSortParts> next;
  std::copy(cut.begin(), cut.end() - 1, next.begin());
  for (uint32_t i = 0; i < count; ++i) spread[next[partOf(order[i].head[0])]++] = order[i];
  helpers.runParts(kSortParts, [&](uint32_t j) {
    std::sort(spread + cut[j], spread + cut[j + 1], less);
    done(j, spread + cut[j], cut[j], cut[j + 1] - cut[j]);
  });
}

}  // namespace tallix::index
