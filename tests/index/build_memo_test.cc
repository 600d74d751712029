#include "index/build_memo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/area_fixture.h"
#include "support/fault_env.h"
#include "table/table_file.h"

namespace tallix::index {
namespace {

using table::FieldSpec;
using table::TableFile;

class TableTokensTest : public tallix::testing::RecordedDirTest<
                            tallix::testing::RecordingHandler::Unanswerable::EndRun> {
 protected:
  void SetUp() override {
    RecordedDirTest::SetUp();
    tableTokens();  // watching every close from here on
  }
  // A closed table "t.dbf" of one C field with the words.
  static void makeWords(const std::vector<std::string>& words) {
    auto t = TableFile::create("t", {FieldSpec{"WORD", 'C', 10, 0}});
    ASSERT_TRUE(t);
    for (const std::string& w : words) {
      ASSERT_TRUE(t->append());
      ASSERT_TRUE(t->putValue(0, Value::string(w)));
    }
    ASSERT_TRUE(t->close());
  }
  // The number of "t" as an open finds it, then closed again.
  static uint64_t reopened() {
    auto t = TableFile::open("t", false, false);
    EXPECT_TRUE(t);
    if (!t) return 0;
    const uint64_t token = tableTokens().of(*t);
    EXPECT_TRUE(t->close());
    return token;
  }
  static std::string bytesOf(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const char* path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
};

// The number stays with the records through a close and an open of the file
// as the close left it; any change of a record, in this open or by anyone
// between a close and the next open, gives another.
TEST_F(TableTokensTest, ANumberStandsForTheRecordsAcrossCloseAndOpen) {
  makeWords({"A", "B", "C"});
  const uint64_t first = reopened();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(reopened(), first);  // read and closed again: the same records

  struct Case {
    const char* name;
    std::function<void(TableFile&)> change;
  } inOpen[] = {
      {"a field put, not yet written", [](TableFile& t) { t.putValue(0, Value::string("X")); }},
      {"a record appended", [](TableFile& t) { t.append(); }},
      {"a record marked deleted", [](TableFile& t) { t.markDeleted(); }},
      {"a pack", [](TableFile& t) { t.compact(); }},
  };
  for (const Case& c : inOpen) {
    SCOPED_TRACE(c.name);
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t);
    const uint64_t before = tableTokens().of(*t);
    c.change(*t);
    const uint64_t changed = tableTokens().of(*t);
    EXPECT_NE(changed, before);
    ASSERT_TRUE(t->close());
    EXPECT_EQ(reopened(), changed);
  }

  // The same bytes written again by someone else: not the file this process
  // closed. (Its time is set apart, as a write in the same clock tick as the
  // close could leave it equal.)
  const uint64_t known = reopened();
  put("t.dbf", bytesOf("t.dbf"));
  std::filesystem::last_write_time(
      "t.dbf", std::filesystem::last_write_time("t.dbf") - std::chrono::hours(24));
  EXPECT_NE(reopened(), known);

  // Opened shared, others may write it at any time: no number.
  auto shared = TableFile::open("t", true, false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(tableTokens().of(*shared), 0u);
}

// Where timestamps do not move, a change that keeps the size keeps the
// file's identity too: the number follows the closes of this process, not
// the identity alone. A close that did not commit everything leaves no
// number behind.
TEST_F(TableTokensTest, EveryCloseOfThisProcessReplacesWhatTheFileStoodFor) {
  os::FaultEnv env;
  env.freezeTimes();
  os::FaultEnv::Installed on(env);
  makeWords({"A", "B", "C"});
  const uint64_t first = reopened();
  {
    // Read-only, then changed in place: the identity is the same each time.
    auto t = TableFile::open("t", false, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(tableTokens().of(*t), first);
    ASSERT_TRUE(t->close());
  }
  uint64_t changed = 0;
  {
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->goTo(2));
    ASSERT_TRUE(t->putValue(0, Value::string("Z")));
    changed = tableTokens().of(*t);
    ASSERT_TRUE(t->close());
  }
  EXPECT_NE(changed, first);
  EXPECT_EQ(reopened(), changed);

  {
    auto t = TableFile::open("t", false, false);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->putValue(0, Value::string("Q")));
    env.failAt(os::FaultEnv::Op::Commit, 1, 29, true);
    EXPECT_THROW(t->close(), error::RunEnd);
    t.reset();  // closed again, quietly, and not committed either
    env.clearFaults();
  }
  const uint64_t afterFailure = reopened();
  EXPECT_NE(afterFailure, changed);
  EXPECT_NE(afterFailure, first);
  EXPECT_EQ(reopened(), afterFailure);
}

}  // namespace
}  // namespace tallix::index
