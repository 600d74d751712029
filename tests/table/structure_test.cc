/*
 * Creates tables from structure rows, given directly or read from a structure table, and checks
 * the open area, the fields and the bytes on disk. A structure table holds one row per field, and
 * its one-digit-group length column cannot hold a long character field, so such a length is split
 * over FIELD_LEN and FIELD_DEC as length = FIELD_DEC * 256 + FIELD_LEN. The calls in stmt work on
 * the current area, while plain DBCREATE picks the area by its keep-open argument. The tests share
 * the work areas and rec_ of the fixture, so the area selected before a call is part of each case.
 */
#include <gtest/gtest.h>

#include "table/workarea.h"
#include "table_test_util.h"

namespace tallix::table {
namespace {

using testing::AreaTest;
using testing::readBytes;
using testing::S;

Value N(int64_t n) {
  return Value::integer(n);
}

// One row of a structure table, as makeStructureTable writes it: name and type go in unchanged, so
// a test can pass lower case, blanks or an empty name.
struct Row {
  const char* name;
  const char* type;
  int len;
  int dec;  // -1: FIELD_DEC left blank
  bool deleted = false;
};

// Creates the structure table `name` with `rows` and closes it again.
void makeStructureTable(const char* name, const std::vector<Row>& rows) {
  // Without a source the create leaves the empty structure table open in the current area, and the
  // appends below go there. Any table that area held is gone afterwards, and the close at the end
  // leaves the area empty.
  ASSERT_TRUE(stmt::DBCREATE(S(name), Value(), Value(), Value::logical(false), Value()));
  for (const Row& r : rows) {
    ASSERT_TRUE(DBAPPEND());
    FIELDPUT("FIELD_NAME", S(r.name));
    FIELDPUT("FIELD_TYPE", S(r.type));
    FIELDPUT("FIELD_LEN", N(r.len));
    if (r.dec >= 0) FIELDPUT("FIELD_DEC", N(r.dec));
    if (r.deleted) DBDELETE();
  }
  DBCLOSEAREA();
}

// Reads the fields from the file itself, without using a work area. A failed open gives an empty
// list, which the caller's size check then reports.
std::vector<FieldSpec> fieldsOf(const char* name) {
  auto t = TableFile::open(name, false, false);
  return t ? t->fields() : std::vector<FieldSpec>{};
}

using StructureTest = AreaTest;

TEST_F(StructureTest, CreateWithoutFromMakesAnOpenEmptyStructureTable) {
  // Area 1 is empty too, so ending in area 2 shows that the create uses the current area, not the
  // lowest empty one.
  DBSELECTAREA(S("2"));
  ASSERT_TRUE(stmt::DBCREATE(S("tempstru"), Value(), Value(), Value::logical(false), Value()));
  EXPECT_EQ(currentAreaNumber(), 2);
  ASSERT_TRUE(currentArea().table);
  EXPECT_EQ(currentArea().alias, "TEMPSTRU");
  EXPECT_TRUE(DBEOF());
  // 32 bytes of file header, 4 descriptors of 32 and 2 closing bytes make 162; a record is the
  // deletion flag and the fields, 1 + 10 + 1 + 3 + 3 = 18.
  EXPECT_EQ(currentArea().table->headerLength(), 162u);
  EXPECT_EQ(currentArea().table->recordLength(), 18u);
  Structure s = DBSTRUCT();
  ASSERT_EQ(s.size(), 4u);
  const char* names[] = {"FIELD_NAME", "FIELD_TYPE", "FIELD_LEN", "FIELD_DEC"};
  const char* types[] = {"C", "C", "N", "N"};
  const int lens[] = {10, 1, 3, 3};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s[i].name.str(), names[i]);
    EXPECT_EQ(s[i].type.str(), types[i]);
    EXPECT_EQ(s[i].length.asInt(), lens[i]);
    EXPECT_EQ(s[i].decimals.asInt(), 0);
  }
  DBCLOSEAREA();
  // The header's 162 bytes and one end-of-file byte, with no records.
  EXPECT_EQ(readBytes("tempstru.dbf").size(), 163u);
}

TEST_F(StructureTest, CreateFromRowsTurnsLongCharacterRowsIntoLengths) {
  // The decimals of a C row count as 256 each: 5 * 256 + 80 = 1360 for line, 2 * 256 + 10 = 522
  // for c. The N row keeps its decimals as they are, a blank FIELD_DEC counts as 0, and names and
  // types come out trimmed and in upper case.
  makeStructureTable("tempstru", {{"line", "C", 80, 5},
                                  {"nr", "C", 10, -1},
                                  {"c", "c", 10, 2},
                                  {"  amount ", "N", 10, 2},
                                  {"gone", "C", 4, 0, true}});
  DBSELECTAREA(S("3"));
  ASSERT_TRUE(stmt::DBCREATE(S("out"), S("tempstru"), Value(), Value::logical(false), Value()));
  EXPECT_EQ(currentAreaNumber(), 3);
  EXPECT_EQ(currentArea().alias, "OUT");
  Structure s = DBSTRUCT();
  struct Want {
    const char* name;
    const char* type;
    int len, dec;
  };
  const Want want[] = {{"LINE", "C", 1360, 0},
                       {"NR", "C", 10, 0},
                       {"C", "C", 522, 0},
                       {"AMOUNT", "N", 10, 2},
                       {"GONE", "C", 4, 0}};  // a deleted row still counts
  ASSERT_EQ(s.size(), std::size(want));
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].name.str(), want[i].name);
    EXPECT_EQ(s[i].type.str(), want[i].type);
    EXPECT_EQ(s[i].length.asInt(), want[i].len) << want[i].name;
    EXPECT_EQ(s[i].decimals.asInt(), want[i].dec) << want[i].name;
  }
  DBCLOSEAREA();
  std::vector<uint8_t> b = readBytes("out.dbf");
  // The first field descriptor starts at byte 32, after the file header, and has its length at
  // offset 16 and its decimals at 17.
  EXPECT_EQ(b[32 + 16], 0x50);  // 1360 as low byte 0x50, high byte 0x05
  EXPECT_EQ(b[32 + 17], 0x05);
}

TEST_F(StructureTest, FrequencyTableLayoutGoesOutAndBack) {
  ASSERT_TRUE(DBCREATE(S("words"),
                       {{S("NR"), S("C"), N(10), N(0)},
                        {S("BLANK"), S("C"), N(3), N(0)},
                        {S("WORD"), S("C"), N(150), N(0)}},
                       Value(), std::nullopt, Value()));
  EXPECT_FALSE(currentArea().table);  // keep open omitted: closed again
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
  ASSERT_TRUE(stmt::DBCOPYXSTRUCT(S("temp1")));
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_EQ(currentArea().alias, "WORDS");
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("temp1"), Value(), Value(), false));
  FIELDPUT("FIELD_NAME", S("NR"));
  FIELDPUT("FIELD_TYPE", S("N"));
  // The source, temp1, is also the table open in the current area, and its first row has just been
  // changed. The create must see that change, or NR would still be of type C below.
  ASSERT_TRUE(stmt::DBCREATE(S("wrdfrq"), S("temp1"), Value(), Value::logical(false), Value()));
  DBCLOSEAREA();
  std::vector<FieldSpec> f = fieldsOf("wrdfrq");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].type, 'N');
  EXPECT_EQ(f[0].length, 10u);
  EXPECT_EQ(f[2].name, "WORD");
  EXPECT_EQ(f[2].length, 150u);
  // 32 + 3 * 32 + 2 bytes of header and the end-of-file byte: 131.
  EXPECT_EQ(readBytes("wrdfrq.dbf").size(), 131u);
}

TEST_F(StructureTest, CopyStructureExtendedSplitsLongFieldsAndRoundTrips) {
  ASSERT_TRUE(DBCREATE(S("records"),
                       {{S("LINE"), S("C"), N(1360), N(0)}, {S("NR"), S("C"), N(10), N(0)}},
                       Value(), false, Value()));
  EXPECT_EQ(currentArea().alias, "RECORDS");
  DBSELECTAREA(S("2"));  // area 2 must stay untouched by the copy
  ASSERT_TRUE(stmt::DBCREATE(S("other"), Value(), Value(), Value::logical(false), Value()));
  DBSELECTAREA(S("1"));
  // With areas 1 and 2 in use, the copy has to leave both as they were and nothing open in area 3,
  // the lowest empty one.
  ASSERT_TRUE(stmt::DBCOPYXSTRUCT(S("rs")));
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_EQ(currentArea().alias, "RECORDS");
  EXPECT_EQ(areaAt(2).alias, "OTHER");
  EXPECT_FALSE(areaAt(3).table);
  DBSELECTAREA(S("4"));
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("rs"), Value(), Value(), false));
  EXPECT_EQ(FIELDGET("FIELD_NAME").str(), "LINE      ");
  // 1360 = 5 * 256 + 80, so the row holds 80 as length and 5 as decimals; the create from rs below
  // joins them again.
  EXPECT_EQ(FIELDGET("FIELD_LEN").asInt(), 80);
  EXPECT_EQ(FIELDGET("FIELD_DEC").asInt(), 5);
  DBCLOSEAREA();
  ASSERT_TRUE(stmt::DBCREATE(S("back"), S("rs"), Value(), Value::logical(false), Value()));
  Structure s = DBSTRUCT();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].length.asInt(), 1360);
  EXPECT_EQ(s[1].length.asInt(), 10);

  // No table is open in area 9, so there is no structure to copy: the call returns false, makes no
  // file and raises nothing.
  DBSELECTAREA(S("9"));
  EXPECT_FALSE(stmt::DBCOPYXSTRUCT(S("none")));
  EXPECT_FALSE(exists("none.dbf"));
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(StructureTest, CreateRefusesBadStructures) {
  struct Case {
    const char* what;
    Structure rows;
    Value file;
  };
  // Each case breaks one rule in an otherwise valid call. They all have to fail with the same
  // error, 1014, whether the type, the length or the file name is at fault.
  const Case cases[] = {
      {"type X", {{S("A"), S("X"), N(1), N(0)}}, S("bad")},
      {"blank type", {{S("A"), S(" "), N(1), N(0)}}, S("bad")},
      {"empty type", {{S("A"), S(""), N(1), N(0)}}, S("bad")},
      {"N too long", {{S("A"), S("N"), N(256), N(0)}}, S("bad")},
      {"length as text", {{S("A"), S("C"), S("10"), N(0)}}, S("bad")},
      {"no file name", {{S("A"), S("C"), N(1), N(0)}}, Value()},
  };
  // Fills area 1, so that the checks in the loop can tell whether a refused create closed the
  // table there or moved to another area.
  ASSERT_TRUE(DBCREATE(S("w"), {{S("A"), S("C"), N(1), N(0)}}, Value(), false, Value()));
  for (const Case& c : cases) {
    rec_.errors.clear();
    DBSELECTAREA(S("1"));
    EXPECT_THROW(DBCREATE(c.file, c.rows, Value(), true, Value()), error::RunEnd) << c.what;
    ASSERT_EQ(rec_.errors.size(), 1u) << c.what;
    EXPECT_EQ(rec_.errors[0].subsystem, "DBCMD");
    EXPECT_EQ(rec_.errors[0].gencode, 1);
    EXPECT_EQ(rec_.errors[0].subcode, 1014) << c.what;
    EXPECT_EQ(rec_.errors[0].operation, "DBCREATE");
    EXPECT_FALSE(exists("bad.dbf")) << c.what;
    EXPECT_EQ(currentAreaNumber(), 1) << c.what;
    EXPECT_TRUE(currentArea().table) << c.what;  // keep open true: another area was chosen
  }
  rec_.errors.clear();
  // The row list is empty here as well, yet the one error raised is 1015, for the name NOPE, and
  // not the 1014 of the cases above.
  EXPECT_THROW(DBCREATE(S("bad"), {}, S("NOPE"), true, Value()), error::RunEnd);
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subcode, 1015);

  // An empty field name fails without an error; CREATE FROM then leaves the
  // current area empty.
  rec_.errors.clear();
  EXPECT_FALSE(DBCREATE(S("bad"), {{S("  "), S("C"), N(1), N(0)}}, Value(), true, Value()));
  EXPECT_TRUE(rec_.errors.empty());
  EXPECT_FALSE(exists("bad.dbf"));
  makeStructureTable("st", {{"", "C", 5, 0}});
  // Gives the current area a table first, so that finding it empty after the failed create shows
  // that the table was closed.
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("st"), Value(), Value(), false));
  EXPECT_FALSE(stmt::DBCREATE(S("bad"), S("st"), Value(), Value::logical(false), Value()));
  EXPECT_FALSE(currentArea().table);
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(StructureTest, KeepOpenChoosesTheArea) {
  const Structure one = {{S("A"), S("C"), N(1), N(0)}};
  ASSERT_TRUE(DBCREATE(S("x1"), one, Value(), std::nullopt, Value()));
  DBSELECTAREA(S("3"));
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("x1"), Value(), Value(), false));
  // false: into the current area, whose table is closed first.
  ASSERT_TRUE(DBCREATE(S("x2"), one, Value(), false, Value()));
  EXPECT_EQ(currentAreaNumber(), 3);
  EXPECT_EQ(currentArea().alias, "X2");
  // A new table has no records, so it is at its end and at its beginning at once.
  EXPECT_TRUE(DBEOF());
  EXPECT_TRUE(DBBOF());
  // true: into the lowest empty area, which becomes current.
  ASSERT_TRUE(DBCREATE(S("x3"), one, Value(), true, S("third")));
  // Areas 1 and 2 are both empty at this point, and the lower one is taken.
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_EQ(currentArea().alias, "THIRD");
  EXPECT_EQ(areaAt(3).alias, "X2");
  // omitted: closed again, the current area stays.
  DBSELECTAREA(S("3"));
  ASSERT_TRUE(DBCREATE(S("x4"), one, Value(), std::nullopt, Value()));
  EXPECT_EQ(currentAreaNumber(), 3);
  EXPECT_EQ(currentArea().alias, "X2");
  EXPECT_FALSE(areaAt(2).table);
  // File header, one field descriptor, the 2 bytes that close the header and the end-of-file byte:
  // 67.
  EXPECT_EQ(readBytes("x4.dbf").size(), 32u + 32 + 2 + 1);
}

}  // namespace
}  // namespace tallix::table
