// The table layer (src/table, on rt): the .dbf format (dbf_format.h), the open
// table (this header) over its record file and block (record_file.h,
// record_block.h), field codecs, work areas and record operations
// (workarea.h), the record walk, structure tables and the transfer frame.
//
// TableFile: one open .dbf table (dbf_format.h has the file's layout) with
// its header image, field list, record count and the current record.
//
// Invariants: the record count while open comes from this object (the header
// on disk may be older until close or compaction); a changed record is written
// once, when it is left, or, when a walk's read-ahead block holds it, from the
// block with the block's other changes as the walk leaves the block (and
// before anything else reads, sizes or writes the file); an exclusive table
// writes its header only at create, close and compaction. Failures are raised
// (subsystem DBFNTX, the subcodes of table/subcodes.h) and reported to the
// caller as false / nullptr.
//
// Inside: RecordFile (record_file.h) holds the file as header and records,
// with the read-ahead block (record_block.h); the table adds the current
// record, the fields, the hooks, the known bytes and the used-length hints
// (used_hints.h).
//
// Thread safety: a table is used by the thread that runs the procedures
// only, and so are the process-wide numbers behind serial() and
// ContentStamp and the close watch. Other threads read records only through
// a RecordReader, over a file handle of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "os/file.h"
#include "table/dbf_format.h"
#include "table/record_reader.h"

namespace tallix::table {

// The index side's view of record changes, called by the table at fixed points.
class RecordHooks {
 public:
  virtual ~RecordHooks() = default;
  // A positioned, unchanged record is about to receive its first change.
  virtual void beforeRecordChange() = 0;
  // A changed record has just been written; `appended` for a new record.
  virtual void afterRecordWrite(bool appended) = 0;
};

// What an open table tells of its records, for a cache above it that must
// know whether they are still those it saw (the index build's memo, which
// keeps what the stamps of the tables closed in this process stood for: see
// CloseWatch).
struct ContentStamp {
  // Drawn anew, for the whole process, at the open and at every change of
  // the records (the first change of a record, an append, a pack), never
  // the same twice: the same number at two moments means the same records.
  // 0 for a table opened shared, which others may write at any time.
  uint64_t token = 0;
  // While nothing has changed since the open (`token` is still the open's
  // own): the records are those of the file as the open found it, whose
  // identity then is `found`.
  bool asFound = false;
  os::FileIdentity found;
};

// Told of the close of every table in this process whose file's identity
// can be had, right after the close's commit.
class CloseWatch {
 public:
  virtual ~CloseWatch() = default;
  // `stamp` as the table stood at its close, `after` the file's identity
  // after the commit; `complete` when every change reached the file and was
  // committed without a failure.
  virtual void tableClosed(const ContentStamp& stamp, const os::FileIdentity& after,
                           bool complete) = 0;
};

// Installs the close watch of this process (nullptr: none); not owned.
// Thread safety: tables are opened, changed and closed only on the thread
// that runs the procedures, which alone installs the watch; the process-wide
// counters behind serial() and ContentStamp::token are that thread's too.
void watchTableCloses(CloseWatch* watch);

class TableFile {
 public:
  // Create: the file anew, open exclusively, no records, at end-of-file.
  // ".dbf" is appended to a name without extension. nullptr on failure.
  static std::unique_ptr<TableFile> create(const std::string& name,
                                           const std::vector<FieldSpec>& fields);
  // Open an existing table, positioned on record 1. nullptr on failure.
  static std::unique_ptr<TableFile> open(const std::string& name, bool shared, bool readOnly);
  // Open an existing table shared and read-only without any lock
  // (os::Share::Unlocked): no open of the table, exclusive or not, meets
  // it. For a reader that checks what it reads.
  static std::unique_ptr<TableFile> openUnlocked(const std::string& name);

  ~TableFile();  // closes when still open (errors then are not raised)
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  const std::string& fileName() const;  // as opened, extension included
  // A number no other open of a table in this process has had (0 once
  // closed): tells a cached field position that the table is no longer the
  // one it was found in.
  uint64_t serial() const { return serial_; }
  // What the table tells of its records as they stand (see ContentStamp).
  ContentStamp contentStamp() const;
  const std::vector<FieldSpec>& fields() const;
  // Field number (0-based) by name, without regard to case; -1 when absent.
  int fieldIndex(std::string_view name) const;

  uint32_t recordCount() const;
  uint32_t recordLength() const;
  uint32_t headerLength() const;
  bool shared() const;
  bool readOnly() const;

  // Current record number; count + 1 at the end-of-file position.
  uint32_t recNo() const;
  // True when the current record number names an existing record.
  bool positioned() const;

  // Leaves the current record, then makes n current (outside 1..count: the
  // end-of-file position). False when leaving or reading failed.
  bool goTo(uint32_t n);
  // Writes the current record when changed (AfterRecordWrite follows).
  bool leaveRecord();
  // goTo(n) with the bytes of field `field` (its length, copied) already
  // known, as an index whose keys are that field hands them over: until the
  // next move, a read of that field alone (getValue, fieldBytes) is answered
  // from them without reading the record; anything else loads the record as
  // goTo leaves it. A shared table ignores the bytes.
  bool goToKnowing(uint32_t n, int field, const uint8_t* bytes);

  // Field values (0-based field number): blank at the end-of-file position.
  Value getValue(int field);
  // Encodes into the buffer and marks the record changed. Raises the data type
  // / data width errors; false when the value was not taken.
  bool putValue(int field, const Value& v);
  // FIELDPUT of a string into C field `field` of the positioned record: the
  // bytes, cut or padded with spaces to the field's length. A record whose
  // field holds those bytes already is left as it is (unchanged: no hook, no
  // write, no new content number). False when the record cannot be changed
  // (raised).
  bool putString(int field, std::string_view bytes);
  // Raw bytes of one field of the current record (loads the record).
  std::string_view fieldBytes(int field);
  // The bytes of a C field of the current record, to be changed in place:
  // what putValue with a string does before it copies (BeforeRecordChange,
  // the record marked changed). Null at the end-of-file position, for a
  // field that is not C, and when the record cannot be changed (raised).
  // `within`: the caller changes none of the bytes from there on.
  uint8_t* changeField(int field, size_t within = SIZE_MAX);
  // The bytes of a C field of the current record without its trailing
  // spaces: what trimming fieldBytes gives, found without walking the blank
  // tail where the table knows where its bytes end (from the write that made
  // them, or from the last time they were found).
  std::string_view fieldUsed(int field);

  bool deleted();
  bool markDeleted();

  // Adds a blank record at the end and makes it current (written when left).
  bool append();

  // The whole record buffer, deletion flag included.
  const uint8_t* rawRecord();
  // Replaces the whole record buffer (record-length bytes) and marks it changed.
  bool putRawRecord(const uint8_t* rec);

  // Removes the records marked deleted (the table side of PACK); ends on record 1.
  bool compact();
  // Leaves the record, writes the header when needed, commits, closes.
  bool close();
  bool isOpen() const;

  // For the index build: reads `count` whole records starting at record
  // `first` into dst (count * recordLength bytes); returns the records read.
  uint32_t readRecords(uint32_t first, uint32_t count, uint8_t* dst);
  // Makes record n current with its bytes taken from `rec` (no read).
  void setCurrentFrom(uint32_t n, const uint8_t* rec);
  // For the index build: a reader of the records for other threads, a changed
  // record written first. It must go before the table closes. nullptr for a
  // table opened shared, when the file gives no reader, or when the changed
  // record cannot be written (the error is raised then).
  std::unique_ptr<RecordReader> recordReader();

  void setHooks(RecordHooks* hooks);  // not owned; nullptr for none

 private:
  TableFile();
  static std::unique_ptr<TableFile> openWith(const std::string& name, bool shared, bool readOnly,
                                             os::Share share);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t serial_ = 0;
};

}  // namespace tallix::table
