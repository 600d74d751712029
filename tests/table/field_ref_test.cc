// Field access by a kept reference: found once by name, then by position, and
// found again whenever the area holds another table.
#include <gtest/gtest.h>

#include "table/workarea.h"
#include "table_test_util.h"

namespace tallix::table {
namespace {

using namespace testing;

// WORD at another position and of another length.
const std::vector<FieldSpec> kOther = {{"WORD", 'C', 5, 0}, {"NR", 'C', 4, 0}};

void makeTable(const char* name, const std::vector<FieldSpec>& fields,
               const std::vector<std::string>& words) {
  auto t = TableFile::create(name, fields);
  ASSERT_TRUE(t);
  const int w = t->fieldIndex("WORD");
  for (const auto& s : words) {
    ASSERT_TRUE(t->append());
    ASSERT_TRUE(t->putValue(w, S(s)));
  }
  ASSERT_TRUE(t->close());
}

std::string padded(const std::string& s, size_t n) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

using FieldRefTest = AreaTest;

TEST_F(FieldRefTest, FollowsTheTableTheAreaHolds) {
  makeTable("ta", kWords, {"ALPHA"});
  makeTable("tb", kOther, {"BETA"});
  FieldRef word("word");
  ASSERT_TRUE(use("ta"));
  EXPECT_EQ(FIELDGET(word).str(), padded("ALPHA", 150));
  EXPECT_EQ(FIELDBYTES(word), padded("ALPHA", 150));
  // Another table in the same area: WORD is its first field, 5 bytes long.
  ASSERT_TRUE(use("tb"));
  EXPECT_EQ(FIELDGET(word).str(), "BETA ");
  // The first table back, in another area: the reference follows the area
  // that is current.
  DBSELECTAREA(S("2"));
  ASSERT_TRUE(use("ta"));
  EXPECT_EQ(FIELDGET(word).str(), padded("ALPHA", 150));
  DBSELECTAREA(S("1"));
  EXPECT_EQ(FIELDGET(word).str(), "BETA ");
  DBCLOSEAREA();
  EXPECT_TRUE(FIELDGET(word).isNil());
  EXPECT_FALSE(FIELDBYTES(word));
}

TEST_F(FieldRefTest, ReopenedTableOfANewLayoutIsLookedUpAgain) {
  makeTable("t", kWords, {"FIRST"});
  FieldRef word("WORD"), nr("NR");
  ASSERT_TRUE(use("t"));
  EXPECT_EQ(FIELDGET(nr).asInt(), 0);
  DBCLOSEAREA();
  // The same name made anew with another layout: the table opened next may
  // even stand where the old one stood in memory.
  makeTable("t", kOther, {"SECND"});
  ASSERT_TRUE(use("t"));
  EXPECT_EQ(FIELDGET(word).str(), "SECND");
  FIELDPUT(nr, std::string_view("12"));
  FIELDPUT(word, std::string_view("TOOLONG"));
  DBCLOSEAREA();
  auto t = TableFile::open("t", false, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->getValue(0).str(), "TOOLO");
  EXPECT_EQ(t->getValue(1).str(), "12  ");
}

TEST_F(FieldRefTest, AssignmentsRaiseAsByName) {
  makeTable("t", kWords, {"ONE"});
  ASSERT_TRUE(use("t"));
  FieldRef none("NOSUCH"), nr("NR"), word("WORD");
  // A name that is no field: "Variable does not exist", retried by the
  // handler into an area that has the field.
  DBSELECTAREA(S("2"));
  rec_.answer = true;
  rec_.onError = [](error::Error&) { DBSELECTAREA(S("1")); };
  FIELDPUT(word, std::string_view("TWO"));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 14);
  EXPECT_EQ(rec_.errors[0].subcode, 1003);
  EXPECT_EQ(rec_.errors[0].operation, "WORD");
  EXPECT_EQ(FIELDGET(word).str(), padded("TWO", 150));
  rec_.onError = nullptr;
  rec_.answer = false;
  EXPECT_THROW(FIELDEDIT(none), error::RunEnd);
  EXPECT_EQ(rec_.errors.back().operation, "NOSUCH");
  // Bytes into an N field go as a string value does: data type error, the
  // field unchanged.
  FIELDPUT(nr, std::string_view("7"));
  EXPECT_EQ(rec_.errors.back().gencode, 33);
  EXPECT_EQ(rec_.errors.back().subcode, 1020);
  EXPECT_EQ(FIELDGET(nr).asInt(), 0);
  EXPECT_FALSE(FIELDBYTES(nr));  // not a C field
  EXPECT_EQ(FIELDEDIT(nr), nullptr);
}

// A string value and the same bytes assign alike: padded or cut to the
// field. A number into a C field is a data type error; at the end-of-file
// position nothing is assigned.
TEST_F(FieldRefTest, StringValueAssignsAsItsBytes) {
  makeTable("t", kOther, {"A", "B"});
  ASSERT_TRUE(use("t"));
  FieldRef word("WORD"), nr("NR");
  struct Case {
    FieldRef* field;
    std::string text;
    std::string stored;  // the field's bytes afterwards
    int gencode;         // of the error raised, 0 for none
  };
  const Case cases[] = {
      {&word, "XY", "XY   ", 0}, {&word, "EXACT", "EXACT", 0}, {&word, "TOOLONG", "TOOLO", 0},
      {&word, "", "     ", 0},   {&nr, "123456", "1234", 0},
  };
  for (bool asValue : {true, false}) {
    for (const Case& c : cases) {
      DBGOTOP();
      rec_.errors.clear();
      if (asValue)
        FIELDPUT(*c.field, S(c.text));
      else
        FIELDPUT(*c.field, std::string_view(c.text));
      EXPECT_EQ(FIELDBYTES(*c.field), c.stored) << asValue << " " << c.text;
      EXPECT_TRUE(rec_.errors.empty());
    }
  }
  rec_.answer = false;
  FIELDPUT(word, Value::integer(7));
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 33);
  EXPECT_EQ(FIELDBYTES(word), "     ");
  // At the end of the file nothing is assigned and nothing raised.
  DBSKIP(5);
  ASSERT_TRUE(DBEOF());
  FIELDPUT(word, S("GONE"));
  EXPECT_EQ(rec_.errors.size(), 1u);
  DBCLOSEAREA();
  auto t = TableFile::open("t", false, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->recordCount(), 2u);
  EXPECT_EQ(t->getValue(0).str(), "     ");
  EXPECT_EQ(t->getValue(1).str(), "1234");
  ASSERT_TRUE(t->goTo(2));
  EXPECT_EQ(t->getValue(0).str(), "B    ");
}

TEST_F(FieldRefTest, InPlaceEditIsAnAssignment) {
  makeTable("t", kWords, {"ONE", "TWO"});
  ASSERT_TRUE(use("t"));
  FieldRef word("WORD");
  uint8_t* p = FIELDEDIT(word);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 3), "ONE");
  p[0] = 'A';
  // The changed record is written when left, like any assignment.
  DBSKIP(1);
  EXPECT_EQ(FIELDBYTES(word), padded("TWO", 150));
  DBSKIP(1);
  ASSERT_TRUE(DBEOF());
  EXPECT_EQ(FIELDEDIT(word), nullptr);  // no effect at the end-of-file position
  EXPECT_EQ(FIELDBYTES(word), std::string(150, ' '));
  DBCLOSEAREA();
  std::vector<uint8_t> bytes = readBytes("t.dbf");
  const size_t rec1 = 130;  // header length of the words layout
  EXPECT_EQ(std::string(bytes.begin() + rec1 + 14, bytes.begin() + rec1 + 17), "ANE");
  EXPECT_TRUE(rec_.errors.empty());
}

}  // namespace
}  // namespace tallix::table
