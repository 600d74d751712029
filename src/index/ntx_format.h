// The .ntx index file: one ascending key order over one table, kept as a
// balanced tree of 1024-byte pages whose inner pages hold keys as well.
//
// All integers are unsigned little-endian. A page is addressed by its byte
// offset, a multiple of 1024; offset 0 is the header page, and a page pointer
// of 0 means "no page". Offsets are 32-bit: the last page the format can hold
// starts at kMaxPageOffset.
//
// Header page (offset 0), always written whole from the in-memory state:
//   OFFSET  SIZE  DESCRIPTION
//   0       2     type: 0x0006 (+0x0001 with a condition text, never here)
//   2       2     version, +1 at every header write (mod 65536); 1 after create
//   4       4     root: offset of the root key page
//   8       4     next free: head of the free-page chain, 0 when empty
//   12      2     item size = W + 8
//   14      2     key width W (1..256)
//   16      2     key decimals D (numeric keys), else 0
//   18      2     max keys M per page
//   20      2     half page M / 2
//   22      256   key text as passed, cut to 256 bytes, zero-filled
//   278     1     unique flag (0 or 1)
//   279     1     0
//   280     1     descending flag (0 here)
//   281     1     0
//   282     256   condition text, all zero
//   538     12    order name, all zero
//   550     1     custom flag, 0
//   551     473   0
//
// Key page (1024 bytes), W key width, M max keys:
//   OFFSET        SIZE            DESCRIPTION
//   0             2               n, keys in the page (0..M)
//   2             2 * (M + 1)     slot table: entry i is the in-page offset of
//                                 item slot i; always a permutation of the
//                                 M + 1 item positions
//   2M + 4        (M+1) * (W+8)   item slots: child (4), record number (4),
//                                 key (W)
//   Entries 0..n-1 are the keys in ascending order; entry n supplies only its
//   child (the page after the last key). child is 0 throughout a leaf. A new
//   page has entry i = 2M + 4 + i * (W + 8) and n = 0.
//
// Free page: n = 0 and the child of the item at entry 0 links to the next free
// page (the previous chain head); new pages come from the chain head first.
//
// M = 1022 / (W + 10) - 1, less 1 when odd and above 2 (W 10: M 50; W 150: M 4).
//
// Key bytes (every key exactly W bytes, compared as unsigned bytes):
//   character  the string cut to W or space-filled to W
//   numeric    STR(value, W, D) with leading spaces turned to "0"; a negative
//              number has its "-" turned to "0" as well and every digit c of
//              the text replaced by 0x5C - c ("0" -> 0x2C ... "9" -> 0x23)
//   logical    "T" or "F", then zero bytes to W
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.h"
#include "error/error.h"
#include "os/bytes.h"

namespace tallix::index {

inline constexpr uint32_t kPageSize = 1024;
inline constexpr uint32_t kMaxKeyWidth = 256;
inline constexpr uint32_t kMaxKeyText = 256;
// The highest page offset a 32-bit page pointer can name.
inline constexpr uint64_t kMaxPageOffset = 0xFFFFFC00u;

enum class KeyType : uint8_t { Character, Numeric, Logical };

// Error subcodes of subsystem DBFNTX raised by the index.
enum NtxSubcode : int {
  kSubCreate = 1006,
  kSubReadPage = 1010,
  kSubWritePage = 1011,
  kSubCorrupt = 1012,
  kSubExclusive = 1023,
  kSubReadOnly = 1025,
  kSubKeyType = 1026,
  kSubLimit = 1050,  // the file would need a page beyond kMaxPageOffset
  kSubTempCreate = 1060,
  kSubTempWrite = 1061,
  kSubTempRead = 1062,
  kSubNotIndexed = 1201,
};

// Thrown inside the index after an error was raised and the handler let the
// operation go on failing; caught where the failing operation reports failure.
struct IndexFailure {};

// Raises a DBFNTX error that allows no answer, then throws IndexFailure.
[[noreturn]] void failNtx(error::Gen gencode, NtxSubcode subcode, std::string_view file,
                          int oscode = 0);

// Max keys per page for key width w.
uint16_t maxKeysFor(uint32_t w);

// Type, width and decimals fixed from the key's value on the blank record.
struct KeyShape {
  KeyType type = KeyType::Character;
  uint32_t width = 0;
  uint32_t decimals = 0;
};
// False when the value is neither string, number nor logical. A width of 0
// (an empty string) is returned as such for the caller to reject.
bool keyShapeOf(const Value& v, KeyShape* shape);

// Encodes `v` into exactly shape.width bytes at `out`. False when v is not of
// the shape's type.
bool encodeKey(const Value& v, const KeyShape& shape, uint8_t* out);

// The text STR(value, width, decimals) gives a number: right-aligned, width
// asterisks when it does not fit.
std::string formatNumber(const Value& v, uint32_t width, uint32_t decimals);

// In-memory state that the header page is regenerated from.
struct NtxHeader {
  uint16_t version = 0;
  uint32_t root = 0;
  uint32_t nextFree = 0;
  uint16_t keyWidth = 0;
  uint16_t keyDecimals = 0;
  uint16_t maxKeys = 0;
  bool unique = false;
  std::string keyText;
};
// Writes the full 1024-byte header image.
void writeHeaderImage(const NtxHeader& h, uint8_t* page);

// The little-endian integers of the file.
using os::get16;
using os::get32;
using os::put16;
using os::put32;

// Unsigned byte comparison of a (length la) with b (length lb): negative, 0 or
// positive. Equal prefixes: the longer is greater, except that a shorter `a`
// equals b unless `exact`.
int compareKeys(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool exact);

}  // namespace tallix::index
