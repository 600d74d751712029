// The .dbf table file (dBase III layout): its header and field descriptors,
// encoded and decoded. No I/O here; TableFile (table_file.h) reads and writes
// the bytes.
//
// File layout (all numbers unsigned little-endian):
//   OFFSET  SIZE  DESCRIPTION
//   0       1     version byte, written 0x03 (see versionAccepted for reading)
//   1       3     date of the last header write: year-1900, month, day
//   4       4     record count
//   8       2     header length = 32 + 32 * fields + 2
//   10      2     record length = 1 + sum of field lengths
//   12      16    reserved (zero when created, kept as read)
//   28      1     flags (1 when bit 0 was set as read, else 0)
//   29      1     code page byte (kept as read)
//   30      2     reserved
//   32      32*n  field descriptors, one per field:
//                   0   11  name, NUL-filled (at most 10 characters)
//                   11  1   type letter
//                   12  4   zero
//                   16  2   C: length (low, high); other types: length, decimals
//                   18  14  zero
//   32+32n  2     terminator 0x0D 0x00
//   hdrlen  ...   records, record n at hdrlen + (n-1) * reclen; byte 0 is the
//                 deletion flag (' ' live, '*' deleted), the fields follow in
//                 descriptor order
//   end     1     0x1A directly after the last record
//
// A file read may have descriptors up to a terminator before the header
// length's end (the fields are those before it), and any version byte of
// versionAccepted; every header written is this layout's.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tallix::table {

struct FieldSpec {
  std::string name;  // upper case; the file keeps at most 10 characters
  char type = 'C';   // 'C' or 'N' in this system
  uint32_t length = 0;
  uint32_t decimals = 0;
  uint32_t offset = 0;  // first byte inside the record (the flag is byte 0)
};

namespace dbf {

inline constexpr uint32_t kHeaderSize = 32;
inline constexpr uint32_t kDescriptorSize = 32;
inline constexpr uint32_t kMaxRecordLength = 65535;
inline constexpr uint8_t kEofMark = 0x1A;
inline constexpr uint8_t kDeleted = '*';

// The file offset of record n (1-based).
inline uint64_t recordOffset(uint32_t headerLength, uint32_t recordLength, uint32_t n) {
  return headerLength + static_cast<uint64_t>(n - 1) * recordLength;
}

// The header length a table of `fields` fields is created with.
inline uint64_t headerLengthFor(size_t fields) {
  return kDescriptorSize * uint64_t{fields} + kHeaderSize + 2;
}

// The first 32 bytes of the file, as read and as written.
struct Header {
  uint8_t bytes[kHeaderSize] = {};

  uint32_t headerLength() const;
  // A version byte this system opens and a header length with room for the
  // terminator.
  bool accepted() const;
  // The bytes of the descriptors to read after the header: whole
  // descriptors (the terminator's bytes among them), up to the header length.
  size_t descriptorBytes() const;
  // Made the header to write: version 0x03, the flags kept to bit 0, the date
  // `day`, the count and both lengths; the reserved bytes and the code page
  // stay as they are.
  void stamp(const std::tm& day, uint32_t count, uint32_t headerLength, uint32_t recordLength);
};

// The fields of the descriptors `desc` (descriptorBytes() of them) up to
// the terminator, laid out one after the other from offset 1, and the record
// length. False for a descriptor no table may hold: no name, a type not
// taken, a length that does not fit the record.
bool decodeFields(const std::vector<uint8_t>& desc, std::vector<FieldSpec>& fields,
                  uint32_t& recordLength);

// Why a structure cannot be created; checked before the file is touched.
enum class LayoutFault {
  None,
  Type,   // a type letter this system does not write
  Width,  // too many fields, a field or record too long
};

// The fields of a table to create as the file will hold them (names in upper
// case, cut to 10 characters; no decimals for C, at most 255 otherwise),
// laid out from offset 1, and the record length. The first field that cannot
// be written decides the fault.
LayoutFault layoutForCreate(const std::vector<FieldSpec>& wanted, std::vector<FieldSpec>& fields,
                            uint32_t& recordLength);

// What follows the header of a new table: its descriptors, the terminator
// and the end mark (no records yet).
std::vector<uint8_t> encodeDescriptors(const std::vector<FieldSpec>& fields);

}  // namespace dbf
}  // namespace tallix::table
