// Records read from the read-ahead block of a walk in record order: a change
// starts from the record's bytes, is read back at once, and reaches the file.
#include <gtest/gtest.h>

#include "prim/fault_env.h"
#include "table_test_util.h"

namespace tallix::table {
namespace {

using testing::TableDirTest;

const std::vector<FieldSpec> kPair = {{"A", 'C', 4, 0}, {"B", 'C', 4, 0}};

// A closed table "pairs" of `n` records, A = "a1".."an" and B = "b1".."bn".
void makePairs(int n) {
  auto t = TableFile::create("pairs", kPair);
  ASSERT_TRUE(t);
  for (int i = 1; i <= n; ++i) {
    ASSERT_TRUE(t->append());
    t->putValue(0, Value::string("a" + std::to_string(i)));
    t->putValue(1, Value::string("b" + std::to_string(i)));
  }
  ASSERT_TRUE(t->close());
}

TEST_F(TableDirTest, ChangesDuringAWalkInRecordOrderStartFromTheRecord) {
  ASSERT_NO_FATAL_FAILURE(makePairs(50));
  auto t = TableFile::open("pairs", false, false);
  ASSERT_TRUE(t);
  for (uint32_t i = 1; i <= 50; ++i) {
    ASSERT_TRUE(t->goTo(i));
    const std::string a = "a" + std::to_string(i);
    ASSERT_EQ(t->fieldBytes(0).substr(0, a.size()), a);
    if (i % 10 == 0) {
      const uint8_t* before = t->rawRecord();
      EXPECT_EQ(before[0], ' ');
      t->putValue(1, Value::string("new"));
      EXPECT_EQ(t->fieldBytes(1), "new ");
      EXPECT_EQ(t->fieldBytes(0).substr(0, a.size()), a);  // the rest is the record's
      if (i == 20) t->markDeleted();
      EXPECT_EQ(t->deleted(), i == 20);
    }
  }
  // Back over the changed records, read through the block again.
  for (uint32_t i : {10u, 11u, 20u, 50u}) {
    ASSERT_TRUE(t->goTo(i));
    EXPECT_EQ(t->fieldBytes(1), i % 10 == 0 ? "new " : "b11 ");
    EXPECT_EQ(t->deleted(), i == 20);
  }
  ASSERT_TRUE(t->close());
  std::vector<uint8_t> b = testing::readBytes("pairs.dbf");
  const size_t hdr = 32 + 2 * 32 + 2, len = 9;
  auto rec = [&](size_t n) {
    return std::string(b.begin() + static_cast<long>(hdr + (n - 1) * len),
                       b.begin() + static_cast<long>(hdr + n * len));
  };
  EXPECT_EQ(rec(10), " a10 new ");
  EXPECT_EQ(rec(11), " a11 b11 ");
  EXPECT_EQ(rec(20), "*a20 new ");
}

// A record changed where the walk's block holds it goes out as the walk
// leaves the block: when that write fails, the error is raised there, the
// block no longer stands for the file, and the record and its neighbours are
// read from the file again.
TEST_F(TableDirTest, FailedWriteOfARecordChangedInTheBlockDropsTheBlock) {
  ASSERT_NO_FATAL_FAILURE(makePairs(8));
  prim::FaultEnv env(prim::FaultEnv::Layer::AboveCache);
  env.shortWriteAt(1);
  prim::setFileEnv(&env);
  auto t = TableFile::open("pairs", false, false);
  ASSERT_TRUE(t);
  for (uint32_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(t->goTo(i));
    ASSERT_EQ(t->fieldBytes(0), "a" + std::to_string(i) + "  ");
  }
  ASSERT_TRUE(t->putValue(1, Value::string("new")));
  ASSERT_TRUE(t->goTo(6));  // still in the block: nothing written yet
  EXPECT_EQ(env.counts().writes, 0u);
  EXPECT_TRUE(rec_.errors.empty());
  EXPECT_THROW(t->goTo(9), error::RunEnd);  // the write error allows no answer
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 24);
  // Half the record reached the file: " a5 " of " a5 new ", the old bytes.
  ASSERT_TRUE(t->goTo(5));
  EXPECT_EQ(t->fieldBytes(1), "b5  ");
  ASSERT_TRUE(t->goTo(6));
  EXPECT_EQ(t->fieldBytes(1), "b6  ");
  ASSERT_TRUE(t->goTo(4));
  EXPECT_EQ(t->fieldBytes(1), "b4  ");
  ASSERT_TRUE(t->close());
  prim::setFileEnv(nullptr);
}

}  // namespace
}  // namespace tallix::table
