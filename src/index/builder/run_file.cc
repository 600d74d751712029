#include "index/builder/run_file.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "index/ntx_format.h"
#include "rt/strings.h"

namespace tallix::index {

void RunFile::create() {
  if (file_) return;
  os::OpenResult r = os::fileEnv().createTemp();
  name_ = r.name;
  if (!r.file) failNtx(error::kGenCreate, kSubTempCreate, r.name, r.oscode);
  file_ = std::move(r.file);
}

void RunFile::append(const uint8_t* data, uint64_t bytes) {
  if (file_->writeAt(data, bytes, size_) != bytes)
    failNtx(error::kGenWrite, kSubTempWrite, name_, file_->lastError());
  size_ += bytes;
}

void RunFile::read(uint8_t* dst, uint64_t bytes, uint64_t offset) {
  if (file_->readAt(dst, bytes, offset) != bytes)
    failNtx(error::kGenRead, kSubTempRead, name_, file_->lastError());
}

// Packs the `count` fixed entries (W key bytes and 4 record bytes) of `in` in
// the order `sorted` gives into `out`; the entries are those from place
// `first` on of a sorted run, and each kMarkEvery-th place of the run is
// recorded in `marks` (bytes from `out`). Returns the bytes written.
size_t packRun(const uint8_t* in, const SortItem* sorted, uint32_t count, uint32_t w,
               uint32_t first, uint8_t* out, std::vector<uint32_t>& marks) {
  const size_t e = w + 4;
  uint8_t* o = out;
  marks.clear();
  for (uint32_t i = 0; i < count; ++i) {
    if ((first + i) % kMarkEvery == 0) marks.push_back(static_cast<uint32_t>(o - out));
    const uint8_t* ent = in + sorted[i].at * e;
    const size_t used = rt::trim(std::string_view(reinterpret_cast<const char*>(ent), w)).size();
    if (used < 255) {
      *o++ = static_cast<uint8_t>(used);
    } else {
      *o++ = 255;
      put16(o, static_cast<uint32_t>(used));
      o += 2;
    }
    std::memcpy(o, ent, used);
    o += used;
    std::memcpy(o, ent + w, 4);
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

// The key length of the packed entry at p; p is left at its key bytes.
size_t packedLength(const uint8_t*& p) {
  const size_t used = *p++;
  if (used < 255) return used;
  p += 2;
  return get16(p - 2);
}

// The bytes of the next `count` packed entries at `in`.
size_t packedBytes(const uint8_t* in, uint32_t count) {
  const uint8_t* p = in;
  for (uint32_t i = 0; i < count; ++i) p += packedLength(p) + 4;
  return static_cast<size_t>(p - in);
}

// Unpacks `count` entries from `in` into fixed entries at `out`; returns the
// bytes read.
size_t unpackEntries(const uint8_t* in, uint32_t count, uint32_t w, uint8_t* out) {
  const size_t e = w + 4;
  const uint8_t* p = in;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t used = packedLength(p);
    uint8_t* ent = out + i * e;
    std::memcpy(ent, p, used);
    std::memset(ent + used, ' ', w - used);
    p += used;
    std::memcpy(ent + w, p, 4);
    p += 4;
  }
  return static_cast<size_t>(p - in);
}

}  // namespace tallix::index
