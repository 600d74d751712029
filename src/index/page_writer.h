// PageWriter: what an index build's writer thread may do with the index
// file — put a batch of new pages at the file's end, their offsets taken as
// Pager::takeAppendOffset() takes them and their images put as
// Pager::writePages() puts them (compared first during a rebuild, the old
// tree disowned in the header before the first page that differs goes out,
// every image accounted in the rebuild's digest). It raises nothing: a
// failure is kept and handed back, for the owning thread to raise. The pager
// hands it out (Pager::pageWriter()).
//
// Thread safety: made on the thread that owns the pager. write() may then run
// on one other thread, while the owner touches neither the pager, its tree
// nor its file, until that thread has finished with it and handed the end
// over under a lock (or been joined); raiseFailure() runs on the owner after
// that. write() with the owner's own thread is allowed too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/header_state.h"
#include "index/page_store.h"

namespace tallix::index {

class PageWriter {
 public:
  PageWriter(HeaderState& header, PageStore& store) : header_(header), store_(store) {}

  // Takes the offsets of `count` pages at the file's end (the first of them
  // `offset`) and writes the pages there. False, with the failure kept, when
  // an offset would pass kMaxPageOffset (nothing written, the offsets before
  // it taken) or a write failed (the pages before it may be written).
  bool write(uint32_t offset, const uint8_t* pages, size_t count);
  // Raises what the last failed write() met: Limit exceeded, or Write error
  // with the file's OS code; then throws IndexFailure.
  [[noreturn]] void raiseFailure();

 private:
  enum class Failure { None, Limit, Write };
  HeaderState& header_;
  PageStore& store_;
  Failure failure_ = Failure::None;
};

}  // namespace tallix::index
