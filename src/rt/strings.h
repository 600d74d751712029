// The rt layer: the procedures' runtime, above error. It holds the string
// operations and comparison rules (this header), the procedures' file face
// FOPEN ... FERROR (fileio.h), the open with retry of the table store, the
// index and SDF (open_retry.h) and the word rules CHARFILTER and DEPLURAL
// (word_rules.h).
//
// String primitives and comparison rules of the procedures.
//
// Two faces: the operations on Values with their names (SPACE, TRIM, ...),
// which check their arguments and raise the BASE argument errors (general code
// 1, subcode per operation, substitution allowed); and byte-wise helpers on
// std::string_view for hot loops, which assume well-formed arguments.
//
// Strings are bytes; positions count from 1. Exact comparison is off: `=`,
// `<`, `>` and `<=` compare with the prefix rule (a = b holds when b is a
// prefix of a, b empty included); `==` compares length and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.h"

namespace tallix::rt {

// The largest string size: a concatenation (or SPACE, STRTRAN) whose result
// would be longer raises the string overflow error (BASE 3/1209).
inline constexpr size_t kMaxStringSize = size_t{1} << 24;  // 16 MiB

// Byte-wise helpers.
std::string space(int64_t n);
std::string strtran(std::string_view s, std::string_view search, std::string_view replace);
// Trailing spaces (32) only; a long run of them (a space-filled field) is
// passed over many bytes at a time.
std::string_view trim(std::string_view s);
std::string_view ltrim(std::string_view s);  // leading 9, 10, 13, 32
std::string_view substr(std::string_view s, int64_t start);
std::string_view substr(std::string_view s, int64_t start, int64_t count);
std::string upper(std::string_view s);
// UPPER of one byte: only "a" to "z" move, by 32.
inline char upperChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return static_cast<char>(static_cast<unsigned char>(u - 'a') < 26 ? u - 32 : u);
}
// UPPER in place over n bytes.
void upperInPlace(char* p, size_t n);
int asc(std::string_view s);
int64_t at(std::string_view needle, std::string_view s);
// STR of a whole number: right-aligned in exactly `width` bytes (10 when
// width <= 0); width asterisks when sign and digits do not fit.
std::string str(int64_t n, int64_t width);
// STR with decimals, as N fields store numbers: rounded half away from zero to
// `decimals` places (shown after a "."), right-aligned in `width` bytes (10
// when width <= 0), "-" before the first digit; width asterisks when it does
// not fit or n is not finite. A value that rounds to zero has no sign.
std::string str(double n, int64_t width, int64_t decimals);
Value val(std::string_view s);
// -1, 0, 1 by the rules of exact comparison off.
int compareInexact(std::string_view a, std::string_view b);

// The operations on Values.
Value SPACE(const Value& n);
Value STRTRAN(const Value& s, const Value& search, const Value& replace);
Value LEN(const Value& s);
Value TRIM(const Value& s);
Value LTRIM(const Value& s);
Value SUBSTR(const Value& s, const Value& start);
Value SUBSTR(const Value& s, const Value& start, const Value& count);
Value UPPER(const Value& s);
Value ASC(const Value& s);
Value AT(const Value& needle, const Value& s);
Value STR(const Value& n, const Value& width);
Value VAL(const Value& s);
Value PLUS(const Value& a, const Value& b);  // concatenation (and number addition)

// Comparisons: two strings or two numbers; other pairings raise the BASE
// argument error of the operator.
bool EQ(const Value& a, const Value& b);       // =
bool EXACTEQ(const Value& a, const Value& b);  // ==
bool LT(const Value& a, const Value& b);       // <
bool GT(const Value& a, const Value& b);       // >
bool LE(const Value& a, const Value& b);       // <=

}  // namespace tallix::rt
