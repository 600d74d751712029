// COPY TO over a table with a controlling index: the walk follows the order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/index_ops.h"
#include "rt/strings.h"
#include "sdf/sdf.h"
#include "support/transfer_fixture.h"
#include "table/table_file.h"
#include "table/transfer.h"
#include "table/workarea.h"

namespace tallix::table {
namespace {

using TransferIndexTest = tallix::testing::TransferAreaTest;

// (NR, WORD, deleted) of every record in record order.
std::vector<std::string> dump(const std::string& name) {
  auto t = TableFile::open(name, false, true);
  std::vector<std::string> out;
  // Record numbers are stepped by hand, so deleted records are listed too; the walk ends when goTo
  // leaves no record positioned.
  for (t->goTo(1); t->positioned(); t->goTo(t->recNo() + 1))
    out.push_back(std::to_string(t->getValue(0).asInt()) + " " +
                  std::string(rt::trim(t->getValue(2).str())) + (t->deleted() ? " *" : ""));
  return out;
}

TEST_F(TransferIndexTest, CopyToFollowsTheControllingOrder) {
  auto t = TableFile::create(
      "wrdfrq", {{"NR", 'N', 10, 0, 0}, {"BLANK", 'C', 3, 0, 0}, {"WORD", 'C', 150, 0, 0}});
  struct {
    int nr;
    const char* word;
    bool del;
  } rows[] = {{7, "THE", false}, {3, "GONE", true}, {9, "ZEBRA", false}, {1, "APPLE", false}};
  for (const auto& r : rows) {
    ASSERT_TRUE(t->append());
    t->putValue(0, Value::integer(r.nr));
    t->putValue(2, Value::string(r.word));
    if (r.del) t->markDeleted();
  }
  ASSERT_TRUE(t->close());

  DBSELECTAREA(Value::string("1"));
  ASSERT_TRUE(DBUSEAREA(false, Value(), Value::string("wrdfrq"), Value(), Value(), false));
  // The negated key makes the ascending index run from the highest NR down: keys -9, -7, -3, -1,
  // which are records 3, 1, 2, 4.
  index::DBCREATEINDEX(Value::string("freq"), Value::string("-nr"),
                       [] { return negate(FIELDGET("NR")); });
  ASSERT_TRUE(rec_.errors.empty());

  EXPECT_TRUE(stmt::DBCOPY(Value::string("temp"), {}));
  EXPECT_TRUE(DBEOF());
  EXPECT_EQ(currentAreaNumber(), 1);
  // The copy left the area at end of file, so the top is sought again; record 3 (NR 9) comes first
  // only in index order.
  DBGOTOP();  // the index still controls
  EXPECT_EQ(RECNO(), 3u);
  EXPECT_TRUE(sdf::stmt::DBSDF(true, Value::string("top"), {"word"}));
  EXPECT_EQ(get("top.txt").substr(0, 5), "ZEBRA");
  // 457 bytes hold three of the four records: each line is the 150 bytes of WORD and a two-byte
  // line end, and one byte closes the file.
  EXPECT_EQ(get("top.txt").size(), 3 * 152 + 1u);
  DBCLOSEAREA();

  const std::vector<std::string> byFreq = {"9 ZEBRA", "7 THE", "3 GONE *", "1 APPLE"};
  EXPECT_EQ(dump("temp.dbf"), byFreq);

  // The same table without index copies in record order.
  ASSERT_TRUE(DBUSEAREA(false, Value(), Value::string("temp"), Value(), Value(), false));
  // This overwrites the first table, which held 7, 3, 9, 1, so finding byFreq in it afterwards
  // proves that temp's record order was copied.
  EXPECT_TRUE(stmt::DBCOPY(Value::string("wrdfrq"), {}));
  DBCLOSEAREA();
  EXPECT_EQ(dump("wrdfrq.dbf"), byFreq);
  EXPECT_TRUE(rec_.errors.empty());
}

}  // namespace
}  // namespace tallix::table
