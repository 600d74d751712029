// The index room (src/index, namespace tallix::index) holds the .ntx index
// files of the work areas:
//   ntx_format.h     the file's layout, key encoding and the index's errors
//   key_tree.h       the key tree (below), over its Pager (pager.h) and the
//                    pager's rooms: page view, page cache, read batch, header
//                    state, page store, rebuild digest, page writer
//   key_sorter.h     the build of a tree from a table, its steps in builder/
//   build_memo.h     what the process knows of the files it built, proved by
//                    page_digest.h
//   index_file.h     an open index file and the index side of a work area
//                    (table::OrderSide: movement, upkeep, rebuild, close)
//   index_ops.h      the operations (DBCREATEINDEX, ORDCREATE, DBSEEK);
//                    key_block.h the key callable
// The table side reaches it only through table::OrderSide.
//
// KeyTree: the key tree of one open index file — search, walking the order,
// insertion and removal with the pages kept at least half full. Its pages,
// their cache, the header and every write go through its Pager (pager.h),
// which callers that need the file or its header take from pager(); the byte
// layout is described in ntx_format.h.
//
// How the operations are built: every path from the root is made by
// descend() (by key) or by descendToFirst() / descendToLast() (down the first
// or last children, also into a subtree below the path); a walk steps along
// the path and descends again where a step enters a subtree. insert() puts
// the new item into its leaf when there is room, else evens the full page
// with a sibling that has room, else splits it (splitPage()) and puts the
// middle item into the parent the same way, up to a new root when the root
// splits. remove() replaces an inner key by its predecessor, taken from the
// rightmost leaf of its left subtree, then merges underfull pages upwards
// and evens the first that cannot merge. A descent deeper than any sound
// tree, a page offset off the page grid and a malformed page raise
// Corruption.
//
// Invariants between operations:
// - every page other than the root holds M / 2 to M keys; slot tables are
//   permutations; child links are 0 exactly in leaves;
// - equal keys stand in insertion order (a new key goes after its equals);
// - pages change only inside an operation and are written by the pager's
//   rules (write-back, the header at the end of a changing operation, the
//   compare-and-write of a rebuild), never in the middle of a change;
// - while a walk stands on a path, the cached pages of its levels above the
//   current one are held (in use), so the cache grows by at most the depth.
// Failures raise a DBFNTX error and throw IndexFailure; the tree then is as
// the pager describes it (consistent, unwritten pages still to be written).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "index/ntx_format.h"
#include "index/pager.h"
#include "os/file.h"

namespace tallix::index {

// The path from the root to the current entry: page offsets and positions
// (0..n; n is the place after the last key of the page).
struct KeyPath {
  struct Level {
    uint32_t page;
    uint32_t pos;
  };
  std::vector<Level> levels;
};

class KeyTree {
 public:
  KeyTree(std::unique_ptr<os::PosFile> file, std::string fileName, const KeyShape& shape,
          std::string keyText, bool unique);
  ~KeyTree();
  KeyTree(const KeyTree&) = delete;
  KeyTree& operator=(const KeyTree&) = delete;

  uint32_t keyWidth() const { return w_; }
  uint32_t maxKeys() const { return m_; }
  const KeyShape& shape() const { return shape_; }
  const std::string& keyText() const { return keyText_; }
  bool unique() const { return unique_; }

  // The file, its pages and its header (see pager.h).
  Pager& pager() { return pager_; }
  const Pager& pager() const { return pager_; }
  // Takes up the tree of that state which the file holds already, byte for
  // byte, as a rebuild that finds every page and the header in place leaves
  // it: an empty cache, no current entry, nothing to write, `digest` the
  // account of the file's bytes. False, with nothing changed, when the
  // file's header page is not that state's.
  bool adoptWritten(const Pager::State& s, const FileDigest& digest);
  // Forgets the tree and the current entry for a rebuild (Pager::reset()).
  void reset();

  // Searches. The current entry is set; false (with atEnd) when there is none.
  // firstNotLess: true when the entry's first `len` bytes equal the key.
  bool seekFirstNotLess(const uint8_t* key, size_t len);
  // The entry with these key bytes (W) and record number.
  bool findRecord(const uint8_t* key, uint32_t rec);
  bool goFirst();
  bool goLast();
  bool goNext();
  bool goPrev();

  // The current entry; valid while positionValid().
  bool positionValid() const { return pathValid_ && !atEnd_; }
  bool atEnd() const { return atEnd_; }
  bool atTop() const { return atTop_; }
  uint32_t currentRec() const { return curRec_; }
  // The current key's W bytes, valid until the tree next moves or changes.
  const uint8_t* currentKey() const {
    return keyAt_ != kKeyCopied ? here_.view().key(keyAt_) : curKey_.data();
  }

  // Inserts (key, rec) after its equals; false in a unique order when the
  // key is present already.
  bool insert(const uint8_t* key, uint32_t rec);
  // Removes the entry of (key, rec); false when it is not in the tree.
  bool remove(const uint8_t* key, uint32_t rec);

  // A build's last step: every last child on the right edge that holds
  // fewer than M / 2 keys is balanced with its left sibling, from the root
  // down.
  void evenRightEdge();

 private:
  enum class Kind { FirstNotLess, AfterEquals };
  // Where the tree stands once it has no path: past the last entry (atEnd,
  // no record), before the first (atTop, the entry's record and key kept),
  // or nowhere (both).
  enum class Stand { PastEnd, BeforeTop, Nowhere };
  // The one way off the path: the pages it holds are let go, the current key
  // is kept as a copy, and the tree stands as `where` says.
  void dropPosition(Stand where);
  // Holds the pages of the path above its last level in pins_.
  void pinPath();
  // The page of the last path level, held in here_. The walk functions pass
  // their direction down to every load (Pager::loadForWalk()); the rest
  // pass Walk::None.
  PageView herePage(Walk walk);
  void descend(Kind kind, const uint8_t* key, size_t len);
  // Append to the path the levels from page `off` down to the leftmost
  // (first children, position 0) or rightmost (last children, position n)
  // leaf, and return that leaf. descendToLast sets the leaf's level at its
  // last key and leaves an empty leaf off the path: the caller tells an empty
  // tree from a corrupt one. A path deeper than any sound tree raises
  // Corruption, as every descent does.
  PageRef descendToFirst(uint32_t off, Walk walk);
  PageRef descendToLast(uint32_t off, Walk walk);
  // Settles the current entry after a descent that ended at a leaf.
  bool settle(Walk walk);
  // Balances the two children around key q of `parent`.
  void balance(PageRef& left, PageRef& right, PageRef& parent, uint32_t q);
  // Raises "Limit exceeded" before anything changes when an insert along the
  // path could need more new pages than the file's page range has left.
  void refuseWhenNoRoom();
  // Puts `item` at `pos` of the full page `pg` by evening it with a sibling
  // that has room (see pickSibling); false, with nothing changed, when there
  // is none.
  bool balanceIntoSibling(size_t level, PageRef& pg, uint32_t pos, const uint8_t* item);
  // Splits the full page `pg` on putting `item` at `pos`: the left half goes
  // to a new page, the middle item comes back in `sep` (W + 8 bytes) with the
  // new page for its child, for the caller to put into the parent.
  void splitPage(PageRef& pg, uint32_t pos, const uint8_t* item, uint8_t* sep);
  void setCurrentFromPath(Walk walk);
  // Copies the current key out of its page into curKey_ (when it is read
  // there), before the page may be let go or changed.
  void keepKey() {
    if (keyAt_ == kKeyCopied) return;
    std::memcpy(curKey_.data(), here_.view().key(keyAt_), w_);
    keyAt_ = kKeyCopied;
  }

  KeyShape shape_;
  std::string keyText_;
  uint32_t w_;
  uint32_t m_;
  bool unique_;

  Pager pager_;
  // Holds the page of the current entry while the path is valid, so a step
  // within it needs no lookup. Declared after the pager: released first.
  PageRef here_;
  // The pages of the path above here_, one per level from the root, held
  // while a walk stands on the path: a walk comes back to each of them after
  // the subtree below, and however many pages it loads meanwhile, none of
  // them is dropped and read again.
  std::vector<PageRef> pins_;

  KeyPath path_;
  bool pathValid_ = false;
  bool atEnd_ = true;
  bool atTop_ = true;
  uint32_t curRec_ = 0;
  std::vector<uint8_t> curKey_;
  // Where the current key is read: position keyAt_ of here_'s page, which
  // holds it unchanged while the tree neither moves off it nor changes (a
  // step to the next key of a leaf copies nothing); kKeyCopied: curKey_.
  static constexpr uint32_t kKeyCopied = UINT32_MAX;
  uint32_t keyAt_ = kKeyCopied;
};

}  // namespace tallix::index
