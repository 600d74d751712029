// The temporary file of the sort runs, and the packed form a run takes in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/builder/run_sort.h"
#include "os/file.h"

namespace tallix::index {

// The temporary file of the sort runs, nameless from its create (see
// FileEnv::createTemp); closed when it goes.
class RunFile {
 public:
  RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  // The file has no name from its create on: closing it is all it takes.
  ~RunFile() {
    if (file_) file_->close();
  }

  // Creates the file unless it is there; raises the create error.
  void create();
  // Appends `bytes` at the end; raises the write error.
  void append(const uint8_t* data, uint64_t bytes);
  // Reads `bytes` at `offset`; raises the read error.
  void read(uint8_t* dst, uint64_t bytes, uint64_t offset);

  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<os::PosFile> file_;
  std::string name_;
  uint64_t size_ = 0;
};

// A run in the temporary file is stored packed: each entry as the length of
// its key without the trailing spaces (one byte, or 255 and two bytes for 255
// or more), those key bytes, and the record number (4 bytes LE). Keys are
// padded to W bytes again when read back. marks[k] is where entry k * kMarkEvery
// starts, counted from the run's offset.
constexpr uint32_t kMarkEvery = 16;

struct Run {
  uint64_t offset;  // in the temporary file
  uint32_t entries;
  uint64_t bytes = 0;
  std::vector<uint32_t> marks;
};

// The most bytes one packed entry of key width w takes.
constexpr size_t packedMax(uint32_t w) {
  return 3 + size_t{w} + 4;
}

// Packs the `count` fixed entries (W key bytes and 4 record bytes) of `in` in
// the order `sorted` gives into `out`; the entries are those from place
// `first` on of a sorted run, and each kMarkEvery-th place of the run is
// recorded in `marks` (bytes from `out`). Returns the bytes written.
size_t packRun(const uint8_t* in, const SortItem* sorted, uint32_t count, uint32_t w,
               uint32_t first, uint8_t* out, std::vector<uint32_t>& marks);

// The key length of the packed entry at p; p is left at its key bytes.
size_t packedLength(const uint8_t*& p);

// The bytes of the next `count` packed entries at `in`.
size_t packedBytes(const uint8_t* in, uint32_t count);

// Unpacks `count` entries from `in` into fixed entries at `out`; returns the
// bytes read.
size_t unpackEntries(const uint8_t* in, uint32_t count, uint32_t w, uint8_t* out);

}  // namespace tallix::index
