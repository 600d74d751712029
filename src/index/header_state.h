// HeaderState: what the header page of an open index file says and when it
// is due — the tree's root, the head of the free list, where new pages start
// (the file's end) and the version, with the fields the key fixes.
//
// Versioning: an operation that changes the tree's shape (root, free list, a
// page handed out) makes the header due; the end of that operation counts it
// as written (endOperation(): version + 1), and it stays unwritten until the
// pager writes image() and calls written(). So the version grows once per
// changing operation however many changes it made, and the header on disk
// is that of the last such operation once it is written.
//
// Invariants: no page offset beyond kMaxPageOffset is ever handed out
// (takeAppend()); nextPage() is a multiple of 1024.
//
// Thread safety: none; its pager's thread's, or the build's writer thread's
// (which takes the offsets of its pages) within PageWriter's rules
// (page_writer.h).
#pragma once

#include <cstdint>

#include "index/ntx_format.h"

namespace tallix::index {

// What the header of a written tree says of it.
struct TreeState {
  uint32_t root = 0;
  uint32_t nextFree = 0;
  uint64_t nextPage = 0;
  uint16_t version = 0;
};

class HeaderState {
 public:
  // `fixed` holds the header fields the key sets (width, decimals, max keys,
  // unique, key text); its version, root and free list are 0.
  explicit HeaderState(const NtxHeader& fixed) : fixed_(fixed) {}

  const TreeState& state() const { return s_; }
  uint32_t root() const { return s_.root; }
  uint32_t nextFree() const { return s_.nextFree; }
  uint64_t nextPage() const { return s_.nextPage; }
  uint16_t version() const { return s_.version; }

  void setRoot(uint32_t root) {
    s_.root = root;
    due_ = true;
  }
  void setNextFree(uint32_t offset) {
    s_.nextFree = offset;
    due_ = true;
  }
  // Starts handing out new pages at `offset` (a multiple of 1024).
  void setNextPage(uint64_t offset) { s_.nextPage = offset; }
  // Hands out the next offset at the end of the file into `offset`; false,
  // with nothing taken, when it would lie beyond kMaxPageOffset.
  bool takeAppend(uint32_t* offset) {
    if (s_.nextPage > kMaxPageOffset) return false;
    *offset = static_cast<uint32_t>(s_.nextPage);
    s_.nextPage += kPageSize;
    return true;
  }
  // The tree's shape changed in this operation (a page was handed out).
  void shapeChanged() { due_ = true; }

  // The shape changed during this operation.
  bool due() const { return due_; }
  // The version counted as written is not on disk yet.
  bool unwritten() const { return unwritten_; }
  // Ends an operation: a due header counts as written (version + 1).
  void endOperation() {
    if (!due_) return;
    ++s_.version;
    unwritten_ = true;
    due_ = false;
  }
  // The header image of the present state went out.
  void written() { unwritten_ = false; }
  // Takes up state `s`, its header on disk; due or not as `due` says.
  void take(const TreeState& s, bool due) {
    s_ = s;
    unwritten_ = false;
    due_ = due;
  }

  // The 1024-byte header image of the present state, of state `s`, and of no
  // tree (version, root and free list 0).
  void image(uint8_t* page) const { imageOf(s_, page); }
  void imageOf(const TreeState& s, uint8_t* page) const;
  void noTreeImage(uint8_t* page) const { imageOf(TreeState{}, page); }

 private:
  NtxHeader fixed_;
  TreeState s_{0, 0, kPageSize, 0};
  bool due_ = false;        // the shape changed during this operation
  bool unwritten_ = false;  // s_.version is not on disk yet
};

}  // namespace tallix::index
