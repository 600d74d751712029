/*
 * Pins the exact bytes of index keys and of the header page against literal expectations. A value
 * goes through encodeKey into a buffer of the shape's width, and compareKeys then has to put the
 * resulting bytes in the order of the values. Key shapes, page limits and the header image are
 * checked from plain inputs, and the tests share no state.
 */
#include "index/ntx_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallix::index {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
    s += b;
  }
  return s;
}

std::string encode(const Value& v, KeyShape shape) {
  std::vector<uint8_t> out(shape.width);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns a string.
  EXPECT_TRUE(encodeKey(v, shape, out.data()));
  return hex(out.data(), out.size());
}

// Keys are zero-filled to the width. In a negative key each digit d is stored as 0x2C - d, so -12
// ends in 2B 2A and its leading zeros become 2C.
TEST(NtxKeyEncoding, NumericKeysOfWidthTen) {
  const KeyShape s{KeyType::Numeric, 10, 0};
  struct Case {
    int64_t v;
    const char* bytes;
  } cases[] = {
      {0, "30 30 30 30 30 30 30 30 30 30"},     {3, "30 30 30 30 30 30 30 30 30 33"},
      {12, "30 30 30 30 30 30 30 30 31 32"},    {-3, "2C 2C 2C 2C 2C 2C 2C 2C 2C 29"},
      {-5, "2C 2C 2C 2C 2C 2C 2C 2C 2C 27"},    {-12, "2C 2C 2C 2C 2C 2C 2C 2C 2B 2A"},
      {-1000, "2C 2C 2C 2C 2C 2C 2B 2C 2C 2C"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(Value::integer(c.v), s), c.bytes) << c.v;
}

// Bytewise order must equal numeric order: -12 and -5 first differ in the ninth byte, 2B against
// 2C, so the larger magnitude sorts lower. The highest negative digit byte, 2C, lies below '0'
// (30).
TEST(NtxKeyEncoding, NumericKeysSortInNumericOrder) {
  const KeyShape s{KeyType::Numeric, 10, 0};
  std::vector<int64_t> values = {-1000, -12, -5, -3, 0, 3, 12, 999};
  std::vector<std::vector<uint8_t>> keys;
  for (int64_t v : values) {
    keys.emplace_back(10);
    encodeKey(Value::integer(v), s, keys.back().data());
  }
  for (size_t i = 1; i < keys.size(); ++i)
    EXPECT_LT(compareKeys(keys[i - 1].data(), 10, keys[i].data(), 10, true), 0) << values[i];
}

TEST(NtxKeyEncoding, DecimalKeysAndOverflow) {
  const KeyShape s{KeyType::Numeric, 8, 2};
  EXPECT_EQ(encode(Value::number(12.5, 5, 2), s),
            hex(reinterpret_cast<const uint8_t*>("00012.50"), 8));
  // The decimal point stays 2E; only the digits of 00012.50 are turned round.
  EXPECT_EQ(encode(Value::number(-12.5, 5, 2), s), "2C 2C 2C 2B 2A 2E 27 2C");
  // A number that does not fit its width becomes asterisks.
  EXPECT_EQ(encode(Value::integer(123456789), KeyShape{KeyType::Numeric, 4, 0}), "2A 2A 2A 2A");
}

TEST(NtxKeyEncoding, CharacterAndLogicalKeys) {
  const KeyShape c{KeyType::Character, 150, 0};
  std::vector<uint8_t> a(150), b(150);
  encodeKey(Value::string("AB"), c, a.data());
  // These 202 characters are cut to 150, leaving AB and 148 blanks, just what padding the short
  // string gives.
  encodeKey(Value::string("AB" + std::string(200, ' ')), c, b.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[2], ' ');
  EXPECT_EQ(encode(Value::string("ABCDEF"), KeyShape{KeyType::Character, 3, 0}), "41 42 43");
  EXPECT_EQ(encode(Value::logical(true), KeyShape{KeyType::Logical, 1, 0}), "54");
  EXPECT_EQ(encode(Value::logical(false), KeyShape{KeyType::Logical, 3, 0}), "46 00 00");
  std::vector<uint8_t> out(10);
  // A value of another type is refused, not converted, even when the string holds a number.
  EXPECT_FALSE(encodeKey(Value::integer(1), KeyShape{KeyType::Character, 10, 0}, out.data()));
  EXPECT_FALSE(encodeKey(Value::string("1"), KeyShape{KeyType::Numeric, 10, 0}, out.data()));
}

// A character width is capped at 256, so 300 blanks give 256. For number(0, 5, 2) the width is 5
// digits, the point and 2 decimals, 8 in all.
TEST(NtxKeyShape, WidthAndDecimalsFromTheBlankValue) {
  struct Case {
    Value v;
    KeyType type;
    uint32_t w, d;
  } cases[] = {
      {Value::string(std::string(10, ' ')), KeyType::Character, 10, 0},
      {Value::string(std::string(300, ' ')), KeyType::Character, 256, 0},
      {Value::integer(0, 10), KeyType::Numeric, 10, 0},
      {negate(Value::integer(0, 10)), KeyType::Numeric, 10, 0},
      {Value::number(0, 5, 2), KeyType::Numeric, 8, 2},
      {Value::logical(false), KeyType::Logical, 1, 0},
      {Value::string(""), KeyType::Character, 0, 0},
  };
  for (const Case& c : cases) {
    KeyShape s;
    ASSERT_TRUE(keyShapeOf(c.v, &s));
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.width, c.w);
    EXPECT_EQ(s.decimals, c.d);
  }
  KeyShape s;
  EXPECT_FALSE(keyShapeOf(Value(), &s));
}

TEST(NtxFormat, MaxKeysPerPage) {
  struct Case {
    uint32_t w, m;
  } cases[] = {{10, 50}, {150, 4}, {1, 90}, {256, 2}, {200, 2}, {8, 54}};
  for (const Case& c : cases) EXPECT_EQ(maxKeysFor(c.w), c.m) << c.w;
}

TEST(NtxFormat, CompareKeysExactAndInexact) {
  const auto* abc = reinterpret_cast<const uint8_t*>("ABC");
  const auto* abd = reinterpret_cast<const uint8_t*>("ABD");
  const auto* hi = reinterpret_cast<const uint8_t*>("\xC4");
  const auto* lo = reinterpret_cast<const uint8_t*>("A");
  EXPECT_LT(compareKeys(abc, 3, abd, 3, true), 0);
  EXPECT_EQ(compareKeys(abc, 2, abd, 3, false), 0);  // shorter search key, inexact
  EXPECT_LT(compareKeys(abc, 2, abd, 3, true), 0);
  // Inexact comparison is lenient only towards a shorter first key; a first key that runs on past
  // the second is still greater.
  EXPECT_GT(compareKeys(abc, 3, abc, 2, false), 0);
  EXPECT_GT(compareKeys(hi, 1, lo, 1, true), 0);  // bytes are unsigned
  EXPECT_EQ(compareKeys(abc, 0, abd, 3, false), 0);
}

TEST(NtxFormat, HeaderImage) {
  NtxHeader h;
  h.version = 7;
  h.root = 3072;
  h.nextFree = 2048;
  h.keyWidth = 10;
  h.maxKeys = 50;
  h.keyText = std::string(300, 'x');
  uint8_t p[kPageSize];
  writeHeaderImage(h, p);
  // Numbers are little-endian: root 3072 is 0C00 and is stored as 00 0C 00 00. The 12 00 is the
  // key width plus 8, and the closing 19 00 is 25, half of the 50 keys.
  EXPECT_EQ(hex(p, 22), "06 00 07 00 00 0C 00 00 00 08 00 00 12 00 0A 00 00 00 32 00 19 00");
  EXPECT_EQ(p[22 + 255], 'x');
  // The array was not initialised, so writeHeaderImage itself has to clear what follows the 256
  // bytes kept of the key text.
  for (size_t i = 22 + 256; i < kPageSize; ++i) ASSERT_EQ(p[i], 0) << i;
}

}  // namespace
}  // namespace tallix::index
