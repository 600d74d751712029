// PageView: the accessors over one 1024-byte key page image, as ntx_format.h
// lays it out (count, slot table, item slots). It owns nothing: every change
// goes straight into the image it points at.
//
// Invariants kept by every change it makes (given a well-formed image): the
// count stays within 0..M, the slot table stays a permutation of the M + 1
// item positions, and only slot entries move, never items.
#pragma once

#include <cstdint>

#include "index/ntx_format.h"

namespace tallix::index {

struct PageView {
  uint8_t* d;
  uint32_t w;  // key width
  uint32_t m;  // max keys

  uint16_t count() const { return get16(d); }
  void setCount(uint16_t n) { put16(d, n); }
  uint16_t slot(uint32_t i) const { return get16(d + 2 + 2 * i); }
  void setSlot(uint32_t i, uint16_t v) { put16(d + 2 + 2 * i, v); }
  uint8_t* item(uint32_t i) const { return d + slot(i); }
  uint32_t child(uint32_t i) const { return get32(item(i)); }
  void setChild(uint32_t i, uint32_t c) { put32(item(i), c); }
  uint32_t rec(uint32_t i) const { return get32(item(i) + 4); }
  const uint8_t* key(uint32_t i) const { return item(i) + 8; }
  uint32_t itemSize() const { return w + 8; }
  uint16_t firstItem() const { return static_cast<uint16_t>(2 * m + 4); }

  // n = 0, slot entry i = 2M + 4 + i * (W + 8), everything else zero.
  void initEmpty();
  // Puts (child, rec, key) at position p (n < M): only slot entries move.
  void put(uint32_t p, uint32_t child, uint32_t rec, const uint8_t* key);
  // Takes the key at position p out: only slot entries move.
  void erase(uint32_t p);
  // Replaces record number and key of the item at p; its child stays.
  void setRecKey(uint32_t p, uint32_t rec, const uint8_t* key);
  // n <= M and the slot table is a permutation of the item positions.
  bool wellFormed() const;
};

}  // namespace tallix::index
