// Rules of the work areas that the other table tests leave out: a changed
// record stays buffered in its own area while another area is current, and
// opening in a new area takes the lowest-numbered empty one.
#include <gtest/gtest.h>

#include "support/fault_env.h"
#include "table_test_util.h"

namespace tallix::table {
namespace {

using testing::AreaTest;
using testing::readBytes;
using testing::S;

const std::vector<FieldSpec> kLines = {{"NR", 'N', 10, 0}, {"WORD", 'C', 5, 0}};

void makeTable(const char* name, int n) {
  auto t = TableFile::create(name, kLines);
  ASSERT_TRUE(t);
  for (int i = 1; i <= n; ++i) {
    ASSERT_TRUE(t->append());
    ASSERT_TRUE(t->putValue(0, Value::integer(i)));
  }
  ASSERT_TRUE(t->close());
}

TEST_F(AreaTest, ChangeStaysBufferedWhileAnotherAreaIsCurrent) {
  makeTable("one", 2);
  makeTable("two", 2);
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);  // counts the record writes
  os::setFileEnv(&env);
  DBSELECTAREA(S("1"));
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("one"), Value(), Value(), false));
  FIELDPUT("WORD", S("abc"));
  DBSELECTAREA(S("2"));
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("two"), Value(), Value(), false));
  DBSKIP(1);
  DBGOTOP();
  EXPECT_EQ(env.counts().writes, 0u);  // moving area 2 leaves area 1's record alone
  DBSELECTAREA(S("1"));
  EXPECT_EQ(FIELDGET("WORD").str(), "abc  ");
  // Record 2 is in the walk's block with it: the change goes out as the walk
  // leaves the block.
  DBSKIP(1);
  EXPECT_EQ(env.counts().writes, 0u);
  DBSKIP(1);
  EXPECT_EQ(env.counts().writes, 1u);
  DBCLOSEALL();
  os::setFileEnv(nullptr);
  std::vector<uint8_t> b = readBytes("one.dbf");
  // Header 98 bytes, records of 16: WORD of record 1 at 98 + 11.
  EXPECT_EQ(std::string(b.begin() + 109, b.begin() + 114), "abc  ");
}

TEST_F(AreaTest, NewAreaOpenTakesTheLowestEmptyArea) {
  makeTable("one", 1);
  makeTable("two", 1);
  DBSELECTAREA(S("2"));
  ASSERT_TRUE(DBUSEAREA(false, Value(), S("one"), Value(), Value(), false));
  DBSELECTAREA(S("5"));
  ASSERT_TRUE(DBUSEAREA(true, Value(), S("two"), Value(), Value(), false));
  EXPECT_EQ(currentAreaNumber(), 1);
  EXPECT_EQ(areaAt(1).alias, "TWO");
  EXPECT_EQ(areaAt(2).alias, "ONE");
  // A failed open in a new area leaves that area current and empty.
  ASSERT_TRUE(rec_.errors.empty());
  EXPECT_FALSE(DBUSEAREA(true, Value(), S("missing"), Value(), Value(), false));
  EXPECT_EQ(currentAreaNumber(), 3);
  EXPECT_TRUE(DBEOF());
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].subcode, 1001);
  EXPECT_EQ(rec_.errors[0].filename, "missing.dbf");
}

}  // namespace
}  // namespace tallix::table
