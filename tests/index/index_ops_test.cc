#include "index/index_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "console/progress.h"
#include "index/build_memo.h"
#include "index/index_file.h"
#include "index/index_test_util.h"
#include "index/key_sorter.h"
#include "support/area_fixture.h"
#include "support/fault_env.h"
#include "table/workarea.h"

namespace tallix::index {
namespace {

using testing::padKey;
using testing::Raised;
using testing::raisedBy;
using testing::scanFile;

Value S(const std::string& s) {
  return Value::string(s);
}

class IndexOpsTest : public tallix::testing::RecordedAreaTest<> {
 protected:
  // A table open in the current area with the fields (name, type, length, decimals).
  void makeTable(const std::string& name,
                 const std::vector<std::tuple<std::string, std::string, int, int>>& fields) {
    table::Structure s;
    for (const auto& [n, t, l, d] : fields)
      s.push_back({S(n), S(t), Value::integer(l), Value::integer(d)});
    ASSERT_TRUE(table::DBCREATE(S(name), s, Value(), false, Value()));
  }
  // A words table with one record per word.
  void wordsTable(const std::vector<std::string>& words, const std::string& name = "words") {
    makeTable(name, {{"WORD", "C", 10, 0}, {"N", "C", 4, 0}});
    for (size_t i = 0; i < words.size(); ++i) {
      ASSERT_TRUE(table::DBAPPEND());
      table::FIELDPUT("WORD", S(words[i]));
      table::FIELDPUT("N", S(std::to_string(i + 1)));
    }
    table::DBGOTOP();
  }
  static Value field(const char* name) { return table::FIELDGET(name); }
  static KeyBlock fieldKey(const char* name) {
    return [name] { return table::FIELDGET(name); };
  }
  // Record numbers in the order DBSKIP walks from the top.
  static std::vector<uint32_t> walk() {
    std::vector<uint32_t> out;
    for (table::DBGOTOP(); !table::DBEOF(); table::DBSKIP(1)) out.push_back(table::RECNO());
    return out;
  }
  static std::vector<uint8_t> bytesOf(const std::string& path) {
    auto d = testing::loadFile(path);
    return testing::readBytes(*d, 0, static_cast<size_t>(d->size));
  }
};

TEST_F(IndexOpsTest, EmptyTableGivesA2048ByteFileAndEndOfFile) {
  makeTable("records", {{"NR", "C", 10, 0}});
  DBCREATEINDEX(S("nr"), S("nr"), fieldKey("NR"));
  EXPECT_EQ(std::filesystem::file_size("nr.ntx"), 2048u);
  EXPECT_TRUE(table::DBEOF());
  EXPECT_TRUE(table::DBBOF());
  auto* orders = ordersOf(table::currentArea());
  ASSERT_NE(orders, nullptr);
  EXPECT_EQ(orders->controlling()->orderName(), "NR");
  EXPECT_EQ(orders->controlling()->tree().pager().version(), 1);
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(IndexOpsTest, CreateGoesToTheFirstRecordInKeyOrderAndWalksIt) {
  wordsTable({"PEAR", "APPLE", "FIG", "APPLE", "KIWI"});
  table::DBSKIP(2);  // current: record 3
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  EXPECT_EQ(table::RECNO(), 2u);
  EXPECT_FALSE(table::DBBOF());
  EXPECT_EQ(walk(), (std::vector<uint32_t>{2, 4, 3, 5, 1}));
  // Backward: from the end the first step reaches the last entry; past the
  // first entry stays on it with BOF.
  table::DBSKIP(-1);
  EXPECT_EQ(table::RECNO(), 1u);
  table::DBSKIP(-3);
  EXPECT_EQ(table::RECNO(), 4u);
  table::DBSKIP(-5);
  EXPECT_EQ(table::RECNO(), 2u);
  EXPECT_TRUE(table::DBBOF());
  EXPECT_FALSE(table::DBEOF());
  table::DBSKIP(0);
  EXPECT_EQ(table::RECNO(), 2u);
  table::DBSKIP(7);
  EXPECT_TRUE(table::DBEOF());
}

TEST_F(IndexOpsTest, SeekFindsByPrefix) {
  struct Case {
    std::vector<std::string> words;
    std::string search;
    bool found;
    uint32_t rec;  // 0: the end-of-file position
  } cases[] = {
      {{"ABCD", "ABC", "XY"}, "ABC", true, 2},
      {{"ABCD", "XY"}, "ABC", true, 1},
      {{"ABD", "XY"}, "ABC", false, 0},
      {{"THEN", "THE", "THEM", "THE"}, "THE", true, 2},
      {{"ZZ", "AB"}, "", true, 2},
      {{"ABCDEFGHIJ", "B"}, "ABCDEFGHIJKLMNOP", true, 1},  // longer than W: W bytes compared
      {{"ABCDEFGHIZ", "B"}, "ABCDEFGHIJKLMNOP", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    table::DBCLOSEALL();
    wordsTable(c.words);
    DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
    Value r = DBSEEK(S(c.search));
    ASSERT_TRUE(r.isLogical());
    EXPECT_EQ(r.asLogical(), c.found);
    EXPECT_EQ(table::FOUND(), c.found);
    EXPECT_FALSE(table::DBBOF());
    if (c.rec == 0) {
      EXPECT_TRUE(table::DBEOF());
    } else {
      EXPECT_EQ(table::RECNO(), c.rec);
    }
    // Any other movement clears FOUND.
    table::DBGOTOP();
    EXPECT_FALSE(table::FOUND());
  }
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(IndexOpsTest, SeekSoftAndLast) {
  wordsTable({"B", "D", "B", "F"});
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  EXPECT_FALSE(DBSEEK(S("C"), Value::logical(true)).asLogical());
  EXPECT_EQ(table::RECNO(), 2u);
  EXPECT_TRUE(DBSEEK(S("B"), Value(), Value::logical(true)).asLogical());
  EXPECT_EQ(table::RECNO(), 3u);
  EXPECT_FALSE(DBSEEK(S("G"), Value::logical(true)).asLogical());
  EXPECT_TRUE(table::DBEOF());
}

TEST_F(IndexOpsTest, SeekErrors) {
  {
    raisedBy([&] { DBSEEK(S("A")); });  // no table
    ASSERT_EQ(rec_.errors.size(), 1u);
    EXPECT_EQ(rec_.errors[0].subsystem, "DBCMD");
    EXPECT_EQ(rec_.errors[0].gencode, 35);
    EXPECT_EQ(rec_.errors[0].subcode, 2001);
    EXPECT_EQ(rec_.errors[0].operation, "DBSEEK");
  }
  wordsTable({"A", "B"});
  table::DBSKIP(1);
  Value r = DBSEEK(S("A"));  // not indexed: the handler defaults
  ASSERT_EQ(rec_.errors.size(), 2u);
  const error::Error& e = rec_.errors[1];
  EXPECT_EQ(e.subsystem, "DBFNTX");
  EXPECT_EQ(e.gencode, 36);
  EXPECT_EQ(e.subcode, 1201);
  EXPECT_EQ(e.description, "Workarea not indexed");
  EXPECT_TRUE(e.canDefault());
  EXPECT_FALSE(e.canRetry());
  EXPECT_FALSE(r.asLogical());
  EXPECT_EQ(table::RECNO(), 2u);  // did not move
  const Raised x = raisedBy([&] { DBSEEK(Value()); });
  EXPECT_EQ(x.e.subcode, 1001);
  EXPECT_EQ(x.e.gencode, 1);
  EXPECT_EQ(x.e.operation, "DBSEEK");
}

TEST_F(IndexOpsTest, CreateArgumentAndKeyErrors) {
  struct Case {
    bool table;
    Value file, keyText;
    KeyBlock key;
    const char* subsystem;
    int gencode, subcode;
  } cases[] = {
      {false, S("x"), S("k"), [] { return S("A"); }, "DBCMD", 35, 2001},
      {true, Value(), S("k"), [] { return S("A"); }, "DBCMD", 1, 1006},
      {true, S("x"), Value::integer(1), [] { return S("A"); }, "DBCMD", 1, 1006},
      {true, S("x"), S("k"), [] { return Value(); }, "DBFNTX", 33, 1026},
      {true, S("x"), S("k"), [] { return S(""); }, "DBFNTX", 34, 1026},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gencode) + "/" + std::to_string(c.subcode));
    table::DBCLOSEALL();
    if (c.table) {
      wordsTable({"A", "B", "C"});
      table::DBSKIP(1);
    }
    const Raised r = raisedBy([&] { DBCREATEINDEX(c.file, c.keyText, c.key); });
    EXPECT_EQ(r.e.subsystem, c.subsystem);
    EXPECT_EQ(r.e.gencode, c.gencode);
    EXPECT_EQ(r.e.subcode, c.subcode);
    if (r.e.subsystem == "DBCMD") {
      EXPECT_EQ(r.e.operation, "ORDCREATE");
    }
    EXPECT_FALSE(std::filesystem::exists("x.ntx"));
    if (c.table) {
      EXPECT_EQ(table::RECNO(), 2u);  // back on the remembered record
    }
  }
}

TEST_F(IndexOpsTest, SecondCreateClosesTheFirstFileUnchanged) {
  wordsTable({"B", "A", "C"});
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  DBCREATEINDEX(S("num"), S("n"), fieldKey("N"));
  auto* orders = ordersOf(table::currentArea());
  ASSERT_EQ(orders->files().size(), 1u);
  EXPECT_EQ(orders->controlling()->fileName(), "num.ntx");
  auto first = bytesOf("word.ntx");
  EXPECT_EQ(get16(&first[2]), 1);  // as the create wrote it
  EXPECT_EQ(scanFile(*testing::loadFile("word.ntx")).entries.size(), 3u);
  // Editing now reaches only the open index.
  table::FIELDPUT("WORD", S("Z"));
  table::DBSKIP(1);
  table::DBCLOSEALL();
  EXPECT_EQ(bytesOf("word.ntx"), first);
  // The same name again: the open file is closed first, then created anew.
  ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
  DBCREATEINDEX(S("num"), S("n"), fieldKey("N"));
  DBCREATEINDEX(S("NUM.ntx"), S("n"), fieldKey("N"));
  EXPECT_EQ(ordersOf(table::currentArea())->files().size(), 1u);
  EXPECT_TRUE(rec_.errors.empty());
  EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(IndexOpsTest, CreateErrorRetriesOrGivesUp) {
  wordsTable({"B", "A"});
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  ASSERT_EQ(mkdir("bad.ntx", 0755), 0);
  // Default: the create fails and the area keeps its index.
  rec_.answer = false;
  DBCREATEINDEX(S("bad"), S("n"), fieldKey("N"));
  ASSERT_EQ(rec_.errors.size(), 1u);
  const error::Error& e = rec_.errors[0];
  EXPECT_EQ(e.subsystem, "DBFNTX");
  EXPECT_EQ(e.gencode, 20);
  EXPECT_EQ(e.subcode, 1006);
  EXPECT_EQ(e.filename, "bad.ntx");
  EXPECT_NE(e.oscode, 0);
  EXPECT_TRUE(e.canRetry() && e.canDefault());
  EXPECT_EQ(ordersOf(table::currentArea())->controlling()->fileName(), "word.ntx");
  // Retry after the obstacle went away.
  rec_.answer = true;
  rec_.onError = [](error::Error&) { rmdir("bad.ntx"); };
  DBCREATEINDEX(S("bad"), S("n"), fieldKey("N"));
  ASSERT_EQ(rec_.errors.size(), 2u);
  EXPECT_EQ(rec_.errors[1].tries, 1);
  EXPECT_EQ(ordersOf(table::currentArea())->controlling()->fileName(), "bad.ntx");
  EXPECT_EQ(std::filesystem::file_size("bad.ntx"), 2048u);
}

TEST_F(IndexOpsTest, FailedBuildKeepsTheAreasIndex) {
  wordsTable({"B", "A", "C"});
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  os::FaultEnv env(os::FaultEnv::Layer::NoCache);
  os::FaultEnv::Installed on(env);
  env.failAt(os::FaultEnv::Op::Write, 1, 28, true);
  const Raised r = raisedBy([&] { DBCREATEINDEX(S("num"), S("n"), fieldKey("N")); });
  EXPECT_EQ(r.e.gencode, 24);
  EXPECT_EQ(r.e.subcode, 1011);
  EXPECT_EQ(r.e.filename, "num.ntx");
  env.clearFaults();
  EXPECT_TRUE(std::filesystem::exists("num.ntx"));
  auto* orders = ordersOf(table::currentArea());
  ASSERT_EQ(orders->files().size(), 1u);
  EXPECT_EQ(orders->controlling()->fileName(), "word.ntx");
  EXPECT_TRUE(orders->hasControlling());
  EXPECT_EQ(walk(), (std::vector<uint32_t>{2, 1, 3}));
}

TEST_F(IndexOpsTest, KeysFollowRecordWrites) {
  wordsTable({"M", "M", "C"});
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  EXPECT_EQ(walk(), (std::vector<uint32_t>{3, 1, 2}));
  auto before = bytesOf("word.ntx");
  // A field outside the key, and a deletion mark, change nothing.
  table::DBGOTOP();
  table::FIELDPUT("N", S("x"));
  table::DBDELETE();
  table::DBSKIP(1);
  EXPECT_EQ(bytesOf("word.ntx"), before);
  EXPECT_EQ(walk(), (std::vector<uint32_t>{3, 1, 2}));
  // An appended equal key goes after its equals, whatever its number.
  ASSERT_TRUE(table::DBAPPEND());
  table::FIELDPUT("WORD", S("M"));
  ASSERT_TRUE(table::DBAPPEND());
  table::FIELDPUT("WORD", S("A"));
  table::DBGOTOP();
  EXPECT_EQ(walk(), (std::vector<uint32_t>{5, 3, 1, 2, 4}));
  // A changed key moves its record.
  table::DBGOTOP();
  ASSERT_EQ(table::RECNO(), 5u);
  table::FIELDPUT("WORD", S("Z"));
  table::DBSKIP(1);  // from the record's new place, the last
  EXPECT_TRUE(table::DBEOF());
  EXPECT_EQ(walk(), (std::vector<uint32_t>{3, 1, 2, 4, 5}));
  // A key changed while walking: the walk goes on from the record's new place.
  table::DBGOTOP();
  table::DBSKIP(1);  // record 1
  table::FIELDPUT("WORD", S("B"));
  table::DBSKIP(1);
  EXPECT_EQ(table::RECNO(), 3u);
  table::DBCLOSEALL();
  auto scan = scanFile(*testing::loadFile("word.ntx"));
  ASSERT_TRUE(scan.faults.empty()) << scan.faults.front();
  ASSERT_EQ(scan.entries.size(), 5u);
  std::vector<uint32_t> recs;
  for (auto& en : scan.entries) recs.push_back(en.rec);
  EXPECT_EQ(recs, (std::vector<uint32_t>{1, 3, 2, 4, 5}));
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(IndexOpsTest, KeysAreEvaluatedInTheIndexsAreaWhateverIsCurrent) {
  // Area 2 holds other words under the same field name: a key evaluated
  // there would order area 1 by them.
  table::selectArea(2);
  wordsTable({"Q", "Q", "Q", "Q"}, "other");
  table::selectArea(1);
  wordsTable({"M", "C", "Z", "A"});
  const std::vector<uint32_t> byWord = {4, 2, 1, 3};
  // A key that leaves another area current after each evaluation.
  KeyBlock wandering = [] {
    Value v = table::FIELDGET("WORD");
    table::selectArea(2);
    return v;
  };
  DBCREATEINDEX(S("word"), S("word"), wandering);
  EXPECT_EQ(table::currentAreaNumber(), 1);
  EXPECT_EQ(table::RECNO(), 4u);
  EXPECT_EQ(walk(), byWord);
  const std::vector<uint8_t> built = [] {
    table::DBCLOSEALL();
    return bytesOf("word.ntx");
  }();

  // The same build started from another current area, which stays current.
  struct Case {
    const char* what;
    KeyBlock key;
  } cases[] = {{"plain key", fieldKey("WORD")}, {"wandering key", wandering}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table::DBCLOSEALL();
    table::selectArea(2);
    wordsTable({"Q", "Q", "Q", "Q"}, "other");
    table::selectArea(1);
    ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
    DBCREATEINDEX(S("word"), S("word"), c.key);
    table::selectArea(2);
    ordersOf(table::areaAt(1))->controlling()->rebuild();
    EXPECT_EQ(table::currentAreaNumber(), 2);
    table::selectArea(1);
    EXPECT_EQ(walk(), byWord);
    table::DBCLOSEALL();
    EXPECT_EQ(bytesOf("word.ntx"), built);
  }
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(IndexOpsTest, AppendsWhileIndexedAreKeyedByTheirFinalValue) {
  makeTable("wrdfrq", {{"NR", "N", 10, 0}, {"WORD", "C", 10, 0}});
  DBCREATEINDEX(S("wrdfrq"), S("nr"), fieldKey("NR"));
  const int counts[] = {5, 2, 9, 2, 7};
  for (int c : counts) {
    ASSERT_TRUE(table::DBAPPEND());
    table::FIELDPUT("WORD", S("W"));
    table::FIELDPUT("NR", Value::integer(1));
    table::FIELDPUT("NR", Value::integer(c));
  }
  table::DBCLOSEALL();
  auto scan = scanFile(*testing::loadFile("wrdfrq.ntx"));
  ASSERT_TRUE(scan.faults.empty()) << scan.faults.front();
  std::vector<std::pair<std::string, uint32_t>> got;
  for (auto& en : scan.entries) got.emplace_back(en.key, en.rec);
  std::vector<std::pair<std::string, uint32_t>> want = {{"0000000002", 2},
                                                        {"0000000002", 4},
                                                        {"0000000005", 1},
                                                        {"0000000007", 5},
                                                        {"0000000009", 3}};
  EXPECT_EQ(got, want);
}

TEST_F(IndexOpsTest, NegatedCountKeyOrdersByFallingCountThenRecord) {
  makeTable("wrdfrq", {{"NR", "N", 10, 0}});
  for (int c : {3, 8, 3, 1, 8}) {
    ASSERT_TRUE(table::DBAPPEND());
    table::FIELDPUT("NR", Value::integer(c));
  }
  DBCREATEINDEX(S("freq"), S("-nr"), [] { return negate(table::FIELDGET("NR")); });
  auto* f = ordersOf(table::currentArea())->controlling();
  EXPECT_EQ(f->tree().keyWidth(), 10u);
  EXPECT_EQ(walk(), (std::vector<uint32_t>{2, 5, 1, 3, 4}));
  table::DBCLOSEALL();
  auto hdr = bytesOf("freq.ntx");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&hdr[22]), 4), std::string("-nr\0", 4));
}

// DBEVAL's share of the step rises in either order: in an index's order the
// record numbers jump about, the share does not.
TEST_F(IndexOpsTest, EvalShareRisesInIndexOrderAsInRecordOrder) {
  wordsTable({"PEAR", "APPLE", "FIG", "APPLE", "KIWI", "BANANA", "CHERRY"});
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "index order" : "record order");
    if (indexed) DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
    console::progress::step("Testing");
    std::vector<uint64_t> done;
    table::DBEVAL([&] {
      EXPECT_EQ(console::progress::detail::g_counters.total, 7u);
      done.push_back(console::progress::detail::g_counters.done);
      return Value();
    });
    console::progress::finish();
    EXPECT_EQ(done, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  }
}

TEST_F(IndexOpsTest, PackRebuildsTheIndex) {
  std::vector<std::string> words;
  for (int i = 0; i < 120; ++i) words.push_back("W" + std::to_string(1000 - i));
  wordsTable(words);
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  // Delete every third record, then grow and shrink the tree by edits.
  table::DBCLOSEALL();
  ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  for (uint32_t r = 1; r <= 120; r += 3) {
    table::DBGOTOP();
    while (!table::DBEOF() && table::RECNO() != r) table::DBSKIP(1);
    table::DBDELETE();
  }
  table::stmt::DBPACK();
  EXPECT_TRUE(rec_.errors.empty());
  // Remaining: 80 records renumbered 1..80, in falling word order by number.
  EXPECT_EQ(table::RECNO(), 80u);  // the smallest word is the last record
  EXPECT_FALSE(table::DBBOF());
  auto* f = ordersOf(table::currentArea())->controlling();
  EXPECT_EQ(f->tree().pager().version(), 1);
  EXPECT_EQ(f->tree().pager().nextFree(), 0u);
  std::vector<uint32_t> order = walk();
  ASSERT_EQ(order.size(), 80u);
  for (uint32_t i = 0; i < 80; ++i) EXPECT_EQ(order[i], 80 - i);
  table::DBCLOSEALL();
  auto scan = scanFile(*testing::loadFile("word.ntx"));
  EXPECT_TRUE(scan.faults.empty());
  EXPECT_TRUE(scan.freePages.empty());
}

TEST_F(IndexOpsTest, MissingOldKeyIsCorruption) {
  wordsTable({"A", "B"});
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  auto* f = ordersOf(table::currentArea())->controlling();
  // Take record 1's entry out behind the table's back.
  ASSERT_TRUE(f->tree().remove(reinterpret_cast<const uint8_t*>(padKey("A", 10).data()), 1));
  f->tree().pager().flush();
  table::currentArea().table->goTo(1);
  table::FIELDPUT("WORD", S("D"));
  const Raised r = raisedBy([&] { table::currentArea().table->leaveRecord(); });
  EXPECT_EQ(r.e.subsystem, "DBFNTX");
  EXPECT_EQ(r.e.gencode, 32);
  EXPECT_EQ(r.e.subcode, 1012);
  EXPECT_EQ(r.e.description, "Corruption detected");
  EXPECT_EQ(r.e.filename, "word.ntx");
}

// Upkeep leaves the index file alone until its close writes it; a write that
// fails there is a Write error of the index, never a read error.
TEST_F(IndexOpsTest, UpkeepWritesAtCloseAndAFailedWriteThereIsAWriteError) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing writes" : "sound writes");
    std::vector<std::string> words;
    for (int i = 0; i < 60; ++i) words.push_back("K" + std::to_string(i % 7));
    os::FaultEnv env(os::FaultEnv::Layer::NoCache);
    os::FaultEnv::Installed on(env);
    wordsTable(words);
    DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
    const std::vector<uint8_t> built = bytesOf("word.ntx");
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(table::DBAPPEND());
      table::FIELDPUT("WORD", S("K" + std::to_string(i % 5)));
      table::DBSKIP(0);
    }
    EXPECT_EQ(bytesOf("word.ntx"), built);
    auto* orders = ordersOf(table::currentArea());
    EXPECT_TRUE(orders->controlling()->tree().pager().hasChangedPages());
    if (fail) env.failAt(os::FaultEnv::Op::Write, 1, 28, true);
    try {
      orders->closeAll();
      EXPECT_FALSE(fail) << "no error";
    } catch (const Raised& r) {
      EXPECT_TRUE(fail);
      EXPECT_EQ(r.e.subsystem, "DBFNTX");
      EXPECT_EQ(r.e.gencode, 24);
      EXPECT_EQ(r.e.subcode, 1011);
      EXPECT_EQ(r.e.description, "Write error");
      EXPECT_EQ(r.e.filename, "word.ntx");
      EXPECT_EQ(r.e.oscode, 28);
    }
    EXPECT_EQ(rec_.errors.size(), fail ? 1u : 0u);
    rec_.errors.clear();
    // The pages that failed stayed in the cache: the area's close writes them.
    env.clearFaults();
    table::DBCLOSEALL();
    EXPECT_TRUE(rec_.errors.empty());
    os::setFileEnv(nullptr);
    auto scan = scanFile(*testing::loadFile("word.ntx"));
    ASSERT_TRUE(scan.faults.empty()) << scan.faults.front();
    ASSERT_EQ(scan.entries.size(), 100u);
    ASSERT_TRUE(testing::inKeyOrder(scan.entries));
  }
}

int g_syncCalls = 0;
int failingSync(int) {
  ++g_syncCalls;
  errno = EIO;
  return -1;
}

// A commit of an index that fails, at its close or in a data sync started
// early while the build wrote, is the index's Write error at its close.
TEST_F(IndexOpsTest, AFailedCommitOfAnIndexIsAWriteErrorAtItsClose) {
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) words.push_back("W" + std::to_string((i * 7919) % 1000));
  wordsTable(words);
  table::DBCLOSEALL();
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early data sync" : "commit");
    std::filesystem::remove("word.ntx");  // a build that writes every page
    os::FaultEnv env;
    os::FaultEnv::Installed on(env);
    ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
    g_syncCalls = 0;
    if (early) {
      os::setWriteBackStart(4096);
      os::setEarlyDataSync(failingSync);
    } else {
      env.failAt(os::FaultEnv::Op::Commit, 1, 29);
    }
    DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
    auto* orders = ordersOf(table::currentArea());
    const Raised r = raisedBy([&] { orders->closeAll(); });
    os::setWriteBackStart(0);
    os::setEarlyDataSync(nullptr);
    if (early) {
      EXPECT_GT(g_syncCalls, 0);
    }
    EXPECT_EQ(r.e.subsystem, "DBFNTX");
    EXPECT_EQ(r.e.gencode, 24);
    EXPECT_EQ(r.e.subcode, 1011);
    EXPECT_EQ(r.e.description, "Write error");
    EXPECT_EQ(r.e.filename, "word.ntx");
    EXPECT_EQ(r.e.oscode, 29);
    EXPECT_EQ(r.e.flags, 0u);
    rec_.errors.clear();
    // The close again, within the environment's lifetime, commits soundly.
    env.clearFaults();
    table::DBCLOSEALL();
    EXPECT_TRUE(rec_.errors.empty());
  }
}

// A full disk met by pages written back ahead of a later read of the same
// file is a Write error (disk full), never a read error; a build that goes
// through leaves a sound index.
TEST_F(IndexOpsTest, AFullDiskDuringAnIndexWriteIsAWriteErrorWhereverItSurfaces) {
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) words.push_back("W" + std::to_string((i * 7919) % 4000));
  wordsTable(words);
  int failed = 0;
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  for (uint64_t budget = 0; budget < 160 * 1024; budget += 7 * 1024) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    env.diskFullAfter(budget, 112);
    try {
      DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
      for (int i = 0; i < 300; ++i) {
        if (!table::DBAPPEND()) break;
        table::FIELDPUT("WORD", S("X" + std::to_string(i)));
        table::DBSKIP(0);
      }
      table::DBGOTOP();
      for (int i = 0; i < 200 && !table::DBEOF(); ++i) table::DBSKIP(1);
      if (auto* orders = ordersOf(table::currentArea())) orders->closeAll();
    } catch (const Raised&) {
    }
    for (const error::Error& e : rec_.errors) {
      if (e.filename != "word.ntx") continue;
      ++failed;
      EXPECT_EQ(e.gencode, 24) << e.description;
      EXPECT_EQ(e.oscode, 112);
    }
    rec_.errors.clear();
    env.clearFaults();
    table::DBCLOSEALL();
    rec_.errors.clear();
    ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
  }
  table::DBCLOSEALL();
  EXPECT_GT(failed, 0);
}

// Creating an index over a file that exists keeps its bytes and writes only
// what differs: the same order again writes nothing, anything else ends in the
// bytes of a creation into a new file.
TEST_F(IndexOpsTest, CreateOverAnExistingFileWritesOnlyWhatDiffers) {
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) words.push_back("W" + std::to_string((i * 7919) % 1000));
  wordsTable(words);
  DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
  table::DBCLOSEALL();
  const std::vector<uint8_t> fresh = bytesOf("word.ntx");
  struct Case {
    const char* name;
    std::function<void()> before;
    bool writesNothing;
  } cases[] = {
      {"the same order", [] {}, true},
      // The same bytes written again by someone else: the file is not the one
      // this process left, so the build runs in full and still writes nothing.
      {"the same bytes written again",
       [&fresh] { put("word.ntx", std::string(fresh.begin(), fresh.end())); }, true},
      {"another order",
       [] {
         DBCREATEINDEX(S("word"), S("n"), fieldKey("N"));
         table::DBCLOSEALL();
         ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
       },
       false},
      {"a longer file", [] { put("word.ntx", std::string(900000, 'x')); }, false},
      {"a shorter file", [] { put("word.ntx", std::string(100, 'y')); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
    c.before();
    os::FaultEnv env(os::FaultEnv::Layer::NoCache);
    os::FaultEnv::Installed on(env);
    DBCREATEINDEX(S("word"), S("word"), fieldKey("WORD"));
    EXPECT_EQ(table::RECNO(), 1u);  // W0 comes first
    table::DBCLOSEALL();
    EXPECT_TRUE(rec_.errors.empty());
    if (c.writesNothing) {
      EXPECT_EQ(env.counts().writes, 0u);
      EXPECT_EQ(env.counts().truncates, 0u);
    }
    EXPECT_EQ(env.counts().creates, 0u);
    os::setFileEnv(nullptr);
    EXPECT_EQ(bytesOf("word.ntx"), fresh);
  }
}

// A rebuild of a file this process built and left unchanged, from the same
// keys, takes the file as it stands: no sort run, no page written. Anything
// else that may have changed the result builds in full, and the file is then
// byte for byte that of a build into a new file. Keys evaluated by a callable
// are compared by their fingerprint; keys that are a field's bytes (FieldKey)
// by the table's content number, so a table someone else wrote again, even
// with the same bytes, builds in full.
//
// What proves the file's bytes those the build left is the build's digest
// of the pages it put, checked against the file before it is taken.
class RebuildMemoTest : public IndexOpsTest,
                        public ::testing::WithParamInterface<bool /* a FieldKey */> {
 protected:
  void SetUp() override {
    IndexOpsTest::SetUp();
    installed_.emplace(base_);
  }
  void TearDown() override {
    installed_.reset();
    IndexOpsTest::TearDown();
  }
  static bool copied() { return GetParam(); }
  KeyBlock wordKey() const {
    if (copied()) return FieldKey("(b)TEST", "test", "WORD");
    return fieldKey("WORD");
  }
  // word.ntx built over 500 words W..., and foreign.ntx of the same size
  // over as many words V... of table "others".
  void buildWordAndForeign() {
    std::vector<std::string> words, others;
    for (int i = 0; i < 500; ++i) {
      words.push_back("W" + std::to_string((i * 7919) % 1000));
      others.push_back("V" + std::to_string((i * 7919) % 1000));
    }
    wordsTable(others, "others");
    DBCREATEINDEX(S("foreign"), S("word"), fieldKey("WORD"));
    table::DBCLOSEALL();
    wordsTable(words);
    DBCREATEINDEX(S("word"), S("word"), wordKey());
    table::DBCLOSEALL();
  }
  os::FaultEnv base_;
  std::optional<os::FaultEnv::Installed> installed_;
};

TEST_P(RebuildMemoTest, RebuildFromTheSameKeysOfAnUntouchedFileTakesItAsItStands) {
  const bool copied = this->copied();
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) words.push_back("W" + std::to_string((i * 7919) % 1000));
  wordsTable(words);
  buildTuning().forcedRunSize = 256;  // several runs: a full build makes a sort-run file
  struct ResetTuning {
    ~ResetTuning() { buildTuning() = BuildTuning{}; }
  } resetTuning;
  auto use = [] {
    ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
  };
  auto putWord = [](uint32_t rec, const std::string& w) {
    table::DBGOTOP();
    while (!table::DBEOF() && table::RECNO() != rec) table::DBSKIP(1);
    ASSERT_FALSE(table::DBEOF());
    table::FIELDPUT("WORD", S(w));
  };
  DBCREATEINDEX(S("word"), S("word"), wordKey());
  table::DBCLOSEALL();
  const KeyBlock paddedNumber = [] { return S(table::FIELDGET("N").str() + "      "); };
  struct Case {
    const char* name;
    std::function<void()> between;  // after the close, before the rebuild
    const KeyBlock* key;            // null: WORD
    bool takenAsItStands;
  } cases[] = {
      {"nothing changed", [] {}, nullptr, true},
      {"another key of the same text", [] {}, &paddedNumber, false},
      {"a record changed",
       [&] {
         use();
         putWord(17, "AAA");
         table::DBCLOSEALL();
       },
       nullptr, false},
      {"the index changed after its build, the table changed back",
       [&] {
         use();
         DBCREATEINDEX(S("word"), S("word"), wordKey());
         putWord(18, "W000");
         putWord(18, words[17]);
         table::DBCLOSEALL();
       },
       nullptr, false},
      {"the file written again by someone else",
       [&] {
         const std::vector<uint8_t> b = bytesOf("word.ntx");
         put("word.ntx", std::string(b.begin(), b.end()));
       },
       nullptr, false},
      {"the table written again by someone else, the same bytes",
       [&] {
         const std::vector<uint8_t> b = bytesOf("words.dbf");
         put("words.dbf", std::string(b.begin(), b.end()));
         std::filesystem::last_write_time(
             "words.dbf", std::filesystem::last_write_time("words.dbf") - std::chrono::hours(24));
       },
       nullptr, !copied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.between();
    const std::vector<uint8_t> before = bytesOf("word.ntx");
    use();
    os::FaultEnv env(os::FaultEnv::Layer::AboveCache);  // the reads asked for
    uint64_t readByBuild = 0;
    {
      os::FaultEnv::Installed on(env);
      DBCREATEINDEX(S("word"), S("word"), c.key ? *c.key : wordKey());
      readByBuild = env.counts().bytesRead;
      EXPECT_EQ(walk().size(), words.size());
      table::DBCLOSEALL();
    }
    EXPECT_TRUE(rec_.errors.empty());
    if (c.takenAsItStands) {
      EXPECT_EQ(env.counts().temps, 0u);
      EXPECT_EQ(env.counts().writes, 0u);
      EXPECT_EQ(bytesOf("word.ntx"), before);
      // The digest's check reads the index once; besides, the header and,
      // going to the first key, a batch of pages no larger than this index
      // are read (and the table, for keys evaluated from its records).
      EXPECT_GE(readByBuild, before.size());
      EXPECT_LT(readByBuild, (copied ? 0 : bytesOf("words.dbf").size()) + 2 * before.size() + 4096);
    } else {
      EXPECT_GT(env.counts().temps, 0u);
    }
    if (!c.key) {
      std::filesystem::remove("fresh.ntx");
      use();
      DBCREATEINDEX(S("fresh"), S("word"), fieldKey("WORD"));
      table::DBCLOSEALL();
      EXPECT_EQ(bytesOf("word.ntx"), bytesOf("fresh.ntx"));
    }
    // The index of WORD again, for the next case to start from a file this
    // process left.
    use();
    DBCREATEINDEX(S("word"), S("word"), wordKey());
    table::DBCLOSEALL();
  }
}

// Where timestamps do not move (coarse ones, within their second), another
// process's rewrite in place with an index of the same size leaves the file's
// identity as it was: the memo must see that the bytes are not those it
// left, and build in full.
TEST_P(RebuildMemoTest, ARewriteThatKeepsTheIdentityIsBuiltInFull) {
  os::FaultEnv env;
  env.freezeTimes();
  os::FaultEnv::Installed on(env);
  buildWordAndForeign();
  const std::vector<uint8_t> fresh = bytesOf("word.ntx"), foreign = bytesOf("foreign.ntx");
  ASSERT_EQ(fresh.size(), foreign.size());
  ASSERT_NE(fresh, foreign);
  struct stat before, after;
  ASSERT_EQ(::stat("word.ntx", &before), 0);
  put("word.ntx", std::string(foreign.begin(), foreign.end()));  // in place
  ASSERT_EQ(::stat("word.ntx", &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);

  env.resetCounts();
  ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
  DBCREATEINDEX(S("word"), S("word"), wordKey());
  EXPECT_TRUE(DBSEEK(S("W0")).asLogical());
  EXPECT_FALSE(DBSEEK(S("V0")).asLogical());
  table::DBCLOSEALL();
  EXPECT_TRUE(rec_.errors.empty());
  EXPECT_GT(env.counts().writes, 0u);
  EXPECT_EQ(bytesOf("word.ntx"), fresh);

  // The file this process left is still taken as it stands.
  env.resetCounts();
  ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
  DBCREATEINDEX(S("word"), S("word"), wordKey());
  table::DBCLOSEALL();
  EXPECT_EQ(env.counts().writes, 0u);
  EXPECT_EQ(env.counts().temps, 0u);
  EXPECT_EQ(bytesOf("word.ntx"), fresh);
}

// Changes that keep the identity (times frozen) and often the bytes too: a
// file whose bytes are still those the build left is taken, rightly so;
// other bytes build in full.
TEST_P(RebuildMemoTest, AChangeTheIdentityDoesNotShowIsSeenInTheBytes) {
  os::FaultEnv env;
  env.freezeTimes();
  os::FaultEnv::Installed on(env);
  buildTuning().forcedRunSize = 128;  // a full build makes a sort-run file
  struct ResetTuning {
    ~ResetTuning() { buildTuning() = BuildTuning{}; }
  } resetTuning;
  buildWordAndForeign();
  auto inodeOf = [](const char* name) {
    struct stat st;
    EXPECT_EQ(::stat(name, &st), 0);
    return st.st_ino;
  };
  std::set<ino_t> leftHere{inodeOf("word.ntx")};  // the files this test closed
  const std::vector<uint8_t> freshBytes = bytesOf("word.ntx");
  const std::vector<uint8_t> foreignBytes = bytesOf("foreign.ntx");
  const std::string fresh(freshBytes.begin(), freshBytes.end());
  const std::string foreign(foreignBytes.begin(), foreignBytes.end());
  ASSERT_EQ(fresh.size(), foreign.size());
  void* mapped = nullptr;
  auto writeAt = [](const char* name, const std::string& b, off_t at) {
    const int fd = ::open(name, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), at), ssize_t(b.size()));
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool sameBytes;
  } cases[] = {
      {"the same bytes written by another handle", [&] { writeAt("word.ntx", fresh, 0); }, true},
      {"cut and written again, the same bytes", [&] { put("word.ntx", fresh); }, true},
      {"cut shorter and written back, other bytes",
       [&] {
         ASSERT_EQ(::truncate("word.ntx", 1024), 0);
         writeAt("word.ntx", foreign.substr(1024), 1024);
       },
       false},
      {"removed and made again, the same bytes",
       [&] {
         ASSERT_EQ(::unlink("word.ntx"), 0);
         put("word.ntx", fresh);
       },
       true},
      {"another file renamed over it, the same bytes",
       [&] {
         put("other", fresh);
         ASSERT_EQ(::rename("other", "word.ntx"), 0);
       },
       true},
      {"a hard link written through, other bytes",
       [&] {
         ASSERT_EQ(::link("word.ntx", "alias"), 0);
         writeAt("alias", foreign, 0);
         ASSERT_EQ(::unlink("alias"), 0);
       },
       false},
      // Last: the mapping is held over the rebuild and the close.
      {"a shared mapping written through, held over the rebuild",
       [&] {
         const int fd = ::open("word.ntx", O_RDWR);
         ASSERT_GE(fd, 0);
         mapped = ::mmap(nullptr, fresh.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ::close(fd);
         ASSERT_NE(mapped, MAP_FAILED);
         std::memcpy(mapped, fresh.data(), fresh.size());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before, after;
    ASSERT_EQ(::stat("word.ntx", &before), 0);
    c.change();
    ASSERT_EQ(::stat("word.ntx", &after), 0);
    // A new file may come with the inode number of a file this test left
    // before, of which the memo keeps a record: then only its bytes tell it
    // from a file left here. (The memo may hold records of files other tests
    // left, of other keys.)
    bool recorded = false;
    {
      os::OpenResult r = os::fileEnv().extOpen("word.ntx", "", os::Access::Read,
                                               os::Share::DenyNone, os::CreateMode::Open);
      os::FileIdentity id;
      recorded = r.file && r.file->identity(&id) && buildMemo().find(id).has_value() &&
                 leftHere.count(id.inode);
    }
    EXPECT_TRUE(after.st_ino != before.st_ino || recorded);
    const bool taken = c.sameBytes && recorded;
    env.resetCounts();
    ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
    DBCREATEINDEX(S("word"), S("word"), wordKey());
    EXPECT_TRUE(DBSEEK(S("W0")).asLogical());
    table::DBCLOSEALL();
    EXPECT_TRUE(rec_.errors.empty());
    EXPECT_EQ(env.counts().temps > 0, !taken);
    EXPECT_EQ(bytesOf("word.ntx"), freshBytes);
    leftHere.insert(inodeOf("word.ntx"));
  }
  ASSERT_TRUE(mapped);
  ::munmap(mapped, fresh.size());
}

INSTANTIATE_TEST_SUITE_P(KeyKinds, RebuildMemoTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "FieldKey" : "Callable");
                         });

// Another process writes a leaf of word.ntx with a page of another index
// (keys V... for W...) at a moment between the first build's first
// write and the second build's take, in every way it can, on a file system
// whose times do not move (Frozen) and on one whose do: the second build
// runs in full and leaves the index a build into a new file gives.
class ForeignWriterTest : public IndexOpsTest, public ::testing::WithParamInterface<bool> {
 protected:
  static bool frozen() { return GetParam(); }
};

TEST_P(ForeignWriterTest, AnyWriterAtAnyMomentMakesTheRebuildRunInFull) {
  std::vector<std::string> words, others;
  for (int i = 0; i < 3000; ++i) {
    words.push_back("W" + std::to_string((i * 7919) % 1000));
    others.push_back("V" + std::to_string((i * 7919) % 1000));
  }
  wordsTable(others, "others");
  DBCREATEINDEX(S("foreign"), S("word"), fieldKey("WORD"));
  table::DBCLOSEALL();
  wordsTable(words);
  DBCREATEINDEX(S("fresh"), S("word"), FieldKey("(b)TEST", "test", "WORD"));
  table::DBCLOSEALL();
  const std::vector<uint8_t> fresh = bytesOf("fresh.ntx"), foreignIndex = bytesOf("foreign.ntx");
  ASSERT_EQ(fresh.size(), foreignIndex.size());
  // A leaf in the middle, which neither going to the first key nor evening
  // the right edge reads.
  const off_t at = 10 * 1024, end = at + 1024;
  const std::string page(foreignIndex.begin() + at, foreignIndex.begin() + end);
  ASSERT_NE(page, std::string(fresh.begin() + at, fresh.begin() + end));

  auto pwriteOne = [&](const char* name) {
    const int fd = ::open(name, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, page.data(), page.size(), at), ssize_t(page.size()));
    ::close(fd);
  };
  struct Writer {
    const char* name;
    std::function<void()> write;
  } writers[] = {
      {"a second descriptor", [&] { pwriteOne("word.ntx"); }},
      {"another process",
       [&] {
         const pid_t pid = ::fork();
         if (pid == 0) {
           const int fd = ::open("word.ntx", O_WRONLY);
           const bool ok = fd >= 0 && ::pwrite(fd, page.data(), page.size(), at) ==
                                          static_cast<ssize_t>(page.size());
           ::_exit(ok ? 0 : 1);
         }
         ASSERT_GT(pid, 0);
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      {"a shared mapping",
       [&] {
         const int fd = ::open("word.ntx", O_RDWR);
         ASSERT_GE(fd, 0);
         void* m = ::mmap(nullptr, size_t(end), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ::close(fd);
         ASSERT_NE(m, MAP_FAILED);
         std::memcpy(static_cast<char*>(m) + at, page.data(), page.size());
         ::munmap(m, size_t(end));
       }},
      {"cut and grown again",
       [&] {
         const std::vector<uint8_t> was = bytesOf("word.ntx");
         ASSERT_EQ(::truncate("word.ntx", at), 0);
         pwriteOne("word.ntx");
         if (was.size() > size_t(end)) {
           const int fd = ::open("word.ntx", O_WRONLY);
           const size_t rest = was.size() - size_t(end);
           ASSERT_EQ(::pwrite(fd, was.data() + end, rest, end), ssize_t(rest));
           ::close(fd);
         }
       }},
      {"a hard link",
       [&] {
         ASSERT_EQ(::link("word.ntx", "alias"), 0);
         pwriteOne("alias");
         ASSERT_EQ(::unlink("alias"), 0);
       }},
      {"a punched hole",
       [&] {
         const int fd = ::open("word.ntx", O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, at), 0)
             << std::strerror(errno);
         ::close(fd);
       }},
      {"its times set back",
       [&] {
         struct stat st;
         ASSERT_EQ(::stat("word.ntx", &st), 0);
         pwriteOne("word.ntx");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, "word.ntx", times, 0), 0);
       }},
  };
  using Op = os::FaultEnv::Op;
  enum class Build { First, Second };
  struct Moment {
    const char* name;
    Build build;  // the build the writer comes in during, or after
    Op op;        // at a call of this kind; Op::Remove: after the first build's close
    uint64_t n;
    bool after;  // right after that call, else right before it goes ahead
  } moments[] = {
      // The leaf has gone out with the 11th write of the build's pages.
      {"during the build's writes", Build::First, Op::Write, 12, false},
      {"inside the commit, before its data sync", Build::First, Op::Commit, 1, false},
      {"right after the commit", Build::First, Op::Commit, 1, true},
      {"right after the close", Build::First, Op::Remove, 0, false},
      {"just before the take", Build::Second, Op::Open, 1, true},
  };
  for (const Moment& m : moments) {
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::string(m.name) + ", " + w.name);
      std::filesystem::remove("word.ntx");
      os::FaultEnv env(os::FaultEnv::Layer::NoCache);  // every page write a call
      if (frozen()) env.freezeTimes();
      os::FaultEnv::Installed on(env);
      ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
      if (m.build == Build::First && m.op != Op::Remove) env.runAt(m.op, m.n, w.write, m.after);
      DBCREATEINDEX(S("word"), S("word"), FieldKey("(b)TEST", "test", "WORD"));
      table::DBCLOSEALL();
      if (m.op == Op::Remove) w.write();
      if (m.build == Build::First) {
        ASSERT_NE(bytesOf("word.ntx"), fresh);  // the page stayed
      }

      ASSERT_TRUE(table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false));
      env.resetCounts();
      if (m.build == Build::Second) env.runAt(m.op, m.n, w.write, m.after);
      DBCREATEINDEX(S("word"), S("word"), FieldKey("(b)TEST", "test", "WORD"));
      EXPECT_GT(env.counts().writes, 0u);  // the foreign page written over
      EXPECT_FALSE(DBSEEK(S("V0")).asLogical());
      EXPECT_TRUE(DBSEEK(S("W0")).asLogical());
      table::DBCLOSEALL();
      EXPECT_TRUE(rec_.errors.empty());
      rec_.errors.clear();
      EXPECT_EQ(bytesOf("word.ntx"), fresh);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Times, ForeignWriterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Frozen" : "Moving");
                         });

// Fingerprints tell key sequences apart by every key, its place and the
// build's parameters; trailing spaces are part of the fixed-width key.
TEST(KeyFingerprint, DiffersWithTheKeysTheirOrderAndTheParameters) {
  auto fp = [](const std::vector<std::string>& keys, const std::string& text = "word",
               bool unique = false, uint64_t first = 1024, uint32_t w = 300) {
    KeyFingerprint f;
    f.addParameters(text, KeyShape{KeyType::Character, w, 0}, unique, first);
    for (std::string k : keys) {
      k.resize(w, ' ');
      f.addKey(reinterpret_cast<const uint8_t*>(k.data()), w);
    }
    return f;
  };
  const std::string nul("SAT\0", 4);
  const std::string longKey(280, 'L');
  const KeyFingerprint base = fp({"THE", "CAT", "SAT"});
  EXPECT_EQ(base, fp({"THE", "CAT", "SAT"}));
  EXPECT_EQ(base, fp({"THE ", "CAT", "SAT  "}));  // the same fixed-width keys
  EXPECT_EQ(fp({longKey, "CAT"}), fp({longKey + " ", "CAT"}));
  const KeyFingerprint others[] = {
      fp({"CAT", "THE", "SAT"}),
      fp({"THE", "CAT"}),
      fp({"THE", "CAT", "SAT", ""}),
      fp({"", "THE", "CAT", "SAT"}),
      fp({"THECAT", "SAT"}),
      fp({"THE", "CAT", "SAX"}),
      fp({"THE", "CAT", nul}),
      fp({"THE", "CAT", "SAT"}, "nr"),
      fp({"THE", "CAT", "SAT"}, "word", true),
      fp({"THE", "CAT", "SAT"}, "word", false, 2048),
      fp({"THE", "CAT", "SAT"}, "word", false, 1024, 301),
      fp({"THEWORDISLONGER", "CAT"}),
      fp({"THEWORDISLONG", "ERCAT"}),
      fp({longKey, "CAT"}),
      fp({longKey + "C", "AT"}),
  };
  for (size_t i = 0; i < std::size(others); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(others[i] == base);
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(others[i] == others[j]) << j;
  }
}

}  // namespace
}  // namespace tallix::index
