// Encoding of C and N values inside a record.
//
// C: the value's bytes, cut at or padded with spaces to the field length.
// N: the text STR(value, length, decimals) gives: right-aligned with leading
//    spaces, "-" directly before the first digit, "." and `decimals` digits
//    when decimals > 0; a value that does not fit is `length` asterisks.
//    Read back: leading spaces, tabs, CR and LF skipped, optional sign, digits,
//    optional "." and digits; parsing stops at the first other byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.h"

namespace tallix::table {

// The N text of `v` in `length` bytes with `decimals` decimals; false (and
// `length` asterisks in out) when it does not fit.
bool encodeNumber(const Value& v, uint32_t length, uint32_t decimals, std::string& out);

// The number an N field's bytes hold, with the field's display width rules:
// decimals 0 gives an integer of width `length` (fractional of that width when
// the text holds a "." or does not fit 64 bits); decimals > 0 a fractional
// number of width length - decimals - 1.
Value decodeNumber(std::string_view text, uint32_t length, uint32_t decimals);

}  // namespace tallix::table
