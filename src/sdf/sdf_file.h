// The sdf layer (src/sdf, on table): the fixed-width text driver (this header)
// and the SDF transfer statements (sdf.h).
//
// SdfFile: a plain text file seen as a table whose records are lines of
// fixed-width fields, open for the length of one transfer (import or export).
//
// Line layout (W = sum of the field lengths, T = terminator length):
//   OFFSET  SIZE  DESCRIPTION
//   0       len   first field, then each further field back to back in list
//                 order; C: the bytes, space-filled; N: the number's text
//                 right-aligned as an N table field stores it
//   W       T     the terminator (CR LF unless another is given)
// No header, no field names, no deletion flags. An exported file that holds
// at least one line ends with one byte 0x1A after the last terminator; an
// export of no line leaves an empty file.
//
// Import: each line ended by the terminator is one record (an empty line
// too); a last line without terminator is one record; a 0x1A is dropped only
// as the very last byte of the file. A line's first W bytes are the record, a
// shorter line is space-filled, bytes past W are ignored.
//
// Record buffer: 1 + W + T bytes. Byte 0 is always a space (it stands where
// a table record keeps its deletion flag, so a whole record can be handed to
// a table unchanged); bytes 1..W are the current line's fields; then the
// terminator.
//
// Import reads the file through a read buffer of its own, many lines at a
// time. A line is cut from the window of W + T + 2 bytes at its start as
// though that window had been read by itself: the buffer is filled anew from
// a line's start whenever the window reaches past what it holds, unless the
// file ends there; fewer bytes in a window than its size means the file ends
// inside it. So the whole of a line of up to W + 2 bytes and its terminator
// are found in one window, and the text is read once.
//
// Failures are raised with subsystem "SDF" through error::raise and reported
// as nullptr / false. A read that fails with an OS error raises the read error
// (23, subcode 1010, no answer but stopping) instead of ending the import as
// if the file ended there; lines that cannot be handed to the system at close
// raise the write error like a short line does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "table/table_file.h"
#include "table/transfer.h"

namespace tallix::sdf {

// Subcodes of subsystem SDF.
enum SdfSubcode : int {
  kSdfOpen = 1001,    // 21: the text file cannot be opened
  kSdfCreate = 1004,  // 20: the text file cannot be created
  kSdfRead = 1010,    // 23: the text file cannot be read
  kSdfWrite = 1011,   // 24: a line or the end marker cannot be written
  kSdfType = 1020,    // 33: a value of the wrong kind for its field
  kSdfWidth = 1021,   // 34: a number that does not fit its field
};

class SdfFile final : public table::TransferSide {
 public:
  // The terminator used when none (or an empty one) is given.
  static constexpr const char* kDefaultEol = "\r\n";
  // Bytes of the text the import reads at a time (at least one window).
  static constexpr size_t kReadBuffer = 256 * 1024;

  // Import side: opens `name` (".txt" added when it has no extension)
  // read-only with all sharing allowed, and reads the first line. Raises the
  // open error (retry, default); nullptr when it is not retried to success.
  static std::unique_ptr<SdfFile> open(const std::string& name,
                                       const std::vector<table::FieldSpec>& fields,
                                       const std::string& eol = kDefaultEol,
                                       size_t readBuffer = kReadBuffer);
  // Export side: creates `name` (".txt" added when it has no extension) anew,
  // read-write, exclusive. Raises the create error (retry, default).
  static std::unique_ptr<SdfFile> create(const std::string& name,
                                         const std::vector<table::FieldSpec>& fields,
                                         const std::string& eol = kDefaultEol);

  ~SdfFile() override;  // releases the file when still open, writing nothing
  SdfFile(const SdfFile&) = delete;
  SdfFile& operator=(const SdfFile&) = delete;

  const std::string& fileName() const { return name_; }
  const std::vector<table::FieldSpec>& fields() const { return fields_; }
  uint32_t width() const { return width_; }
  // Current record number (import: line number, 1-based; export: count).
  uint32_t recNo() const { return recno_; }
  uint32_t recordCount() const { return count_; }

  // Source side.
  bool goTop() override;
  // To the next line; at the end of the file it stays there.
  bool skip1() override;
  bool eof() override { return eof_; }
  bool deleted() override { return false; }
  Value getValue(int field) override;
  std::optional<std::string_view> fieldBytes(int field) override;
  const uint8_t* rawRecord() override { return buf_.data(); }

  // Destination side.
  bool append() override;
  bool putValue(int field, const Value& v) override;
  bool putFieldBytes(int field, std::string_view bytes) override;
  bool takesFieldBytes() const override { return true; }
  bool putRawRecord(const uint8_t* rec) override;
  bool markDeleted() override;
  bool canTakeRaw() const override { return wholeRecords_; }

  // Export: writes the pending line and, when a line was written since the
  // file was created, the end marker 0x1A; commits; closes. Import: closes.
  bool close() override;

 private:
  SdfFile(std::unique_ptr<os::PosFile> file, std::string name,
          const std::vector<table::FieldSpec>& fields, const std::string& eol, bool exporting);

  size_t window() const { return width_ + eol_.size() + 2; }
  // The bytes a read of `count` bytes (at most a window) at `at` would give:
  // points `out` at them in the read buffer, filling it from `at` when it
  // does not hold them, and returns how many there are (fewer at the end of
  // the file). A read that fails raises the read error and gives none.
  size_t bytesAt(uint64_t at, size_t count, const uint8_t** out);
  // Reads the line at cur_ into the record buffer, or enters the end state.
  void readLine();
  void setEnd();
  // Finds where the line at cur_ ends when it is longer than the window.
  void scanToNextLine();
  size_t findEol(const uint8_t* p, size_t n) const;
  bool writePending();
  bool raiseWriteError(int oscode);
  // A read that failed (not the end of the file): the rest of the file cannot
  // be taken for its end without saying so.
  void raiseReadError();

  std::unique_ptr<os::PosFile> file_;
  std::string name_;
  std::vector<table::FieldSpec> fields_;
  std::string eol_;
  uint32_t width_ = 0;
  std::vector<uint8_t> buf_;
  std::string numText_;  // scratch for an N field's text, reused per line
  bool exporting_ = false;
  bool wholeRecords_ = true;

  // Import: the read buffer holds readLen_ bytes of the file from readAt_;
  // readEnd_ when the file ends there.
  std::vector<uint8_t> read_;
  uint64_t readAt_ = 0;
  size_t readLen_ = 0;
  bool readEnd_ = false;

  // Import: offsets of the current and of the next line. next_ is -1 when no
  // line follows and 0 when not yet known (the line is longer than the window).
  int64_t cur_ = 0;
  int64_t next_ = -1;
  bool positioned_ = false;
  bool eof_ = true;

  // Export: bytes written so far (the end marker not counted), and the line
  // being filled, written when the next one starts or at close.
  uint64_t size_ = 0;
  int64_t pendingAt_ = 0;
  bool pending_ = false;
  bool writtenSinceCreate_ = false;

  uint32_t recno_ = 0;
  uint32_t count_ = 0;
};

}  // namespace tallix::sdf
