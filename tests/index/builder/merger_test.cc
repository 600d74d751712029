#include "index/builder/merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/ntx_format.h"

namespace tallix::index {
namespace {

// Wide enough that keys differ past the first eight bytes the merger
// compares at a time.
constexpr uint32_t kW = 12;
constexpr uint32_t kE = kW + 4;

struct Item {
  std::string key;  // kW bytes
  uint32_t id;      // stands for the record number
};

std::string key(const std::string& text) {
  std::string k = text;
  k.resize(kW, ' ');
  return k;
}

// Runs fed to the merger in chunks of `chunk` entries, each chunk in the one
// buffer of its run, which is scribbled over before the next is put there:
// the merger must not read a chunk once it has asked for the next.
std::vector<Item> merge(const std::vector<std::vector<Item>>& runs, uint32_t chunk) {
  const uint32_t r = static_cast<uint32_t>(runs.size());
  std::vector<std::vector<uint8_t>> buf(r, std::vector<uint8_t>(chunk * kE));
  std::vector<size_t> next(r, 0);
  auto fetch = [&](uint32_t run, uint32_t* count) -> const uint8_t* {
    std::vector<uint8_t>& b = buf[run];
    std::fill(b.begin(), b.end(), uint8_t{0xA5});
    const std::vector<Item>& items = runs[run];
    uint32_t n = 0;
    for (; n < chunk && next[run] < items.size(); ++n, ++next[run]) {
      const Item& it = items[next[run]];
      std::memcpy(b.data() + n * kE, it.key.data(), kW);
      put32(b.data() + n * kE + kW, it.id);
    }
    *count = n;
    return b.data();
  };
  std::vector<Item> out;
  Merger(r, fetch, kW).run([&](const uint8_t* ent) {
    out.push_back(Item{std::string(reinterpret_cast<const char*>(ent), kW), get32(ent + kW)});
  });
  return out;
}

// The order the build relies on: by key, equal keys by run number, then in
// their order within the run.
std::vector<Item> expected(const std::vector<std::vector<Item>>& runs) {
  std::vector<Item> all;
  for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  return all;
}

// Runs of keys given as text; ids count down across the runs, so that an
// order by id would differ from the order by run.
std::vector<std::vector<Item>> runsOf(const std::vector<std::vector<std::string>>& keys) {
  uint32_t id = 1000;
  std::vector<std::vector<Item>> runs;
  for (const auto& ks : keys) {
    runs.emplace_back();
    for (const auto& k : ks) runs.back().push_back(Item{key(k), id--});
  }
  return runs;
}

void expectMerged(const std::vector<std::vector<Item>>& runs, const std::string& shape) {
  const std::vector<Item> want = expected(runs);
  for (uint32_t chunk : {1u, 2u, 3u, 64u}) {
    const std::vector<Item> got = merge(runs, chunk);
    ASSERT_EQ(got.size(), want.size()) << shape << ", chunks of " << chunk;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].key, want[i].key) << shape << ", chunks of " << chunk << ", entry " << i;
      ASSERT_EQ(got[i].id, want[i].id) << shape << ", chunks of " << chunk << ", entry " << i;
    }
  }
}

TEST(Merger, MergesByKeyThenRunThenPlaceInRun) {
  const std::string far = "ABCDEFGHIJ";  // keys that differ only past byte 8
  struct Shape {
    const char* name;
    std::vector<std::vector<std::string>> runs;
  };
  const Shape shapes[] = {
      {"one run", {{"a", "a", "b", "c", "c", "c"}}},
      {"empty runs around", {{}, {"b", "d"}, {}, {"a", "d", "e"}, {}}},
      {"every run empty", {{}, {}, {}}},
      {"all keys equal", {{"k", "k", "k"}, {"k"}, {"k", "k"}, {"k", "k", "k", "k"}}},
      {"interleaved", {{"a", "c", "e", "g"}, {"b", "d", "f", "h"}, {"a", "d", "g"}}},
      {"equal keys across and within",
       {{"a", "m", "m", "m", "z"}, {"m", "m"}, {"a", "m", "z", "z"}, {"m"}, {"b", "m", "y"}}},
      {"one run behind the others", {{"x", "y"}, {"a", "b"}, {"c", "d", "e"}}},
      {"long common prefixes",
       {{far + "A", far + "B", far + "B"}, {far + "A", far + "B"}, {far, far + "A", far + "C"}}},
      {"blank keys", {{"", "", "a"}, {"", "a"}, {"", ""}}},
  };
  for (const Shape& s : shapes) expectMerged(runsOf(s.runs), s.name);
}

TEST(Merger, ManyRunsOfFewDistinctKeys) {
  // Odd run counts leave the loser tree's leaves unpaired at its edge; a
  // small alphabet puts equal keys in many runs at once.
  std::mt19937 rng(21);
  for (uint32_t r : {2u, 3u, 5u, 7u, 8u, 13u}) {
    std::vector<std::vector<std::string>> keys(r);
    for (auto& run : keys) {
      const size_t n = rng() % 12;
      for (size_t i = 0; i < n; ++i) {
        std::string k(1 + rng() % 3, 'a');
        for (char& c : k) c = static_cast<char>('a' + rng() % 3);
        run.push_back(k);
      }
      std::sort(run.begin(), run.end(),
                [](const std::string& a, const std::string& b) { return key(a) < key(b); });
    }
    expectMerged(runsOf(keys), std::to_string(r) + " random runs");
  }
}

}  // namespace
}  // namespace tallix::index
