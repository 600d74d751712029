#include "index/page_writer.h"

#include "error/error.h"

namespace tallix::index {

bool PageWriter::write(uint32_t offset, const uint8_t* pages, size_t count) {
  // The offsets are taken one by one, as takeAppendOffset() takes them, but
  // the one that would pass the limit is kept as a failure, not raised.
  for (size_t i = 0; i < count; ++i) {
    uint32_t taken;
    if (!header_.takeAppend(&taken)) {
      failure_ = Failure::Limit;
      return false;
    }
  }
  if (store_.quietly([&] { store_.putNew(offset, pages, count); })) return true;
  failure_ = Failure::Write;
  return false;
}

void PageWriter::raiseFailure() {
  if (failure_ == Failure::Limit) failNtx(error::kGenLimit, kSubLimit, store_.fileName());
  store_.raiseWriteFailure();
}

}  // namespace tallix::index
