/*
 * Keeps a table's file and its header in step while records are read, written and compacted. An
 * open or create sets the layout first, since every record offset, here and in the block, is
 * computed from the header and record lengths. The count comes from the file's size on opening and
 * is written out only when the header is due, by finish() or a compaction. Callers write the block
 * back before finish(), compact(), readRecords() or reader(), which go straight to the file.
 */
#include "table/record_file.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "rt/open_retry.h"
#include "table/record_reader.h"
#include "table/used_hints.h"

namespace tallix::table {

namespace {

// Records moved at a time by compaction.
constexpr size_t kCompactBytes = 64 * 1024;

}  // namespace

bool RecordFile::create(const std::string& name, const std::vector<FieldSpec>& fields,
                        uint32_t recordLength) {
  name_ = os::completeName(name, ".dbf");
  error::Error e = error::makeError("DBFNTX", error::kGenCreate, kDbfCreate,
                                    error::kCanRetry | error::kCanDefault);
  os::OpenResult r = rt::extOpenRetrying(e, name, ".dbf", os::Access::ReadWrite,
                                         os::Share::Exclusive, os::CreateMode::Truncate);
  if (!r.file) return false;
  file_ = std::move(r.file);
  // Must come before writeHeader(), which takes the end mark's offset and both lengths from the
  // layout.
  setLayout(static_cast<uint32_t>(dbf::headerLengthFor(fields.size())), recordLength);
  count_ = 0;
  headerDirty_ = true;
  // A failure leaves the file open for the table's close, which writes
  // nothing more to it.
  if (!writeHeader()) {
    file_->close();
    return false;
  }
  // Descriptors, terminator and end mark go out in one write from offset 32. With 3 fields the
  // header length is 32 + 96 + 2 = 130, so these 99 bytes end with the mark at offset 130, the
  // place where writeHeader() has already put one.
  const std::vector<uint8_t> desc = dbf::encodeDescriptors(fields);
  if (file_->writeAt(desc.data(), desc.size(), dbf::kHeaderSize) != desc.size()) {
    writeError();
    file_->close();
    return false;
  }
  return true;
}

bool RecordFile::open(const std::string& name, bool shared, bool readOnly, os::Share share,
                      std::vector<FieldSpec>& fields) {
  shared_ = shared;
  readOnly_ = readOnly;
  const unsigned rd = error::kCanRetry | error::kCanDefault;
  error::Error openErr = error::makeError("DBFNTX", error::kGenOpen, kDbfOpen, rd);
  os::OpenResult r = rt::extOpenRetrying(openErr, name, ".dbf",
                                         readOnly ? os::Access::Read : os::Access::ReadWrite, share,
                                         os::CreateMode::Open);
  if (!r.file) return false;
  name_ = r.name;
  file_ = std::move(r.file);
  std::vector<uint8_t> desc;
  uint32_t recordLength = 1;
  if (!readHeaderAndDescriptors(desc)) {
    // Reset as well as closed, so that isOpen() is false after a failed open.
    file_->close();
    file_.reset();
    return false;
  }
  if (!dbf::decodeFields(desc, fields, recordLength)) {
    // Offers no retry, unlike the faults found while reading the header: the answer is ignored and
    // the open fails.
    error::Error e =
        error::makeError("DBFNTX", error::kGenCorruption, kDbfCorrupt, error::kCanDefault, name_);
    error::raise(e);
    file_->close();
    file_.reset();
    return false;
  }
  setLayout(header_.headerLength(), recordLength);
  // The header's own record count is not used. With a header of 130 bytes, records of 20 and a
  // size of 191, (191 - 130) / 20 gives 3, and the division drops the end mark's byte. A file no
  // longer than its header counts as empty, which also keeps the unsigned subtraction from
  // wrapping.
  const uint64_t size = file_->size();
  count_ = size > hdrLen_ ? static_cast<uint32_t>((size - hdrLen_) / recLen_) : 0;
  return true;
}

bool RecordFile::finish(bool ok) {
  // The call stands before `ok` so that a due header is still written after an earlier failure;
  // the other way round, && would skip it.
  if (headerDirty_) ok = writeHeader() && ok;
  // Bytes still buffered, and their way to disk, fail as writes: the table
  // must not close as if they were written.
  if (!readOnly_ && !(file_->flush() && file_->commit())) {
    if (ok) writeError();  // a failure already raised is not told twice
    ok = false;
  }
  return ok;
}

void RecordFile::close() {
  file_->close();
  file_.reset();
  block_.release();
}

// The block keeps its own copy of both lengths for its offsets, so they are changed only together,
// here.
void RecordFile::setLayout(uint32_t headerLength, uint32_t recordLength) {
  hdrLen_ = headerLength;
  recLen_ = recordLength;
  block_.setLayout(hdrLen_, recLen_);
}

bool RecordFile::read(uint32_t n, uint8_t* dst) {
  if (file_->readAt(dst, recLen_, offsetOf(n)) == recLen_) return true;
  // Fetched at once, before anything else can touch the file and its last error.
  const int os = file_->lastError();
  std::fill(dst, dst + recLen_, ' ');
  readError(os);
  return false;
}

bool RecordFile::writeBackBlock(const LostRecords& lost) {
  if (block_.writeBack(*file_, lost)) return true;
  writeError();
  return false;
}

uint32_t RecordFile::readRecords(uint32_t first, uint32_t count, uint8_t* dst) {
  if (first < 1 || first > count_) return 0;
  // Cut at the table's end: of 10 records, a request for 5 from record 8 reads 3.
  const uint32_t n = std::min(count, count_ - first + 1);
  const size_t bytes = static_cast<size_t>(n) * recLen_;
  const size_t got = file_->readAt(dst, bytes, offsetOf(first));
  if (got != bytes) {
    readError(file_->lastError());
    return static_cast<uint32_t>(got / recLen_);
  }
  return n;
}

std::unique_ptr<RecordReader> RecordFile::reader() {
  std::unique_ptr<os::PosFile> f = file_->openReader();
  if (!f) return nullptr;
  // The reader gets the count as it is now, so records added later are outside its range.
  return std::make_unique<RecordReader>(std::move(f), hdrLen_, recLen_, count_);
}

RecordReader::RecordReader(std::unique_ptr<os::PosFile> file, uint64_t headerLength,
                           uint32_t recordLength, uint32_t count)
    : file_(std::move(file)), hdrLen_(headerLength), recLen_(recordLength), count_(count) {}

uint32_t RecordReader::read(uint32_t first, uint32_t count, uint8_t* dst) {
  if (first < 1 || first > count_) return 0;
  const uint32_t n = std::min(count, count_ - first + 1);
  const size_t got = file_->readAt(dst, static_cast<size_t>(n) * recLen_,
                                   hdrLen_ + static_cast<uint64_t>(first - 1) * recLen_);
  // A record read in part is not counted: 50 bytes of 20-byte records give 2.
  return static_cast<uint32_t>(got / recLen_);
}

// Reads a batch into `in` and gathers the records that move in `out`. With records 2 and 4 of 5
// deleted, 1 stays, 3 becomes 2, 5 becomes 3, and the count drops to 3. A write never reaches a
// record still to be read, as a kept record's new number is at most its old one.
bool RecordFile::compact(UsedHints& hints) {
  const uint32_t per = std::max<uint32_t>(1, static_cast<uint32_t>(kCompactBytes / recLen_));
  std::vector<uint8_t> in(static_cast<size_t>(per) * recLen_);
  std::vector<uint8_t> out(in.size());
  uint32_t kept = 0;      // records kept so far
  uint32_t outFirst = 0;  // record number of out's first record
  uint32_t outCount = 0;
  bool ok = true;
  auto flush = [&]() {
    if (outCount == 0) return true;
    size_t bytes = static_cast<size_t>(outCount) * recLen_;
    if (file_->writeAt(out.data(), bytes, offsetOf(outFirst)) != bytes) {
      writeError();
      return false;
    }
    outCount = 0;
    return true;
  };
  for (uint32_t first = 1; ok && first <= count_; first += per) {
    uint32_t n = std::min(per, count_ - first + 1);
    size_t bytes = static_cast<size_t>(n) * recLen_;
    if (file_->readAt(in.data(), bytes, offsetOf(first)) != bytes) {
      readError(file_->lastError());
      ok = false;
      break;
    }
    for (uint32_t j = 0; j < n; ++j) {
      const uint8_t* rec = in.data() + static_cast<size_t>(j) * recLen_;
      if (rec[0] == dbf::kDeleted) continue;
      ++kept;
      hints.moved(first + j, kept);
      // Holds only until the first deleted record. From there on every kept record moves, so `out`
      // is one unbroken run starting at outFirst.
      if (kept == first + j) continue;
      if (outCount == 0) outFirst = kept;
      std::memcpy(out.data() + static_cast<size_t>(outCount) * recLen_, rec, recLen_);
      if (++outCount == per && !flush()) {
        // The break leaves only the inner loop; `ok` ends the outer one.
        ok = false;
        break;
      }
    }
  }
  // The last batch is seldom full, so what is left in `out` goes out here, before the hints and
  // the count rely on it.
  if (ok) ok = flush();
  // After a failure the records stand part moved: nothing is known of them.
  if (ok)
    hints.compacted(kept);
  else
    hints.forgetAll(count_);
  if (ok && kept != count_) {
    count_ = kept;
    headerDirty_ = true;
    ok = writeHeader();
  }
  return ok;
}

error::Answer RecordFile::fail(error::Gen gencode, DbfSubcode subcode, unsigned flags,
                               std::string_view filename, std::string_view operation, int oscode) {
  // Stop is returned without the handler being asked, so a quiet close cannot be held up by a
  // retry.
  if (quiet_) return error::Answer::Stop;
  error::Error e = error::makeError("DBFNTX", gencode, subcode, flags, filename, operation, oscode);
  return error::raise(e);
}

void RecordFile::writeError() {
  fail(error::kGenWrite, kDbfWrite, 0, name_, {}, file_ ? file_->lastError() : 0);
}

void RecordFile::readError(int os) {
  if (os::isWriteFailure(os))
    fail(error::kGenWrite, kDbfWrite, 0, name_, {}, os);
  else
    fail(error::kGenRead, kDbfRead, 0, name_, {}, os);
}

bool RecordFile::writeHeader() {
  if (readOnly_) {
    fail(error::kGenReadOnly, kDbfReadOnly, 0, {}, {}, 0);
    return false;
  }
  // The count is taken from the file's size again, replacing the one held in memory.
  if (shared_) {
    uint64_t size = file_->size();
    count_ = size > hdrLen_ ? static_cast<uint32_t>((size - hdrLen_) / recLen_) : 0;
  }
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  header_.stamp(day, count_, hdrLen_, recLen_);
  // Where the end mark belongs. With a header of 130 bytes and 3 records of 20 it is 190, so a
  // complete file has 191 bytes; one of 231, left from 5 records, shrinks.
  const uint64_t end = hdrLen_ + static_cast<uint64_t>(recLen_) * count_;
  const uint64_t size = shared_ ? 0 : file_->size();
  // The header never claims records the file does not hold: when the table
  // grew, the records and the end mark are in place before the header says
  // so; when it shrank, the header says so before the file is cut.
  const bool shrinks = size > end + 1;
  auto markEnd = [&] {
    if (shared_) return true;
    // The file is cut after the marker unless it already ends there.
    return file_->writeAt(&dbf::kEofMark, 1, end) == 1 &&
           (size <= end + 1 || file_->truncAt(end + 1));
  };
  auto writeCount = [&] {
    // The flush sends the header on its way before the cut; left in a buffer, it could arrive
    // after it.
    return file_->writeAt(header_.bytes, dbf::kHeaderSize, 0) == dbf::kHeaderSize &&
           (!shrinks || file_->flush());
  };
  // Each && stops at the first failure, so the second step is never taken on top of a failed one.
  if (shrinks ? !(writeCount() && markEnd()) : !(markEnd() && writeCount())) {
    writeError();
    return false;
  }
  // Reached only on success; after a failure the header stays due and finish() tries again.
  headerDirty_ = false;
  return true;
}

// Reads the header and the descriptors after it into `desc` (whole
// descriptors, the terminator's bytes included), raising a read error or
// corruption for each step that fails; both may be retried. False when the
// handler gave up.
bool RecordFile::readHeaderAndDescriptors(std::vector<uint8_t>& desc) {
  const unsigned rd = error::kCanRetry | error::kCanDefault;
  error::Error readErr = error::makeError("DBFNTX", error::kGenRead, kDbfRead, rd, name_);
  error::Error corrupt = error::makeError("DBFNTX", error::kGenCorruption, kDbfCorrupt, rd, name_);
  // A retry starts over from the header, so the descriptors are always sized by the header just
  // read.
  for (;;) {
    if (file_->readAt(header_.bytes, dbf::kHeaderSize, 0) != dbf::kHeaderSize) {
      readErr.oscode = file_->lastError();
      if (error::raise(readErr) == error::Answer::Retry) continue;
      return false;
    }
    // Checked before descriptorBytes(), which relies on the header length.
    if (!header_.accepted()) {
      corrupt.oscode = file_->lastError();
      if (error::raise(corrupt) == error::Answer::Retry) continue;
      return false;
    }
    desc.assign(header_.descriptorBytes(), 0);
    if (file_->readAt(desc.data(), desc.size(), dbf::kHeaderSize) != desc.size()) {
      int os = file_->lastError();
      // A short read without a system error means the file ends before its header length says,
      // which is corruption rather than a read failure.
      error::Error& e = os != 0 ? readErr : corrupt;
      e.oscode = os;
      if (error::raise(e) == error::Answer::Retry) continue;
      return false;
    }
    return true;
  }
}

}  // namespace tallix::table
