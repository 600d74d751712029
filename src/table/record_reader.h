// RecordReader: whole records of a table read on a thread of its own while
// the table goes on (the index build copies its keys so): the records as the
// file held them when the reader was made, through a file handle of its own.
//
// Thread safety: a reader is used by one thread at a time; readers of one
// table may run side by side with each other and with the table's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "os/file.h"

namespace tallix::table {

class RecordReader {
 public:
  RecordReader(std::unique_ptr<os::PosFile> file, uint64_t headerLength, uint32_t recordLength,
               uint32_t count);
  // Reads records [first, first + count) into dst; returns the records read
  // whole (fewer past the table's last record or on failure). Raises
  // nothing: a short count is its only sign of a failure.
  uint32_t read(uint32_t first, uint32_t count, uint8_t* dst);

 private:
  std::unique_ptr<os::PosFile> file_;
  uint64_t hdrLen_;
  uint32_t recLen_;
  uint32_t count_;
};

}  // namespace tallix::table
