/*
 * Reads and writes lines of fixed-width fields through one record buffer, buf_, whose byte 0 stays
 * a space. On import, goTop and skip1 set cur_ and readLine cuts the line there out of the read
 * buffer, leaving in next_ where to go on. On export, append starts a blank line, the put methods
 * fill it, and it reaches the file only at the next append or at close, so markDeleted can still
 * take it back. The end state is shared by both directions and entered through setEnd.
 */
#include "sdf/sdf_file.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "console/progress.h"
#include "error/error.h"
#include "rt/open_retry.h"
#include "table/field_codec.h"

namespace tallix::sdf {

namespace {

constexpr uint8_t kEndMarker = 0x1A;

}  // namespace

SdfFile::SdfFile(std::unique_ptr<os::PosFile> file, std::string name,
                 const std::vector<table::FieldSpec>& fields, const std::string& eol,
                 bool exporting)
    : file_(std::move(file)),
      name_(std::move(name)),
      fields_(fields),
      eol_(eol.empty() ? std::string(kDefaultEol) : eol),
      exporting_(exporting) {
  // Offsets start at 1, behind the space in byte 0: fields of 10 and 5 bytes get offsets 1 and 11,
  // and width_ becomes 15. A type other than C or N rules out taking whole records, as its bytes
  // in a table need not be text.
  uint32_t off = 1;
  for (auto& f : fields_) {
    f.offset = off;
    off += f.length;
    if (f.type != 'C' && f.type != 'N') wholeRecords_ = false;
  }
  width_ = off - 1;
  buf_.assign(1 + width_ + eol_.size(), ' ');
  std::memcpy(buf_.data() + 1 + width_, eol_.data(), eol_.size());
}

SdfFile::~SdfFile() {
  if (file_) file_->close();
}

std::unique_ptr<SdfFile> SdfFile::open(const std::string& name,
                                       const std::vector<table::FieldSpec>& fields,
                                       const std::string& eol, size_t readBuffer) {
  error::Error e =
      error::makeError("SDF", error::kGenOpen, kSdfOpen, error::kCanRetry | error::kCanDefault);
  os::OpenResult r = rt::extOpenRetrying(e, name, ".txt", os::Access::Read, os::Share::DenyNone,
                                         os::CreateMode::Open);
  if (!r.file) return nullptr;
  std::unique_ptr<SdfFile> f(new SdfFile(std::move(r.file), r.name, fields, eol, false));
  // bytesAt must be able to hold a whole window, so a smaller readBuffer is raised to that size
  // before goTop reads the first line.
  f->read_.resize(std::max(readBuffer, f->window()));
  console::progress::advance(0, f->file_->size());
  f->goTop();
  return f;
}

std::unique_ptr<SdfFile> SdfFile::create(const std::string& name,
                                         const std::vector<table::FieldSpec>& fields,
                                         const std::string& eol) {
  error::Error e =
      error::makeError("SDF", error::kGenCreate, kSdfCreate, error::kCanRetry | error::kCanDefault);
  os::OpenResult r = rt::extOpenRetrying(e, name, ".txt", os::Access::ReadWrite,
                                         os::Share::Exclusive, os::CreateMode::Truncate);
  if (!r.file) return nullptr;
  std::unique_ptr<SdfFile> f(new SdfFile(std::move(r.file), r.name, fields, eol, true));
  f->setEnd();
  return f;
}

// Gives the offset of the first whole terminator, or n when there is none. The memchr range covers
// only starts where the terminator still fits: with n = 10 and CR LF these are offsets 0 to 8. A
// first byte that matches alone moves the search on by one.
size_t SdfFile::findEol(const uint8_t* p, size_t n) const {
  const size_t tl = eol_.size();
  if (n < tl) return n;
  const uint8_t first = static_cast<uint8_t>(eol_[0]);
  for (size_t i = 0; i + tl <= n;) {
    const void* hit = std::memchr(p + i, first, n - tl + 1 - i);
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (std::memcmp(p + at, eol_.data(), tl) == 0) return at;
    i = at + 1;
  }
  return n;
}

void SdfFile::setEnd() {
  std::memset(buf_.data() + 1, ' ', width_);
  std::memcpy(buf_.data() + 1 + width_, eol_.data(), eol_.size());
  eof_ = true;
  positioned_ = false;
  next_ = -1;
}

size_t SdfFile::bytesAt(uint64_t at, size_t count, const uint8_t** out) {
  const bool inside = at >= readAt_ && at - readAt_ <= readLen_;
  // A refill starts at `at` itself, so afterwards the window lies at the front of the buffer. When
  // the file is known to end in the buffer, a short remainder is the true answer and no read is
  // made.
  if (!inside || (readLen_ - (at - readAt_) < count && !readEnd_)) {
    size_t n = file_->readAt(read_.data(), read_.size(), at);
    readAt_ = at;
    readEnd_ = n < read_.size();
    // A short read is the normal end of the file unless the system reports an error. In that case
    // the buffer is emptied before raising, so the caller gets 0 bytes and none of the partial
    // data.
    if (readEnd_ && file_->lastError() != 0) {
      readLen_ = 0;
      raiseReadError();
      n = 0;
    }
    readLen_ = n;
  }
  *out = read_.data() + (at - readAt_);
  return std::min(count, readLen_ - static_cast<size_t>(at - readAt_));
}

void SdfFile::readLine() {
  console::progress::advance(static_cast<uint64_t>(cur_));
  const size_t win = window();
  const uint8_t* data;
  size_t n = bytesAt(static_cast<uint64_t>(cur_), win, &data);
  // Fewer bytes than the window mean the file ends here, so data[n - 1] is its last byte. With W =
  // 3 and CR LF the window is 7: a last line "ABC", its terminator and the marker make 6 bytes,
  // and the marker is seen.
  if (n < win && n > 0 && data[n - 1] == kEndMarker) --n;
  if (n == 0) {
    setEnd();
    return;
  }
  const size_t tl = eol_.size();
  size_t p = findEol(data, n);
  size_t len;
  if (p < n) {
    len = p;
    // A terminator that closes the file starts no further record, hence -1. If the window was
    // full, the end is not yet known; should next_ then be the file's end, the next readLine gets
    // 0 bytes and enters the end state.
    next_ = (n < win && p + tl == n) ? -1 : cur_ + static_cast<int64_t>(p + tl);
  } else {
    len = n;
    // 0 can stand for "not known" because a real next line starts after at least one terminator
    // byte.
    next_ = n < win ? -1 : 0;
  }
  uint8_t* rec = buf_.data() + 1;
  len = std::min<size_t>(len, width_);
  // Copied out now, since a later refill of the read buffer invalidates `data`.
  std::memcpy(rec, data, len);
  std::memset(rec + len, ' ', width_ - len);
  eof_ = false;
  positioned_ = true;
}

void SdfFile::scanToNextLine() {
  // The first window at cur_ held no terminator. Each further window starts
  // tl - 1 bytes before the end of the previous one, so that a terminator
  // split across two windows is found.
  const size_t win = window();
  // For CR LF this is 1: a CR in the last byte of one window becomes the first byte of the next,
  // together with its LF.
  const size_t keep = eol_.size() - 1;
  const size_t tl = eol_.size();
  uint64_t pos = static_cast<uint64_t>(cur_) + win - keep;
  for (;;) {
    const uint8_t* data;
    size_t n = bytesAt(pos, win, &data);
    bool last = n < win;
    if (last && n > 0 && data[n - 1] == kEndMarker) --n;
    size_t p = findEol(data, n);
    if (p < n) {
      next_ = (last && p + tl == n) ? -1 : static_cast<int64_t>(pos + p + tl);
      return;
    }
    if (last) {
      next_ = -1;
      return;
    }
    pos += win - keep;
  }
}

bool SdfFile::goTop() {
  if (exporting_) {
    setEnd();
    recno_ = count_ + 1;
    return true;
  }
  cur_ = 0;
  recno_ = 1;
  readLine();
  return true;
}

bool SdfFile::skip1() {
  if (exporting_ || !positioned_) return true;
  // The end of an overlong line is looked for only when the walk moves on. It has to be settled
  // before next_ is tested below, where 0 would count as the end of the file.
  if (next_ == 0) scanToNextLine();
  // Counted for the step into the end state too, so recNo() is then one past the last line.
  ++recno_;
  if (next_ > 0) {
    cur_ = next_;
    readLine();
  } else {
    setEnd();
  }
  return true;
}

Value SdfFile::getValue(int field) {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size()) return Value();
  const table::FieldSpec& f = fields_[static_cast<size_t>(field)];
  std::string_view bytes(reinterpret_cast<const char*>(buf_.data()) + f.offset, f.length);
  if (f.type == 'N') return table::decodeNumber(bytes, f.length, f.decimals);
  return Value::string(bytes);
}

std::optional<std::string_view> SdfFile::fieldBytes(int field) {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size()) return std::nullopt;
  const table::FieldSpec& f = fields_[static_cast<size_t>(field)];
  // The view points into buf_ and changes its content with the next line read or started.
  return std::string_view(reinterpret_cast<const char*>(buf_.data()) + f.offset, f.length);
}

bool SdfFile::putFieldBytes(int field, std::string_view bytes) {
  // Without a line started by append there is nothing to fill. The bytes go in from the left
  // unconverted, so text for an N field has to come already aligned.
  if (!pending_ || field < 0 || static_cast<size_t>(field) >= fields_.size()) return false;
  const table::FieldSpec& f = fields_[static_cast<size_t>(field)];
  uint8_t* dst = buf_.data() + f.offset;
  size_t n = std::min<size_t>(bytes.size(), f.length);
  std::memcpy(dst, bytes.data(), n);
  std::memset(dst + n, ' ', f.length - n);
  return true;
}

void SdfFile::raiseReadError() {
  error::Error e =
      error::makeError("SDF", error::kGenRead, kSdfRead, 0, name_, {}, file_->lastError());
  error::raise(e);
}

bool SdfFile::raiseWriteError(int oscode) {
  error::Error e = error::makeError("SDF", error::kGenWrite, kSdfWrite, 0, name_, {}, oscode);
  error::raise(e);
  return false;
}

bool SdfFile::writePending() {
  if (!pending_) return true;
  // Cleared before the write, so a line that failed is not written a second time by close.
  pending_ = false;
  const size_t len = width_ + eol_.size();
  size_t n = file_->writeAt(buf_.data() + 1, len, static_cast<uint64_t>(pendingAt_));
  size_ += n;
  writtenSinceCreate_ = true;
  if (n != len) return raiseWriteError(file_->lastError());
  return true;
}

bool SdfFile::append() {
  if (!exporting_ || !file_) return false;
  if (!writePending()) return false;
  // Taken after writePending, which has just moved size_ past the previous line.
  pendingAt_ = static_cast<int64_t>(size_);
  ++count_;
  recno_ = count_;
  std::memset(buf_.data() + 1, ' ', width_);
  std::memcpy(buf_.data() + 1 + width_, eol_.data(), eol_.size());
  pending_ = true;
  eof_ = false;
  return true;
}

bool SdfFile::putValue(int field, const Value& v) {
  if (!pending_ || field < 0 || static_cast<size_t>(field) >= fields_.size()) return false;
  const table::FieldSpec& f = fields_[static_cast<size_t>(field)];
  uint8_t* dst = buf_.data() + f.offset;
  if (f.type == 'C' && v.isString()) {
    size_t n = std::min<size_t>(v.str().size(), f.length);
    std::memcpy(dst, v.str().data(), n);
    std::memset(dst + n, ' ', f.length - n);
    return true;
  }
  if (f.type == 'N' && v.isNumber()) {
    bool fits = table::encodeNumber(v, f.length, f.decimals, numText_);
    // The text is copied even when the number does not fit; the answer to the error below then
    // decides whether the transfer goes on with it.
    std::memcpy(dst, numText_.data(), f.length);
    if (fits) return true;
  }
  // A number too wide for its field, or a value of the wrong kind.
  const bool tooWide = f.type == 'N' && v.isNumber();
  error::Error e =
      error::makeError("SDF", tooWide ? error::kGenDataWidth : error::kGenDataType,
                       tooWide ? kSdfWidth : kSdfType, error::kCanDefault, {}, f.name, 0);
  // After Default the put counts as done; a value of the wrong kind leaves the field as it was,
  // blank since append.
  return error::raise(e) == error::Answer::Default;
}

bool SdfFile::putRawRecord(const uint8_t* rec) {
  if (!pending_) return false;
  // Skips the deletion flag in rec[0]. The record must have this file's field layout, with at
  // least 1 + width_ bytes.
  std::memcpy(buf_.data() + 1, rec + 1, width_);
  return true;
}

bool SdfFile::markDeleted() {
  if (pending_) {
    // The line was never written and size_ has not moved, so the next append reuses its place in
    // the file.
    pending_ = false;
    --count_;
    recno_ = count_;
  }
  return true;
}

bool SdfFile::close() {
  if (!file_) return false;
  bool ok = true;
  if (exporting_) {
    // The order matters: the last line moves size_, the marker goes right behind it, and only then
    // are flush and commit asked for. Each step is skipped once an earlier one has failed, but the
    // file is closed either way.
    ok = writePending();
    if (ok && writtenSinceCreate_) {
      if (file_->writeAt(&kEndMarker, 1, size_) != 1) ok = raiseWriteError(file_->lastError());
    }
    // Buffered lines reach the system only now: a failure here loses them.
    if (ok && !(file_->flush() && file_->commit())) ok = raiseWriteError(file_->lastError());
  }
  file_->close();
  file_.reset();
  eof_ = true;
  positioned_ = false;
  return ok;
}

}  // namespace tallix::sdf
