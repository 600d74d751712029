/*
 * Checks the commands that copy records from the current work area to a file, and append them from
 * a file, as a table or as fixed-width text lines. A typical test builds a closed table with
 * makeTable, opens it in area 1 with use, runs one command, and then reads the result as raw bytes
 * or through rowsOf. Tables are closed before another handle or a command opens them. Errors
 * raised on the way are collected in rec_, whose queued answers and onError hook decide whether a
 * failed open is retried. Several tests also check that the current area, its position and the
 * lowest empty area are as expected afterwards.
 */
#include "table/transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/file.h"
#include "rt/strings.h"
#include "sdf/sdf.h"
#include "support/transfer_fixture.h"
#include "table/table_file.h"
#include "table/workarea.h"

namespace tallix::table {
namespace {

using tallix::testing::Raised;
using tallix::testing::raisedBy;

// A record takes 1 flag byte + 10 + 3 + 150 = 164 bytes and the header 32 + 3 * 32 + 2 = 130. The
// literal offsets and sizes in the tests rest on these widths, so changing a field means changing
// them too.
const std::vector<FieldSpec> kWrdfrq = {
    {"NR", 'N', 10, 0, 0}, {"BLANK", 'C', 3, 0, 0}, {"WORD", 'C', 150, 0, 0}};
// Here the header is 32 + 2 * 32 + 2 = 98 bytes and a record 1 + 1360 + 10 = 1371.
const std::vector<FieldSpec> kRecords = {{"LINE", 'C', 1360, 0, 0}, {"NR", 'C', 10, 0, 0}};

struct Row {
  int64_t nr;
  std::string word;
  bool deleted = false;
};

// The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is signed.
// The top byte is widened to unsigned before its shift, since shifting it as an int could reach
// the sign bit.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class TransferTest : public tallix::testing::TransferAreaTest {
 protected:
  // Creates a table of the wrdfrq layout holding `rows`, closed.
  static void makeTable(const std::string& name, const std::vector<Row>& rows) {
    // An ASSERT that fails in here ends only this helper; the calling test goes on.
    auto t = TableFile::create(name, kWrdfrq);
    ASSERT_NE(t, nullptr);
    for (const auto& r : rows) {
      ASSERT_TRUE(t->append());
      t->putValue(0, Value::integer(r.nr));
      t->putValue(2, Value::string(r.word));
      // The record is marked after its fields are filled, so a deleted row still carries its
      // values, which the raw copy test compares.
      if (r.deleted) t->markDeleted();
    }
    ASSERT_TRUE(t->close());
  }
  // Opens `name` in area 1 and leaves area 1 current.
  static void use(const std::string& name) {
    // The area is selected first because DBUSEAREA is called with false for its first argument and
    // so opens the table in the current area.
    DBSELECTAREA(Value::string("1"));
    ASSERT_TRUE(DBUSEAREA(false, Value(), Value::string(name), Value(), Value(), false));
  }
  static std::vector<Row> rowsOf(const std::string& name) {
    // A table that cannot be opened gives no rows, just as an empty one does.
    auto t = TableFile::open(name, false, true);
    std::vector<Row> out;
    if (!t) return out;
    // Steps by record number until no record is under the position, so deleted rows are returned
    // too, with their flag.
    for (t->goTo(1); t->positioned(); t->goTo(t->recNo() + 1)) {
      // Fields are looked up by name, so a table with its fields in another order, such as WORD
      // before NR, gives the same rows. A missing field shows as -1 or as an empty word.
      int nr = t->fieldIndex("NR"), word = t->fieldIndex("WORD");
      out.push_back({nr < 0 ? -1 : t->getValue(nr).asInt(),
                     word < 0 ? "" : std::string(rt::trim(t->getValue(word).str())), t->deleted()});
    }
    return out;
  }

  // The deleted row in the middle tells the two formats apart: a table copy keeps all 3 records,
  // while a text export writes 2 lines.
  const std::vector<Row> three_ = {{7, "THE"}, {3, "GONE", true}, {1, "ZEBRA"}};
};

// Lets EXPECT_EQ compare whole vectors of rows, the deletion flag included.
bool operator==(const Row& a, const Row& b) {
  return a.nr == b.nr && a.word == b.word && a.deleted == b.deleted;
}
// GoogleTest finds this by argument-dependent lookup and uses it to show rows when a comparison
// fails.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.nr << ", " << r.word << (r.deleted ? ", deleted}" : "}");
}

TEST(TransferPlanTest, FieldListForms) {
  struct Case {
    FieldList list;
    std::vector<int> tableFields;  // in copy order
    bool sameLayout;
  };
  // An empty list means all fields. Names match whatever their case and surrounding blanks, bare
  // or qualified by field, _field or the table's own alias; another alias, an unknown name or a
  // repeat is dropped. The layout counts as the same only when all fields remain in table order:
  // word, nr gives table fields 2, 0 and a different layout.
  const std::vector<Case> cases = {
      {{}, {0, 1, 2}, true},
      {{"nr", "blank", "word"}, {0, 1, 2}, true},
      {{"word", "nr"}, {2, 0}, false},
      {{"  Word  ", "field->nr", "_Field->BLANK"}, {2, 0, 1}, false},
      {{"wrdfrq->nr", "WRDFRQ->blank", "Wrdfrq->Word"}, {0, 1, 2}, true},
      {{"other->nr", "nosuch", "word", "WORD"}, {2}, false},
      {{"nosuch"}, {}, false},
  };
  for (const auto& c : cases) {
    TransferPlan p = planFields(kWrdfrq, c.list, "WRDFRQ");
    std::vector<int> got;
    for (size_t k = 0; k < p.pairs.size(); ++k) {
      got.push_back(p.pairs[k].table);
      // The other side's index is the position in the plan, so dropped names leave no gaps in it.
      EXPECT_EQ(p.pairs[k].other, static_cast<int>(k));
      EXPECT_EQ(p.structure[k].name, kWrdfrq[static_cast<size_t>(p.pairs[k].table)].name);
      EXPECT_EQ(p.structure[k].length, kWrdfrq[static_cast<size_t>(p.pairs[k].table)].length);
    }
    EXPECT_EQ(got, c.tableFields) << ::testing::PrintToString(c.list);
    EXPECT_EQ(p.sameLayout, c.sameLayout) << ::testing::PrintToString(c.list);
  }
}

TEST_F(TransferTest, CopyToTableIsRawInRecordOrderAndReplacesTheFile) {
  makeTable("wrdfrq", three_);
  // The old content is no valid table, so the command has to replace the file without reading it
  // as one.
  put("temp.dbf", "not a table at all");
  use("wrdfrq");
  // The name has no extension; the result must land in temp.dbf, and no file called plain temp may
  // appear.
  EXPECT_TRUE(stmt::DBCOPY(Value::string("temp"), {}));
  EXPECT_TRUE(rec_.errors.empty());

  // The source is current, at its end-of-file position; no other area is taken.
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_TRUE(DBEOF());
  EXPECT_EQ(lowestEmptyArea(), 2);

  EXPECT_FALSE(exists("temp"));
  std::string src = get("wrdfrq.dbf"), dst = get("temp.dbf");
  ASSERT_EQ(dst.size(), 130u + 3 * 164 + 1);
  // Bytes 4 to 7 of a dBASE header hold the record count, low byte first.
  EXPECT_EQ(le32(dst, 4), 3u);
  EXPECT_EQ(dst.back(), '\x1A');
  // The same header layout and byte-identical records, deletion flags included.
  EXPECT_EQ(dst.substr(8, 4), src.substr(8, 4));
  // Bytes 32 to 129 are the three field descriptors and the 2 bytes that end the header. Bytes 1
  // to 3, the date of the last update, are left out of the comparison.
  EXPECT_EQ(dst.substr(32, 98), src.substr(32, 98));
  EXPECT_EQ(dst.substr(130, 3 * 164), src.substr(130, 3 * 164));
  // The flag is the first byte of a record, so that of record 2, GONE, is at 130 + 164 = 294.
  EXPECT_EQ(dst[130 + 164], '*');
}

TEST_F(TransferTest, CopyToWithFieldListCopiesFieldByField) {
  makeTable("wrdfrq", three_);
  use("wrdfrq");
  // The list reverses the table's order and leaves out BLANK, so the records cannot be moved
  // whole.
  EXPECT_TRUE(stmt::DBCOPY(Value::string("sub"), {"word", "nr"}));
  auto t = TableFile::open("sub", false, true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->fields().size(), 2u);
  EXPECT_EQ(t->fields()[0].name, "WORD");
  EXPECT_EQ(t->fields()[0].length, 150u);
  EXPECT_EQ(t->fields()[1].name, "NR");
  EXPECT_EQ(t->fields()[1].type, 'N');
  t->close();
  EXPECT_EQ(rowsOf("sub"), three_);
  EXPECT_TRUE(DBEOF());
}

TEST_F(TransferTest, FieldListNamingNothingCreatesNothing) {
  makeTable("wrdfrq", three_);
  use("wrdfrq");
  // A list that leaves no field makes both commands return false without raising an error and
  // before a file is created.
  EXPECT_FALSE(stmt::DBCOPY(Value::string("none"), {"nosuch", "other->word"}));
  EXPECT_FALSE(sdf::stmt::DBSDF(true, Value::string("none"), {"nosuch"}));
  EXPECT_FALSE(exists("none.dbf"));
  EXPECT_FALSE(exists("none.txt"));
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(TransferTest, CommandErrorsLeaveTheAreasAsTheyWere) {
  struct Case {
    const char* what;
    bool append;
    Value file;
    Value driver;
    int gencode, subcode;
    const char* operation;
  };
  // The same bad driver name gives different subcodes by direction: 1015 for COPY TO and 1005 for
  // APPEND FROM. A driver that is no string gives 1015 in both.
  const std::vector<Case> cases = {
      {"no file name", false, Value(), Value(), 1, 1014, "COPY TO"},
      {"blank file name", true, Value::string("  "), Value::string("SDF"), 1, 1014, "APPEND FROM"},
      {"unknown driver", false, Value::string("x"), Value::string("XYZ"), 1, 1015, "COPY TO"},
      {"unregistered import driver", true, Value::string("x"), Value::string("xyz"), 1, 1005,
       "APPEND FROM"},
      {"driver no name", false, Value::string("x"), Value::integer(3), 1, 1015, "COPY TO"},
      {"import driver no name", true, Value::string("x"), Value::integer(3), 1, 1015,
       "APPEND FROM"},
  };
  makeTable("wrdfrq", three_);
  use("wrdfrq");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.errors.clear();
    try {
      if (c.append)
        stmt::DBAPP(c.file, {}, {}, c.driver);
      else
        stmt::DBCOPY(c.file, {}, {}, c.driver);
      // Reached only if the command returns, as the expected way out is the Raised thrown by the
      // handler.
      ADD_FAILURE() << "nothing raised";
    } catch (const Raised& s) {
      EXPECT_EQ(s.e.subsystem, "DBCMD");
      EXPECT_EQ(s.e.gencode, c.gencode);
      EXPECT_EQ(s.e.subcode, c.subcode);
      EXPECT_EQ(s.e.operation, c.operation);
    }
    EXPECT_EQ(currentAreaNumber(), 1);
    EXPECT_EQ(lowestEmptyArea(), 2);
  }
  // Some cases had a usable file name, x, so these checks show that the driver was rejected before
  // the destination was created.
  EXPECT_FALSE(exists("x.dbf"));
  EXPECT_FALSE(exists("x.txt"));

  // An empty current area, in both directions.
  DBSELECTAREA(Value::string("3"));
  // With no table in area 3 both directions report the same codes; only the operation names the
  // command.
  for (bool append : {false, true}) {
    const Raised s = raisedBy(
        [&] {
          if (append)
            sdf::stmt::DBSDF(false, Value::string("x"), {});
          else
            stmt::DBCOPY(Value::string("x"), {});
        },
        "nothing raised");
    EXPECT_EQ(s.e.gencode, 35);
    EXPECT_EQ(s.e.subcode, 2001);
    EXPECT_EQ(s.e.operation, append ? "APPEND FROM" : "COPY TO");
    EXPECT_EQ(currentAreaNumber(), 3);
  }
}

TEST_F(TransferTest, DestinationCreateErrorDefaultsToFailure) {
  makeTable("wrdfrq", three_);
  use("wrdfrq");
  // The exclusive handle keeps temp.dbf busy, so it must stay open until the copy has tried to
  // create the file.
  auto holder = os::fileEnv().extOpen("temp.dbf", "", os::Access::ReadWrite, os::Share::Exclusive,
                                      os::CreateMode::Truncate);
  ASSERT_NE(holder.file, nullptr);
  EXPECT_FALSE(stmt::DBCOPY(Value::string("temp"), {}));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subsystem, "DBFNTX");
  EXPECT_EQ(rec_.errors[0].subcode, 1004);
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_EQ(lowestEmptyArea(), 2);
  EXPECT_FALSE(DBEOF());  // the walk never started

  // The SDF side: its own create error; Retry once the file is free.
  rec_.errors.clear();
  auto txt = os::fileEnv().extOpen("out.txt", "", os::Access::ReadWrite, os::Share::Exclusive,
                                   os::CreateMode::Truncate);
  rec_.answers = {true};
  // The hook runs while the error is being handled, so the file is free by the time the queued
  // Retry makes the second attempt.
  rec_.onError = [&](error::Error&) { txt.file->close(); };
  EXPECT_TRUE(sdf::stmt::DBSDF(true, Value::string("out"), {"word"}));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subsystem, "SDF");
  EXPECT_EQ(rec_.errors[0].subcode, 1004);
  // Two live records of 150 + 2 bytes and the closing 0x1A make 305; the deleted one is skipped.
  EXPECT_EQ(get("out.txt").size(), 2 * 152 + 1u);
}

TEST_F(TransferTest, SdfExportWritesLiveRecordsInWalkOrder) {
  makeTable("wrdfrq", three_);
  use("wrdfrq");
  EXPECT_TRUE(sdf::stmt::DBSDF(true, Value::string("wrdfrq.txt"), {"word", "blank", "nr"}));
  std::string out = get("wrdfrq.txt");
  // A line is 150 + 3 + 10 + 2 = 165 bytes, the last 2 being CR LF, and one 0x1A follows the last
  // line.
  ASSERT_EQ(out.size(), 2 * 165 + 1u);
  // THE is followed by 147 blanks that fill WORD and 3 for the empty BLANK field; NR is
  // right-aligned in its 10 columns.
  EXPECT_EQ(out.substr(0, 165), "THE" + std::string(150, ' ') + "         7\r\n");
  EXPECT_EQ(out.substr(165, 165), "ZEBRA" + std::string(148, ' ') + "         1\r\n");
  EXPECT_EQ(out.back(), '\x1A');
  EXPECT_TRUE(DBEOF());
  EXPECT_EQ(currentAreaNumber(), 1);

  // All fields: the record moves whole, in the table's field order.
  EXPECT_TRUE(sdf::stmt::DBSDF(true, Value::string("raw"), {}));
  std::string raw = get("raw.txt");
  ASSERT_EQ(raw.size(), 2 * 165 + 1u);
  // NR takes 10 bytes and BLANK 3, so the word starts at byte 13; the record's deletion flag is
  // not part of the line.
  EXPECT_EQ(raw.substr(0, 16), "         7   THE");

  // No record: an empty file.
  makeTable("empty", {});
  use("empty");
  EXPECT_TRUE(sdf::stmt::DBSDF(true, Value::string("empty"), {}));
  // With nothing to write not even the 0x1A is put out.
  EXPECT_EQ(get("empty.txt"), "");
}

TEST_F(TransferTest, SdfExportRewritesNumbersNotStoredInTheirOwnFormat) {
  // NR as another program may have stored it: left-aligned, blank, "+5", "007".
  auto t = TableFile::create("odd", kWrdfrq);
  for (const char* nr : {"7         ", "          ", "        +5", "       007", "        -3"}) {
    ASSERT_TRUE(t->append());
    // 1 flag byte + 10 + 153 blanks make the 164 bytes of a record. Writing it raw keeps putValue
    // from storing the number in the usual format, which would leave nothing to rewrite.
    std::string rec = std::string(" ") + nr + std::string(153, ' ');
    ASSERT_TRUE(t->putRawRecord(reinterpret_cast<const uint8_t*>(rec.data())));
  }
  ASSERT_TRUE(t->close());
  use("odd");
  EXPECT_TRUE(sdf::stmt::DBSDF(true, Value::string("odd"), {"nr"}));
  // Each value comes out right-aligned in 10 columns without plus sign or leading zeros, and the
  // blank field as 0.
  EXPECT_EQ(get("odd.txt"),
            "         7\r\n         0\r\n         5\r\n         7\r\n        -3\r\n\x1A");
}

TEST_F(TransferTest, SdfImportAppendsOneRecordPerLine) {
  auto t = TableFile::create("records", kRecords);
  ASSERT_TRUE(t->close());
  // The empty line must become a blank record, while the 0x1A after the last CR LF must not become
  // a fourth one.
  put("t.txt", "first line\r\n\r\nlast\r\n\x1A");
  use("records");
  EXPECT_TRUE(sdf::stmt::DBSDF(false, Value::string("t.txt"), {}));
  EXPECT_TRUE(rec_.errors.empty());
  // Positioned on the last appended record, not yet written.
  EXPECT_EQ(RECNO(), 3u);
  EXPECT_FALSE(DBEOF());
  EXPECT_EQ(rt::trim(FIELDGET("LINE").str()), "last");
  // 98 + 3 * 1371 = 4211 bytes would hold all three records; the file stays shorter until closing
  // the area writes the pending one.
  EXPECT_LT(get("records.dbf").size(), 98u + 3 * 1371);
  DBCLOSEAREA();

  std::string file = get("records.dbf");
  ASSERT_EQ(file.size(), 98u + 3 * 1371 + 1);
  EXPECT_EQ(le32(file, 4), 3u);
  auto recAt = [&](int n) { return file.substr(98 + static_cast<size_t>(n) * 1371, 1371); };
  EXPECT_EQ(recAt(0), " first line" + std::string(1360, ' '));
  EXPECT_EQ(recAt(1), std::string(1371, ' '));
  EXPECT_EQ(recAt(2), " last" + std::string(1366, ' '));
}

TEST_F(TransferTest, SdfImportWithFieldListReadsFieldByField) {
  auto t = TableFile::create("mixed", {{"NR", 'N', 5, 0, 0}, {"WORD", 'C', 10, 0, 0}});
  ASSERT_TRUE(t->close());
  // Text layout as listed: WORD (10 bytes) then NR (5 bytes).
  put("m.txt", "HELLO        42\r\nBYE\r\n");
  use("mixed");
  EXPECT_TRUE(sdf::stmt::DBSDF(false, Value::string("m"), {"word", "nr"}));
  DBCLOSEAREA();
  auto r = TableFile::open("mixed", false, true);
  ASSERT_EQ(r->recordCount(), 2u);
  r->goTo(1);
  EXPECT_EQ(r->getValue(0).asInt(), 42);
  EXPECT_EQ(r->getValue(1).str(), "HELLO     ");
  r->goTo(2);
  EXPECT_EQ(r->getValue(0).asInt(), 0);
  EXPECT_EQ(r->getValue(1).str(), "BYE       ");
}

TEST_F(TransferTest, SdfImportOpenErrorRetryOrDefault) {
  auto t = TableFile::create("records", kRecords);
  ASSERT_TRUE(t->close());
  use("records");
  // Default: the import fails and nothing is appended.
  EXPECT_FALSE(sdf::stmt::DBSDF(false, Value::string("t"), {}));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subsystem, "SDF");
  EXPECT_EQ(rec_.errors[0].gencode, 21);
  EXPECT_EQ(rec_.errors[0].subcode, 1001);
  // The name given was t, so the error carries it completed with the default extension.
  EXPECT_EQ(rec_.errors[0].filename, "t.txt");
  EXPECT_TRUE(DBEOF());
  EXPECT_EQ(currentArea().table->recordCount(), 0u);

  // Retry: the file is there on the second attempt.
  rec_.errors.clear();
  rec_.answers = {true};
  // The hook supplies the file between the two attempts. Its last line has no CR LF and still
  // counts, which makes 2 records.
  rec_.onError = [](error::Error&) { put("t.txt", "A\r\nB"); };
  EXPECT_TRUE(sdf::stmt::DBSDF(false, Value::string("t"), {}));
  EXPECT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(currentArea().table->recordCount(), 2u);
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_EQ(lowestEmptyArea(), 2);
}

TEST_F(TransferTest, AppendFromTableWidthErrorDefaultsAndGoesOn) {
  // Only 12345 cannot fit the 2 digits of the destination's NR. Its words shrink from 150 to 5
  // bytes without an error.
  makeTable("wrdfrq", {{7, "A"}, {12345, "B"}, {9, "C"}});
  auto t = TableFile::create("narrow", {{"NR", 'N', 2, 0, 0}, {"WORD", 'C', 5, 0, 0}});
  ASSERT_TRUE(t->close());
  use("narrow");
  EXPECT_TRUE(stmt::DBAPP(Value::string("wrdfrq"), {}));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 34);
  EXPECT_EQ(rec_.errors[0].subcode, 1021);
  EXPECT_EQ(rec_.errors[0].operation, "NR");
  DBCLOSEAREA();
  std::string file = get("narrow.dbf");
  ASSERT_EQ(file.size(), 98u + 3 * 8 + 1);
  // The number that did not fit is stored as asterisks, its WORD is still copied, and the record
  // after it arrives as usual. Each record is 1 + 2 + 5 = 8 bytes.
  EXPECT_EQ(file.substr(98, 24),
            std::string(" ") + " 7" + "A    " + " " + "**" + "B    " + " " + " 9" + "C    ");
}

// The scope clauses pick the same records in both directions: COPY TO walks
// the current area from where it stands (record 2 here), APPEND FROM the file
// from its first record. Conditions run with the current area current, so
// those of APPEND FROM, where that is the destination, count their calls.
TEST_F(TransferTest, ScopesPickTheRecordsInBothDirections) {
  int calls = 0;
  Block oddNr = [] { return Value::logical(FIELDGET("NR").asInt() % 2 == 1); };
  Block below4 = [] { return Value::logical(FIELDGET("NR").asInt() < 4); };
  // oddCall accepts calls 1, 3 and 5, and twoCalls the first two; with one call per source record
  // they pick records 135 and 12.
  Block oddCall = [&] { return Value::logical(++calls % 2 == 1); };
  Block twoCalls = [&] { return Value::logical(++calls <= 2); };
  struct Case {
    const char* what;
    WalkScope copy;
    std::string copied;   // NR of the records COPY TO writes
    uint32_t recnoAfter;  // of the source after COPY TO (6: end of file)
    WalkScope append;
    std::string appended;  // NR of the records APPEND FROM appends
  };
  // Starting on record 2, a copy with no scope or only a FOR goes back to the top, while NEXT,
  // REST and WHILE start where it stands. NEXT 2 ends on 3, the last record taken, and WHILE on 4,
  // the first that failed.
  const std::vector<Case> cases = {
      {"all, from the top", {}, "12345", 6, {}, "12345"},
      {"next 2", {.next = 2}, "23", 3, {.next = 2}, "12"},
      {"next 0", {.next = 0}, "", 2, {.next = 0}, ""},
      {"record 4", {.record = 4u}, "4", 4, {.record = 4u}, "4"},
      {"record beyond the end", {.record = 9u}, "", 6, {.record = 9u}, ""},
      {"rest", {.rest = true}, "2345", 6, {.rest = true}, "12345"},
      {"for, from the top", {.forCond = &oddNr}, "135", 6, {.forCond = &oddCall}, "135"},
      {"while, up to the first that fails",
       {.whileCond = &below4},
       "23",
       4,
       {.whileCond = &twoCalls},
       "12"},
  };
  auto numbers = [](const std::string& table) {
    std::string out;
    // The numbers are single digits, so the joined string shows both which records were taken and
    // their order.
    for (const Row& r : rowsOf(table)) out += std::to_string(r.nr);
    return out;
  };
  makeTable("wrdfrq", {{1, "W1"}, {2, "W2"}, {3, "W3"}, {4, "W4"}, {5, "W5"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use("wrdfrq");
    DBGOTOP();
    DBSKIP(1);
    EXPECT_TRUE(stmt::DBCOPY(Value::string("out"), {}, c.copy));
    EXPECT_EQ(RECNO(), c.recnoAfter);
    EXPECT_EQ(numbers("out"), c.copied);

    // Each case gets a fresh destination, so rows appended by an earlier one cannot show up in its
    // result.
    auto t = TableFile::create("dest", kWrdfrq);
    ASSERT_TRUE(t->close());
    use("dest");
    // The counting blocks share this variable, so it has to start from 0 for each import.
    calls = 0;
    EXPECT_TRUE(stmt::DBAPP(Value::string("wrdfrq"), {}, c.append));
    // Closing writes the last appended record, which rowsOf would otherwise miss when it opens the
    // file by itself.
    DBCLOSEAREA();
    EXPECT_EQ(numbers("dest"), c.appended);
  }
  EXPECT_TRUE(rec_.errors.empty());
}
}  // namespace
}  // namespace tallix::table
