// The procedures' file face over fileEnv(): a table of handles, each an open
// PosFile with its position.
#include "rt/fileio.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "error/error.h"
#include "os/file.h"
#include "os/oscode.h"

namespace tallix::rt {

namespace {

constexpr int kInvalidHandle = os::oscode::kBadHandle;
constexpr int kFirstHandle = 3;

// A slot without a file is free. Slots are never removed from the vector, so open handles keep
// their numbers.
struct Slot {
  std::unique_ptr<os::PosFile> file;
  uint64_t pos = 0;
  os::Access access = os::Access::Read;  // refused calls fail at once, not at write-back
};

struct Handles {
  // Starts with three empty slots for the standard handles, so that a handle is directly its
  // index.
  std::vector<Slot> slots = std::vector<Slot>(kFirstHandle);
  int lastError = 0;
};

Handles& handles() {
  static Handles h;
  return h;
}

void setError(int code) {
  handles().lastError = code;
}

// The pointer holds only until the next addHandle, which may grow the vector and move its slots.
Slot* slotOf(int handle) {
  auto& s = handles().slots;
  if (handle < kFirstHandle || size_t(handle) >= s.size() || !s[size_t(handle)].file)
    return nullptr;
  return &s[size_t(handle)];
}

// Gives the lowest free number: with 3, 4 and 5 open, closing 4 makes the next file 4. Position
// and access are set afresh because the slot may have been used before.
int addHandle(std::unique_ptr<os::PosFile> f, os::Access access) {
  auto& s = handles().slots;
  size_t h = kFirstHandle;
  while (h < s.size() && s[h].file) ++h;
  if (h == s.size()) s.emplace_back();
  s[h].file = std::move(f);
  s[h].pos = 0;
  s[h].access = access;
  return int(h);
}

bool isStandard(int handle) {
  return handle >= 0 && handle < kFirstHandle;
}

int openWith(const std::string& name, os::Access access, os::Share share, os::CreateMode mode) {
  // The empty default extension leaves the name as the caller wrote it.
  os::OpenResult r = os::fileEnv().extOpen(name, "", access, share, mode);
  if (!r.file) {
    // FOPEN reports access denied as it is, not as the sharing violation the
    // table and index opens show.
    setError(r.systemCode ? r.systemCode : r.oscode);
    return -1;
  }
  setError(0);
  // The handles are never committed.
  r.file->leaveUncommitted();
  return addHandle(std::move(r.file), access);
}

// Handles and counts arrive as numbers; a huge one is no handle.
int handleOf(const Value& v) {
  // Checked before narrowing: 4294967299 (2^32 + 3) cut to 32 bits would become handle 3 and reach
  // someone else's file.
  int64_t h = v.asInt();
  return h < -1 || h > INT32_MAX ? -1 : int(h);
}

}  // namespace

bool FILE(const std::string& name) {
  return !name.empty() && os::fileEnv().fileExists(name);
}

bool FILE(const Value& name) {
  return name.isString() && FILE(name.str());
}

int FERASE(const std::string& name) {
  int code = 0;
  bool ok = os::fileEnv().remove(name, &code);
  setError(ok ? 0 : code);
  return ok ? 0 : -1;
}

int FERASE(const Value& name) {
  if (!name.isString()) {
    setError(os::oscode::kPathNotFound);
    return -1;
  }
  return FERASE(name.str());
}

int FOPEN(const std::string& name, int mode) {
  os::Access access;
  // Access and sharing are decoded separately: mode 18 gives 18 & 3 = 2, read and write, and 18 &
  // 0x70 = 16, exclusive. Access value 3 is refused.
  switch (mode & 3) {
    case FO_READ:
      access = os::Access::Read;
      break;
    case FO_WRITE:
      access = os::Access::Write;
      break;
    case FO_READWRITE:
      access = os::Access::ReadWrite;
      break;
    default:
      setError(os::osCode(EINVAL));
      return -1;
  }
  os::Share share;
  switch (mode & 0x70) {
    case FO_COMPAT:
    case FO_DENYNONE:
      share = os::Share::DenyNone;
      break;
    case FO_EXCLUSIVE:
      share = os::Share::Exclusive;
      break;
    case FO_DENYWRITE:
      share = os::Share::DenyWrite;
      break;
    case FO_DENYREAD:
      share = os::Share::DenyRead;
      break;
    // The sharing values 80, 96 and 112 land here. Bits outside the two masks are ignored.
    default:
      setError(os::osCode(EINVAL));
      return -1;
  }
  return openWith(name, access, share, os::CreateMode::Open);
}

int FOPEN(const Value& name, const Value& mode) {
  if (!name.isString()) {
    error::Error e =
        error::makeError("BASE", error::kGenArgument, error::kBaseArgFopen, 0, {}, "FOPEN");
    e.args = {name, mode};
    // If the handler returns, the call still fails with -1, and FERROR() keeps its earlier code.
    error::raise(e);
    return -1;
  }
  return FOPEN(name.str(), mode.isNumber() ? int(mode.asInt()) : 0);
}

int FCREATE(const std::string& name, int attribute) {
  int h = openWith(name, os::Access::ReadWrite, os::Share::Exclusive, os::CreateMode::Truncate);
  // slotOf cannot give null here, since openWith has just filled that slot.
  if (h >= 0 && (attribute & 1)) slotOf(h)->file->makeReadOnly();
  return h;
}

int FCREATE(const Value& name, const Value& attribute) {
  if (!name.isString()) {
    setError(0);
    return -1;
  }
  return FCREATE(name.str(), attribute.isNumber() ? int(attribute.asInt()) : 0);
}

int64_t FREAD(int handle, std::string* buffer, int64_t count) {
  // With a buffer of 10 bytes a count of 11 is accepted and reads 10, while 12 reads nothing. This
  // refusal leaves FERROR() alone.
  if (!buffer || count < 0 || uint64_t(count) > uint64_t(buffer->size()) + 1) return 0;
  const size_t want = std::min<uint64_t>(uint64_t(count), buffer->size());
  if (isStandard(handle)) {
    // Standard handles have no slot and so no position; the stream object lives only for this call
    // and is given offset 0.
    const std::unique_ptr<os::PosFile> f = os::fileEnv().standardStream(handle);
    const size_t done = want ? f->readAt(buffer->data(), want, 0) : 0;
    if (f->lastError()) setError(f->lastError());
    if (done == want) setError(0);
    return int64_t(done);
  }
  Slot* s = slotOf(handle);
  if (!s) {
    setError(kInvalidHandle);
    return 0;
  }
  // Reading zero bytes is let through even on a write-only handle.
  if (s->access == os::Access::Write && want) {
    setError(os::oscode::kAccessDenied);
    return 0;
  }
  size_t n = want ? s->file->readAt(buffer->data(), want, s->pos) : 0;
  // Moves by what was really read, so the next FREAD goes on from there.
  s->pos += n;
  // A short count at the end of the file is no failure.
  setError(n < want && s->pos < s->file->size() ? s->file->lastError() : 0);
  return int64_t(n);
}

int64_t FREAD(const Value& handle, Value& buffer, bool byRef, const Value& count) {
  // Arguments of the wrong kind return 0 before anything is touched, FERROR() included.
  if (!handle.isNumber() || !count.isNumber() || !byRef || !buffer.isString()) return 0;
  return FREAD(handleOf(handle), &buffer.str(), count.asInt());
}

int64_t FWRITE(int handle, std::string_view data) {
  // As an unsigned number -1 is larger than any length, so all of `data` is written.
  return FWRITE(handle, data, -1);
}

int64_t FWRITE(int handle, std::string_view data, int64_t count) {
  // For "abcdef" a count of 4 writes 4 bytes; a negative count becomes huge and writes all 6.
  const size_t n = uint64_t(count) < data.size() ? size_t(count) : data.size();
  if (isStandard(handle)) {
    const std::unique_ptr<os::PosFile> f = os::fileEnv().standardStream(handle);
    // An empty write to a standard handle does nothing; the cutting below applies only to files
    // opened here.
    const size_t done = n ? f->writeAt(data.data(), n, 0) : 0;
    if (f->lastError()) setError(f->lastError());
    if (done == n) setError(0);
    return int64_t(done);
  }
  Slot* s = slotOf(handle);
  if (!s) {
    setError(kInvalidHandle);
    return 0;
  }
  // Tested before the empty write, so a read-only handle cannot cut its file either.
  if (s->access == os::Access::Read) {
    setError(os::oscode::kAccessDenied);
    return 0;
  }
  if (n == 0) {
    // Nothing to write: the file ends at the position.
    setError(s->file->truncAt(s->pos) ? 0 : s->file->lastError());
    return 0;
  }
  size_t w = s->file->writeAt(data.data(), n, s->pos);
  // After a partial write the position stands behind the bytes that went out.
  s->pos += w;
  if (w < n) {
    // A short count with no code is a full disk.
    int code = s->file->lastError();
    setError(code ? code : os::oscode::kDiskFull);
  } else {
    setError(0);
  }
  return int64_t(w);
}

int64_t FWRITE(const Value& handle, const Value& data, const Value& count) {
  if (!handle.isNumber() || !data.isString()) return 0;
  return FWRITE(handleOf(handle), data.str(), count.isNumber() ? count.asInt() : -1);
}

uint64_t handleSize(int handle) {
  Slot* s = slotOf(handle);
  return s ? s->file->size() : 0;
}

bool FCLOSE(int handle) {
  // Reports success without closing anything.
  if (isStandard(handle)) {
    setError(0);
    return true;
  }
  Slot* s = slotOf(handle);
  if (!s) {
    setError(kInvalidHandle);
    return false;
  }
  // The flush comes first so that its failure can be reported; its code must be fetched before
  // reset() destroys the file object. The slot is freed even when the flush fails.
  bool ok = s->file->flush();
  int code = ok ? 0 : s->file->lastError();
  s->file->close();
  s->file.reset();
  setError(code);
  return ok;
}

bool FCLOSE(const Value& handle) {
  return handle.isNumber() && FCLOSE(handleOf(handle));
}

int FERROR() {
  return handles().lastError;
}

}  // namespace tallix::rt
