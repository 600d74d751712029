// RecordFile: the file of one open table as the .dbf layout (dbf_format.h)
// sees it: the header image and whether it is due, the record layout and
// count, whole records read and written, the read-ahead block
// (record_block.h) and its write-back, compaction, and the file's close.
// TableFile (table_file.h) keeps the current record on top of it.
//
// Invariants:
// - count() is the table's record count while open; the header on disk may
//   be older until the close or a compaction, which write it when due;
// - the header never claims records the file does not hold, and the end
//   mark follows the last record whenever the header is written;
// - the block's changed records reach the file (writeBack) before the block
//   is filled again and before anything else reads, sizes or writes it.
// Failures are raised here (subsystem DBFNTX, the file's name) unless the
// table closes quietly; the raising helpers are also the table's.
//
// Thread safety: none; one thread uses a table. The readers handed out
// (RecordReader) read through files of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "os/file.h"
#include "table/dbf_format.h"
#include "table/record_block.h"
#include "table/subcodes.h"

namespace tallix::table {

class RecordReader;
class UsedHints;

class RecordFile {
 public:
  // Creates the file under `name` (".dbf" appended when without extension)
  // for `fields`, laid out already, and writes its header and descriptors.
  // False when it fails (raised).
  bool create(const std::string& name, const std::vector<FieldSpec>& fields, uint32_t recordLength);
  // Opens an existing table and reads its header and fields. False when it
  // fails (raised), with nothing left open.
  bool open(const std::string& name, bool shared, bool readOnly, os::Share share,
            std::vector<FieldSpec>& fields);
  // Before the close, the block written back: writes the header when the
  // count changed, then flushes and commits; `ok` false when a failure was
  // raised already (not told twice). The combined result.
  bool finish(bool ok);
  // Closes the file and drops the block.
  void close();
  bool isOpen() const { return file_ != nullptr; }
  // Raises nothing from now on (closing from a destructor).
  void quiet() { quiet_ = true; }
  // The file's identity now (false when it cannot be had).
  bool identity(os::FileIdentity* id) { return file_ && file_->identity(id); }

  const std::string& name() const { return name_; }
  bool shared() const { return shared_; }
  bool readOnly() const { return readOnly_; }
  uint32_t headerLength() const { return hdrLen_; }
  uint32_t recordLength() const { return recLen_; }
  uint32_t count() const { return count_; }
  // A record added at the end / the last one dropped again (its write
  // failed). The header is due once an added record was written.
  void added() { ++count_; }
  void droppedLast() { --count_; }
  void headerDue() { headerDirty_ = true; }

  // One record into `dst`; on failure `dst` is blank and the error raised.
  bool read(uint32_t n, uint8_t* dst);
  // One record from `src`; false on failure, raised by the caller
  // (writeError) when the table's state is as the failure leaves it.
  bool write(uint32_t n, const uint8_t* src) {
    return file_->writeAt(src, recLen_, offsetOf(n)) == recLen_;
  }
  RecordBlock& block() { return block_; }
  // Reads the block from record n on (see RecordBlock::fill).
  bool fillBlock(uint32_t n) { return block_.fill(*file_, n, count_); }
  // Writes the block's changed records; on failure the block is dropped,
  // `lost` told and the write error raised.
  bool writeBack(const LostRecords& lost) { return !block_.hasChanges() || writeBackBlock(lost); }
  // Records [first, first + count) into dst (the block written back
  // already); the records read, fewer on failure (raised).
  uint32_t readRecords(uint32_t first, uint32_t count, uint8_t* dst);
  // A reader for other threads (see TableFile::recordReader), the block
  // written back already; null when the file gives none.
  std::unique_ptr<RecordReader> reader();
  // Moves the records not marked deleted down over the deleted ones, in
  // place (the block written back and dropped already), then writes the
  // header and cuts the file. The hints follow the records (all forgotten
  // after a failure, raised).
  bool compact(UsedHints& hints);

  error::Answer fail(error::Gen gencode, DbfSubcode subcode, unsigned flags,
                     std::string_view filename, std::string_view operation, int oscode);
  // The write error of the file, with the file layer's code.
  void writeError();
  // A read that failed; a write failure when buffered records could not go
  // out ahead of it.
  void readError(int os);

 private:
  uint64_t offsetOf(uint32_t n) const { return dbf::recordOffset(hdrLen_, recLen_, n); }
  bool writeBackBlock(const LostRecords& lost);
  bool readHeaderAndDescriptors(std::vector<uint8_t>& desc);
  bool writeHeader();
  void setLayout(uint32_t headerLength, uint32_t recordLength);

  std::unique_ptr<os::PosFile> file_;
  std::string name_;
  bool shared_ = false;
  bool readOnly_ = false;
  bool quiet_ = false;
  dbf::Header header_;
  bool headerDirty_ = false;  // the count changed since the header was written
  uint32_t hdrLen_ = 0;
  uint32_t recLen_ = 1;
  uint32_t count_ = 0;
  RecordBlock block_;
};

}  // namespace tallix::table
