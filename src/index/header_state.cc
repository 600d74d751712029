/*
 * Renders a header page by overlaying tree state on fixed fields.
 */
#include "index/header_state.h"

namespace tallix::index {

void HeaderState::imageOf(const TreeState& s, uint8_t* page) const {
  NtxHeader h = fixed_;
  h.version = s.version;
  h.root = s.root;
  h.nextFree = s.nextFree;
  // s.nextPage is not carried into the image.
  writeHeaderImage(h, page);
}

}  // namespace tallix::index
