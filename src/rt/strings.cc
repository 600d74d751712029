// String primitives and comparison rules (see strings.h). The byte-wise
// helpers allocate nothing beyond their result; the Value operations check the
// kinds of their arguments and raise the BASE errors with substitution, the
// handler's value becoming the result.
#include "rt/strings.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "error/error.h"

namespace tallix::rt {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Number of bytes STRTRAN produces, without building it.
size_t strtranSize(std::string_view s, std::string_view search, std::string_view replace) {
  // The same test as in strtran, so that the size foretold matches the string built.
  if (search.empty() || search.size() > s.size()) return s.size();
  // Matches do not overlap: in "aaaaa" the search "aa" is found twice, and replacing it with "b"
  // gives 5 - 4 + 2 = 3 bytes, "bba".
  size_t count = 0;
  for (size_t p = s.find(search); p != std::string_view::npos;
       p = s.find(search, p + search.size()))
    ++count;
  return s.size() - count * search.size() + count * replace.size();
}

// The arguments travel with the error for the handler to see. The value it substitutes is returned
// as it is, so it may be of another kind than the operation normally gives.
Value raiseBase(error::Gen gencode, error::BaseSubcode subcode, const char* op,
                std::initializer_list<Value> args) {
  error::Error e = error::makeError("BASE", gencode, subcode, error::kCanSubstitute, {}, op);
  e.args.assign(args.begin(), args.end());
  return error::raiseSubstitute(e);
}

Value argError(error::BaseSubcode subcode, const char* op, std::initializer_list<Value> args) {
  return raiseBase(error::kGenArgument, subcode, op, args);
}

Value overflowError(const char* op, std::initializer_list<Value> args) {
  return raiseBase(error::kGenStringOverflow, error::kBaseStringOverflow, op, args);
}

// -1, 0, 1 for two numbers by value, whole and floating-point alike.
int compareNumbers(const Value& a, const Value& b) {
  // Whole numbers are compared as such, because doubles merge neighbours above 2^53:
  // 9007199254740993 would equal 9007199254740992.
  if (a.isInteger() && b.isInteger()) {
    int64_t x = a.asInt(), y = b.asInt();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  double x = a.asDouble(), y = b.asDouble();
  return x < y ? -1 : x > y ? 1 : 0;
}

bool bothStrings(const Value& a, const Value& b) {
  return a.isString() && b.isString();
}
bool bothNumbers(const Value& a, const Value& b) {
  return a.isNumber() && b.isNumber();
}

}  // namespace

// ---- Byte-wise helpers ----

std::string space(int64_t n) {
  return n <= 0 ? std::string() : std::string(size_t(n), ' ');
}

std::string strtran(std::string_view s, std::string_view search, std::string_view replace) {
  if (search.empty() || search.size() > s.size()) return std::string(s);
  std::string out;
  // The exact size is reserved, so the appends below never reallocate.
  out.reserve(strtranSize(s, search, replace));
  size_t from = 0;
  for (size_t p = s.find(search); p != std::string_view::npos; p = s.find(search, from)) {
    out.append(s.data() + from, p - from);
    out.append(replace);
    // The search goes on behind the match in the source, never in the replacement, so turning "a"
    // into "aa" comes to an end.
    from = p + search.size();
  }
  out.append(s.data() + from, s.size() - from);
  return out;
}

// Returns a view into `s`, valid only as long as its bytes are. Only spaces are cut here, whereas
// ltrim also skips tabs and line ends.
std::string_view trim(std::string_view s) {
  constexpr uint64_t kSpaces = 0x2020202020202020;
  const char* p = s.data();
  size_t n = s.size();
  // 32 bytes a step while they are all spaces, then 8, then single bytes.
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p + n - 32, 32);
    // XOR leaves zero only where all eight bytes are spaces. A block that fails is left to the
    // smaller steps: 45 trailing spaces go as 32, then 8, then 5 single ones.
    if (((w[0] ^ kSpaces) | (w[1] ^ kSpaces) | (w[2] ^ kSpaces) | (w[3] ^ kSpaces)) != 0) break;
    n -= 32;
  }
  while (n >= 8) {
    // memcpy permits the load at any address; a cast pointer would need alignment.
    uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    if (w != kSpaces) break;
    n -= 8;
  }
  while (n > 0 && p[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string_view ltrim(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return s.substr(i);
}

std::string_view substr(std::string_view s, int64_t start) {
  // The count is cut to what remains, so INT64_MAX means "to the end".
  return substr(s, start, INT64_MAX);
}

std::string_view substr(std::string_view s, int64_t start, int64_t count) {
  const int64_t len = static_cast<int64_t>(s.size());
  // Positions count from 1, 0 is taken as 1, and negative ones count from the end: for "hello" and
  // -2 this is 5 - 2 + 1 = 4, giving "lo". A start before the beginning, such as -9, is moved to
  // 1.
  int64_t pos = start >= 1 ? start : start == 0 ? 1 : len + start + 1;
  if (pos < 1) pos = 1;
  if (pos > len || count <= 0) return {};
  // Comparing the count with the rest avoids pos + count, which would overflow for INT64_MAX.
  int64_t rest = len - pos + 1;
  return s.substr(size_t(pos - 1), size_t(count < rest ? count : rest));
}

std::string upper(std::string_view s) {
  std::string out(s);
  upperInPlace(out.data(), out.size());
  return out;
}

void upperInPlace(char* p, size_t n) {
  // The upper-case rule as arithmetic, which the compiler vectorises.
  for (size_t i = 0; i < n; ++i) p[i] = upperChar(p[i]);
}

int asc(std::string_view s) {
  // Through unsigned char, bytes from 128 up give 128 to 255 and not negative numbers.
  return s.empty() ? 0 : static_cast<unsigned char>(s[0]);
}

int64_t at(std::string_view needle, std::string_view s) {
  // An empty needle counts as not found.
  if (needle.empty() || needle.size() > s.size()) return 0;
  size_t p = s.find(needle);
  // From 0-based to 1-based: "lo" in "hello" is found at index 3 and gives 4, leaving 0 free for
  // "not found".
  return p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + 1;
}

std::string str(int64_t n, int64_t width) {
  if (width <= 0) width = 10;
  // The longest 64-bit number takes 20 characters with its sign, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  size_t len = size_t(r.ptr - buf);
  // A number that does not fit fills its field with stars rather than losing digits: 12345 in
  // width 4 gives "****", while 42 in width 5 gives "   42".
  if (static_cast<int64_t>(len) > width) return std::string(size_t(width), '*');
  std::string out(size_t(width) - len, ' ');
  out.append(buf, len);
  return out;
}

std::string str(double n, int64_t width, int64_t decimals) {
  if (width <= 0) width = 10;
  if (decimals < 0) decimals = 0;
  const size_t w = size_t(width), dec = size_t(decimals);
  // Not finite, or no room for "0." and the decimals.
  if (!std::isfinite(n) || (dec > 0 && dec + 2 > w)) return std::string(w, '*');
  // The shortest decimal text that reads back as |n|, rounded as text so that
  // 2.675 rounds to 2.68 as written.
  char buf[400];
  // Fixed notation takes up to 309 whole digits for the largest doubles and about 326 characters
  // for the tiniest, so the buffer is large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(n), std::chars_format::fixed);
  std::string_view text(buf, size_t(r.ptr - buf));
  size_t dot = text.find('.');
  std::string ip(text.substr(0, dot));
  std::string fp(dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1));
  // The first dropped digit decides, and must be read before resize cuts it off. For 2.675 with
  // two decimals `fp` is "675", the '5' rounds up and "67" becomes "68". Missing decimals are
  // filled with zeros.
  bool up = fp.size() > dec && fp[dec] >= '5';
  fp.resize(dec, '0');
  if (up) {
    // Carries through nines from the right, first in the decimals, then in the whole part: 9.996
    // with two decimals turns "99" into "00" and "9" into "0", then puts a 1 in front for "10.00".
    // Without decimals the carry starts in the whole part.
    size_t i = dec;
    while (i > 0 && fp[i - 1] == '9') fp[--i] = '0';
    if (i > 0) {
      ++fp[i - 1];
    } else {
      size_t j = ip.size();
      while (j > 0 && ip[j - 1] == '9') ip[--j] = '0';
      if (j > 0)
        ++ip[j - 1];
      else
        ip.insert(ip.begin(), '1');
    }
  }
  // Judged after rounding, so -0.004 with two decimals shows "0.00" without a minus sign.
  bool zero = ip.find_first_not_of('0') == std::string::npos &&
              fp.find_first_not_of('0') == std::string::npos;
  // Sign, whole digits, and the point with its decimals; this may exceed the width only now, after
  // a carry added a digit.
  size_t len = (n < 0 && !zero) + ip.size() + (dec > 0 ? dec + 1 : 0);
  if (len > w) return std::string(w, '*');
  std::string out(w - len, ' ');
  if (n < 0 && !zero) out += '-';
  out += ip;
  if (dec > 0) {
    out += '.';
    out += fp;
  }
  return out;
}

Value val(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  // The digits must follow the sign directly: "- 5" finds none and gives 0.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  const size_t start = i;
  size_t intDigits = 0, fracDigits = 0;
  bool dot = false;
  // Reads up to the first character that does not fit, so "12abc" gives 12 and "1.2.3" gives 1.2.
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]))
      ++(dot ? fracDigits : intDigits);
    else if (s[i] == '.' && !dot)
      dot = true;
    else
      break;
  }
  if (intDigits + fracDigits == 0) return Value::integer(0);
  std::string_view text = s.substr(start, i - start);
  if (!dot) {
    // Whole number while it fits 64 bits (-2^63 included).
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    bool fits = true;
    for (char c : text) {
      uint64_t d = uint64_t(c - '0');
      // Asks whether v * 10 + d would pass the limit without computing it. For 9223372036854775808
      // the last digit fails when positive and the number becomes floating-point; with a minus
      // sign the limit is one higher and it fits.
      if (v > (limit - d) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + d;
    }
    if (fits) {
      // Negated while unsigned, where wrapping is defined, so 2^63 turns into the smallest 64-bit
      // number without signed overflow.
      int64_t n = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
      return Value::integer(n, intDigits + neg > 10 ? 20 : 10);
    }
  }
  std::string t;
  t.reserve(text.size() + 2);
  // Digits are put on both sides of the point: ".5" is parsed as "0.5" and "5." as "5.0".
  if (intDigits == 0) t += '0';
  t.append(text);
  if (dot && fracDigits == 0) t += '0';
  double d = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), d).ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinite when a whole digit is not 0, else 0.
    std::string_view whole = text.substr(0, intDigits);
    d = whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : HUGE_VAL;
  }
  if (neg) d = -d;
  // The width counts whole digits and the sign, at least 10; the decimals are kept as typed, so
  // "3.140" carries three.
  int width = static_cast<int>(intDigits + neg);
  return Value::number(d, width < 10 ? 10 : width, static_cast<int>(fracDigits));
}

// The right operand sets how much is compared: "abc" against "ab" gives 0, but "ab" against "abc"
// gives -1. Swapping the operands therefore changes the result, and this is no ordering to sort
// by.
int compareInexact(std::string_view a, std::string_view b) {
  // An empty right side equals everything, even another empty string, so it must be tested before
  // the empty left side.
  if (b.empty()) return 0;
  if (a.empty()) return -1;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp compares bytes as unsigned, so those from 128 up sort after ASCII.
  int r = std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : 0;
}

// ---- The operations on Values ----

Value SPACE(const Value& n) {
  if (!n.isNumber()) return argError(error::kBaseArgSpace, "SPACE", {n});
  int64_t k = n.asInt();
  // Checked before the string is allocated. Zero and negative counts pass and give an empty
  // string.
  if (k > 0 && uint64_t(k) > kMaxStringSize) return overflowError("SPACE", {n});
  return Value::string(space(k));
}

Value STRTRAN(const Value& s, const Value& search, const Value& replace) {
  if (!s.isString() || !search.isString() || !replace.isString())
    return argError(error::kBaseArgStrtran, "STRTRAN", {s, search, replace});
  // The result's length is worked out first, so an oversized one is refused without being built.
  if (strtranSize(s.str(), search.str(), replace.str()) > kMaxStringSize)
    return overflowError("STRTRAN", {s, search, replace});
  return Value::string(strtran(s.str(), search.str(), replace.str()));
}

Value LEN(const Value& s) {
  if (!s.isString()) return argError(error::kBaseArgLen, "LEN", {s});
  return Value::integer(static_cast<int64_t>(s.str().size()));
}

Value TRIM(const Value& s) {
  if (!s.isString()) return argError(error::kBaseArgTrim, "TRIM", {s});
  return Value::string(trim(s.str()));
}

Value LTRIM(const Value& s) {
  if (!s.isString()) return argError(error::kBaseArgLtrim, "LTRIM", {s});
  return Value::string(ltrim(s.str()));
}

Value SUBSTR(const Value& s, const Value& start) {
  if (!s.isString() || !start.isNumber())
    return argError(error::kBaseArgSubstr, "SUBSTR", {s, start});
  return Value::string(substr(s.str(), start.asInt()));
}

Value SUBSTR(const Value& s, const Value& start, const Value& count) {
  // A nil count means the rest of the string; an error raised from there carries only two
  // arguments.
  if (count.isNil()) return SUBSTR(s, start);
  if (!s.isString() || !start.isNumber() || !count.isNumber())
    return argError(error::kBaseArgSubstr, "SUBSTR", {s, start, count});
  return Value::string(substr(s.str(), start.asInt(), count.asInt()));
}

Value UPPER(const Value& s) {
  if (!s.isString()) return argError(error::kBaseArgUpper, "UPPER", {s});
  return Value::string(upper(s.str()));
}

Value ASC(const Value& s) {
  if (!s.isString()) return argError(error::kBaseArgAsc, "ASC", {s});
  return Value::integer(asc(s.str()));
}

Value AT(const Value& needle, const Value& s) {
  if (!bothStrings(needle, s)) return argError(error::kBaseArgAt, "AT", {needle, s});
  return Value::integer(at(needle.str(), s.str()));
}

Value STR(const Value& n, const Value& width) {
  if (!n.isNumber() || !(width.isNumber() || width.isNil()))
    return argError(error::kBaseArgStr, "STR", {n, width});
  // Nil gives width 10 here; zero and negative widths become 10 inside str.
  int64_t w = width.isNil() ? 10 : width.asInt();
  if (w > 0 && uint64_t(w) > kMaxStringSize) return overflowError("STR", {n, width});
  if (n.isInteger()) return Value::string(str(n.asInt(), w));
  // No decimals are asked for, so a floating-point number is rounded to a whole one: 2.5 gives
  // "3".
  return Value::string(str(n.asDouble(), w, 0));
}

Value VAL(const Value& s) {
  if (!s.isString()) return argError(error::kBaseArgVal, "VAL", {s});
  return val(s.str());
}

Value PLUS(const Value& a, const Value& b) {
  if (bothStrings(a, b)) {
    // Subtracting from the limit avoids a sum that could wrap; it relies on b being within the
    // limit itself.
    if (a.str().size() > kMaxStringSize - b.str().size()) return overflowError("+", {a, b});
    std::string out;
    out.reserve(a.str().size() + b.str().size());
    out.append(a.str());
    out.append(b.str());
    return Value::string(std::move(out));
  }
  if (bothNumbers(a, b)) {
    int64_t sum;
    // A sum beyond 64 bits falls through to the floating-point addition instead of wrapping. The
    // result takes the larger width, and below also the larger number of decimals.
    if (a.isInteger() && b.isInteger() && !__builtin_add_overflow(a.asInt(), b.asInt(), &sum))
      return Value::integer(sum, a.width() > b.width() ? a.width() : b.width());
    return Value::number(a.asDouble() + b.asDouble(), a.width() > b.width() ? a.width() : b.width(),
                         a.decimals() > b.decimals() ? a.decimals() : b.decimals());
  }
  return argError(error::kBaseArgPlus, "+", {a, b});
}

bool EQ(const Value& a, const Value& b) {
  // "abc" = "ab" holds while "ab" = "abc" does not, since the right side decides the length.
  if (bothStrings(a, b)) return compareInexact(a.str(), b.str()) == 0;
  if (bothNumbers(a, b)) return compareNumbers(a, b) == 0;
  // The handler's substitute is turned into a logical, as the other comparisons do.
  return argError(error::kBaseArgEqual, "=", {a, b}).asLogical();
}

bool EXACTEQ(const Value& a, const Value& b) {
  // Unlike EQ, lengths must agree too, so "abc" == "ab" is false.
  if (bothStrings(a, b)) return a.str() == b.str();
  if (bothNumbers(a, b)) return compareNumbers(a, b) == 0;
  return argError(error::kBaseArgExactEqual, "==", {a, b}).asLogical();
}

bool LT(const Value& a, const Value& b) {
  if (bothStrings(a, b)) return compareInexact(a.str(), b.str()) < 0;
  if (bothNumbers(a, b)) return compareNumbers(a, b) < 0;
  return argError(error::kBaseArgLess, "<", {a, b}).asLogical();
}

bool GT(const Value& a, const Value& b) {
  // A longer left side that merely continues the right one is equal, not greater: "abc" > "ab" is
  // false.
  if (bothStrings(a, b)) return compareInexact(a.str(), b.str()) > 0;
  if (bothNumbers(a, b)) return compareNumbers(a, b) > 0;
  return argError(error::kBaseArgGreater, ">", {a, b}).asLogical();
}

bool LE(const Value& a, const Value& b) {
  // For the same reason "abc" <= "ab" is true.
  if (bothStrings(a, b)) return compareInexact(a.str(), b.str()) <= 0;
  if (bothNumbers(a, b)) return compareNumbers(a, b) <= 0;
  return argError(error::kBaseArgLessEqual, "<=", {a, b}).asLogical();
}

}  // namespace tallix::rt
