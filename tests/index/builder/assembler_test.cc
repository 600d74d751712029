#include "index/builder/assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/index_test_util.h"

namespace tallix::index {
namespace {

using namespace testing;

// Wide keys, so that a page holds M = 4 of them and the right edge is met
// at every few keys.
constexpr uint32_t kW = 180;

// Assembles keys 1..n into a fresh tree and finishes it as the build does:
// the root set, the right edge evened when the assembler says it is uneven,
// everything written.
TreeScan assemble(uint32_t n) {
  ThrowingHandler handler;
  MemTree t(kW);
  KeyTree& tree = *t.tree;
  FileSink sink(tree.pager());
  Assembler out(sink, kW, tree.maxKeys());
  for (uint32_t i = 1; i <= n; ++i) {
    const std::string k = padKey(std::to_string(100000 + i), kW);
    out.add(reinterpret_cast<const uint8_t*>(k.data()), i);
  }
  const Assembler::Top top = out.finish();
  tree.pager().setRoot(top.root);
  if (top.uneven) tree.evenRightEdge();
  tree.pager().flush();
  return scanFile(*t.data);
}

void expectTree(uint32_t n) {
  const TreeScan s = assemble(n);
  ASSERT_TRUE(s.faults.empty()) << n << " keys: " << s.faults.front();
  ASSERT_EQ(s.entries.size(), n) << n << " keys";
  for (uint32_t i = 0; i < n; ++i)
    ASSERT_EQ(s.entries[i], (Entry{padKey(std::to_string(100001 + i), kW), i + 1}))
        << n << " keys, entry " << i;
}

TEST(Assembler, RightEdgeForEveryRemainderUpToThreeLevels) {
  ASSERT_EQ(maxKeysFor(kW), 4);
  // A level of k keys stores k / 5 full pages and an open one; up to 160
  // keys every remainder of every level of one, two and three levels meets
  // the right edge.
  for (uint32_t n = 0; n <= 160; ++n) expectTree(n);
}

TEST(Assembler, RightEdgeAcrossFullPageBatches) {
  // Past kBatchPages stored pages the batch is written and the open leaf
  // moves to the next one.
  for (uint32_t n :
       {4 * kBatchPages, 4 * kBatchPages + 3, 5 * kBatchPages + 1, 5 * kBatchPages + 7})
    expectTree(n);
}

}  // namespace
}  // namespace tallix::index
