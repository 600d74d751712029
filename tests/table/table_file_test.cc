/*
 * Runs TableFile and the number codec against tables in a test directory and compares results with
 * byte offsets worked out by hand. Many tests call makeWords, which leaves a closed table "t.dbf",
 * patch its bytes if needed, then open it again, so what they check has passed through the file. A
 * changed record stays pending in the object until a move, a block read, a reader or a close sends
 * it out, so the order of goTo, close and readBytes is part of what is tested. Raised errors
 * collect in rec_, whose answer chooses between retry and default; an error that allows neither
 * leaves the call as error::RunEnd.
 */
#include "table/table_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "support/fault_env.h"
#include "table/field_codec.h"
#include "table_test_util.h"

namespace tallix::table {
namespace {

using testing::readBytes;
using testing::TableDirTest;
using testing::writeBytes;

// Header 32 + 2 * 32 + 2 = 98 bytes, record 1 + 1360 + 10 = 1371. LINE is longer than one byte can
// express, which makes its descriptor use two length bytes.
const std::vector<FieldSpec> kRecords = {{"LINE", 'C', 1360, 0}, {"NR", 'C', 10, 0}};
// The offsets in the tests below come from this layout: header 32 + 3 * 32 + 2 = 130 bytes, record
// 1 + 10 + 3 + 150 = 164. Within a record the deletion flag is at 0, NR at 1, BLANK at 11 and WORD
// at 14.
const std::vector<FieldSpec> kWrdfrq = {
    {"NR", 'N', 10, 0}, {"BLANK", 'C', 3, 0}, {"WORD", 'C', 150, 0}};

// The date as the header stores it: local time, the year counted from 1900 (2024 gives 124), the
// month from 1, where tm_mon counts from 0.
std::vector<uint8_t> todayBytes() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {static_cast<uint8_t>(tm.tm_year), static_cast<uint8_t>(tm.tm_mon + 1),
          static_cast<uint8_t>(tm.tm_mday)};
}

// One 32-byte field descriptor. The name gets its zero padding from the vector's fill and must
// stay under 11 bytes, or the type at byte 11 would overwrite its end. b16 is the length; b17 is
// the length's high byte for a C field, so 1360 = 0x0550 is passed as 0x50, 0x05.
std::vector<uint8_t> descriptor(const char* name, char type, uint8_t b16, uint8_t b17) {
  std::vector<uint8_t> d(32, 0);
  std::memcpy(d.data(), name, std::strlen(name));
  d[11] = static_cast<uint8_t>(type);
  d[16] = b16;
  d[17] = b17;
  return d;
}

// Builds the expected header: `start` filled with zeros to 32 bytes, the descriptors, then the two
// closing bytes 0x0D 0x00. The result is 32 + 32 * n + 2 bytes for n fields.
std::vector<uint8_t> header(std::vector<uint8_t> start, std::vector<std::vector<uint8_t>> descs) {
  std::vector<uint8_t> out = start;
  out.resize(32, 0);
  for (auto& d : descs) out.insert(out.end(), d.begin(), d.end());
  out.push_back(0x0D);
  out.push_back(0x00);
  return out;
}

// The record count of the header, bytes 4 to 7, low byte first. The top byte is widened to
// unsigned before the shift, since a value of 0x80 or more would reach the sign bit of an int. `b`
// must hold at least 8 bytes.
uint32_t headerCount(const std::vector<uint8_t>& b) {
  return b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
}

class TableFileTest : public TableDirTest {
 protected:
  // A closed table "t.dbf" of kWrdfrq with the words w[0..] and NR = 1, 2, ...
  void makeWords(const std::vector<std::string>& words) {
    auto t = TableFile::create("t", kWrdfrq);
    ASSERT_TRUE(t);
    for (size_t i = 0; i < words.size(); ++i) {
      ASSERT_TRUE(t->append());
      ASSERT_TRUE(t->putValue(0, Value::integer(static_cast<int64_t>(i + 1))));
      // Field 1 (BLANK) is never assigned and stays spaces.
      ASSERT_TRUE(t->putValue(2, Value::string(words[i])));
    }
    ASSERT_TRUE(t->close());
  }
};

// The length fields are low byte first: header 98 = 0x62 0x00 and record 1371 = 0x5B 0x05 for the
// first table, 130 = 0x82 0x00 and 164 = 0xA4 0x00 for the second.
TEST_F(TableFileTest, CreatedTablesAreByteExact) {
  std::vector<uint8_t> date = todayBytes();
  auto t = TableFile::create("records", kRecords);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->fileName(), "records.dbf");
  EXPECT_EQ(t->headerLength(), 98u);
  EXPECT_EQ(t->recordLength(), 1371u);
  // With no records the table stands at its end, which is record count + 1, here 1.
  EXPECT_FALSE(t->positioned());
  EXPECT_EQ(t->recNo(), 1u);
  ASSERT_TRUE(t->close());
  std::vector<uint8_t> want =
      header({0x03, date[0], date[1], date[2], 0, 0, 0, 0, 0x62, 0x00, 0x5B, 0x05},
             {descriptor("LINE", 'C', 0x50, 0x05), descriptor("NR", 'C', 0x0A, 0)});
  // The end marker follows the header directly when there are no records: 98 + 1 = 99 bytes.
  want.push_back(0x1A);
  EXPECT_EQ(readBytes("records.dbf"), want);
  EXPECT_EQ(want.size(), 99u);

  // The temporary dies at the end of this statement, so the file is complete before it is read
  // below.
  ASSERT_TRUE(TableFile::create("wrdfrq.dbf", kWrdfrq));  // closed by its destructor
  want = header({0x03, date[0], date[1], date[2], 0, 0, 0, 0, 0x82, 0x00, 0xA4, 0x00},
                {descriptor("NR", 'N', 0x0A, 0), descriptor("BLANK", 'C', 0x03, 0),
                 descriptor("WORD", 'C', 0x96, 0)});
  want.push_back(0x1A);
  EXPECT_EQ(readBytes("wrdfrq.dbf"), want);
  EXPECT_EQ(want.size(), 131u);

  auto r = TableFile::open("records", false, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->fields().size(), 2u);
  // The length comes back joined from both bytes, 0x05 * 256 + 0x50 = 1360, and the high byte must
  // not show up as 5 decimals. The next field starts at 1 + 1360 = 1361, after the deletion flag
  // and LINE.
  EXPECT_EQ(r->fields()[0].length, 1360u);
  EXPECT_EQ(r->fields()[0].decimals, 0u);
  EXPECT_EQ(r->fields()[1].offset, 1361u);
  EXPECT_EQ(r->recordCount(), 0u);
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(TableFileTest, CharacterValuesArePaddedAndCut) {
  auto t = TableFile::create("t", kWrdfrq);
  ASSERT_TRUE(t->append());
  EXPECT_TRUE(t->putValue(1, Value::string("abcdef")));
  EXPECT_EQ(t->fieldBytes(1), "abc");
  EXPECT_TRUE(t->putValue(2, Value::string("abc")));
  EXPECT_EQ(t->getValue(2).str(), "abc" + std::string(147, ' '));
  // The length is given explicitly because the zero byte would end a plain C string. Zero and 0xff
  // are stored like other characters, and padding starts after them.
  EXPECT_TRUE(t->putValue(2, Value::string(std::string("x\0\xff", 3))));
  EXPECT_EQ(t->fieldBytes(2).substr(0, 4), std::string_view("x\0\xff ", 4));
  EXPECT_EQ(t->getValue(0).asInt(), 0);  // never assigned: all blank
  EXPECT_EQ(t->fieldBytes(0), std::string(10, ' '));
}

// `text` is the whole field expected from encodeNumber, `fits` its return value.
struct NumCase {
  Value v;
  uint32_t len, dec;
  const char* text;
  bool fits;
};

// A number is right-aligned with exactly `dec` decimals. Halves round away from zero (2.5 gives 3,
// -2.5 gives -3), and a value that rounds to zero loses its minus sign. When the text is too long
// the field is filled with stars and the result is false: 123.456 with 2 decimals needs the 6
// characters "123.46" in a field of 5, and 0.5 with 3 decimals needs "0.500" in a field of 4.
TEST(FieldCodec, NumbersAreStoredAsStrText) {
  const NumCase cases[] = {
      {Value::integer(7), 10, 0, "         7", true},
      {Value::integer(-42), 5, 0, "  -42", true},
      {Value::integer(12345), 3, 0, "***", false},
      {Value::integer(-5), 1, 0, "*", false},
      {Value::integer(3), 6, 2, "  3.00", true},
      {Value::number(2.5, 10, 1), 3, 0, "  3", true},
      {Value::number(-2.5, 10, 1), 3, 0, " -3", true},
      {Value::number(1.25, 10, 2), 5, 1, "  1.3", true},
      {Value::number(-0.001, 10, 3), 5, 2, " 0.00", true},
      {Value::number(123.456, 10, 3), 5, 2, "*****", false},
      {Value::number(0.5, 10, 1), 4, 3, "****", false},
  };
  for (const NumCase& c : cases) {
    std::string out;
    bool fits = encodeNumber(c.v, c.len, c.dec, out);
    EXPECT_EQ(out, c.text) << c.v.asDouble() << " " << c.len << "," << c.dec;
    EXPECT_EQ(fits, c.fits) << c.text;
  }
}

// Reading skips leading white space, takes a sign and digits, and stops at the first character
// that does not belong, so "-12x4" is -12; blanks and stars read as 0. The value is an integer if
// the field has no decimals, the text has no point and the number fits 64 bits, which 20 nines do
// not. With decimals the width reported is that of the whole part: 6 - 2 - 1 = 3.
TEST(FieldCodec, NumbersReadBackWithFieldWidth) {
  struct Case {
    const char* text;
    uint32_t len, dec;
    bool integer;
    double value;
    int width, decimals;
  };
  const Case cases[] = {
      {"         7", 10, 0, true, 7, 10, 0},
      {"          ", 10, 0, true, 0, 10, 0},
      {" \t\r\n-12x4", 10, 0, true, -12, 10, 0},
      {"   +3", 5, 0, true, 3, 5, 0},
      {"  1.5", 5, 0, false, 1.5, 5, 0},
      {"99999999999999999999", 20, 0, false, 1e20, 20, 0},
      {"  3.25", 6, 2, false, 3.25, 3, 2},
      {"      ", 6, 2, false, 0, 3, 2},
      {"***", 3, 0, true, 0, 3, 0},
  };
  for (const Case& c : cases) {
    Value v = decodeNumber(c.text, c.len, c.dec);
    ASSERT_TRUE(v.isNumber()) << c.text;
    EXPECT_EQ(v.isInteger(), c.integer) << c.text;
    EXPECT_DOUBLE_EQ(v.asDouble(), c.value) << c.text;
    EXPECT_EQ(v.width(), c.width) << c.text;
    EXPECT_EQ(v.decimals(), c.decimals) << c.text;
  }
}

TEST_F(TableFileTest, WrongKindAndOverflowRaiseWithFieldName) {
  auto t = TableFile::create("t", kWrdfrq);
  ASSERT_TRUE(t->append());
  ASSERT_TRUE(t->putValue(2, Value::string("keep")));
  // Answering false takes the default: the put returns true although the value was not stored as
  // given.
  rec_.answer = false;  // default
  EXPECT_TRUE(t->putValue(2, Value::integer(5)));
  // Eleven digits for a field of ten: this put stores stars as well as raising the error.
  EXPECT_TRUE(t->putValue(0, Value::integer(12345678901)));
  // A string for an N field is refused by kind, even though its text is a number. Nothing is
  // stored, so the stars of the put before remain.
  EXPECT_TRUE(t->putValue(0, Value::string("7")));
  ASSERT_EQ(rec_.errors.size(), 3u);
  const error::Error& type = rec_.errors[0];
  EXPECT_EQ(type.subsystem, "DBFNTX");
  EXPECT_EQ(type.gencode, 33);
  EXPECT_EQ(type.subcode, 1020);
  EXPECT_EQ(type.operation, "WORD");
  // The error is about a field, named in `operation`, so the file name stays empty.
  EXPECT_EQ(type.filename, "");
  EXPECT_EQ(type.flags, unsigned(error::kCanDefault));
  const error::Error& width = rec_.errors[1];
  EXPECT_EQ(width.gencode, 34);
  EXPECT_EQ(width.subcode, 1021);
  EXPECT_EQ(width.operation, "NR");
  EXPECT_EQ(width.description, "Data width error");
  EXPECT_EQ(rec_.errors[2].operation, "NR");
  EXPECT_EQ(t->fieldBytes(2).substr(0, 5), "keep ");
  EXPECT_EQ(t->fieldBytes(0), "**********");  // the type error left the stars alone
  // The stars are the record's contents, still there after a move to the same record.
  ASSERT_TRUE(t->goTo(1));
  EXPECT_EQ(t->fieldBytes(0), "**********");
}

// While the table is open its memory knows 3 records and the file's header still says 0. The first
// 32 bytes are compared whole, so a date or length rewritten early would show too.
TEST_F(TableFileTest, AppendedRecordsReachTheHeaderOnlyAtClose) {
  auto t = TableFile::create("t", kWrdfrq);
  const std::vector<uint8_t> empty = readBytes("t.dbf");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->append());
  ASSERT_TRUE(t->putValue(0, Value::integer(7)));
  ASSERT_TRUE(t->goTo(1));  // every appended record has been written now
  std::vector<uint8_t> open = readBytes("t.dbf");
  EXPECT_EQ(headerCount(open), 0u);
  EXPECT_TRUE(std::equal(empty.begin(), empty.begin() + 32, open.begin()));
  EXPECT_EQ(t->recordCount(), 3u);
  ASSERT_TRUE(t->close());
  std::vector<uint8_t> b = readBytes("t.dbf");
  EXPECT_EQ(headerCount(b), 3u);
  // Header, three records and the end marker: 130 + 492 + 1 = 623 bytes.
  ASSERT_EQ(b.size(), 130u + 3 * 164 + 1);
  EXPECT_EQ(b.back(), 0x1A);
  // Record 3 starts at 130 + 2 * 164 = 458: the flag, NR in 10 bytes, then BLANK and WORD as 3 +
  // 150 = 153 spaces.
  std::string third(b.begin() + 130 + 2 * 164, b.begin() + 130 + 3 * 164);
  EXPECT_EQ(third, std::string(1, ' ') + "         7" + std::string(153, ' '));
  // A record appended and never assigned is all spaces, its N field included; no "0" is written.
  EXPECT_EQ(std::string(b.begin() + 130, b.begin() + 130 + 164), std::string(164, ' '));
}

TEST_F(TableFileTest, RecordsAreReadLazilyAndAtEofReadBlank) {
  makeWords({"ONE", "TWO"});
  auto t = TableFile::open("t", false, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->recNo(), 1u);
  EXPECT_EQ(t->getValue(0).asInt(), 1);
  EXPECT_EQ(t->getValue(0).width(), 10);
  ASSERT_TRUE(t->goTo(2));
  EXPECT_EQ(t->getValue(2).str().substr(0, 4), "TWO ");
  // One past the last of two records is the end position, where fields read as blank.
  ASSERT_TRUE(t->goTo(3));
  EXPECT_FALSE(t->positioned());
  EXPECT_EQ(t->recNo(), 3u);
  EXPECT_EQ(t->getValue(2).str(), std::string(150, ' '));
  EXPECT_EQ(t->getValue(0).asInt(), 0);
  // At the end there is no record to change: the put and the mark succeed and do nothing.
  EXPECT_TRUE(t->putValue(2, Value::string("ignored")));
  EXPECT_TRUE(t->markDeleted());
  EXPECT_FALSE(t->deleted());
  // Record 0 does not exist either, and leads to the same end position, 2 + 1 = 3.
  ASSERT_TRUE(t->goTo(0));
  EXPECT_EQ(t->recNo(), 3u);
  EXPECT_EQ(t->recordCount(), 2u);
}

TEST_F(TableFileTest, WalkSeesRecordsChangedAfterItReadThem) {
  makeWords({"A", "B", "C", "D"});
  auto t = TableFile::open("t", false, false);
  std::string walk;
  for (uint32_t n = 1; n <= 4; ++n) {  // a walk in record order reads ahead
    ASSERT_TRUE(t->goTo(n));
    walk += t->getValue(2).str().substr(0, 1);
  }
  EXPECT_EQ(walk, "ABCD");
  // The walk has already read record 2. If its old bytes were served again, the second walk would
  // give B here.
  ASSERT_TRUE(t->goTo(2));
  ASSERT_TRUE(t->putValue(2, Value::string("X")));
  ASSERT_TRUE(t->goTo(3));
  ASSERT_TRUE(t->append());
  // E is still pending when the second walk starts; leaving the record by goTo(1) must not lose
  // it.
  ASSERT_TRUE(t->putValue(2, Value::string("E")));
  walk.clear();
  for (uint32_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(t->goTo(n));
    walk += t->getValue(2).str().substr(0, 1);
  }
  EXPECT_EQ(walk, "AXCDE");
}

TEST_F(TableFileTest, CompactRemovesMarkedRecordsInPlace) {
  makeWords({"A", "B", "C", "D", "E"});
  {
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t->goTo(2));
    ASSERT_TRUE(t->markDeleted());
    ASSERT_TRUE(t->goTo(4));
    ASSERT_TRUE(t->markDeleted());
    // The mark on record 4 is still pending here, and compact has to count it.
    ASSERT_TRUE(t->compact());
    EXPECT_EQ(t->recordCount(), 3u);
    EXPECT_EQ(t->recNo(), 1u);
    std::string words;
    for (uint32_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(t->goTo(n));
      words += t->getValue(2).str().substr(0, 1);
      EXPECT_FALSE(t->deleted());
    }
    EXPECT_EQ(words, "ACE");
    // The table stands at record 3, which was record 5: records move whole, so NR keeps its value.
    EXPECT_EQ(t->getValue(0).asInt(), 5);
  }
  std::vector<uint8_t> b = readBytes("t.dbf");
  EXPECT_EQ(headerCount(b), 3u);
  // The file is cut to the remaining records, 130 + 492 + 1 bytes, with the marker moved up behind
  // them.
  EXPECT_EQ(b.size(), 130u + 3 * 164 + 1);
  EXPECT_EQ(b.back(), 0x1A);
  // Nothing marked: the file stays byte for byte as it was (date included).
  std::vector<uint8_t> before = readBytes("t.dbf");
  before[1] = 80;  // a header date of another year shows any rewrite
  writeBytes("t.dbf", before);
  {
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t->compact());
    ASSERT_TRUE(t->close());
  }
  EXPECT_EQ(readBytes("t.dbf"), before);
}

// The stamp: a number of the open's own that every change of the records
// replaces, the file's identity as the open found it while nothing changed,
// and every close told to the watch with the stamp it ends with, the file's
// identity after the commit and whether everything went out.
TEST_F(TableFileTest, TheStampFollowsTheRecordsAndTheWatchSeesEveryClose) {
  // A copy of what one close told the watch.
  struct Close {
    ContentStamp stamp;
    os::FileIdentity after;
    bool complete;
  };
  struct Watch final : CloseWatch {
    std::vector<Close> closes;
    void tableClosed(const ContentStamp& stamp, const os::FileIdentity& after,
                     bool complete) override {
      closes.push_back({stamp, after, complete});
    }
  } watch;
  watchTableCloses(&watch);
  // Takes the watch away on every way out, including an ASSERT that returns early. Declared after
  // `watch`, it is destroyed first, so no later close can call a watch that is gone.
  struct Unwatch {
    ~Unwatch() { watchTableCloses(nullptr); }
  } unwatch;

  makeWords({"A", "B", "C"});
  ASSERT_EQ(watch.closes.size(), 1u);
  EXPECT_TRUE(watch.closes[0].complete);
  EXPECT_FALSE(watch.closes[0].stamp.asFound);  // created: no file was found
  EXPECT_NE(watch.closes[0].stamp.token, 0u);

  // Read and closed: found as the last close left the file, and so still.
  std::set<uint64_t> tokens{watch.closes[0].stamp.token};
  {
    auto t = TableFile::open("t", false, true);
    ASSERT_TRUE(t);
    const ContentStamp s = t->contentStamp();
    EXPECT_TRUE(s.asFound);
    // Nothing touched the file in between, so the identity found by this open equals the one
    // reported by the last close.
    EXPECT_EQ(s.found, watch.closes.back().after);
    EXPECT_TRUE(tokens.insert(s.token).second);         // every open draws its own
    EXPECT_EQ(t->getValue(2).str().substr(0, 1), "A");  // read: no change
    ASSERT_TRUE(t->goTo(3));
    ASSERT_TRUE(t->close());
    ASSERT_EQ(watch.closes.size(), 2u);
    EXPECT_TRUE(watch.closes[1].stamp.asFound);
    // Reading and moving draw no new number.
    EXPECT_EQ(watch.closes[1].stamp.token, s.token);
    EXPECT_TRUE(watch.closes[1].complete);
  }

  // The cases run in order on the same file. The third leaves record 1 marked deleted, which gives
  // the pack after it something to remove.
  struct Case {
    const char* name;
    std::function<void(TableFile&)> change;
  } inOpen[] = {
      {"a field put, not yet written", [](TableFile& t) { t.putValue(2, Value::string("X")); }},
      {"a record appended", [](TableFile& t) { t.append(); }},
      {"a record marked deleted", [](TableFile& t) { t.markDeleted(); }},
      {"a pack", [](TableFile& t) { t.compact(); }},
  };
  for (const Case& c : inOpen) {
    SCOPED_TRACE(c.name);
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t);
    c.change(*t);
    // Taken before the close: for the field put, the record is not in the file yet, so the new
    // number belongs to the change and not to its write.
    const ContentStamp changed = t->contentStamp();
    EXPECT_FALSE(changed.asFound);
    EXPECT_TRUE(tokens.insert(changed.token).second);
    ASSERT_TRUE(t->close());
    // The close writes the change out and draws no further number.
    EXPECT_EQ(watch.closes.back().stamp.token, changed.token);
    EXPECT_FALSE(watch.closes.back().stamp.asFound);
  }

  // Commits that fail: the close raises before it is told, and the close
  // that follows (the destructor's) is told as not complete.
  {
    os::FaultEnv env;
    os::FaultEnv::Installed on(env);
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->putValue(2, Value::string("Y")));
    env.failAt(os::FaultEnv::Op::Commit, 1, 29, true);
    // The count before the failing close, which must add nothing to it.
    const size_t told = watch.closes.size();
    EXPECT_THROW(t->close(), error::RunEnd);
    EXPECT_EQ(watch.closes.size(), told);
    // The destructor closes again. Here the failure shows in the `complete` flag, not as an
    // exception.
    t.reset();
    ASSERT_EQ(watch.closes.size(), told + 1);
    EXPECT_FALSE(watch.closes.back().complete);
  }

  // Opened shared, others may write it at any time: no number, nothing found.
  const size_t before = watch.closes.size();
  {
    auto shared = TableFile::open("t", true, false);
    ASSERT_TRUE(shared);
    // Zero means that the open has no number, which is why an exclusive open must never give 0.
    EXPECT_EQ(shared->contentStamp().token, 0u);
    EXPECT_FALSE(shared->contentStamp().asFound);
  }
  ASSERT_EQ(watch.closes.size(), before + 1);  // closed by its destructor
  EXPECT_EQ(watch.closes.back().stamp.token, 0u);
}

TEST_F(TableFileTest, CompactAllDeletedLeavesHeaderAndMarker) {
  makeWords({"A", "B"});
  auto t = TableFile::open("t", false, false);
  for (uint32_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(t->goTo(n));
    ASSERT_TRUE(t->markDeleted());
  }
  ASSERT_TRUE(t->compact());
  EXPECT_EQ(t->recordCount(), 0u);
  EXPECT_FALSE(t->positioned());
  ASSERT_TRUE(t->close());
  // What remains is the header and the marker, 130 + 1 bytes.
  EXPECT_EQ(readBytes("t.dbf").size(), 131u);
}

TEST_F(TableFileTest, CompactMovesRecordsAcrossBlocks) {
  // Enough records to span several 64 KB blocks, every third one marked.
  auto t = TableFile::create("t", kWrdfrq);
  // 1500 records of 164 bytes are 246000 bytes, nearly four blocks of 65536. NR holds the original
  // record number, so a record lost, doubled or put in the wrong place shows.
  const int n = 1500;
  for (int i = 1; i <= n; ++i) {
    ASSERT_TRUE(t->append());
    ASSERT_TRUE(t->putValue(0, Value::integer(i)));
    if (i % 3 == 0) {
      ASSERT_TRUE(t->markDeleted());
    }
  }
  // Record 1500 is itself marked and still pending when the pack starts.
  ASSERT_TRUE(t->compact());
  ASSERT_EQ(t->recordCount(), static_cast<uint32_t>(n - n / 3));
  int expect = 1;
  for (uint32_t r = 1; r <= t->recordCount(); ++r) {
    // The survivors are 1, 2, 4, 5, 7 and so on, so record 3 must hold 4. One step is enough, as
    // two neighbours are never both multiples of 3.
    if (expect % 3 == 0) ++expect;
    ASSERT_TRUE(t->goTo(r));
    ASSERT_EQ(t->getValue(0).asInt(), expect) << r;
    ++expect;
  }
}

TEST_F(TableFileTest, EditedOnlyTableKeepsItsHeader) {
  makeWords({"A", "B"});
  std::vector<uint8_t> b = readBytes("t.dbf");
  b[1] = 99, b[2] = 12, b[3] = 31;  // 31 December 1999
  b[12] = 0x55;                     // reserved bytes are kept as read
  writeBytes("t.dbf", b);
  {
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t->goTo(2));
    ASSERT_TRUE(t->putValue(2, Value::string("Z")));
    ASSERT_TRUE(t->markDeleted());
  }
  std::vector<uint8_t> after = readBytes("t.dbf");
  ASSERT_EQ(after.size(), b.size());
  // All 130 header bytes are the same, the old date among them: changing existing records does not
  // rewrite the header.
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 130, after.begin()));
  // Record 2 starts at 130 + 164 = 294 with its deletion flag; WORD begins 14 bytes further on.
  EXPECT_EQ(after[130 + 164], '*');
  EXPECT_EQ(after[130 + 164 + 14], 'Z');
}

TEST_F(TableFileTest, HeaderWriteKeepsReservedAndFlagBit) {
  makeWords({"A"});
  std::vector<uint8_t> b = readBytes("t.dbf");
  b[12] = 0x55, b[28] = 0x07, b[29] = 0x57, b[31] = 0x66;
  writeBytes("t.dbf", b);
  {
    auto t = TableFile::open("t", false, false);
    // The append makes the close write the header; an edit alone would leave it as it was and
    // prove nothing here.
    ASSERT_TRUE(t->append());
  }
  std::vector<uint8_t> after = readBytes("t.dbf");
  EXPECT_EQ(headerCount(after), 2u);
  EXPECT_EQ(after[12], 0x55);
  // Of byte 28 just the lowest bit survives, 0x07 becoming 0x01, while the bytes around it are
  // kept whole.
  EXPECT_EQ(after[28], 0x01);
  EXPECT_EQ(after[29], 0x57);
  EXPECT_EQ(after[31], 0x66);
}

TEST_F(TableFileTest, CountComesFromTheFileSize) {
  makeWords({"A", "B", "C"});
  std::vector<uint8_t> b = readBytes("t.dbf");
  ASSERT_EQ(b.size(), 130u + 3 * 164 + 1);
  b[4] = 9;                      // the stored count is not used
  b.resize(130 + 2 * 164 + 64);  // record 3 cut short, marker gone
  writeBytes("t.dbf", b);
  auto t = TableFile::open("t", false, false);
  ASSERT_TRUE(t);
  // The file has 130 + 328 + 64 = 522 bytes. The 392 after the header hold two whole records of
  // 164, and the 64 left over do not count.
  EXPECT_EQ(t->recordCount(), 2u);
  // The new record 3 starts at 458, on top of the remains of the cut one.
  ASSERT_TRUE(t->append());
  ASSERT_TRUE(t->putValue(2, Value::string("NEW")));
  ASSERT_TRUE(t->close());
  b = readBytes("t.dbf");
  EXPECT_EQ(headerCount(b), 3u);
  EXPECT_EQ(b.size(), 130u + 3 * 164 + 1);
  EXPECT_EQ(b[130 + 2 * 164 + 14], 'N');
}

// Each case damages one thing in a good table of one record and expects exactly one error, with no
// table returned.
TEST_F(TableFileTest, DamagedTablesAreRefusedWithTheRightError) {
  makeWords({"A"});
  const std::vector<uint8_t> good = readBytes("t.dbf");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int gencode;
    unsigned flags;
  };
  const unsigned rd = error::kCanRetry | error::kCanDefault;
  // A copy of the good file with one byte replaced. Descriptor n, counted from 0, starts at 32 +
  // 32 * n.
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b = good;
    b[at] = v;
    return b;
  };
  // Code 23 is for a file too short for the first 32 bytes, code 32 for a header that was read but
  // does not hold together. Cut at 70, the file ends inside the second descriptor, which starts at
  // 64, although the header promises 130 bytes. Faults of the file as a whole allow a retry;
  // faults of one field allow the default alone. Flags of 0 mark the case that opens without an
  // error.
  const Case cases[] = {
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 20), 23, rd},
      {"empty file", {}, 23, rd},
      {"version 0x04", with(0, 0x04), 32, rd},
      {"header length below 33", with(8, 20), 32, rd},
      {"descriptors cut short", std::vector<uint8_t>(good.begin(), good.begin() + 70), 32, rd},
      {"type X", with(32 + 11, 'X'), 32, error::kCanDefault},
      {"N of length 0", with(32 + 16, 0), 32, error::kCanDefault},
      {"empty name", with(32, 0), 32, error::kCanDefault},
      {"blank name", with(64, ' ') /* BLANK's first byte */, 32, 0},
  };
  for (const Case& c : cases) {
    writeBytes("t.dbf", c.bytes);
    rec_.errors.clear();
    rec_.answer = false;
    auto t = TableFile::open("t", false, false);
    if (c.flags == 0) {  // a leading blank is skipped: the name stays valid
      EXPECT_TRUE(t) << c.what;
      EXPECT_TRUE(rec_.errors.empty()) << c.what;
      continue;
    }
    EXPECT_FALSE(t) << c.what;
    ASSERT_EQ(rec_.errors.size(), 1u) << c.what;
    const error::Error& e = rec_.errors[0];
    EXPECT_EQ(e.subsystem, "DBFNTX") << c.what;
    EXPECT_EQ(e.gencode, c.gencode) << c.what;
    EXPECT_EQ(e.subcode, c.gencode == 23 ? 1010 : 1012) << c.what;
    EXPECT_EQ(e.filename, "t.dbf") << c.what;
    EXPECT_EQ(e.flags, c.flags) << c.what;
    // No system call failed, so there is no system code to report.
    EXPECT_EQ(e.oscode, 0) << c.what;
  }
  // Nothing stayed open: the repaired file opens exclusively again.
  writeBytes("t.dbf", good);
  EXPECT_TRUE(TableFile::open("t", false, false));
}

TEST_F(TableFileTest, OpenErrorsCanBeRetried) {
  rec_.answer = true;
  rec_.onError = [&](error::Error& e) {
    // The first error is answered by a retry with the file still absent. The second one creates
    // it, so the third attempt succeeds and two errors are recorded.
    if (e.tries == 2) {
      // The new table is closed at the end of this statement; still held, it would block the
      // exclusive open that is retried.
      ASSERT_TRUE(TableFile::create("late", kWrdfrq));
    }
  };
  auto t = TableFile::open("late", false, false);
  ASSERT_TRUE(t);
  ASSERT_EQ(rec_.errors.size(), 2u);
  const error::Error& e = rec_.errors[0];
  EXPECT_EQ(e.gencode, 21);
  EXPECT_EQ(e.subcode, 1001);
  EXPECT_EQ(e.filename, "late.dbf");
  EXPECT_EQ(e.oscode, 2);
  EXPECT_EQ(e.flags, unsigned(error::kCanRetry | error::kCanDefault));
  EXPECT_EQ(rec_.errors[1].tries, 2);

  // Held by this handle: a second exclusive open fails with the sharing code.
  rec_.answer = false;
  rec_.onError = nullptr;
  rec_.errors.clear();
  EXPECT_FALSE(TableFile::open("late.dbf", false, false));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].oscode, 32);
}

TEST_F(TableFileTest, CreateRefusals) {
  // 2047 fields need a header of 32 + 2047 * 32 + 2 = 65538 bytes, more than its two length bytes
  // can express.
  std::vector<FieldSpec> many(2047, FieldSpec{"F", 'C', 1, 0});
  // The record would be 1 + 65000 + 535 = 65536 bytes, one more than two bytes can express.
  std::vector<FieldSpec> wide = {{"A", 'C', 65000, 0}, {"B", 'C', 535, 0}};
  std::vector<FieldSpec> badType = {{"A", 'X', 1, 0}};
  struct Case {
    const std::vector<FieldSpec>* fields;
    int subcode;
  };
  for (Case c : {Case{&many, 1021}, Case{&wide, 1021}, Case{&badType, 1020}}) {
    // A file of that name exists beforehand, so that a create which emptied it before checking the
    // fields would be noticed.
    writeBytes("keep.dbf", {1, 2, 3});
    rec_.errors.clear();
    EXPECT_THROW(TableFile::create("keep", *c.fields), error::RunEnd);
    ASSERT_EQ(rec_.errors.size(), 1u);
    EXPECT_EQ(rec_.errors[0].gencode, 20);
    EXPECT_EQ(rec_.errors[0].subcode, c.subcode);
    // The name is as the caller gave it, without the extension that errors from the file layer
    // carry.
    EXPECT_EQ(rec_.errors[0].filename, "keep");
    EXPECT_EQ(rec_.errors[0].flags, 0u);
    EXPECT_EQ(readBytes("keep.dbf").size(), 3u);  // the existing file is untouched
  }
  // The widest record that fits.
  std::vector<FieldSpec> widest = {{"A", 'C', 65000, 0}, {"B", 'C', 534, 0}};
  EXPECT_TRUE(TableFile::create("wide", widest));
}

TEST_F(TableFileTest, CreateErrorOfTheFileLayer) {
  rec_.answer = false;
  // The error allows the default, so the create returns nothing, where the refusals above end the
  // run.
  EXPECT_FALSE(TableFile::create("no/such/dir/x", kWrdfrq));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 20);
  EXPECT_EQ(rec_.errors[0].subcode, 1004);
  EXPECT_EQ(rec_.errors[0].filename, "no/such/dir/x.dbf");
  EXPECT_EQ(rec_.errors[0].oscode, 3);
  EXPECT_EQ(rec_.errors[0].flags, unsigned(error::kCanRetry | error::kCanDefault));
}

// Counts the calls of the table, with writes split by whether the record was an appended one.
struct CountingHooks : RecordHooks {
  int before = 0, afterOld = 0, afterNew = 0;
  void beforeRecordChange() override { ++before; }
  void afterRecordWrite(bool appended) override { ++(appended ? afterNew : afterOld); }
};

TEST_F(TableFileTest, HooksFireOncePerChangedRecord) {
  makeWords({"A", "B"});
  auto t = TableFile::open("t", false, false);
  CountingHooks h;
  t->setHooks(&h);
  ASSERT_TRUE(t->putValue(2, Value::string("X")));
  ASSERT_TRUE(t->putValue(1, Value::string("Y")));
  ASSERT_TRUE(t->markDeleted());
  // Three changes to one record make one call before the first of them, and no call after until
  // the record is written.
  EXPECT_EQ(h.before, 1);
  EXPECT_EQ(h.afterOld, 0);
  ASSERT_TRUE(t->goTo(2));  // writes record 1
  EXPECT_EQ(h.afterOld, 1);
  ASSERT_TRUE(t->goTo(1));  // record 2 unchanged: nothing written
  EXPECT_EQ(h.afterOld, 1);
  EXPECT_EQ(t->getValue(2).str().substr(0, 1), "X");
  EXPECT_TRUE(t->deleted());
  ASSERT_TRUE(t->append());
  ASSERT_TRUE(t->putValue(2, Value::string("NEW")));
  EXPECT_EQ(h.before, 1);  // not for an appended record
  // The appended record goes out here. `h` is declared after `t` and destroyed before it, so the
  // last write has to happen while `h` still exists.
  ASSERT_TRUE(t->close());
  EXPECT_EQ(h.afterNew, 1);
  EXPECT_EQ(h.afterOld, 1);
}

TEST_F(TableFileTest, RawRecordsAndBlockReads) {
  makeWords({"A", "B", "C"});
  auto t = TableFile::open("t", false, false);
  ASSERT_TRUE(t->goTo(2));
  // A copy, since the bytes are edited and put into another record after the move.
  std::vector<uint8_t> rec(t->rawRecord(), t->rawRecord() + t->recordLength());
  EXPECT_EQ(rec[14], 'B');
  rec[0] = '*';
  rec[14] = 'Q';
  ASSERT_TRUE(t->goTo(3));
  ASSERT_TRUE(t->putRawRecord(rec.data()));  // pending when the block is read
  EXPECT_TRUE(t->deleted());
  // Room for four records, though just two exist from record 2 on: the reads return how many they
  // delivered.
  std::vector<uint8_t> all(4 * t->recordLength());
  {
    // A reader for other threads: the pending record reaches the file first.
    std::unique_ptr<RecordReader> reader = t->recordReader();
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->read(2, 4, all.data()), 2u);
    EXPECT_EQ(all[14], 'B');
    EXPECT_EQ(all[164 + 14], 'Q');
    EXPECT_EQ(reader->read(4, 1, all.data()), 0u);
    // Cleared so that the next read cannot pass on what the reader left behind.
    std::fill(all.begin(), all.end(), 0);
  }
  ASSERT_EQ(t->readRecords(2, 4, all.data()), 2u);
  EXPECT_EQ(all[14], 'B');
  EXPECT_EQ(all[164], '*');
  EXPECT_EQ(all[164 + 14], 'Q');
  // The buffer starts with record 2's bytes, so reading B as record 1 shows that the file, which
  // has A there, was not asked.
  t->setCurrentFrom(1, all.data());
  EXPECT_EQ(t->recNo(), 1u);
  EXPECT_EQ(t->getValue(2).str().substr(0, 1), "B");  // the bytes given, not the file's
}

TEST_F(TableFileTest, FailedWriteMidAppendKeepsTheRecordsBefore) {
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
  os::setFileEnv(&env);
  auto t = TableFile::create("t", kWrdfrq);
  ASSERT_TRUE(t);
  // A record is written when the table moves on from it, so record 4 goes out, and fails, during
  // the append of record 5.
  env.shortWriteAt(4);  // the write of record 4
  bool ended = false;
  try {
    for (int i = 1; i <= 6; ++i) {
      ASSERT_TRUE(t->append());
      ASSERT_TRUE(t->putValue(0, Value::integer(i)));
    }
  } catch (const error::RunEnd&) {
    ended = true;
  }
  ASSERT_TRUE(ended);
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 24);
  EXPECT_EQ(rec_.errors[0].subcode, 1011);
  EXPECT_EQ(rec_.errors[0].filename, "t.dbf");
  EXPECT_EQ(rec_.errors[0].oscode, 112);
  EXPECT_EQ(rec_.errors[0].flags, 0u);
  // The record that failed and the one being appended are both dropped; the three before them
  // stand.
  EXPECT_EQ(t->recordCount(), 3u);
  // This close succeeds, as the write fault was a single one.
  ASSERT_TRUE(t->close());
  // `env` is a local object, so it is taken out once the table is closed; the check below reads
  // the file without it.
  os::setFileEnv(nullptr);
  auto r = TableFile::open("t", false, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->recordCount(), 3u);
  for (uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(r->goTo(n));
    EXPECT_EQ(r->getValue(0).asInt(), static_cast<int64_t>(n));
  }
}

TEST_F(TableFileTest, FailedWriteWithNoWayOnReopensWithWholeRecords) {
  // The disk stays full: the header cannot be written at close either.
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
  os::setFileEnv(&env);
  auto t = TableFile::create("t", kWrdfrq);
  env.shortWriteAt(3, 28, true);
  // The results are ignored: what matters is the state after the loop, which ends when record 3
  // cannot be written.
  try {
    for (int i = 1; i <= 5; ++i) {
      t->append();
      t->putValue(0, Value::integer(i));
    }
  } catch (const error::RunEnd&) {
  }
  EXPECT_THROW(t->close(), error::RunEnd);
  // The table goes while the failing environment is still in place, so its destructor meets the
  // same full disk and must let no exception out.
  t.reset();
  os::setFileEnv(nullptr);
  auto r = TableFile::open("t", false, false);
  ASSERT_TRUE(r);
  // The header could not be updated and the write of record 3 was cut short. The count of 2 is
  // what the file size gives in whole records.
  EXPECT_EQ(r->recordCount(), 2u);
}

}  // namespace
}  // namespace tallix::table
