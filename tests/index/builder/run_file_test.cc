#include "index/builder/run_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index/builder/spiller.h"
#include "index/index_test_util.h"

namespace tallix::index {
namespace {

using Entries = std::vector<uint8_t>;  // fixed entries: W key bytes, 4 record bytes

Entries entriesOf(const std::vector<std::string>& keys, uint32_t w) {
  Entries in(keys.size() * (w + 4));
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t* ent = in.data() + i * (w + 4);
    std::memset(ent, ' ', w);
    std::memcpy(ent, keys[i].data(), std::min<size_t>(keys[i].size(), w));
    put32(ent + w, static_cast<uint32_t>(7000 + i));
  }
  return in;
}

// Reads `count` entries of a packed run from entry `first` on, as the merge
// reads a chunk: the packed bytes from the mark at or before `first` to the
// mark at or after the chunk's end, the entries before `first` passed over.
// `readAt(dst, bytes, offset)` reads the run's packed bytes.
template <class ReadAt>
Entries readFrom(const Run& run, uint32_t first, uint32_t count, uint32_t w, ReadAt readAt) {
  const uint32_t fromMark = first / kMarkEvery;
  const uint32_t toMark = (first + count + kMarkEvery - 1) / kMarkEvery;
  const uint64_t from = run.marks.at(fromMark);
  const uint64_t to = toMark < run.marks.size() ? run.marks[toMark] : run.bytes;
  std::vector<uint8_t> packed(static_cast<size_t>(to - from));
  readAt(packed.data(), to - from, from);
  const size_t skip = packedBytes(packed.data(), first - fromMark * kMarkEvery);
  Entries out(count * (w + 4));
  const size_t used = unpackEntries(packed.data() + skip, count, w, out.data());
  EXPECT_LE(skip + used, packed.size()) << "entries " << first << ".." << first + count;
  return out;
}

// Every read from every entry i of `run` gives `want`'s entries i.., for
// chunks reaching past the next two marks and to the run's end.
template <class ReadAt>
void expectReadableFromAnyEntry(const Run& run, const Entries& want, uint32_t w, ReadAt readAt,
                                const std::string& what) {
  const size_t e = w + 4;
  const uint32_t n = static_cast<uint32_t>(want.size() / e);
  ASSERT_EQ(run.entries, n) << what;
  ASSERT_EQ(run.marks.size(), (n + kMarkEvery - 1) / kMarkEvery) << what;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t count : {n - i, std::min(n - i, 2 * kMarkEvery + 1), 1u}) {
      const Entries got = readFrom(run, i, count, w, readAt);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<long>(i * e)))
          << what << ": " << count << " entries from entry " << i;
    }
  }
}

TEST(PackedRun, ReadsBackFromAnyEntry) {
  const std::string full(256, 'x');
  struct Case {
    const char* name;
    uint32_t w;
    std::vector<std::string> keys;  // cycled to `count` entries
    uint32_t count;
    std::vector<uint32_t> pieces;  // packed one after the other, as sorted ranges are
  };
  const std::vector<Case> cases = {
      {"one entry", 10, {"abc"}, 1, {1}},
      {"one mark's worth", 10, {"abc", "", "abcdefghij"}, 16, {16}},
      {"a mark and one", 10, {"abc", "", "abcdefghij"}, 17, {17}},
      {"spaces inside and in front", 10, {"a b", " lead", "a  b   c", "", "   x"}, 47, {47}},
      {"empty keys only", 6, {""}, 33, {33}},
      {"keys without trailing spaces", 8, {"abcdefgh", "ABCDEFGH", "12345678"}, 50, {50}},
      {"ranges off the marks", 10, {"k", "", "kkkkkkkkkk", "k k"}, 100, {5, 30, 1, 64}},
      {"long keys, two-byte lengths",
       256,
       {full.substr(0, 254), full.substr(0, 255), full, "", full.substr(0, 300)},
       41,
       {3, 38}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys(c.count);
    for (uint32_t i = 0; i < c.count; ++i) keys[i] = c.keys[i % c.keys.size()];
    const Entries in = entriesOf(keys, c.w);
    // Packed in an order of their own, so that the packing must follow it.
    std::vector<SortItem> sorted(c.count);
    for (uint32_t i = 0; i < c.count; ++i) sorted[i].at = (i * 7 + 3) % c.count;
    std::vector<uint8_t> out(c.count * packedMax(c.w));
    index::Run run{0, c.count, 0, {}};
    uint32_t first = 0;
    for (uint32_t n : c.pieces) {
      std::vector<uint32_t> marks;
      const size_t bytes =
          packRun(in.data(), sorted.data() + first, n, c.w, first, out.data() + run.bytes, marks);
      for (uint32_t m : marks) run.marks.push_back(static_cast<uint32_t>(run.bytes + m));
      run.bytes += bytes;
      first += n;
    }
    ASSERT_EQ(first, c.count) << c.name;
    EXPECT_EQ(packedBytes(out.data(), c.count), run.bytes) << c.name;
    Entries want(in.size());
    const size_t e = c.w + 4;
    for (uint32_t i = 0; i < c.count; ++i)
      std::memcpy(want.data() + i * e, in.data() + sorted[i].at * e, e);
    expectReadableFromAnyEntry(
        run, want, c.w,
        [&](uint8_t* dst, uint64_t bytes, uint64_t offset) {
          std::memcpy(dst, out.data() + offset, bytes);
        },
        c.name);
  }
}

TEST(PackedRun, SpilledRunsReadBackFromAnyEntry) {
  // A run of kSplitSort entries or more is sorted and packed in key ranges
  // side by side, whose places in the run fall anywhere between the marks;
  // the last, shorter run is packed whole. Both go through the run file.
  testing::ThrowingHandler handler;
  constexpr uint32_t w = 20;
  const uint32_t sizes[] = {kSplitSort + 907, 1001};
  const uint32_t p = sizes[0];
  std::mt19937 rng(21);
  std::vector<Entries> runs;
  for (uint32_t n : sizes) {
    std::vector<std::string> keys(n);
    for (std::string& k : keys) {
      k.resize(rng() % (w + 1));  // empty up to the full width
      for (char& ch : k) ch = static_cast<char>("ab cdefghijklmnopqrstuvwxyz"[rng() % 27]);
    }
    runs.push_back(entriesOf(keys, w));
  }
  std::vector<uint8_t> pool(2 * size_t{p} * (w + 4));
  Spiller spill(w, p, pool.data(), pool.data() + size_t{p} * (w + 4));
  std::memcpy(spill.fill(), runs[0].data(), runs[0].size());
  spill.handOff(sizes[0]);
  std::memcpy(spill.fill(), runs[1].data(), runs[1].size());
  spill.finish(sizes[1]);
  ASSERT_EQ(spill.runs().size(), 2u);
  const size_t e = w + 4;
  for (size_t r = 0; r < 2; ++r) {
    // Sorted stably by key.
    const Entries& in = runs[r];
    std::vector<uint32_t> order(sizes[r]);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::memcmp(in.data() + a * e, in.data() + b * e, w) < 0;
    });
    Entries want(in.size());
    for (uint32_t i = 0; i < sizes[r]; ++i)
      std::memcpy(want.data() + i * e, in.data() + order[i] * e, e);
    const index::Run& run = spill.runs()[r];
    expectReadableFromAnyEntry(
        run, want, w,
        [&](uint8_t* dst, uint64_t bytes, uint64_t offset) {
          spill.temp().read(dst, bytes, run.offset + offset);
        },
        "run " + std::to_string(r));
  }
}

}  // namespace
}  // namespace tallix::index
