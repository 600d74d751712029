#include "sdf/sdf_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/file.h"
#include "support/area_fixture.h"
#include "support/fault_env.h"

namespace tallix::sdf {
namespace {

using table::FieldSpec;
using tallix::testing::Raised;
using tallix::testing::raisedBy;

// The layout of "records.dbf": W = 1370, read window 1374.
const std::vector<FieldSpec> kRecords = {{"LINE", 'C', 1360, 0, 0}, {"NR", 'C', 10, 0, 0}};
// The export list of the report: WORD, BLANK, NR (W = 163, lines of 165).
const std::vector<FieldSpec> kReport = {
    {"WORD", 'C', 150, 0, 0}, {"BLANK", 'C', 3, 0, 0}, {"NR", 'N', 10, 0, 0}};

class SdfFileTest : public tallix::testing::RecordedDirTest<> {
 protected:
  // Every record of `bytes` read as "t.txt" into the records layout, through
  // a read buffer of `buffer` bytes.
  std::vector<std::string> importAll(const std::string& bytes,
                                     size_t buffer = SdfFile::kReadBuffer) {
    put("t.txt", bytes);
    auto f = SdfFile::open("t", kRecords, SdfFile::kDefaultEol, buffer);
    EXPECT_NE(f, nullptr);
    std::vector<std::string> out;
    if (!f) return out;
    uint32_t expectNo = 1;
    while (!f->eof()) {
      EXPECT_EQ(f->recNo(), expectNo++);
      const uint8_t* r = f->rawRecord();
      EXPECT_EQ(r[0], ' ');
      out.emplace_back(reinterpret_cast<const char*>(r) + 1, 1370);
      f->skip1();
    }
    // At the end every field reads blank.
    EXPECT_EQ(f->getValue(0).str(), std::string(1360, ' '));
    EXPECT_TRUE(f->close());
    return out;
  }
};

std::string rec(const std::string& line) {
  std::string r = line.substr(0, 1370);
  r.resize(1370, ' ');
  return r;
}

struct ImportCase {
  const char* what;
  std::string input;
  std::vector<std::string> lines;  // the records, before space-filling
};

TEST_F(SdfFileTest, ImportCutsLinesAsSpecifiedByTheBytes) {
  const std::string a2000(2000, 'a');
  std::string digits;
  for (int i = 0; i < 3000; ++i) digits += static_cast<char>('0' + i % 10);
  const std::vector<ImportCase> cases = {
      {"two lines, last unterminated", "A\r\nB", {"A", "B"}},
      {"two terminated lines", "A\r\nB\r\n", {"A", "B"}},
      {"terminated lines and end marker", "A\r\nB\r\n\x1A", {"A", "B"}},
      {"only CR LF", "\r\n", {""}},
      {"empty file", "", {}},
      {"only end marker", "\x1A", {}},
      {"end marker after an unterminated line", "A\x1A", {"A"}},
      {"lone CR is data", "A\rB\r\n", {"A\rB"}},
      {"lone LF is data", "A\nB\r\n", {"A\nB"}},
      {"NUL and 0x1A inside a line",
       std::string("A\0B\x1A"
                   "C\r\nD",
                   8),
       {std::string("A\0B\x1A"
                    "C",
                    5),
        "D"}},
      {"two end markers", "A\r\n\x1A\x1A", {"A", "\x1A"}},
      {"empty lines kept", "\r\n\r\nX", {"", "", "X"}},
      {"2000-byte line", a2000 + "\r\nX", {a2000, "X"}},
      {"1370-byte line", a2000.substr(0, 1370) + "\r\nX", {a2000, "X"}},
      {"1371-byte line", a2000.substr(0, 1371) + "\r\nX", {a2000, "X"}},
      {"1372-byte line", a2000.substr(0, 1372) + "\r\nX", {a2000, "X"}},
      // CR is the last byte of the first window, LF the first of the next.
      {"terminator split across windows", a2000.substr(0, 1373) + "\r\nX", {a2000, "X"}},
      // CR is the last byte of the first scan window (1373 + 1373).
      {"split in a scan window", digits.substr(0, 2746) + "\r\nX", {digits, "X"}},
      {"long last line without terminator", digits, {digits}},
      {"long last line with terminator", digits + "\r\n", {digits}},
      {"long last line, terminator, marker", digits + "\r\n\x1A", {digits}},
      {"long line ending in lone CR", digits + "\r", {digits}},
  };
  // The read buffer must not show: the smallest one (a window), one a little
  // larger, a few windows, and the default.
  for (size_t buffer :
       {size_t{1374}, size_t{1375}, size_t{1500}, size_t{4000}, SdfFile::kReadBuffer}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(buffer));
      std::vector<std::string> want;
      for (const auto& l : c.lines) want.push_back(rec(l));
      EXPECT_EQ(importAll(c.input, buffer), want);
    }
  }
}

// Texts laid out against a read buffer of 1500 bytes (a window is 1374), so
// that lines, terminators and the end marker fall on its ends.
TEST_F(SdfFileTest, ImportAcrossReadBufferEnds) {
  const size_t B = 1500;
  // Lines of 98 bytes and CR LF: line k (from 0) starts at 100 k.
  auto shortLines = [](int count) {
    std::vector<std::string> lines;
    for (int k = 0; k < count; ++k)
      lines.push_back(std::string(98, static_cast<char>('a' + k % 26)));
    return lines;
  };
  auto join = [](const std::vector<std::string>& lines, const std::string& tail) {
    std::string t;
    for (const auto& l : lines) t += l + "\r\n";
    return t + tail;
  };
  const std::vector<std::string> fifteen = shortLines(15);  // exactly B bytes with their ends
  std::vector<std::string> fourteenAndPart = shortLines(14);
  const std::string part(99, 'z');  // B bytes in all, the last line without end
  std::string digits;
  for (int i = 0; i < 5000; ++i) digits += static_cast<char>('0' + i % 7);
  // CR the last byte of the buffer filled at the line's start, LF after it.
  const std::string crAtEnd = digits.substr(0, B - 1);
  const std::vector<ImportCase> cases = {
      {"lines straddle the buffer's end", join(shortLines(40), ""), shortLines(40)},
      {"text exactly one buffer, terminated", join(fifteen, ""), fifteen},
      {"text exactly one buffer, last line unterminated", join(fourteenAndPart, part),
       [&] {
         auto l = fourteenAndPart;
         l.push_back(part);
         return l;
       }()},
      {"end marker first byte past the buffer", join(fifteen, "\x1A"), fifteen},
      {"end marker and more past the buffer", join(fifteen, "\x1A\x1A"),
       [&] {
         auto l = fifteen;
         l.push_back("\x1A");
         return l;
       }()},
      {"end marker last byte of the buffer, text goes on",
       join(shortLines(14), std::string(97, 'q') + "\x1A\r\nX"),
       [&] {
         auto l = shortLines(14);
         l.push_back(std::string(97, 'q') + "\x1A");
         l.push_back("X");
         return l;
       }()},
      {"CR LF split by a refill", crAtEnd + "\r\nX", {crAtEnd, "X"}},
      {"line longer than the buffer", digits + "\r\nX\r\n", {digits, "X"}},
      {"line longer than the buffer, no end", "A\r\n" + digits, {"A", digits}},
      {"line longer than the buffer, then end marker", digits + "\r\n\x1A", {digits}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back(rec(l));
    EXPECT_EQ(importAll(c.input, B), want);
  }
}

TEST_F(SdfFileTest, ImportReadsTheTextOnceThroughItsBuffer) {
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
  os::setFileEnv(&env);
  // 1 MB of 100-byte lines: four buffers and a little.
  std::string text;
  for (int i = 0; i < 10486; ++i) text += std::string(98, char('a' + i % 26)) + "\r\n";
  put("t.txt", text);
  auto f = SdfFile::open("t.txt", kRecords);
  ASSERT_NE(f, nullptr);
  int n = 0;
  for (; !f->eof(); f->skip1()) ++n;
  f->close();
  os::setFileEnv(nullptr);
  EXPECT_EQ(n, 10486);
  EXPECT_EQ(env.counts().reads, 5u);
}

TEST_F(SdfFileTest, ImportFieldValuesByType) {
  put("s.txt", "abc   42x\r\n -7.5 zz\r\n");
  std::vector<FieldSpec> fields = {{"A", 'C', 3, 0, 0}, {"N", 'N', 5, 0, 0}, {"M", 'N', 4, 1, 0}};
  auto f = SdfFile::open("s.txt", fields);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->getValue(0).str(), "abc");
  Value n = f->getValue(1);
  ASSERT_TRUE(n.isNumber());
  EXPECT_EQ(n.asInt(), 42);
  EXPECT_EQ(n.width(), 5);
  EXPECT_EQ(f->getValue(2).asDouble(), 0.0);  // "x" then blanks: blank reads as 0
  f->skip1();
  EXPECT_EQ(f->getValue(0).str(), " -7");
  EXPECT_DOUBLE_EQ(f->getValue(1).asDouble(), 0.5);  // ".5 zz": parsing stops at the blank
  EXPECT_EQ(f->getValue(2).asDouble(), 0.0);         // past the line: blank
  f->close();
}

TEST_F(SdfFileTest, OpenErrorRetriesAndDefaults) {
  // Default: nothing opened, the error names the completed file.
  EXPECT_EQ(SdfFile::open("missing", kRecords), nullptr);
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subsystem, "SDF");
  EXPECT_EQ(rec_.errors[0].gencode, 21);
  EXPECT_EQ(rec_.errors[0].subcode, 1001);
  EXPECT_EQ(rec_.errors[0].oscode, 2);
  EXPECT_EQ(rec_.errors[0].filename, "missing.txt");
  EXPECT_TRUE(rec_.errors[0].canRetry() && rec_.errors[0].canDefault());
  EXPECT_EQ(error::ERRORMESSAGE(rec_.errors[0]), "Error SDF/1001  Open error: missing.txt");

  // Retry: the file appears while the handler runs; the open then succeeds.
  rec_.errors.clear();
  rec_.answers = {true};
  rec_.onError = [](error::Error&) { put("missing.txt", "Z\r\n"); };
  auto f = SdfFile::open("missing", kRecords);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(f->getValue(0).str().substr(0, 2), "Z ");
}

TEST_F(SdfFileTest, CreateErrorRetriesAndDefaults) {
  auto holder = os::fileEnv().extOpen("out.txt", "", os::Access::ReadWrite, os::Share::Exclusive,
                                      os::CreateMode::Truncate);
  ASSERT_NE(holder.file, nullptr);
  EXPECT_EQ(SdfFile::create("out", kReport), nullptr);
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 20);
  EXPECT_EQ(rec_.errors[0].subcode, 1004);
  EXPECT_EQ(rec_.errors[0].oscode, 32);
  EXPECT_EQ(rec_.errors[0].filename, "out.txt");

  rec_.errors.clear();
  rec_.answers = {true};
  rec_.onError = [&](error::Error&) { holder.file->close(); };
  auto f = SdfFile::create("out", kReport);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].tries, 1);
}

class SdfExportTest : public SdfFileTest {
 protected:
  // Appends one report line (word, count) through putValue.
  static void line(SdfFile& f, const std::string& word, int64_t count) {
    ASSERT_TRUE(f.append());
    ASSERT_TRUE(f.putValue(0, Value::string(word)));
    ASSERT_TRUE(f.putValue(2, Value::integer(count)));
  }
};

TEST_F(SdfExportTest, ReportLinesAndEndMarker) {
  auto f = SdfFile::create("wrdfrq", kReport);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->fileName(), "wrdfrq.txt");
  const std::string w150(150, 'W');
  line(*f, w150, 7);
  line(*f, "THE", -12);
  line(*f, "A", 1234567890);
  ASSERT_TRUE(f->close());
  std::string out = get("wrdfrq.txt");
  ASSERT_EQ(out.size(), 496u);
  EXPECT_EQ(out.substr(0, 165), w150 + "   " + "         7" + "\r\n");
  EXPECT_EQ(out.substr(165, 165), "THE" + std::string(147, ' ') + "   " + "       -12\r\n");
  EXPECT_EQ(out.substr(330, 165), "A" + std::string(149, ' ') + "   " + "1234567890\r\n");
  EXPECT_EQ(out[495], '\x1A');
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(SdfExportTest, NoLineLeavesAnEmptyFileAndNamesKeepTheirExtension) {
  put("report.lst", "old contents");
  auto f = SdfFile::create("report.lst", kReport);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(exists("report.lst"));
  EXPECT_FALSE(exists("report.lst.txt"));
  EXPECT_EQ(get("report.lst"), "");
}

TEST_F(SdfExportTest, DeletedLineIsNeverWritten) {
  auto f = SdfFile::create("d", kReport);
  ASSERT_NE(f, nullptr);
  line(*f, "KEEP", 1);
  line(*f, "DROP", 2);
  EXPECT_EQ(f->recordCount(), 2u);
  f->markDeleted();
  EXPECT_EQ(f->recordCount(), 1u);
  line(*f, "LAST", 3);
  ASSERT_TRUE(f->close());
  std::string out = get("d.txt");
  ASSERT_EQ(out.size(), 2 * 165 + 1u);
  EXPECT_EQ(out.substr(0, 4), "KEEP");
  EXPECT_EQ(out.substr(165, 4), "LAST");

  // Only deleted lines: nothing written, so no end marker either.
  auto g = SdfFile::create("e", kReport);
  line(*g, "DROP", 2);
  g->markDeleted();
  ASSERT_TRUE(g->close());
  EXPECT_EQ(get("e.txt"), "");
}

TEST_F(SdfExportTest, RawRecordSkipsTheFlagByte) {
  auto f = SdfFile::create("r", {{"A", 'C', 3, 0, 0}, {"B", 'N', 2, 0, 0}});
  ASSERT_TRUE(f->canTakeRaw());
  ASSERT_TRUE(f->append());
  const uint8_t rec[] = {'*', 'x', 'y', 'z', ' ', '5'};
  ASSERT_TRUE(f->putRawRecord(rec));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(get("r.txt"), "xyz 5\r\n\x1A");
}

TEST_F(SdfExportTest, ValueErrorsDefaultAndKeepTheFieldAsLeft) {
  auto f = SdfFile::create("v", kReport);
  ASSERT_TRUE(f->append());
  // Too wide: the field is filled with "*" and the width error names it.
  EXPECT_TRUE(f->putValue(2, Value::integer(12345678901LL, 11)));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subsystem, "SDF");
  EXPECT_EQ(rec_.errors[0].gencode, 34);
  EXPECT_EQ(rec_.errors[0].subcode, 1021);
  EXPECT_EQ(rec_.errors[0].operation, "NR");
  EXPECT_EQ(rec_.errors[0].flags, unsigned(error::kCanDefault));
  // Wrong kinds: the fields keep their bytes.
  ASSERT_TRUE(f->putValue(0, Value::string("KEPT")));
  EXPECT_TRUE(f->putValue(0, Value::integer(5)));
  EXPECT_TRUE(f->putValue(2, Value::string("5")));
  ASSERT_EQ(rec_.errors.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(rec_.errors[i].gencode, 33);
    EXPECT_EQ(rec_.errors[i].subcode, 1020);
  }
  EXPECT_EQ(rec_.errors[1].operation, "WORD");
  ASSERT_TRUE(f->close());
  EXPECT_EQ(get("v.txt"), "KEPT" + std::string(146, ' ') + "   " + "**********\r\n\x1A");
}

TEST_F(SdfExportTest, ShortWriteRaisesTheWriteError) {
  // Above the block cache the line's own write comes up short; below it the
  // lines fail when the cache hands them on at close.
  for (bool below : {false, true}) {
    SCOPED_TRACE(below ? "below the cache" : "above the cache");
    os::FaultEnv env(below ? os::FaultEnv::Layer::BelowCache : os::FaultEnv::Layer::AboveCache);
    os::setFileEnv(&env);
    auto f = SdfFile::create("w", kReport);
    ASSERT_NE(f, nullptr);
    env.shortWriteAt(below ? 1 : 2, 28, true);
    const Raised s = raisedBy(
        [&] {
          line(*f, "ONE", 1);
          line(*f, "TWO", 2);  // writes line one
          f->append();         // writes line two
          f->close();
        },
        "no write error");
    EXPECT_EQ(s.e.subsystem, "SDF");
    EXPECT_EQ(s.e.gencode, 24);
    EXPECT_EQ(s.e.subcode, 1011);
    EXPECT_EQ(s.e.filename, "w.txt");
    EXPECT_EQ(s.e.oscode, 28);
    EXPECT_EQ(s.e.flags, 0u);
    f.reset();
    os::setFileEnv(nullptr);
  }
}

TEST_F(SdfFileTest, FailedReadRaisesTheReadError) {
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
  os::setFileEnv(&env);
  // The second line reaches past the buffer first filled.
  put("t.txt", "A\r\n" + std::string(1400, 'B') + "\r\nC\r\n");
  auto f = SdfFile::open("t", kRecords, SdfFile::kDefaultEol, 1374);
  ASSERT_NE(f, nullptr);
  env.failAt(os::FaultEnv::Op::Read, 1, 28, true);
  const Raised s = raisedBy([&] { f->skip1(); }, "no read error");
  EXPECT_EQ(s.e.subsystem, "SDF");
  EXPECT_EQ(s.e.gencode, 23);
  EXPECT_EQ(s.e.subcode, 1010);
  EXPECT_EQ(s.e.filename, "t.txt");
  f.reset();
  os::setFileEnv(nullptr);
}

}  // namespace
}  // namespace tallix::sdf
