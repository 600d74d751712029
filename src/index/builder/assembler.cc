/*
 * Writes assembled page batches through the tree and, once they are stored, evens the short right
 * edge they can leave.
 */
#include "index/builder/assembler.h"

#include "index/ntx_format.h"

namespace tallix::index {

uint8_t* FileSink::write(uint8_t* pages, uint32_t start, uint32_t count) {
  tree_.writePages(start, pages, count);
  return pages;
}

void evenRightEdge(KeyTree& tree) {
  const uint32_t m = tree.maxKeys();
  uint32_t off = tree.root();
  for (int depth = 0; depth < kMaxLevels; ++depth) {
    PageRef p = tree.load(off);
    PageView v = p.view();
    const uint32_t n = v.count();
    const uint32_t c = v.child(n);
    // Leaves carry child 0, so the walk ends here.
    if (c == 0) break;
    if (n >= 1) {
      PageRef right = tree.load(c);
      // Parents come first, so a keyless page can gain a left sibling for its child.
      if (right.view().count() < m / 2) {
        PageRef left = tree.load(v.child(n - 1));
        tree.balance(left, right, p, n - 1);
      }
    }
    off = c;
  }
}

}  // namespace tallix::index
