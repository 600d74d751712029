// Walks in key order over an index whose keys are exactly a field's bytes:
// reads of that field come from the keys, everything else from the records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/index_file.h"
#include "index/index_ops.h"
#include "rt/strings.h"
#include "support/area_fixture.h"
#include "support/fault_env.h"
#include "table/workarea.h"

namespace tallix::index {
namespace {

Value S(const std::string& s) {
  return Value::string(s);
}

class KeyFieldTest : public tallix::testing::ScratchAreaTest {
 protected:
  // WORD C 8 and TAG C 8 (same width, other bytes), one record per word;
  // a blank PAD field of `pad` bytes makes the records long.
  void wordsTable(const std::vector<std::string>& words, int pad = 0) {
    table::Structure s = {{S("WORD"), S("C"), Value::integer(8), Value::integer(0)},
                          {S("TAG"), S("C"), Value::integer(8), Value::integer(0)}};
    if (pad > 0) s.push_back({S("PAD"), S("C"), Value::integer(pad), Value::integer(0)});
    ASSERT_TRUE(table::DBCREATE(S("words"), s, Value(), false, Value()));
    for (size_t i = 0; i < words.size(); ++i) {
      ASSERT_TRUE(table::DBAPPEND());
      table::FIELDPUT("WORD", S(words[i]));
      table::FIELDPUT("TAG", S("t" + std::to_string(i + 1)));
    }
  }
  static std::string get(const char* name) {
    return std::string(rt::trim(table::FIELDGET(name).str()));
  }
  // The named field of every record in key order.
  static std::vector<std::string> walk(const char* name) {
    std::vector<std::string> out;
    for (table::DBGOTOP(); !table::DBEOF(); table::DBSKIP(1)) out.push_back(get(name));
    return out;
  }
  static int keyField() { return ordersOf(table::currentArea())->controlling()->keyField(); }
};

TEST_F(KeyFieldTest, KeysThatAreNotTheFieldNeverStandInForIt) {
  struct Case {
    const char* what;
    KeyBlock key;
    std::vector<std::string> words;
    std::vector<std::string> wordsInKeyOrder;
  };
  const std::vector<Case> cases = {
      // Upper case of the field: equal on every record but the last.
      {"upper",
       [] { return Value::string(rt::upper(table::FIELDGET("WORD").str())); },
       {"PEAR", "APPLE", "fig"},
       {"APPLE", "fig", "PEAR"}},
      // Another field of the same width.
      {"other field", [] { return table::FIELDGET("TAG"); }, {"b", "a", "c"}, {"b", "a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table::DBCLOSEALL();
    wordsTable(c.words);
    DBCREATEINDEX(S("k"), S("k"), c.key);
    EXPECT_NE(keyField(), 0);  // never WORD
    EXPECT_EQ(walk("WORD"), c.wordsInKeyOrder);
  }
}

TEST_F(KeyFieldTest, FieldKeyWalkReadsNoRecordsAndOtherFieldsStillLoad) {
  // Key order is the reverse of record order and the table (2 MB) larger
  // than a read-ahead block: a walk that loads records reads each one.
  std::vector<std::string> words, expected;
  for (int i = 0; i < 200; ++i) words.push_back("W" + std::to_string(1999 - i));
  for (int i = 199; i >= 0; --i) expected.push_back(words[static_cast<size_t>(i)]);
  wordsTable(words, 10000);
  table::DBCLOSEALL();

  // The table reopened here reads through this environment, uncached.
  os::FaultEnv env(os::FaultEnv::Layer::NoCache);
  {
    os::FaultEnv::Installed on(env);
    table::DBUSEAREA(false, Value(), S("words"), Value(), Value(), false);
    DBCREATEINDEX(S("w"), S("word"), [] { return table::FIELDGET("WORD"); });
    ASSERT_EQ(keyField(), 0);
    env.resetCounts();
    EXPECT_EQ(walk("WORD"), expected);
    const uint64_t keyWalkReads = env.counts().reads;
    env.resetCounts();
    std::vector<std::string> tags = walk("TAG");
    ASSERT_EQ(tags.size(), 200u);
    EXPECT_EQ(tags.front(), "t200");
    EXPECT_EQ(tags.back(), "t1");
    EXPECT_GE(env.counts().reads, 200u);
    EXPECT_LT(keyWalkReads, 20u);
    // The deletion flag is the record's too.
    table::DBGOTOP();
    table::DBDELETE();
    table::DBSKIP(1);
    table::DBSKIP(-1);
    EXPECT_TRUE(table::currentArea().table->deleted());
    table::DBCLOSEALL();
  }
}

TEST_F(KeyFieldTest, ChangedRecordsReadTheirChange) {
  wordsTable({"C", "A", "B"});
  DBCREATEINDEX(S("w"), S("word"), [] { return table::FIELDGET("WORD"); });
  table::DBGOTOP();
  ASSERT_EQ(get("WORD"), "A");
  table::FIELDPUT("TAG", S("x"));  // a change of another field loads the record
  EXPECT_EQ(get("WORD"), "A");
  table::FIELDPUT("WORD", S("Z"));
  EXPECT_EQ(get("WORD"), "Z");  // not yet written: the change itself
  EXPECT_EQ(walk("WORD"), (std::vector<std::string>{"B", "C", "Z"}));
  EXPECT_EQ(keyField(), 0);
}

TEST_F(KeyFieldTest, AWriteWhoseFieldIsNotItsKeyEndsTheShortcut) {
  // Upper-case words: the upper-case key equals the field on every record.
  wordsTable({"PEAR", "APPLE", "FIG"});
  DBCREATEINDEX(S("u"), S("upper(word)"),
                [] { return Value::string(rt::upper(table::FIELDGET("WORD").str())); });
  ASSERT_EQ(keyField(), 0);
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    std::vector<std::string> after;
  };
  // The key stays the same (no entry moves) or changes; either way the field
  // now differs from the key.
  const std::vector<Case> cases = {
      {"same key", "APPLE", "apple", {"apple", "FIG", "PEAR"}},
      {"new key", "FIG", "kiwi", {"apple", "kiwi", "PEAR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (table::DBGOTOP(); !table::DBEOF() && get("WORD") != c.from; table::DBSKIP(1)) {
    }
    ASSERT_FALSE(table::DBEOF());
    table::FIELDPUT("WORD", S(c.to));
    table::DBSKIP(1);  // written
    EXPECT_EQ(keyField(), -1);
    EXPECT_EQ(walk("WORD"), c.after);
  }
  // Appended records are checked as well.
  table::DBCLOSEALL();
  wordsTable({"A", "B"});
  DBCREATEINDEX(S("u"), S("upper(word)"),
                [] { return Value::string(rt::upper(table::FIELDGET("WORD").str())); });
  ASSERT_EQ(keyField(), 0);
  table::DBAPPEND();
  table::FIELDPUT("WORD", S("c"));
  table::DBGOTOP();
  EXPECT_EQ(keyField(), -1);
  EXPECT_EQ(walk("WORD"), (std::vector<std::string>{"A", "B", "c"}));
}

}  // namespace
}  // namespace tallix::index
