/*
 * Drives the work-area commands against small tables on disk, checking area selection, opening and
 * closing, movement, field access, record evaluation and packing. Tests build closed tables with
 * makeTable, open them into the current area with use or DBUSEAREA, and then check the area's
 * state, the errors gathered in rec_, or the bytes of the file. Commands act on whichever area is
 * current, so the order of selects and opens decides what each later call means. Near the end a
 * hand-made order replaces record order, and its log shows when the area calls the index side.
 */
#include "table/workarea.h"

#include <gtest/gtest.h>

#include "table_test_util.h"

namespace tallix::table {
namespace {

using namespace testing;

// A closed table `name` with NR = 1..n and WORD = "W1".."Wn".
void makeTable(const char* name, int n) {
  auto t = TableFile::create(name, kWords);
  ASSERT_TRUE(t);
  for (int i = 1; i <= n; ++i) {
    ASSERT_TRUE(t->append());
    // Values go in by column: 0 is NR and 2 is WORD. Column 1 is left unset and keeps its blanks.
    ASSERT_TRUE(t->putValue(0, Value::integer(i)));
    ASSERT_TRUE(t->putValue(2, Value::string("W" + std::to_string(i))));
  }
  ASSERT_TRUE(t->close());
}

// WORD is 150 bytes wide and read back padded, so the tail is cut before comparing with texts such
// as "W3". It reads the current area at its current record.
std::string word() {
  std::string s = FIELDGET("WORD").str();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

using WorkAreaTest = AreaTest;

// A reference may be a number, digits in a string, a single area letter, or an alias. Leading
// blanks and text after the digits are ignored, so "  17xyz" is 17. Letters count from A = 1,
// which makes "K " 11, while "t" is looked up as an alias. Zero and numbers above 65534 give the
// lowest empty area, here 2.
TEST_F(WorkAreaTest, SelectAreaReferences) {
  makeTable("t", 1);
  makeTable("u", 1);
  ASSERT_TRUE(use("t"));  // area 1 holds a table: the lowest empty one is 2
  DBSELECTAREA(S("5"));
  ASSERT_TRUE(use("u", S("OTHER")));
  struct Case {
    Value ref;
    int area;
  };
  const Case cases[] = {
      {S("2"), 2},
      {S("  17xyz"), 17},
      {S("b"), 2},
      {S("K "), 11},
      {S("k"), 11},
      {S("0"), 2},
      {S("70000"), 2},
      {Value::integer(0), 2},
      {Value::integer(65534), 65534},
      {Value::integer(65535), 2},
      {S("t"), 1},
      {S("other  "), 5},
      {S("000003"), 3},
  };
  for (const Case& c : cases) {
    // Starting from area 9, which no case expects, shows that the select itself moved; a select
    // that did nothing would leave 9.
    DBSELECTAREA(S("9"));
    DBSELECTAREA(c.ref);
    EXPECT_EQ(currentAreaNumber(), c.area) << c.ref.str() << c.ref.asInt();
    EXPECT_EQ(currentArea().number, c.area) << c.ref.str() << c.ref.asInt();
  }
  // By number, as by a numeric value: out of range is the lowest empty area.
  for (int64_t n : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{5}, int64_t{11}, int64_t{65534},
                    int64_t{65535}, int64_t{1} << 40, INT64_MIN}) {
    DBSELECTAREA(S("9"));
    DBSELECTAREA(Value::integer(n));
    const int byValue = currentAreaNumber();
    DBSELECTAREA(S("9"));
    // This passes a plain int64_t, whereas the call above wraps the same number in a Value; both
    // must choose the same area, also for numbers too large for 32 bits.
    DBSELECTAREA(n);
    EXPECT_EQ(currentAreaNumber(), byValue) << n;
    EXPECT_EQ(currentArea().number, byValue) << n;
  }
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(WorkAreaTest, UnknownAliasRaisesAndRetryLooksAgain) {
  makeTable("t", 1);
  DBSELECTAREA(S("4"));
  rec_.answer = true;
  std::vector<std::string> raisedIn;
  rec_.onError = [&](error::Error& e) {
    raisedIn.push_back(error::PROCNAME(0));
    // The alias comes into being only during the second error, so the first retry fails again and
    // the second one finds LATE in area 7. That accounts for exactly two recorded errors.
    if (e.tries == 2) withArea(7, [] { return Value::logical(use("t", S("LATE"))); });
  };
  DBSELECTAREA(S("late"));
  EXPECT_EQ(currentAreaNumber(), 7);
  EXPECT_EQ(currentArea().number, 7);
  EXPECT_EQ(raisedIn, (std::vector<std::string>{"DBSELECTAREA", "DBSELECTAREA"}));
  ASSERT_EQ(rec_.errors.size(), 2u);
  EXPECT_EQ(rec_.errors[0].subsystem, "BASE");
  EXPECT_EQ(rec_.errors[0].gencode, 15);
  EXPECT_EQ(rec_.errors[0].subcode, 1002);
  EXPECT_EQ(rec_.errors[0].operation, "LATE");
  EXPECT_EQ(rec_.errors[0].flags, unsigned(error::kCanRetry));
  // The empty string is no alias either; Quit leaves the current area alone.
  rec_.onError = nullptr;
  rec_.answer = false;
  EXPECT_THROW(DBSELECTAREA(S("")), error::RunEnd);
  // The area is still 7 from the successful select, not 4 where the test began.
  EXPECT_EQ(currentAreaNumber(), 7);
}

TEST_F(WorkAreaTest, ReopeningWritesPendingChangesAndReturnsToTop) {
  makeTable("records", 3);
  ASSERT_TRUE(use("records"));
  // Opening stands on record 1, so this reaches record 3, the last one. The change made there is
  // still pending when the same file is opened again.
  DBSKIP(2);
  FIELDPUT("word", S("CHANGED"));
  ASSERT_TRUE(use("records"));
  EXPECT_EQ(currentArea().alias, "RECORDS");
  EXPECT_EQ(RECNO(), 1u);
  DBSKIP(2);
  EXPECT_EQ(word(), "CHANGED");
}

TEST_F(WorkAreaTest, FailedOpenLeavesTheAreaEmpty) {
  makeTable("t", 2);
  ASSERT_TRUE(use("t"));
  // With the answer false, a failed open returns false instead of ending the run, unlike the
  // argument errors in the next test.
  rec_.answer = false;
  EXPECT_FALSE(use("missing"));
  EXPECT_FALSE(currentArea().table);
  EXPECT_TRUE(DBEOF());
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 21);
  EXPECT_EQ(rec_.errors[0].filename, "missing.dbf");
  // 2 is the system's code for a file that does not exist.
  EXPECT_EQ(rec_.errors[0].oscode, 2);
  EXPECT_TRUE(use("t"));  // "t" was closed, not left held
}

TEST_F(WorkAreaTest, DriverAndFileNameArgumentErrors) {
  makeTable("t", 1);
  // Each of these opens replaces the table in the same area, so the same file can be opened three
  // times running without a clash.
  EXPECT_TRUE(DBUSEAREA(false, S("dbfntx"), S("t"), Value(), Value(), false));
  EXPECT_TRUE(DBUSEAREA(false, S("DBF"), S("t"), Value(), Value(), false));
  EXPECT_TRUE(DBUSEAREA(false, S("DBFFPT"), S("t"), Value(), Value(), false));
  EXPECT_TRUE(rec_.errors.empty());
  struct Case {
    Value driver, file;
    int subcode;
  };
  const Case cases[] = {{S("XYZ"), S("t"), 1015},
                        {S("SDF"), S("t"), 1015},
                        {Value(), Value(), 1005},
                        {Value(), S(""), 1005}};
  for (const Case& c : cases) {
    rec_.errors.clear();
    EXPECT_THROW(DBUSEAREA(false, c.driver, c.file, Value(), Value(), false), error::RunEnd);
    ASSERT_EQ(rec_.errors.size(), 1u);
    EXPECT_EQ(rec_.errors[0].subsystem, "DBCMD");
    EXPECT_EQ(rec_.errors[0].gencode, 1);
    EXPECT_EQ(rec_.errors[0].subcode, c.subcode);
    EXPECT_EQ(rec_.errors[0].operation, "DBUSEAREA");
    EXPECT_FALSE(currentArea().table);  // what was open is closed all the same
  }
}

// Without an alias argument the file name supplies one, in upper case and without path or
// extension. Code 18 with subcode 1011 covers aliases already in use and the single letters A, M
// and K; code 17 with subcode 1010 covers malformed ones such as "1ABC" or "X-Y". The case order
// matters: "First " is a duplicate only because the case before it left FIRST open.
TEST_F(WorkAreaTest, AliasesAreFormedAndChecked) {
  for (const char* name : {"a", "M", "k", "1abc", "ok"}) makeTable(name, 1);
  struct Case {
    const char* file;
    Value alias;
    int gencode;  // 0: accepted
    const char* shown;
  };
  const Case cases[] = {
      {"a", Value(), 18, "A"},        {"M.dbf", Value(), 18, "M"},
      {"k", Value(), 18, "K"},        {"1abc", Value(), 17, "1ABC"},
      {"ok", S("X-Y"), 17, "X-Y"},    {"ok", S("MY ALIAS"), 17, "MY ALIAS"},
      {"a", S("first"), 0, "FIRST"},  {"ok", S("First "), 18, "First "},
      {"./ok.dbf", Value(), 0, "OK"}, {"k", S(""), 0, ""},
  };
  DBSELECTAREA(S("3"));
  for (const Case& c : cases) {
    rec_.errors.clear();
    // A refused open leaves its area empty, so the next case gets it again; an accepted one keeps
    // its table. FIRST therefore stays in area 1, OK in area 2 and the table with the empty alias
    // in area 3.
    DBSELECTAREA(Value::integer(0));  // a fresh area for each case
    bool ok = DBUSEAREA(false, Value(), S(c.file), c.alias, Value(), false);
    EXPECT_EQ(ok, c.gencode == 0) << c.file;
    if (c.gencode == 0) {
      EXPECT_TRUE(rec_.errors.empty()) << c.file;
      EXPECT_EQ(currentArea().alias, c.shown);
      continue;
    }
    ASSERT_EQ(rec_.errors.size(), 1u) << c.file;
    EXPECT_EQ(rec_.errors[0].subsystem, "DBCMD");
    EXPECT_EQ(rec_.errors[0].gencode, c.gencode) << c.file;
    EXPECT_EQ(rec_.errors[0].subcode, c.gencode == 17 ? 1010 : 1011) << c.file;
    EXPECT_EQ(rec_.errors[0].operation, c.shown) << c.file;
    EXPECT_EQ(rec_.errors[0].flags, unsigned(error::kCanDefault));
    EXPECT_FALSE(currentArea().table) << c.file;
  }
  // A refused table was closed again: it opens with an alias of its own.
  EXPECT_TRUE(use("1abc", S("DIGITS")));
}

TEST_F(WorkAreaTest, CloseAllClosesEveryAreaAndSelectsAreaOne) {
  makeTable("t1", 0);
  makeTable("t2", 0);
  DBSELECTAREA(S("2"));
  ASSERT_TRUE(use("t1"));
  ASSERT_TRUE(DBAPPEND());
  DBSELECTAREA(S("9"));
  ASSERT_TRUE(use("t2"));
  ASSERT_TRUE(DBAPPEND());
  ASSERT_TRUE(DBAPPEND());
  DBCLOSEALL();
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_FALSE(areaAt(2).table);
  EXPECT_FALSE(areaAt(9).table);
  // Byte 4 is the low byte of the record count in a DBF header. It must show the appended records,
  // one in t1 and two in t2.
  EXPECT_EQ(readBytes("t1.dbf")[4], 1);  // headers written at close
  EXPECT_EQ(readBytes("t2.dbf")[4], 2);
  // Area 9 held this table under the alias T2; had the alias stayed taken, this open would be
  // refused as a duplicate.
  ASSERT_TRUE(use("t2"));
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_EQ(currentArea().alias, "T2");  // the alias was released by the close
}

TEST_F(WorkAreaTest, NavigationInRecordOrder) {
  makeTable("t", 3);
  ASSERT_TRUE(use("t"));
  EXPECT_FALSE(DBBOF());
  EXPECT_FALSE(DBEOF());
  DBSKIP(1);
  DBSKIP(1);
  EXPECT_EQ(word(), "W3");
  DBSKIP(1);
  EXPECT_TRUE(DBEOF());
  // The end-of-file position counts as one past the last record, 3 + 1, and a further skip forward
  // stays there.
  EXPECT_EQ(RECNO(), 4u);
  EXPECT_EQ(FIELDGET("WORD").str(), std::string(150, ' '));
  EXPECT_EQ(FIELDGET("NR").asInt(), 0);
  FIELDPUT("WORD", S("lost"));  // no effect at the end-of-file position
  DBDELETE();
  DBSKIP(1);
  EXPECT_TRUE(DBEOF());
  // One step back from position 4 lands on record 3, which must show neither the text put at the
  // end nor a lost record.
  DBSKIP(-1);
  EXPECT_FALSE(DBEOF());
  EXPECT_EQ(word(), "W3");
  // Record 3 less 5 falls before the first record, so the move stops at record 1 and sets the
  // beginning-of-file flag; the next skip forward clears that flag.
  DBSKIP(-5);
  EXPECT_TRUE(DBBOF());
  EXPECT_EQ(RECNO(), 1u);
  DBSKIP(10);
  EXPECT_FALSE(DBBOF());
  EXPECT_TRUE(DBEOF());
  // Set by hand because no search runs here; going to the top must clear it.
  currentArea().found = true;
  DBGOTOP();
  EXPECT_FALSE(FOUND());
  EXPECT_EQ(RECNO(), 1u);
  DBCLOSEAREA();
  // The size is the 130-byte header, three records of 164 bytes and one end byte: the put and
  // delete at end of file added nothing.
  EXPECT_EQ(readBytes("t.dbf").size(), 130u + 3 * 164 + 1);
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(WorkAreaTest, EmptyTableAndEmptyArea) {
  makeTable("t", 0);
  ASSERT_TRUE(use("t"));
  EXPECT_TRUE(DBEOF());
  // Going to the top of an empty table sets both flags at once, since there is no record to stand
  // on.
  DBGOTOP();
  EXPECT_TRUE(DBBOF());
  EXPECT_TRUE(DBEOF());
  EXPECT_EQ(FIELDGET("BLANK").str(), "   ");
  DBCLOSEAREA();
  DBCLOSEAREA();  // nothing on an empty area
  EXPECT_TRUE(DBEOF());
  // An area without a table answers reads quietly with 0, nil or an empty list, while the moves
  // and changes listed below raise an error.
  EXPECT_EQ(RECNO(), 0u);
  EXPECT_TRUE(FIELDGET("WORD").isNil());
  EXPECT_TRUE(DBSTRUCT().empty());
  EXPECT_TRUE(rec_.errors.empty());

  const std::pair<const char*, std::function<void()>> ops[] = {
      {"DBGOTOP", [] { DBGOTOP(); }},
      {"DBSKIP", [] { DBSKIP(1); }},
      {"DBDELETE", [] { DBDELETE(); }},
      {"DBAPPEND", [] { DBAPPEND(); }},
      {"DBEVAL", [] { DBEVAL([] { return Value(); }); }},
      {"__DBPACK", [] { stmt::DBPACK(); }},
  };
  for (const auto& [name, op] : ops) {
    // Errors pile up in rec_, so the list is emptied for each operation to make the count of one
    // meaningful.
    rec_.errors.clear();
    EXPECT_THROW(op(), error::RunEnd) << name;
    ASSERT_EQ(rec_.errors.size(), 1u) << name;
    EXPECT_EQ(rec_.errors[0].subsystem, "DBCMD");
    EXPECT_EQ(rec_.errors[0].gencode, 35);
    EXPECT_EQ(rec_.errors[0].subcode, 2001);
    EXPECT_EQ(rec_.errors[0].operation, name);
    // No flags means that neither a retry nor a default is offered, so the run ends.
    EXPECT_EQ(rec_.errors[0].flags, 0u);
  }
}

TEST_F(WorkAreaTest, FieldAssignmentToUnknownNameRetries) {
  makeTable("t", 1);
  DBSELECTAREA(S("2"));
  ASSERT_TRUE(use("t"));
  DBSELECTAREA(S("1"));
  rec_.answer = true;
  // The handler moves to area 2, where WORD exists. The retry must look the field up in the area
  // now current, not in area 1 where the assignment began.
  rec_.onError = [](error::Error&) { DBSELECTAREA(S("2")); };
  FIELDPUT("word", S("NEW"));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subsystem, "BASE");
  EXPECT_EQ(rec_.errors[0].gencode, 14);
  EXPECT_EQ(rec_.errors[0].subcode, 1003);
  EXPECT_EQ(rec_.errors[0].operation, "WORD");
  EXPECT_EQ(word(), "NEW");
  rec_.onError = nullptr;
  rec_.answer = false;
  EXPECT_THROW(FIELDPUT("NOSUCH", S("x")), error::RunEnd);  // retry is all it allows
  // Reading an unknown field gives nil, whereas assigning to one raises an error.
  EXPECT_TRUE(FIELDGET("NOSUCH").isNil());
}

TEST_F(WorkAreaTest, EvalDeletesEverythingAndPackEmptiesTheFile) {
  makeTable("t", 4);
  ASSERT_TRUE(use("t"));
  // This moves to record 3, so an evaluation starting from the current record would make two calls
  // rather than four.
  DBSKIP(2);
  int calls = 0;
  DBEVAL([&] {
    ++calls;
    DBDELETE();
    return Value();
  });
  EXPECT_EQ(calls, 4);  // from the top, whatever the position was
  EXPECT_TRUE(DBEOF());
  DBGOTOP();
  EXPECT_TRUE(currentArea().table->deleted());  // deleted records stay visible
  stmt::DBPACK();
  EXPECT_TRUE(DBEOF());
  EXPECT_EQ(currentArea().table->recordCount(), 0u);
  // All that remains is the 130-byte header and the end byte.
  EXPECT_EQ(readBytes("t.dbf").size(), 131u);
  DBCLOSEAREA();
  EXPECT_EQ(readBytes("t.dbf").size(), 131u);
}

TEST_F(WorkAreaTest, PackKeepsOrderAndGoesToTop) {
  makeTable("t", 5);
  ASSERT_TRUE(use("t"));
  // Only even NR values pass, so records 2 and 4 are deleted. The scope takes the condition by
  // address, so the block must outlive the DBEVAL call.
  Block cond = [] { return Value::logical(FIELDGET("NR").asInt() % 2 == 0); };
  DBEVAL(
      [] {
        DBDELETE();
        return Value();
      },
      {.forCond = &cond});
  // The evaluation ended at end of file and this skip stays there, so the pack is what brings the
  // position back to record 1.
  DBSKIP(3);
  stmt::DBPACK();
  EXPECT_EQ(RECNO(), 1u);
  EXPECT_FALSE(DBBOF());
  std::string seen;
  DBEVAL([&] {
    seen += word() + ",";
    return Value();
  });
  EXPECT_EQ(seen, "W1,W3,W5,");
}

// A condition holds for logical true and for any nonzero number, negative fractions included. Nil,
// zero and strings count as false, even the string "T".
TEST_F(WorkAreaTest, EvalTruthRule) {
  makeTable("t", 3);
  ASSERT_TRUE(use("t"));
  struct Case {
    Value result;
    int runs;
  };
  const Case cases[] = {
      {Value(), 0},
      {S("T"), 0},
      {Value::integer(0), 0},
      {Value::logical(false), 0},
      {Value::integer(1), 3},
      {Value::number(-0.5, 10, 1), 3},
      {Value::logical(true), 3},
  };
  for (const Case& c : cases) {
    int runs = 0;
    Block cond = [&] { return c.result; };
    DBEVAL(
        [&] {
          ++runs;
          return Value();
        },
        {.forCond = &cond});
    EXPECT_EQ(runs, c.runs) << static_cast<int>(c.result.kind());
  }
}

TEST_F(WorkAreaTest, EvalScopes) {
  makeTable("t", 5);
  ASSERT_TRUE(use("t"));
  // Gathers the digits of the visited records, so "23" means that W2 and W3 were evaluated in that
  // order. The scope is filled by position: condition, while condition, count, single record,
  // rest.
  auto collect = [](const Block* forCond, const Block* whileCond, std::optional<long> next,
                    std::optional<uint32_t> record, bool rest) {
    std::string seen;
    DBEVAL(
        [&] {
          seen += word().substr(1);
          return Value();
        },
        {forCond, whileCond, next, record, rest});
    return seen;
  };
  Block below4 = [] { return Value::logical(FIELDGET("NR").asInt() < 4); };
  DBGOTOP();
  DBSKIP(1);
  EXPECT_EQ(collect(nullptr, &below4, std::nullopt, std::nullopt, false), "23");  // from here
  EXPECT_FALSE(DBEOF());
  // The while condition fails at record 4 and evaluation stops there, leaving the position on the
  // record that failed.
  EXPECT_EQ(RECNO(), 4u);
  DBGOTOP();
  DBSKIP(2);
  // A count works from the current record: two from record 3 are 3 and 4. A count of zero runs
  // nothing.
  EXPECT_EQ(collect(nullptr, nullptr, 2, std::nullopt, false), "34");
  EXPECT_EQ(collect(nullptr, nullptr, 0, std::nullopt, false), "");
  // A record number picks that record wherever the position is; 9 lies past the five records and
  // gives no call.
  EXPECT_EQ(collect(nullptr, nullptr, std::nullopt, 5u, false), "5");
  EXPECT_EQ(collect(nullptr, nullptr, std::nullopt, 9u, false), "");
  DBGOTOP();
  DBSKIP(3);
  EXPECT_EQ(collect(nullptr, nullptr, std::nullopt, std::nullopt, true), "45");
  // With only a filter, evaluation starts at the top although the previous call ended at end of
  // file. Unlike a while condition, a failed filter skips the record and goes on, so the end is
  // reached.
  EXPECT_EQ(collect(&below4, nullptr, std::nullopt, std::nullopt, false), "123");
  EXPECT_TRUE(DBEOF());

  rec_.errors.clear();
  // An empty block is refused both as the action and as a condition, each with its own error.
  Block none;
  EXPECT_THROW(DBEVAL(none), error::RunEnd);
  Block act = [] { return Value(); };
  EXPECT_THROW(DBEVAL(act, {.forCond = &none}), error::RunEnd);
  ASSERT_EQ(rec_.errors.size(), 2u);
  EXPECT_EQ(rec_.errors[0].gencode, 1);
  EXPECT_EQ(rec_.errors[0].subcode, 2019);
  EXPECT_EQ(rec_.errors[0].operation, "DBEVAL");
}

TEST_F(WorkAreaTest, EvalRunsCallsWithItsAreaCurrent) {
  makeTable("t", 3);
  DBSELECTAREA(S("2"));
  ASSERT_TRUE(use("t"));
  std::vector<int> areas;
  DBEVAL([&] {
    areas.push_back(currentAreaNumber());
    // A change of area inside the block must not leak: the next call has to see area 2 again, and
    // so must the code after DBEVAL.
    DBSELECTAREA(S("5"));  // the area is restored after the call
    return Value();
  });
  EXPECT_EQ(areas, (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(currentAreaNumber(), 2);

  int calls = 0;
  DBEVAL([&] {
    ++calls;
    // Closing the table from inside the block leaves no record to move to, so records 2 and 3 are
    // never visited.
    DBCLOSEAREA();
    return Value();
  });
  EXPECT_EQ(calls, 1);  // stops once the table is gone
  EXPECT_FALSE(currentArea().table);
}

// An order that walks the table backwards, as an index side would position it.
struct ReverseOrder : OrderSide {
  // Not owned. It is set after construction and must be in place before the first move, since
  // goTop and skip reach the table through it.
  WorkArea* area = nullptr;
  std::vector<std::string>& log;  // kept by the test: the order dies with the area's table
  explicit ReverseOrder(std::vector<std::string>& l) : log(l) {}
  bool hasControlling() const override { return true; }
  void goTop() override {
    log.push_back("top");
    // The top of a backwards order is the last record. In an empty table this is goTo(0), which
    // leaves no record and so sets both flags.
    area->table->goTo(area->table->recordCount());
    area->eof = !area->table->positioned();
    area->bof = area->eof;
  }
  void skip(long n) override {
    log.push_back("skip" + std::to_string(n));
    uint32_t r = area->table->recNo();
    // Forward means a lower record number: skip 1 from record 3 goes to 2, and from record 1 to 0,
    // which is end of file. The comparison is made in signed arithmetic so that going below 1 is
    // seen rather than wrapping round.
    area->table->goTo(static_cast<long>(r) - n < 1 ? 0 : static_cast<uint32_t>(r - n));
    area->eof = !area->table->positioned();
    area->bof = false;
  }
  void rebuild() override {
    log.push_back("rebuild");
    // Rebuilding positions through goTop, so one rebuild logs "rebuild" and then "top".
    goTop();
  }
  void clear() override { log.push_back("clear"); }
  void beforeRecordChange() override { log.push_back("before"); }
  void afterRecordWrite(bool appended) override { log.push_back(appended ? "after-new" : "after"); }
};

TEST_F(WorkAreaTest, MovementFollowsTheControllingOrder) {
  makeTable("t", 3);
  ASSERT_TRUE(use("t"));
  std::vector<std::string> log;
  auto owned = std::make_unique<ReverseOrder>(log);
  // The area takes ownership below, so a plain pointer is kept for setting the area and
  // registering the hooks.
  ReverseOrder* order = owned.get();
  order->area = &currentArea();
  currentArea().orders = std::move(owned);
  // The order is attached twice: the area uses it for movement, and the table calls it around
  // record changes. Without this line the log would have no "before" or "after".
  currentArea().table->setHooks(order);

  std::string seen;
  DBEVAL([&] {
    seen += word().substr(1);
    return Value();
  });
  EXPECT_EQ(seen, "321");
  EXPECT_TRUE(DBEOF());
  DBGOTOP();
  FIELDPUT("WORD", S("X"));
  DBSKIP(1);  // the record is left (hooks) before the order moves
  // The backwards order has moved from record 3 to record 2, so record 2 is deleted and the pack
  // leaves two records.
  DBDELETE();
  stmt::DBPACK();
  EXPECT_EQ(currentArea().table->recordCount(), 2u);
  EXPECT_FALSE(DBEOF());
  DBCLOSEAREA();
  // The evaluation gives a top and three skips, the last running off the end. The put logs
  // "before" at once, but "after" comes only when the skip leaves the record. The delete likewise
  // logs "before", and the pack writes it out before rebuilding. The final "top" comes from the
  // rebuild itself.
  std::vector<std::string> want = {"top",   "skip1", "skip1",  "skip1", "top",     "before",
                                   "after", "skip1", "before", "after", "rebuild", "top"};
  want.push_back("clear");  // after the table closed, while the order still existed
  EXPECT_EQ(log, want);
  EXPECT_FALSE(currentArea().orders);
}

TEST_F(WorkAreaTest, CloseAllAtExitWritesPendingWork) {
  makeTable("t", 0);
  ASSERT_TRUE(use("t"));
  ASSERT_TRUE(DBAPPEND());
  FIELDPUT("WORD", S("LAST"));
  // Leaves the area with the pending record, so the exit routine has to write out an area that is
  // not current.
  DBSELECTAREA(S("3"));
  closeAllAtExit();
  EXPECT_EQ(currentAreaNumber(), 1);
  std::vector<uint8_t> b = readBytes("t.dbf");
  EXPECT_EQ(b[4], 1);
  ASSERT_EQ(b.size(), 130u + 164 + 1);
  // WORD starts 14 bytes into the record, after the deletion mark and 13 bytes of earlier fields;
  // 'L' is the first letter of LAST.
  EXPECT_EQ(b[130 + 14], 'L');
}

}  // namespace
}  // namespace tallix::table
