/*
 * Converts between the header and field descriptors of a table file and a list of FieldSpec. For
 * an existing table, a header that passes accepted() tells through descriptorBytes() how much
 * decodeFields can work on. For a new one, layoutForCreate checks and places the fields,
 * encodeDescriptors turns them into bytes and stamp fills the header. Both directions count field
 * offsets from 1, byte 0 of a record being its deletion flag.
 */
#include "table/dbf_format.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "os/bytes.h"
#include "rt/strings.h"

namespace tallix::table::dbf {

namespace {

using os::get16;
using os::put16;
using os::put32;

constexpr uint8_t kTerminator = 0x0D;

// Type letters a descriptor of an opened table may carry ('0' is the system
// field _NullFlags, taken by its name).
bool acceptedOnOpen(char t) {
  static constexpr std::string_view kTypes = "CNLDFIB8T@=^+Y24MQVPWG";
  return kTypes.find(t) != std::string_view::npos;
}

// Type letters a created table may carry.
bool acceptedOnCreate(char t) {
  static constexpr std::string_view kTypes = "CNLDFIB8T@=^+Y24MQVPWGZ";
  return kTypes.find(t) != std::string_view::npos;
}

bool versionAccepted(uint8_t v) {
  switch (v) {
    case 0x03:
    case 0x07:
    case 0x06:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x83:
    case 0x87:
    case 0x86:
    case 0xE5:
    case 0xE6:
    case 0xF5:
    case 0xF6:
      return true;
    default:
      return false;
  }
}

// The field a descriptor at `d` describes, for a record whose fields before
// it take `used` bytes: its name up to the first zero byte (at most 10),
// trimmed and in upper case. False for a descriptor no table may hold.
bool fieldOfDescriptor(const uint8_t* d, uint32_t used, FieldSpec& f) {
  size_t len = 0;
  while (len < 10 && d[len] != 0) ++len;
  std::string_view raw(reinterpret_cast<const char*>(d), len);
  // rt::trim takes trailing spaces only, so leading ones are cut here. A name of nothing but
  // spaces ends up empty and is refused.
  size_t b = raw.find_first_not_of(' ');
  raw = b == std::string_view::npos ? std::string_view() : raw.substr(b);
  raw = rt::trim(raw);
  f.name = rt::upper(raw);
  f.type = static_cast<char>(d[11]);
  bool nullFlags = f.type == '0' && f.name == "_NULLFLAGS";
  bool ok = !f.name.empty() && (acceptedOnOpen(f.type) || nullFlags);
  if (f.type == 'C') {
    // A C field has no decimals, and bytes 16 and 17 together hold its length, which may thus
    // exceed 255. Its length may also be 0, unlike that of the other types.
    f.length = get16(d + 16);
  } else {
    f.length = d[16];
    f.decimals = d[17];
    ok = ok && f.length > 0;
  }
  // Compared by subtraction so that the sum cannot overflow; `used` stays within the limit because
  // each earlier field passed this same test.
  return ok && f.length <= kMaxRecordLength - used;
}

}  // namespace

uint32_t Header::headerLength() const {
  return get16(bytes + 8);
}

bool Header::accepted() const {
  // 33 is the fixed 32 bytes plus one for the terminator. It also keeps the unsigned subtraction
  // in descriptorBytes() from wrapping, so call that only on an accepted header.
  return versionAccepted(bytes[0]) && headerLength() >= 33;
}

size_t Header::descriptorBytes() const {
  // Rounds down to whole descriptors: a header of 97 bytes has 65 after the fixed part, which
  // gives 64.
  return (headerLength() - kHeaderSize) / kDescriptorSize * kDescriptorSize;
}

void Header::stamp(const std::tm& day, uint32_t count, uint32_t headerLength,
                   uint32_t recordLength) {
  bytes[0] = 0x03;
  // tm_year counts from 1900, so 2024 is stored as 124; tm_mon counts from 0, hence the 1 added
  // below.
  bytes[1] = static_cast<uint8_t>(day.tm_year);
  bytes[2] = static_cast<uint8_t>(day.tm_mon + 1);
  bytes[3] = static_cast<uint8_t>(day.tm_mday);
  put32(bytes + 4, count);
  put16(bytes + 8, headerLength);
  put16(bytes + 10, recordLength);
  // Keeps bit 0 and clears the rest: 3 becomes 1, 2 becomes 0.
  bytes[28] = (bytes[28] & 1) ? 1 : 0;
}

bool decodeFields(const std::vector<uint8_t>& desc, std::vector<FieldSpec>& fields,
                  uint32_t& recordLength) {
  const size_t n = desc.size() / kDescriptorSize;
  size_t nfields = n;
  for (size_t i = 0; i < n; ++i) {
    // Only the first byte of a slot is tested; without a terminator every slot is taken as a
    // field.
    if (desc[kDescriptorSize * i] == kTerminator) {
      nfields = i;
      break;
    }
  }
  uint32_t length = 1;
  for (size_t i = 0; i < nfields; ++i) {
    FieldSpec f;
    // Fields decoded before the bad one stay in `fields`, and recordLength is not set.
    if (!fieldOfDescriptor(desc.data() + kDescriptorSize * i, length, f)) return false;
    f.offset = length;
    length += f.length;
    fields.push_back(std::move(f));
  }
  recordLength = length;
  return true;
}

LayoutFault layoutForCreate(const std::vector<FieldSpec>& wanted, std::vector<FieldSpec>& fields,
                            uint32_t& recordLength) {
  // The header length is stored in 16 bits.
  if (headerLengthFor(wanted.size()) > 65535) return LayoutFault::Width;
  uint32_t length = 1;
  for (const FieldSpec& f : wanted) {
    if (!acceptedOnCreate(f.type)) return LayoutFault::Type;
    if ((f.type != 'C' && f.length > 255) || f.length > kMaxRecordLength - length)
      return LayoutFault::Width;
    FieldSpec spec = f;
    // Cut to 10 bytes so that encodeDescriptors, which copies the whole name, stays clear of the
    // type in byte 11.
    spec.name = rt::upper(std::string_view(f.name).substr(0, 10));
    spec.offset = length;
    spec.decimals = f.type == 'C' ? 0 : std::min<uint32_t>(f.decimals, 255);
    length += f.length;
    fields.push_back(std::move(spec));
  }
  recordLength = length;
  return LayoutFault::None;
}

std::vector<uint8_t> encodeDescriptors(const std::vector<FieldSpec>& fields) {
  // The zero fill ends each name for the reader; the 3 extra bytes take the terminator, a zero and
  // the end-of-file mark.
  std::vector<uint8_t> desc(kDescriptorSize * fields.size() + 3, 0);
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& f = fields[i];
    uint8_t* d = desc.data() + kDescriptorSize * i;
    std::memcpy(d, f.name.data(), f.name.size());
    d[11] = static_cast<uint8_t>(f.type);
    if (f.type == 'C') {
      put16(d + 16, f.length);
    } else {
      d[16] = static_cast<uint8_t>(f.length);
      d[17] = static_cast<uint8_t>(f.decimals);
    }
  }
  desc[desc.size() - 3] = kTerminator;
  desc[desc.size() - 2] = 0x00;
  desc[desc.size() - 1] = kEofMark;
  return desc;
}

}  // namespace tallix::table::dbf
