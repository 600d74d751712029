#include "index/page_view.h"

#include <bitset>
#include <cstring>

namespace tallix::index {

void PageView::initEmpty() {
  std::memset(d, 0, kPageSize);
  for (uint32_t i = 0; i <= m; ++i) setSlot(i, static_cast<uint16_t>(firstItem() + i * itemSize()));
}

void PageView::put(uint32_t p, uint32_t child, uint32_t rec, const uint8_t* key) {
  uint32_t n = count();
  uint16_t spare = slot(n + 1);
  for (uint32_t i = n + 1; i > p; --i) setSlot(i, slot(i - 1));
  setSlot(p, spare);
  uint8_t* it = d + spare;
  put32(it, child);
  put32(it + 4, rec);
  std::memmove(it + 8, key, w);
  setCount(static_cast<uint16_t>(n + 1));
}

void PageView::erase(uint32_t p) {
  uint32_t n = count();
  uint16_t e = slot(p);
  for (uint32_t i = p; i < n; ++i) setSlot(i, slot(i + 1));
  setSlot(n, e);
  setCount(static_cast<uint16_t>(n - 1));
}

void PageView::setRecKey(uint32_t p, uint32_t r, const uint8_t* k) {
  uint8_t* it = item(p);
  put32(it + 4, r);
  std::memmove(it + 8, k, w);
}

bool PageView::wellFormed() const {
  if (count() > m) return false;
  std::bitset<128> seen;
  const uint32_t first = firstItem(), size = itemSize();
  // The item number of a slot by a multiplication with the rounded-up
  // reciprocal of the item size, without a division per slot: exact while
  // the distance times the item size stays below 2^20, as it does for items
  // that fit in a page.
  const uint32_t limit = first + (m + 1) * size;
  const uint32_t recip = ((1u << 20) + size - 1) / size;
  for (uint32_t i = 0; i <= m; ++i) {
    const uint32_t s = slot(i);
    if (s < first || s >= limit) return false;
    const uint32_t dist = s - first;
    const uint32_t k = (dist * recip) >> 20;
    if (k * size != dist || seen[k]) return false;
    seen[k] = true;
  }
  return true;
}

}  // namespace tallix::index
