// DBSEEK on a numeric order: the search value is encoded with the order's
// width and decimals and compared over all W bytes, so 7 finds 7 and neither
// 70 nor 17; a negated key finds through the same encoding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "index/index_ops.h"
#include "support/area_fixture.h"
#include "table/workarea.h"

namespace tallix::index {
namespace {

class SeekNumberTest : public tallix::testing::ScratchAreaTest {
 protected:
  void SetUp() override {
    ScratchAreaTest::SetUp();
    table::Structure s = {
        {Value::string("NR"), Value::string("N"), Value::integer(10), Value::integer(0)}};
    ASSERT_TRUE(table::DBCREATE(Value::string("counts"), s, Value(), false, Value()));
    for (int v : {70, 7, 17, 7}) {
      ASSERT_TRUE(table::DBAPPEND());
      table::FIELDPUT("NR", Value::integer(v));
    }
  }
};

TEST_F(SeekNumberTest, NumberIsComparedOverTheWholeKey) {
  DBCREATEINDEX(Value::string("counts"), Value::string("nr"), [] { return table::FIELDGET("NR"); });
  struct Case {
    int64_t value;
    bool found;
    uint32_t recno;  // 5 = the end-of-file position
  };
  for (const Case& c : {Case{7, true, 2}, Case{17, true, 3}, Case{70, true, 1}, Case{1, false, 5},
                        Case{8, false, 5}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DBSEEK(Value::integer(c.value)).asLogical(), c.found);
    EXPECT_EQ(table::FOUND(), c.found);
    EXPECT_EQ(table::RECNO(), c.recno);
    EXPECT_EQ(table::DBEOF(), !c.found);
  }
}

TEST_F(SeekNumberTest, NegatedKeyFindsTheNegatedValue) {
  DBCREATEINDEX(Value::string("freq"), Value::string("-nr"),
                [] { return negate(table::FIELDGET("NR")); });
  EXPECT_TRUE(DBSEEK(Value::integer(-17)).asLogical());
  EXPECT_EQ(table::RECNO(), 3u);
  EXPECT_TRUE(DBSEEK(Value::integer(-7)).asLogical());
  EXPECT_EQ(table::RECNO(), 2u);  // the first of the equal keys, lowest record number
  EXPECT_FALSE(DBSEEK(Value::integer(7)).asLogical());
  EXPECT_TRUE(table::DBEOF());
}

}  // namespace
}  // namespace tallix::index
