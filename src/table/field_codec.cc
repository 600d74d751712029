/*
 * Converts between numbers and the decimal text of a fixed-width field. encodeNumber builds the
 * text, using formatFixed for finite doubles, then right-aligns it or fills the field with
 * asterisks. decodeNumber first marks the span that reads as a number, then picks integer or
 * double from the decimals, the point and the size. No state is kept between calls.
 */
#include "table/field_codec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tallix::table {

namespace {

// Decimal text of a floating-point value rounded half away from zero.
std::string formatFixed(double d, uint32_t decimals) {
  if (decimals <= 15) {
    double scale = std::pow(10.0, static_cast<double>(decimals));
    double scaled = std::round(std::fabs(d) * scale);
    // Below 9e15, which is under 2^53, a double holds the scaled integer exactly, so its digits
    // print unchanged; larger values go to to_chars.
    if (scaled < 9e15) {
      // Digits of the scaled value, a point before the last `decimals` of
      // them, at least one digit before the point.
      char digits[24];
      int nd = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(scaled));
      std::string out;
      if (d < 0 && scaled != 0) out.push_back('-');
      // For 0.05 with 2 decimals, scaled is 5, nd 1 and whole -1, so "0." takes one zero before
      // "5"; 12.5 gives 1250, whole 2 and "12.50".
      int whole = nd - static_cast<int>(decimals);
      if (whole <= 0) {
        out.push_back('0');
      } else {
        out.append(digits, static_cast<size_t>(whole));
      }
      if (decimals > 0) {
        out.push_back('.');
        for (int i = whole; i < 0; ++i) out.push_back('0');
        out.append(digits + (whole > 0 ? whole : 0));
      }
      return out;
    }
  }
  char buf[700];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, static_cast<int>(decimals));
  // Text too long for buf becomes 1000 asterisks, so encodeNumber reports a misfit for lengths
  // below 1000.
  if (ec != std::errc()) return std::string(1000, '*');
  std::string s(buf, end);
  if (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

}  // namespace

bool encodeNumber(const Value& v, uint32_t length, uint32_t decimals, std::string& out) {
  std::string text;
  // Integers bypass double, which would lose digits above 2^53.
  if (v.isInteger()) {
    text = std::to_string(v.asInt());
    if (decimals > 0) {
      text.push_back('.');
      text.append(decimals, '0');
    }
  } else if (std::isfinite(v.asDouble())) {
    text = formatFixed(v.asDouble(), decimals);
  } else {
    out.assign(length, '*');
    return false;
  }
  if (text.size() > length) {
    out.assign(length, '*');
    return false;
  }
  out.assign(length - text.size(), ' ');
  out += text;
  return true;
}

Value decodeNumber(std::string_view text, uint32_t length, uint32_t decimals) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  size_t start = i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  size_t intStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  size_t intEnd = i;
  bool dot = false;
  if (i < text.size() && text[i] == '.') {
    dot = true;
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  std::string_view num = text.substr(start, i - start);
  int width = static_cast<int>(length);
  if (decimals > 0) {
    // Length 10 with 2 decimals gives 7, the places before the point.
    int w = static_cast<int>(length) - static_cast<int>(decimals) - 1;
    double d = num.empty() ? 0.0 : std::strtod(std::string(num).c_str(), nullptr);
    return Value::number(d, w < 0 ? 0 : w, static_cast<int>(decimals));
  }
  if (!dot) {
    int64_t n = 0;
    std::string_view digits = text.substr(intStart, intEnd - intStart);
    if (digits.empty()) return Value::integer(0, width);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    (void)p;
    // Digits beyond 64 bits set ec and fall through to the double below.
    if (ec == std::errc()) return Value::integer(neg ? -n : n, width);
  }
  double d = std::strtod(std::string(num).c_str(), nullptr);
  return Value::number(d, width, 0);
}

}  // namespace tallix::table
