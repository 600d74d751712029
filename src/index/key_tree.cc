#include "index/key_tree.h"

#include <algorithm>
#include <cstring>

#include "error/error.h"

namespace tallix::index {

namespace {
constexpr uint32_t kMaxDepth = 64;
constexpr uint16_t kNoSlot = 0xFFFF;

// The one sibling a page at position q of its parent balances or merges with:
// the right one when it exists, else the left one; offset 0 when it has none.
struct Sibling {
  uint32_t offset = 0;
  bool right = false;
};
Sibling pickSibling(const PageView& parent, uint32_t q) {
  if (q < parent.count() && parent.child(q + 1) != 0) return {parent.child(q + 1), true};
  if (q > 0 && parent.child(q - 1) != 0) return {parent.child(q - 1), false};
  return {};
}

std::string clipped(std::string keyText) {
  if (keyText.size() > kMaxKeyText) keyText.resize(kMaxKeyText);
  return keyText;
}

// The header fields the key sets.
NtxHeader fixedFields(const KeyShape& shape, uint32_t m, bool unique, const std::string& text) {
  NtxHeader h;
  h.keyWidth = static_cast<uint16_t>(shape.width);
  h.keyDecimals = static_cast<uint16_t>(shape.decimals);
  h.maxKeys = static_cast<uint16_t>(m);
  h.unique = unique;
  h.keyText = text;
  return h;
}
}  // namespace

KeyTree::KeyTree(std::unique_ptr<os::PosFile> file, std::string fileName, const KeyShape& shape,
                 std::string keyText, bool unique)
    : shape_(shape),
      keyText_(clipped(std::move(keyText))),
      w_(shape.width),
      m_(maxKeysFor(shape.width)),
      unique_(unique),
      pager_(std::move(file), std::move(fileName), fixedFields(shape_, m_, unique_, keyText_)),
      curKey_(shape.width, 0) {}

KeyTree::~KeyTree() = default;

void KeyTree::dropPosition(Stand where) {
  keepKey();
  here_.release();
  pins_.clear();
  pathValid_ = false;
  if (where != Stand::BeforeTop) {
    atEnd_ = true;
    curRec_ = 0;
  }
  if (where != Stand::PastEnd) atTop_ = true;
}

void KeyTree::reset() {
  dropPosition(Stand::Nowhere);
  pager_.reset();
}

bool KeyTree::adoptWritten(const Pager::State& s, const FileDigest& digest) {
  if (!pager_.holdsWritten(s)) return false;
  dropPosition(Stand::Nowhere);
  pager_.adopt(s, digest);
  return true;
}

// ---- KeyTree: searching and walking ----

PageView KeyTree::herePage(Walk walk) {
  const size_t last = path_.levels.size() - 1;
  const uint32_t off = path_.levels[last].page;
  if (!here_.page() || here_.offset() != off) {
    keepKey();
    if (last < pins_.size() && pins_[last].page() && pins_[last].offset() == off) {
      here_ = pager_.share(pins_[last].page());
    } else {
      here_ = pager_.loadForWalk(off, walk);
    }
  }
  return here_.view();
}

// Only pages the cache holds are pinned: pinning reads nothing and raises
// nothing. A level left unpinned is tried again at the next step. Levels are
// looked at from the bottom up to the first that is pinned already: the path
// above a page is the same while the tree keeps its shape, and a level left
// stale after a change costs a read at most.
void KeyTree::pinPath() {
  const size_t inner = path_.levels.size() - 1;
  pins_.resize(inner);
  for (size_t i = inner; i-- > 0;) {
    const uint32_t off = path_.levels[i].page;
    if (pins_[i].page() && pins_[i].offset() == off) break;
    pins_[i] = pager_.holdIfCached(off);
  }
}

void KeyTree::setCurrentFromPath(Walk walk) {
  const uint32_t pos = path_.levels.back().pos;
  PageView v = herePage(walk);
  curRec_ = v.rec(pos);
  keyAt_ = pos;
  atEnd_ = false;
  atTop_ = false;
  pathValid_ = true;
  pinPath();
}

void KeyTree::descend(Kind kind, const uint8_t* key, size_t len) {
  path_.levels.clear();
  uint32_t off = pager_.root();
  for (;;) {
    if (path_.levels.size() > kMaxDepth)
      failNtx(error::kGenCorruption, kSubCorrupt, pager_.fileName());
    PageRef p = pager_.load(off);
    PageView v = p.view();
    const uint32_t n = v.count();
    int lo = 0, hi = static_cast<int>(n) - 1;
    uint32_t pos = n;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      int c = compareKeys(key, len, v.key(static_cast<uint32_t>(mid)), w_, false);
      bool left = kind == Kind::FirstNotLess ? c <= 0 : c < 0;
      if (left) {
        pos = static_cast<uint32_t>(mid);
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    path_.levels.push_back({off, pos});
    uint32_t c = v.child(pos);
    if (c == 0) break;
    off = c;
  }
  pathValid_ = true;
}

// Makes the entry the path points at current; a position past a page's last
// key continues at the first level above that still has a key to the right.
bool KeyTree::settle(Walk walk) {
  while (!path_.levels.empty()) {
    if (path_.levels.back().pos < herePage(walk).count()) {
      setCurrentFromPath(walk);
      return true;
    }
    path_.levels.pop_back();
  }
  dropPosition(Stand::PastEnd);
  return false;
}

bool KeyTree::seekFirstNotLess(const uint8_t* key, size_t len) {
  len = std::min<size_t>(len, w_);
  descend(Kind::FirstNotLess, key, len);
  if (!settle(Walk::None)) return false;
  return len == 0 || std::memcmp(currentKey(), key, len) == 0;
}

bool KeyTree::findRecord(const uint8_t* key, uint32_t rec) {
  descend(Kind::FirstNotLess, key, w_);
  if (!settle(Walk::None)) return false;
  for (;;) {
    if (std::memcmp(currentKey(), key, w_) != 0) return false;
    if (curRec_ == rec) return true;
    if (!goNext()) return false;
  }
}

PageRef KeyTree::descendToFirst(uint32_t off, Walk walk) {
  for (;;) {
    if (path_.levels.size() > kMaxDepth)
      failNtx(error::kGenCorruption, kSubCorrupt, pager_.fileName());
    PageRef p = pager_.loadForWalk(off, walk);
    path_.levels.push_back({off, 0});
    const uint32_t c = p.view().child(0);
    if (c == 0) return p;
    off = c;
  }
}

PageRef KeyTree::descendToLast(uint32_t off, Walk walk) {
  for (;;) {
    if (path_.levels.size() > kMaxDepth)
      failNtx(error::kGenCorruption, kSubCorrupt, pager_.fileName());
    PageRef p = pager_.loadForWalk(off, walk);
    PageView v = p.view();
    const uint32_t n = v.count();
    const uint32_t c = v.child(n);
    if (c == 0) {
      if (n != 0) path_.levels.push_back({off, n - 1});
      return p;
    }
    path_.levels.push_back({off, n});
    off = c;
  }
}

bool KeyTree::goFirst() {
  path_.levels.clear();
  descendToFirst(pager_.root(), Walk::Forward);
  pathValid_ = true;
  bool ok = settle(Walk::Forward);
  atTop_ = true;
  return ok;
}

bool KeyTree::goLast() {
  path_.levels.clear();
  if (descendToLast(pager_.root(), Walk::Backward).view().count() == 0) {
    path_.levels.clear();
    dropPosition(Stand::Nowhere);
    return false;
  }
  setCurrentFromPath(Walk::Backward);
  return true;
}

bool KeyTree::goNext() {
  if (!pathValid_ || atEnd_ || path_.levels.empty()) return false;
  const size_t last = path_.levels.size() - 1;
  const uint32_t pos = path_.levels[last].pos;
  PageView v = herePage(Walk::Forward);
  const uint32_t n = v.count();
  if (pos < n) {
    const uint32_t c = v.child(pos + 1);
    if (c != 0) {
      path_.levels[last].pos = pos + 1;
      PageRef first = descendToFirst(c, Walk::Forward);
      keepKey();
      here_ = std::move(first);
      return settle(Walk::Forward);
    }
    if (pos + 1 < n) {
      // The common step: the next key of the same leaf.
      path_.levels[last].pos = pos + 1;
      curRec_ = v.rec(pos + 1);
      keyAt_ = pos + 1;
      atTop_ = false;
      return true;
    }
  }
  path_.levels.pop_back();
  return settle(Walk::Forward);
}

bool KeyTree::goPrev() {
  if (!pathValid_ || atEnd_ || path_.levels.empty()) return false;
  const size_t last = path_.levels.size() - 1;
  const uint32_t pos = path_.levels[last].pos;
  const uint32_t c = herePage(Walk::Backward).child(pos);
  if (c != 0) {
    PageRef leaf = descendToLast(c, Walk::Backward);
    keepKey();
    here_ = std::move(leaf);
    if (here_.view().count() == 0) failNtx(error::kGenCorruption, kSubCorrupt, pager_.fileName());
    setCurrentFromPath(Walk::Backward);
    return true;
  }
  if (pos > 0) {
    path_.levels[last].pos = pos - 1;
    setCurrentFromPath(Walk::Backward);
    return true;
  }
  path_.levels.pop_back();
  while (!path_.levels.empty()) {
    if (path_.levels.back().pos > 0) {
      --path_.levels.back().pos;
      setCurrentFromPath(Walk::Backward);
      return true;
    }
    path_.levels.pop_back();
  }
  dropPosition(Stand::BeforeTop);
  return false;
}

// ---- KeyTree: changing ----

void KeyTree::balance(PageRef& left, PageRef& right, PageRef& parent, uint32_t q) {
  PageView lv = left.view(), rv = right.view(), pv = parent.view();
  const uint32_t l = lv.count(), r = rv.count();
  const uint32_t t = (l + r + 1) / 2;
  if (t == l) return;
  if (t > l) {
    const uint32_t k = t - l;
    lv.put(l, lv.child(l), pv.rec(q), pv.key(q));
    for (uint32_t j = 0; j + 1 < k; ++j) lv.put(lv.count(), rv.child(j), rv.rec(j), rv.key(j));
    pv.setRecKey(q, rv.rec(k - 1), rv.key(k - 1));
    lv.setChild(lv.count(), rv.child(k - 1));
    for (uint32_t j = 0; j < k; ++j) rv.erase(0);
  } else {
    rv.put(0, lv.child(l), pv.rec(q), pv.key(q));
    for (uint32_t j = l - 1; j > t; --j) rv.put(0, lv.child(j), lv.rec(j), lv.key(j));
    pv.setRecKey(q, lv.rec(t), lv.key(t));
    lv.setCount(static_cast<uint16_t>(t));
  }
  pager_.markChanged(left.page());
  pager_.markChanged(right.page());
  pager_.markChanged(parent.page());
}

// Walks down the last children; the walk ends at the leaf, or where a path
// deeper than any sound tree would begin.
void KeyTree::evenRightEdge() {
  uint32_t off = pager_.root();
  for (uint32_t depth = 0; depth <= kMaxDepth; ++depth) {
    PageRef p = pager_.load(off);
    PageView v = p.view();
    const uint32_t n = v.count();
    const uint32_t c = v.child(n);
    if (c == 0) break;
    if (n >= 1) {
      PageRef right = pager_.load(c);
      if (right.view().count() < m_ / 2) {
        PageRef left = pager_.load(v.child(n - 1));
        balance(left, right, p, n - 1);
      }
    }
    off = c;
  }
}

// Of the M + 1 items (the full page's M with `item` at `pos`), the first
// h = (M + 1) / 2 go to a new page and item h goes up as `sep`, its child the
// new page. The last M - h stay in `pg` in the item slots they hold; `item`,
// when among them, is written into a slot the move freed, and the freed slots
// follow in the slot table. Items are W + 8 bytes.
void KeyTree::splitPage(PageRef& pg, uint32_t pos, const uint8_t* item, uint8_t* sep) {
  PageView ov = pg.view();
  const uint32_t isz = w_ + 8;
  PageRef np = pager_.newPage();
  PageView nv = np.view();
  const uint32_t h = (m_ + 1) / 2;
  std::vector<const uint8_t*> comb(m_ + 1);
  std::vector<uint16_t> combSlot(m_ + 1);
  for (uint32_t j = 0; j <= m_; ++j) {
    if (j < pos) {
      comb[j] = ov.item(j);
      combSlot[j] = ov.slot(j);
    } else if (j == pos) {
      comb[j] = item;
      combSlot[j] = kNoSlot;
    } else {
      comb[j] = ov.item(j - 1);
      combSlot[j] = ov.slot(j - 1);
    }
  }
  const uint16_t lastSlot = ov.slot(m_);
  for (uint32_t j = 0; j < h; ++j) nv.put(j, get32(comb[j]), get32(comb[j] + 4), comb[j] + 8);
  nv.setChild(h, get32(comb[h]));
  std::memcpy(sep, comb[h], isz);
  put32(sep, np.offset());
  std::vector<uint16_t> freed;
  for (uint32_t j = 0; j <= h; ++j)
    if (combSlot[j] != kNoSlot) freed.push_back(combSlot[j]);
  std::vector<uint16_t> slots;
  for (uint32_t j = h + 1; j <= m_; ++j) {
    if (combSlot[j] == kNoSlot) {
      uint16_t s = freed.back();
      freed.pop_back();
      std::memcpy(ov.d + s, item, isz);
      slots.push_back(s);
    } else {
      slots.push_back(combSlot[j]);
    }
  }
  slots.push_back(lastSlot);
  slots.insert(slots.end(), freed.begin(), freed.end());
  for (uint32_t i = 0; i <= m_; ++i) ov.setSlot(i, slots[i]);
  ov.setCount(static_cast<uint16_t>(m_ - h));
  pager_.markChanged(pg.page());
}

// A split on every level and a new root would need this many new pages; near
// the end of the 32-bit page range, refuse before anything changes.
void KeyTree::refuseWhenNoRoom() {
  const uint32_t worst = static_cast<uint32_t>(path_.levels.size()) + 1;
  if (!pager_.canTake(worst)) failNtx(error::kGenLimit, kSubLimit, pager_.fileName());
}

// The page and its sibling are evened around their key in the parent, and
// `item` goes into whichever half its place in the combined order falls in.
bool KeyTree::balanceIntoSibling(size_t level, PageRef& pg, uint32_t pos, const uint8_t* it) {
  PageRef parent = pager_.load(path_.levels[level - 1].page);
  const uint32_t q = path_.levels[level - 1].pos;
  const auto [sibOff, sibRight] = pickSibling(parent.view(), q);
  if (sibOff == 0) return false;
  PageRef sib = pager_.load(sibOff);
  const uint32_t sn = sib.view().count();
  if (m_ + sn > 2 * m_ - 2) return false;
  PageRef& left = sibRight ? pg : sib;
  PageRef& right = sibRight ? sib : pg;
  const uint32_t sq = sibRight ? q : q - 1;
  const uint32_t combined = sibRight ? pos : sn + 1 + pos;
  balance(left, right, parent, sq);
  const uint32_t t = left.view().count();
  if (combined <= t) {
    left.view().put(combined, get32(it), get32(it + 4), it + 8);
  } else {
    right.view().put(combined - t - 1, get32(it), get32(it + 4), it + 8);
  }
  return true;
}

bool KeyTree::insert(const uint8_t* key, uint32_t rec) {
  keepKey();
  if (unique_) {
    descend(Kind::FirstNotLess, key, w_);
    KeyPath raw = path_;
    if (settle(Walk::None) && std::memcmp(currentKey(), key, w_) == 0) return false;
    keepKey();
    path_ = std::move(raw);
  } else {
    descend(Kind::AfterEquals, key, w_);
  }
  refuseWhenNoRoom();
  const uint32_t isz = w_ + 8;
  std::vector<uint8_t> item(isz), sep(isz);
  put32(item.data(), 0);
  put32(item.data() + 4, rec);
  std::memcpy(item.data() + 8, key, w_);

  bool restructured = false;
  size_t level = path_.levels.size() - 1;
  uint32_t pos = path_.levels[level].pos;
  for (;;) {
    PageRef pg = pager_.load(path_.levels[level].page);
    PageView ov = pg.view();
    const uint8_t* it = item.data();
    if (ov.count() < m_) {
      ov.put(pos, get32(it), get32(it + 4), it + 8);
      pager_.markChanged(pg.page());
      break;
    }
    if (level > 0 && balanceIntoSibling(level, pg, pos, it)) {
      restructured = true;
      break;
    }
    // Split: the left half goes to a new page, the middle item goes up.
    restructured = true;
    splitPage(pg, pos, it, sep.data());
    std::swap(item, sep);
    if (level == 0) {
      const uint32_t oldRoot = pg.offset();
      PageRef nr = pager_.newPage();
      PageView rv = nr.view();
      rv.put(0, get32(item.data()), get32(item.data() + 4), item.data() + 8);
      rv.setChild(1, oldRoot);
      pager_.setRoot(nr.offset());
      break;
    }
    --level;
    pos = path_.levels[level].pos;
  }
  curRec_ = rec;
  keepKey();
  std::memcpy(curKey_.data(), key, w_);
  atEnd_ = atTop_ = false;
  pathValid_ = !restructured;
  return true;
}

bool KeyTree::remove(const uint8_t* key, uint32_t rec) {
  bool here = positionValid() && curRec_ == rec && std::memcmp(currentKey(), key, w_) == 0;
  if (!here && !findRecord(key, rec)) return false;
  keepKey();
  pathValid_ = false;

  size_t level = path_.levels.size() - 1;
  {
    PageRef pg = pager_.load(path_.levels[level].page);
    PageView v = pg.view();
    const uint32_t pos = path_.levels[level].pos;
    const uint32_t c = v.child(pos);
    if (c != 0) {
      // An inner entry takes its predecessor's record and key.
      PageRef leaf = descendToLast(c, Walk::None);
      PageView lv = leaf.view();
      const uint32_t n = lv.count();
      if (n == 0) failNtx(error::kGenCorruption, kSubCorrupt, pager_.fileName());
      v.setRecKey(pos, lv.rec(n - 1), lv.key(n - 1));
      pager_.markChanged(pg.page());
      level = path_.levels.size() - 1;
    }
  }
  {
    PageRef leaf = pager_.load(path_.levels[level].page);
    leaf.view().erase(path_.levels[level].pos);
    pager_.markChanged(leaf.page());
  }
  while (level > 0) {
    PageRef pg = pager_.load(path_.levels[level].page);
    const uint32_t n = pg.view().count();
    if (n >= m_ / 2) break;
    PageRef parent = pager_.load(path_.levels[level - 1].page);
    PageView pv = parent.view();
    const uint32_t q = path_.levels[level - 1].pos;
    const auto [sibOff, sibRight] = pickSibling(pv, q);
    if (sibOff == 0) {
      if (n == 0) {
        pv.setChild(q, 0);
        pager_.markChanged(parent.page());
        pager_.freePage(pg);
      }
      break;
    }
    PageRef sib = pager_.load(sibOff);
    PageRef& left = sibRight ? pg : sib;
    PageRef& right = sibRight ? sib : pg;
    const uint32_t sq = sibRight ? q : q - 1;
    PageView lv = left.view(), rv = right.view();
    if (lv.count() + rv.count() < m_) {
      lv.put(lv.count(), lv.child(lv.count()), pv.rec(sq), pv.key(sq));
      const uint32_t r = rv.count();
      for (uint32_t j = 0; j < r; ++j) lv.put(lv.count(), rv.child(j), rv.rec(j), rv.key(j));
      lv.setChild(lv.count(), rv.child(r));
      pv.erase(sq);
      pv.setChild(sq, left.offset());
      pager_.markChanged(left.page());
      pager_.markChanged(parent.page());
      pager_.freePage(right);
      --level;
      continue;
    }
    balance(left, right, parent, sq);
    break;
  }
  PageRef r = pager_.load(pager_.root());
  PageView rv = r.view();
  if (rv.count() == 0 && rv.child(0) != 0) {
    uint32_t newRoot = rv.child(0);
    pager_.freePage(r);
    pager_.setRoot(newRoot);
  }
  return true;
}

}  // namespace tallix::index
