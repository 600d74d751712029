/*
 * Hands finished page batches to the pager.
 */
#include "index/builder/assembler.h"

#include "index/ntx_format.h"

namespace tallix::index {

uint8_t* FileSink::write(uint8_t* pages, uint32_t start, uint32_t count) {
  pager_.writePages(start, pages, count);
  // The same buffer is refilled; the open leaf stays readable past `count`.
  return pages;
}

}  // namespace tallix::index
