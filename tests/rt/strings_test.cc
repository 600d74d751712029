/*
 * Checks the string functions at two levels: the plain forms on std::string and machine numbers,
 * and the upper-case forms that take Value operands. Tables of cases pin the edges of the plain
 * forms, and shorter tests show that the Value forms agree with them. The last tests run on a
 * fixture that installs its own error handler, which records each raise in seen_ and hands back
 * answer_ as the substitute result. Those tests set answer_ before the failing call and clear
 * seen_ between calls, so that counts and indexes into seen_ refer to the latest step.
 */
#include "rt/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "error/error.h"

namespace tallix::rt {
namespace {

using namespace std::string_literals;

const std::string CR = "\r", LF = "\n";
Value S(const std::string& s) {
  return Value::string(s);
}
Value N(int64_t n) {
  return Value::integer(n);
}

TEST(Strings, SpaceTrimLtrim) {
  EXPECT_EQ(space(3), "   ");
  EXPECT_EQ(space(0), "");
  EXPECT_EQ(space(-4), "");
  struct Case {
    std::string in, trimmed, ltrimmed;
  };
  // The "\x1" "a" literals are split because a hex escape takes every hex digit that follows:
  // "\x1a" would be the single byte 0x1A. The s suffix keeps the bytes from a NUL onwards, which a
  // plain literal would lose on conversion to std::string.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"   ", "", ""},
      {"ab  ", "ab", "ab  "},
      {"ab\t", "ab\t", "ab\t"},            // a trailing tab stays
      {"ab \t ", "ab \t", "ab \t "},       // only the spaces behind the tab go
      {"\t\r\n ab ", "\t\r\n ab", "ab "},  // LTRIM takes the four kinds in any mix
      {"\t \r\n", "\t \r\n", ""},
      {"\x1"
       "a",
       "\x1"
       "a",
       "\x1"
       "a"},  // other control bytes are no blanks
      {"a\0 "s, "a\0"s, "a\0 "s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(ltrim(c.in), c.ltrimmed) << c.in;
  }
}

TEST(Strings, Substr) {
  struct Case {
    std::string s;
    int64_t start;
    int64_t count;  // INT64_MIN: the two-argument form
    std::string want;
  };
  const int64_t none = INT64_MIN;
  // Positions count from 1, and a negative start counts from the end: -3 in "ABC" is the first
  // byte, so a count of 2 gives "AB". A start of 0 acts as 1. The cases near the 64-bit limits
  // catch arithmetic such as start + count, which would overflow for 2 and INT64_MAX.
  const std::vector<Case> cases = {
      {"ABC", 4, none, ""},        {"ABC", 2, 0, ""},
      {"ABC", 0, 2, "AB"},         {"ABC", -1, none, "C"},
      {"ABC", 2, 9, "BC"},         {"ABC", 1, -1, ""},
      {"ABC", 3, none, "C"},       {"ABC", -3, 2, "AB"},
      {"ABC", -9, 2, "AB"},  // at least 1
      {"ABC", -9, none, "ABC"},    {"", 0, 1, ""},
      {"ABC", INT64_MAX, 1, ""},   {"ABC", INT64_MIN + 1, 1, "A"},
      {"ABC", 2, INT64_MAX, "BC"},
  };
  for (const auto& c : cases) {
    std::string got(c.count == none ? substr(c.s, c.start) : substr(c.s, c.start, c.count));
    EXPECT_EQ(got, c.want) << c.s << " " << c.start << " " << c.count;
  }
}

// A space-filled field: TRIM passes long runs of spaces many bytes at a
// time, so the text's end must be found wherever it falls against those
// steps, and a byte that is no space must stop it anywhere in a run.
TEST(Strings, TrimOfSpaceFilledFields) {
  for (size_t text = 0; text <= 40; ++text) {
    // Lengths one below, at and one above 8 and 32 hit both sides of a step, and the text lengths
    // shift where the run begins.
    for (size_t pad : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{31},
                       size_t{32}, size_t{33}, size_t{64}, size_t{1360}}) {
      std::string s(text, 'x');
      if (text > 0) s[0] = ' ';  // leading spaces stay
      s += std::string(pad, ' ');
      // With text == 1 the only text byte was turned into a space above, so the whole string is
      // blank and nothing remains.
      EXPECT_EQ(trim(s).size(), text == 1 ? 0 : text) << text << "+" << pad;
      // A tab, a NUL or 0xA0 deep in the run ends it there.
      for (char stop : {'\t', '\0', '\xa0'}) {
        // With pad 0 there is no padding byte to overwrite; the index would be the string's end.
        if (pad < 2) continue;
        std::string t = s;
        t[text + pad / 2] = stop;
        // The stop byte is itself kept, hence the + 1: text 5 and pad 8 put it at index 9, and 10
        // bytes remain.
        EXPECT_EQ(trim(t).size(), text + pad / 2 + 1) << text << "+" << pad;
      }
    }
  }
}

// UPPER in place changes the bytes it is given and no others.
TEST(Strings, UpperInPlaceOverAPart) {
  std::string all;
  // Each byte value sits at the index equal to itself, so the loop below can tell from c alone
  // what s[c] held before.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string s = all + "abc";
  upperInPlace(s.data(), 256);
  EXPECT_EQ(s.substr(0, 256), upper(all));
  EXPECT_EQ(s.substr(256), "abc");
  for (int c = 0; c < 256; ++c) {
    const bool lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(static_cast<unsigned char>(s[c]), lower ? c - 32 : c) << c;
  }
}

TEST(Strings, UpperAscAt) {
  EXPECT_EQ(upper("abc#xyz"), "ABC#XYZ");
  EXPECT_EQ(upper("\xe9\xff`{@["), "\xe9\xff`{@[");  // neighbours of the letters stay
  EXPECT_EQ(asc(""), 0);
  // Bytes count as unsigned, so 0xE9 is 233 even where char is signed.
  EXPECT_EQ(asc("\xe9"), 233);
  EXPECT_EQ(asc("\0x"s), 0);
  struct Case {
    std::string needle, s;
    int64_t want;
  };
  // Results are 1-based and name the first match; 0 means none, and an empty needle also counts as
  // not found.
  const std::vector<Case> cases = {
      {" ", "ABC", 0}, {"S ", "CATS ", 4}, {"", "ABC", 0},     {"ABCD", "ABC", 0},
      {"A", "A", 1},   {"B", "ABAB", 2},   {"\0"s, "a\0"s, 2}, {"\xe9", "a\xe9", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.needle, c.s), c.want) << c.needle << "|" << c.s;
}

TEST(Strings, Strtran) {
  struct Case {
    std::string s, search, replace, want;
  };
  const std::vector<Case> cases = {
      {CR + CR + CR, CR + CR, CR, CR + CR},                // no overlap
      {"a" + LF + "b", LF, CR + LF, "a" + CR + LF + "b"},  // replacements not rescanned
      {"ABC", "", "X", "ABC"},
      {"A", "AB", "X", "A"},
      {"aaaa", "aa", "a", "aa"},
      {"xAxAx", "A", "", "xxx"},
      {LF + LF, LF, CR + LF, CR + LF + CR + LF},
      {"abc", "abc", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strtran(c.s, c.search, c.replace), c.want);
}

TEST(Strings, StrWhole) {
  struct Case {
    int64_t n, width;
    std::string want;
  };
  // A number that does not fit fills the whole width with asterisks instead of losing digits.
  // INT64_MIN needs 20 places with its sign, and it has no positive counterpart in 64 bits, so
  // simply negating it would overflow.
  const std::vector<Case> cases = {
      {1, 8, "       1"},
      {99999999, 8, "99999999"},
      {100000000, 8, "********"},
      {-5, 2, "-5"},
      {-5, 1, "*"},
      {0, 1, "0"},
      {42, 0, "        42"},  // width 0 or less stands for 10
      {42, -3, "        42"},
      {INT64_MIN, 20, "-9223372036854775808"},
      {INT64_MIN, 19, "*******************"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.n, c.width), c.want) << c.n << " " << c.width;
}

TEST(Strings, StrDecimals) {
  struct Case {
    double n;
    int64_t width, decimals;
    std::string want;
  };
  // Halves round away from zero: 0.5 gives 1 and -2.5 gives -3. The double nearest 2.675 lies
  // slightly below it, yet 2.68 is wanted, so rounding its exact binary value would fail. Rounding
  // comes before the width check: 99.95 becomes 100.0, five characters, and overflows a width of
  // 4. A result that rounds to zero loses its minus sign.
  const std::vector<Case> cases = {
      {1.5, 6, 2, "  1.50"},   {-1.5, 6, 2, " -1.50"},
      {2.675, 5, 2, " 2.68"},  {-2.5, 3, 0, " -3"},
      {0.5, 3, 0, "  1"},      {9.995, 5, 2, "10.00"},
      {99.95, 4, 1, "****"},   {99.94, 4, 1, "99.9"},
      {-0.001, 5, 2, " 0.00"}, {123, 3, 0, "123"},
      {1234, 3, 0, "***"},     {0.25, 4, 3, "****"},
      {7, 0, 0, "         7"}, {1e20, 21, 0, "100000000000000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(str(c.n, c.width, c.decimals), c.want) << c.n << " " << c.width << " " << c.decimals;
  EXPECT_EQ(str(1.0 / 0.0, 4, 0), "****");
}

TEST(Strings, Val) {
  struct Case {
    std::string s;
    double want;
    bool whole;
  };
  // Parsing stops at the first byte that cannot continue a plain decimal number. Exponents and hex
  // prefixes are not understood, so "1E5" is 1 and "0X1F" is 0, where strtod would read 100000 and
  // 31.
  const std::vector<Case> cases = {
      {" 12", 12, true},  {"1.5X", 1.5, false}, {"-3", -3, true},      {"1E5", 1, true},
      {"2ND", 2, true},   {"007", 7, true},     {"0X1F", 0, true},     {"A1", 0, true},
      {"", 0, true},      {"+4", 4, true},      {"\t\r\n 8", 8, true}, {"1.2.3", 1.2, false},
      {".5", 0.5, false}, {"-", 0, true},       {"- 3", 0, true},      {"12 34", 12, true},
      {"1,5", 1, true},
  };
  for (const auto& c : cases) {
    Value v = val(c.s);
    ASSERT_TRUE(v.isNumber()) << c.s;
    EXPECT_EQ(v.asDouble(), c.want) << c.s;
    EXPECT_EQ(v.isInteger(), c.whole) << c.s;
  }
  // The 64-bit edges: whole up to the range, floating-point beyond it.
  EXPECT_EQ(val("9223372036854775807").asInt(), INT64_MAX);
  EXPECT_TRUE(val("9223372036854775807").isInteger());
  // The magnitude here is one more than INT64_MAX, so a range check that ignores the sign would
  // wrongly turn this value into floating point.
  EXPECT_EQ(val("-9223372036854775808").asInt(), INT64_MIN);
  EXPECT_TRUE(val("-9223372036854775808").isInteger());
  Value big = val("9223372036854775808");
  EXPECT_FALSE(big.isInteger());
  EXPECT_DOUBLE_EQ(big.asDouble(), 9223372036854775808.0);
  Value huge = val("-123456789012345678901234567890");
  EXPECT_FALSE(huge.isInteger());
  EXPECT_DOUBLE_EQ(huge.asDouble(), -1.2345678901234568e29);
  // 400 nines exceed the largest double, about 1.8e308, so the result is infinity.
  EXPECT_EQ(val(std::string(400, '9')).asDouble(), HUGE_VAL);
}

TEST(Strings, InexactComparison) {
  struct Case {
    std::string a, b;
    int want;  // compareInexact
  };
  // The right operand sets the length compared: "ABC" against "AB" is 0, but "AB" against "ABC" is
  // -1. Equality is therefore not symmetric, and swapping operands changes results. The shorter
  // left side is not padded, so "" is less than " ". Bytes compare unsigned, which puts 0xE9 after
  // "z".
  const std::vector<Case> cases = {
      {"", " ", -1},    {" ", " ", 0},     {"  ", " ", 0},    {"A", " ", 1},
      {"ABC", "AB", 0}, {"AB", "ABC", -1}, {"X", "", 0},      {"", "", 0},
      {" ", "A", -1},   {"\xe9", "z", 1},  {"\x1f", " ", -1}, {"AB", "AC", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareInexact(c.a, c.b), c.want) << "'" << c.a << "' '" << c.b << "'";
    EXPECT_EQ(EQ(S(c.a), S(c.b)), c.want == 0);
    EXPECT_EQ(LT(S(c.a), S(c.b)), c.want < 0);
    EXPECT_EQ(GT(S(c.a), S(c.b)), c.want > 0);
    EXPECT_EQ(LE(S(c.a), S(c.b)), c.want <= 0);
    // Exact equality needs the same length too, so "ABC" and "AB" are EQ but not EXACTEQ.
    EXPECT_EQ(EXACTEQ(S(c.a), S(c.b)), c.a == c.b);
  }
  // The procedures' tests.
  EXPECT_TRUE(EQ(S(space(80)), SPACE(N(80))));
  EXPECT_FALSE(GT(S(space(10)), SPACE(N(10))));
  EXPECT_TRUE(GT(S("         x"), SPACE(N(10))));
  // TRIM leaves "", which sorts before a single space; this is how a blank value can be told by
  // comparison.
  EXPECT_TRUE(LT(TRIM(S("   ")), S(" ")));
}

TEST(Strings, NumbersCompareByValue) {
  EXPECT_TRUE(EQ(N(2), Value::number(2.0, 10, 1)));
  EXPECT_TRUE(LT(N(2), Value::number(2.5, 10, 1)));
  // As doubles both operands would become 2^63 and compare equal.
  EXPECT_TRUE(GT(N(INT64_MAX), N(INT64_MAX - 1)));  // no rounding through double
  EXPECT_TRUE(LE(N(3), N(3)));
  EXPECT_TRUE(EXACTEQ(N(3), N(3)));
}

TEST(Strings, ValueOperations) {
  EXPECT_EQ(SPACE(N(2)).str(), "  ");
  EXPECT_EQ(STRTRAN(S("a\nb"), S(LF), S(CR + LF)).str(), "a\r\nb");
  EXPECT_EQ(LEN(S("a\0b"s)).asInt(), 3);
  EXPECT_EQ(SUBSTR(S("ABC"), N(2)).str(), "BC");
  EXPECT_EQ(SUBSTR(S("ABC"), N(2), N(1)).str(), "B");
  EXPECT_EQ(SUBSTR(S("ABC"), N(2), Value()).str(), "BC");  // nil count: to the end
  EXPECT_EQ(UPPER(S("ab")).str(), "AB");
  EXPECT_EQ(ASC(S("\xff")).asInt(), 255);
  EXPECT_EQ(AT(S("C"), S("ABC")).asInt(), 3);
  EXPECT_EQ(STR(N(5), N(3)).str(), "  5");
  EXPECT_EQ(STR(Value::number(2.5, 10, 1), N(3)).str(), "  3");
  EXPECT_EQ(VAL(S("17")).asInt(), 17);
  EXPECT_EQ(PLUS(S("ab"), S("")).str(), "ab");
  EXPECT_EQ(PLUS(S(""), S("cd")).str(), "cd");
  EXPECT_EQ(PLUS(S("ab"), S("cd")).str(), "abcd");
  EXPECT_EQ(PLUS(N(2), N(3)).asInt(), 5);
  // A sum past the 64-bit range turns into floating point instead of wrapping round to a negative
  // number.
  Value ov = PLUS(N(INT64_MAX), N(1));
  EXPECT_FALSE(ov.isInteger());
  EXPECT_DOUBLE_EQ(ov.asDouble(), 9223372036854775808.0);
}

// Records every error raised and answers with a fixed substitute.
class RaisedErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads answer_ at the time of each raise, so a test may change it between calls.
    // The error is copied into seen_ because the handler only gets a reference to it.
    saved_ = error::ERRORBLOCK([this](error::Error& e) {
      seen_.push_back(e);
      return answer_;
    });
  }
  void TearDown() override {
    // The installed handler holds this, so it must be replaced before the fixture is destroyed. If
    // none was set before, one that answers nil takes its place.
    error::ERRORBLOCK(saved_ ? saved_ : [](error::Error&) { return Value(); });
  }

  error::Handler saved_;
  std::vector<error::Error> seen_;
  Value answer_;
};

TEST_F(RaisedErrors, WrongKindsRaiseBaseArgumentErrorWithTheirSubcodes) {
  struct Case {
    int subcode;
    std::string op;
    std::function<Value()> call;
  };
  const Value n = N(1), s = S("x");
  // Comparisons return bool; wrapping them lets every case share the type std::function<Value()>.
  auto b = [](bool x) { return Value::logical(x); };
  const std::vector<Case> cases = {
      {1098, "VAL", [&] { return VAL(n); }},
      {1099, "STR", [&] { return STR(s, n); }},
      {1099, "STR", [&] { return STR(n, s); }},
      {1100, "TRIM", [&] { return TRIM(n); }},
      {1101, "LTRIM", [&] { return LTRIM(Value()); }},
      {1102, "UPPER", [&] { return UPPER(n); }},
      {1105, "SPACE", [&] { return SPACE(s); }},
      {1107, "ASC", [&] { return ASC(n); }},
      {1108, "AT", [&] { return AT(s, n); }},
      {1110, "SUBSTR", [&] { return SUBSTR(s, s); }},
      {1110, "SUBSTR", [&] { return SUBSTR(n, n, n); }},
      {1111, "LEN", [&] { return LEN(n); }},
      {1126, "STRTRAN", [&] { return STRTRAN(s, n, s); }},
      {1070, "==", [&] { return b(EXACTEQ(s, n)); }},
      {1071, "=", [&] { return b(EQ(n, s)); }},
      {1073, "<", [&] { return b(LT(s, Value())); }},
      {1074, "<=", [&] { return b(LE(s, n)); }},
      {1075, ">", [&] { return b(GT(n, s)); }},
      {1081, "+", [&] { return PLUS(s, n); }},
  };
  answer_ = S("substitute");
  for (const auto& c : cases) {
    seen_.clear();
    Value r = c.call();
    // Stops the test here when nothing was raised, since seen_[0] is read next.
    ASSERT_EQ(seen_.size(), 1u) << c.op;
    const error::Error& e = seen_[0];
    EXPECT_EQ(e.subsystem, "BASE");
    EXPECT_EQ(e.gencode, 1);
    EXPECT_EQ(e.description, "Argument error");
    EXPECT_EQ(e.subcode, c.subcode) << c.op;
    EXPECT_EQ(e.operation, c.op);
    EXPECT_TRUE(e.canSubstitute());
    EXPECT_FALSE(e.canRetry());
    EXPECT_FALSE(e.args.empty());
    // A comparison yields a bool and cannot carry the text substitute, so its result is left out
    // here; the logical substitute is tried after the loop.
    if (!r.isLogical()) {
      EXPECT_EQ(r.str(), "substitute") << c.op;  // the substitute is the result
    }
  }
  answer_ = Value::logical(true);
  EXPECT_TRUE(LT(s, n));
}

TEST_F(RaisedErrors, ConcatenationPastTheLargestStringOverflows) {
  answer_ = S("sub");
  const std::string half(kMaxStringSize / 2, 'a');
  // Two halves add up to exactly the limit, which is still allowed; the single byte added below is
  // the first to exceed it.
  Value fits = PLUS(S(half), S(half));
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(fits.str().size(), kMaxStringSize);
  Value r = PLUS(fits, S("b"));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].subsystem, "BASE");
  EXPECT_EQ(seen_[0].gencode, 3);
  EXPECT_EQ(seen_[0].subcode, 1209);
  EXPECT_EQ(seen_[0].description, "String overflow");
  EXPECT_TRUE(seen_[0].canSubstitute());
  EXPECT_EQ(r.str(), "sub");
  // SPACE and STRTRAN keep to the same limit instead of exhausting memory.
  seen_.clear();
  SPACE(N(int64_t{1} << 40));
  // fits consists of nothing but "a", so doubling each one would give twice the limit.
  STRTRAN(fits, S("a"), S("aa"));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].subcode, 1209);
  EXPECT_EQ(seen_[1].subcode, 1209);
}

}  // namespace
}  // namespace tallix::rt
