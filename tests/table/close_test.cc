// Closing a table when its last bytes cannot reach the disk: the failure is a
// write error raised at the close, and the header never claims more records
// than the file holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault_env.h"
#include "table_test_util.h"

namespace tallix::table {
namespace {

using os::FaultEnv;
using testing::readBytes;

const std::vector<FieldSpec> kWords = {{"NR", 'N', 10, 0}, {"WORD", 'C', 20, 0}};

uint32_t headerCount(const std::vector<uint8_t>& b) {
  return b.size() < 8 ? 0 : b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
}

class TableCloseTest : public testing::TableDirTest {
 protected:
  // A table of `n` records, left open; the faults start after it is filled.
  std::unique_ptr<TableFile> filled(int n) {
    auto t = TableFile::create("t", kWords);
    if (!t) return nullptr;
    for (int i = 1; i <= n; ++i) {
      t->append();
      t->putValue(0, Value::integer(i));
    }
    return t;
  }
};

// Appended records still in the block cache, their header and the commit:
// each way to fail at the close raises Write error 1011 with the file's name
// and OS code, instead of a close that reports nothing.
TEST_F(TableCloseTest, FailureAtCloseIsAWriteError) {
  struct Case {
    const char* what;
    FaultEnv::Op op;
    int oscode;
  } cases[] = {{"buffered records", FaultEnv::Op::Write, 112},
               {"commit", FaultEnv::Op::Commit, 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.errors.clear();
    FaultEnv env;
    FaultEnv::Installed on(env);
    auto t = filled(5);
    ASSERT_TRUE(t);
    env.failAt(c.op, 1, c.oscode, true);
    EXPECT_THROW(t->close(), error::RunEnd);
    ASSERT_EQ(rec_.errors.size(), 1u);
    EXPECT_EQ(rec_.errors[0].gencode, 24);
    EXPECT_EQ(rec_.errors[0].subcode, 1011);
    EXPECT_EQ(rec_.errors[0].filename, "t.dbf");
    EXPECT_EQ(rec_.errors[0].oscode, c.oscode);
  }
}

// A pack that shrinks the table writes the lower count before it cuts the
// file: when the cut fails, the header still claims no record beyond the end.
TEST_F(TableCloseTest, ShrinkingWritesTheCountBeforeTheCut) {
  {
    auto t = filled(6);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->close());
  }
  FaultEnv env;
  FaultEnv::Installed on(env);
  auto t = TableFile::open("t", false, false);
  ASSERT_TRUE(t);
  for (uint32_t n = 2; n <= 6; n += 2) {
    t->goTo(n);
    ASSERT_TRUE(t->markDeleted());
  }
  env.failAt(FaultEnv::Op::Truncate, 1, 29, true);
  EXPECT_THROW(t->compact(), error::RunEnd);
  ASSERT_FALSE(rec_.errors.empty());
  EXPECT_EQ(rec_.errors[0].subcode, 1011);
  t.reset();
  const std::vector<uint8_t> b = readBytes("t.dbf");
  const uint32_t hdr = b[8] | b[9] << 8, len = b[10] | b[11] << 8;
  EXPECT_EQ(headerCount(b), 3u);
  EXPECT_GE(b.size(), hdr + 3u * len);
}

}  // namespace
}  // namespace tallix::table
