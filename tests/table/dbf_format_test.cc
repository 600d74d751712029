/*
 * Checks the on-disk form of a table header in both directions, on bytes in memory with no file
 * opened. Descriptors built by hand go through decodeFields(), and the same helpers give the bytes
 * expected from encodeDescriptors(), so reading and writing are held to one layout. Field lists
 * then go through layoutForCreate(), and a prefilled Header through stamp(). The tests share only
 * the helpers and run in any order.
 */
#include "table/dbf_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tallix::table::dbf {
namespace {

// The length is passed apart so that a name may fill bytes 0 to 10 with no zero byte; a twelfth
// character would be lost under the type at byte 11. For a C field b16 and b17 are the low and
// high length bytes: 0x50, 0x05 is 80 + 5 * 256 = 1360.
std::vector<uint8_t> descriptor(const char* name, size_t nameLen, char type, uint8_t b16,
                                uint8_t b17) {
  std::vector<uint8_t> d(kDescriptorSize, 0);
  std::memcpy(d.data(), name, nameLen);
  d[11] = static_cast<uint8_t>(type);
  d[16] = b16;
  d[17] = b17;
  return d;
}

std::vector<uint8_t> descriptor(const char* name, char type, uint8_t b16, uint8_t b17) {
  return descriptor(name, std::strlen(name), type, b16, b17);
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a read takes of descriptors: names up to a zero byte or 10 bytes,
// trimmed and in upper case; fields up to the terminator, laid out from
// offset 1; a descriptor no table may hold refuses the whole list.
TEST(DbfFormat, DescriptorsDecodeUpToTheTerminator) {
  // Followed by 30 zeros, this pair fills one descriptor's space, so the type X descriptor after
  // it stands where a decoder that ran on would meet it and refuse the list.
  const std::vector<uint8_t> terminator = {0x0D, 0x00};
  struct Case {
    const char* what;
    std::vector<uint8_t> desc;
    bool ok;
    std::vector<std::string> names;
    uint32_t recordLength;
  } cases[] = {
      {"C length in two bytes, N length and decimals",
       join({descriptor("line", 'C', 0x50, 0x05), descriptor("NR", 'N', 10, 2), terminator}),
       true,
       {"LINE", "NR"},
       1 + 1360 + 10},
      {"a ten-byte name without its zero, leading and trailing blanks",
       join({descriptor("ABCDEFGHIJK", 11, 'C', 1, 0), descriptor(" x  ", 'C', 2, 0)}),
       true,
       {"ABCDEFGHIJ", "X"},
       4},
      {"the terminator before the header's end: the rest is not read",
       join({descriptor("A", 'C', 1, 0), terminator, std::vector<uint8_t>(30, 0),
             descriptor("", 'X', 0, 0)}),
       true,
       {"A"},
       2},
      {"the system field _NullFlags",
       join({descriptor("_NullFlags", '0', 1, 0)}),
       true,
       {"_NULLFLAGS"},
       2},
      {"type 0 under another name", join({descriptor("F", '0', 1, 0)}), false, {}, 0},
      {"no name", join({descriptor("", 'C', 1, 0)}), false, {}, 0},
      {"a record longer than 65535",
       join({descriptor("A", 'C', 0xFF, 0xFF), descriptor("B", 'C', 1, 0)}),
       false,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FieldSpec> fields;
    uint32_t recordLength = 0;
    ASSERT_EQ(decodeFields(c.desc, fields, recordLength), c.ok);
    // After a refusal the output arguments are not looked at.
    if (!c.ok) continue;
    ASSERT_EQ(fields.size(), c.names.size());
    // Offset 0 holds the deletion flag, hence also the 1 in each expected record length.
    uint32_t offset = 1;
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].name, c.names[i]);
      EXPECT_EQ(fields[i].offset, offset);
      offset += fields[i].length;
    }
    EXPECT_EQ(recordLength, c.recordLength);
  }
}

// A structure to create: checked field by field (the first one that cannot
// be written decides), then laid out as the file will hold it.
TEST(DbfFormat, CreateLayoutAndItsDescriptors) {
  // The limits are passed narrowly: 1 + 65000 + 535 is 65536, and 2047 descriptors need a header
  // of 32 + 2047 * 32 + 2 = 65538 bytes, more than its two-byte length can hold.
  struct Case {
    const char* what;
    std::vector<FieldSpec> wanted;
    LayoutFault fault;
  } refused[] = {
      {"a type of no descriptor", {{"A", 'C', 1, 0}, {"B", 'X', 300, 0}}, LayoutFault::Type},
      {"an N field over 255", {{"A", 'N', 256, 0}, {"B", 'X', 1, 0}}, LayoutFault::Width},
      {"a record over 65535", {{"A", 'C', 65000, 0}, {"B", 'C', 535, 0}}, LayoutFault::Width},
      {"2047 fields", std::vector<FieldSpec>(2047, FieldSpec{"F", 'C', 1, 0}), LayoutFault::Width},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::vector<FieldSpec> fields;
    uint32_t recordLength = 0;
    EXPECT_EQ(layoutForCreate(c.wanted, fields, recordLength), c.fault);
  }

  std::vector<FieldSpec> fields;
  uint32_t recordLength = 0;
  // Names are cut to ten characters, a C field drops its decimals, and 999 decimals are capped at
  // 255. The record is 1 + 300 + 10 = 311 bytes.
  ASSERT_EQ(
      layoutForCreate({{"longfieldname", 'C', 300, 4}, {"nr", 'N', 10, 999}}, fields, recordLength),
      LayoutFault::None);
  EXPECT_EQ(recordLength, 311u);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "LONGFIELDN");
  EXPECT_EQ(fields[0].decimals, 0u);
  EXPECT_EQ(fields[1].offset, 301u);
  EXPECT_EQ(fields[1].decimals, 255u);
  EXPECT_EQ(headerLengthFor(fields.size()), 98u);
  // The end-of-file mark comes along but is not counted in the header length of 98.
  EXPECT_EQ(encodeDescriptors(fields), join({descriptor("LONGFIELDN", 'C', 0x2C, 0x01),
                                             descriptor("NR", 'N', 10, 255),
                                             {0x0D, 0x00, kEofMark}}));
}

// The header written: version 0x03, the date, count and lengths; the flags
// kept to bit 0; reserved bytes and the code page as they were.
TEST(DbfFormat, HeaderStampKeepsWhatItDoesNotWrite) {
  Header h;
  // Distinct values from 0xA0 up, none of them used in the stamped bytes, show any byte moved or
  // overwritten.
  for (uint8_t i = 0; i < kHeaderSize; ++i) h.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> want(h.bytes, h.bytes + kHeaderSize);
  // The month is stored from 1 though tm_mon counts from 0; numbers go low byte first.
  const uint8_t front[] = {0x03, 125, 1, 31, 0x04, 0x03, 0x02, 0x01, 98, 0, 0x5B, 0x05};
  std::copy(std::begin(front), std::end(front), want.begin());
  want[28] = 0;  // was 0xBC: bit 0 clear
  std::tm day{};
  day.tm_year = 125;
  day.tm_mon = 0;
  day.tm_mday = 31;
  h.stamp(day, 0x01020304, 98, 0x055B);
  EXPECT_EQ(std::vector<uint8_t>(h.bytes, h.bytes + kHeaderSize), want);
  EXPECT_EQ(h.headerLength(), 98u);
  EXPECT_EQ(h.descriptorBytes(), 64u);
  EXPECT_TRUE(h.accepted());
  h.bytes[0] = 0x04;
  EXPECT_FALSE(h.accepted());
}

}  // namespace
}  // namespace tallix::table::dbf
