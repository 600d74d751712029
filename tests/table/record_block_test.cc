#include "table/record_block.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tallix::table {
namespace {

// The marked places go out in runs that bridge at most `bridge` unmarked
// places, in order, and no mark outlives the drain.
TEST(DirtyRuns, DrainJoinsMarksAcrossSmallGaps) {
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* what;
    std::vector<uint32_t> marks;
    uint32_t bridge;
    Runs runs;
  } cases[] = {
      {"one mark", {7}, 3, {{7, 7}}},
      {"neighbours without a bridge", {1, 2, 4}, 0, {{1, 2}, {4, 4}}},
      {"a gap of the bridge's size is bridged", {0, 2, 5}, 1, {{0, 2}, {5, 5}}},
      {"marked out of order, twice", {9, 3, 4, 3}, 2, {{3, 4}, {9, 9}}},
      {"a long run through many gaps", {0, 3, 6, 9, 20}, 2, {{0, 9}, {20, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirtyRuns d;
    EXPECT_TRUE(d.empty());
    for (uint32_t m : c.marks) d.mark(m, 32);
    EXPECT_FALSE(d.empty());
    Runs got;
    d.drain(c.bridge, [&](uint32_t from, uint32_t last) { got.emplace_back(from, last); });
    EXPECT_EQ(got, c.runs);
    EXPECT_TRUE(d.empty());
    got.clear();
    d.mark(30, 32);  // the old marks are gone
    d.drain(c.bridge, [&](uint32_t from, uint32_t last) { got.emplace_back(from, last); });
    EXPECT_EQ(got, (Runs{{30, 30}}));
  }
}

}  // namespace
}  // namespace tallix::table
