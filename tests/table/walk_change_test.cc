// Records read from the read-ahead block of a walk in record order: a change
// starts from the record's bytes, is read back at once, and reaches the file.
#include <gtest/gtest.h>

#include <random>

#include "rt/strings.h"
#include "support/fault_env.h"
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
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
  env.shortWriteAt(1);
  os::setFileEnv(&env);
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
  os::setFileEnv(nullptr);
}

// Counts the index side's calls.
struct CountingHooks final : RecordHooks {
  int before = 0, after = 0;
  void beforeRecordChange() override { ++before; }
  void afterRecordWrite(bool) override { ++after; }
};

// FIELDPUT of the bytes a field holds already leaves the record unchanged:
// no hook, no write, no new content number; any other bytes change it as
// ever, a blank tail being part of what is compared.
TEST_F(TableDirTest, PutOfEqualBytesLeavesTheRecordUnchanged) {
  struct Case {
    const char* put;
    bool changes;
  } cases[] = {
      {"a3", false},      // the field "a3  "
      {"a3  ", false},    // the same with its blanks
      {"a3    ", false},  // longer than the field, cut to it
      {"a", true},        // a shorter text: the "3" becomes a space
      {"a3x", true},      // a byte more inside the field
      {"b3", true},      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    ASSERT_NO_FATAL_FAILURE(makePairs(5));
    std::vector<uint8_t> old = testing::readBytes("pairs.dbf");
    os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
    os::setFileEnv(&env);
    auto t = TableFile::open("pairs", false, false);
    ASSERT_TRUE(t);
    CountingHooks hooks;
    t->setHooks(&hooks);
    ASSERT_TRUE(t->goTo(3));
    const uint64_t token = t->contentStamp().token;
    ASSERT_TRUE(t->putString(0, c.put));
    std::string want = std::string(c.put).substr(0, 4);
    want.resize(4, ' ');
    EXPECT_EQ(t->fieldBytes(0), want);
    ASSERT_TRUE(t->goTo(6));
    EXPECT_EQ(hooks.before, c.changes ? 1 : 0);
    EXPECT_EQ(hooks.after, c.changes ? 1 : 0);
    EXPECT_EQ(t->contentStamp().token != token, c.changes);
    EXPECT_EQ(env.counts().writes, c.changes ? 1u : 0u);
    t->setHooks(nullptr);
    ASSERT_TRUE(t->close());
    os::setFileEnv(nullptr);
    std::vector<uint8_t> now = testing::readBytes("pairs.dbf");
    const size_t at = 32 + 2 * 32 + 2 + 2 * 9 + 1;  // A of record 3
    std::copy(want.begin(), want.end(), old.begin() + static_cast<long>(at));
    EXPECT_EQ(now, old);
  }
  // A table opened read-only refuses the put, equal bytes or not.
  auto t = TableFile::open("pairs", false, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->goTo(1));
  rec_.errors.clear();
  EXPECT_THROW(t->putString(0, "a1"), error::RunEnd);
  ASSERT_EQ(rec_.errors.size(), 1u);
}

// A wide C field (LINE) and a short one (NR), as the line table has them.
const std::vector<FieldSpec> kLine = {{"LINE", 'C', 300, 0}, {"NR", 'C', 10, 0}};
const uint32_t kLineRec = 311;
const uint32_t kPerBlock = 256 * 1024 / kLineRec;  // records in a walk's block

void makeLines(uint32_t n, const std::string& text) {
  auto t = TableFile::create("lines", kLine);
  ASSERT_TRUE(t);
  for (uint32_t i = 1; i <= n; ++i) {
    ASSERT_TRUE(t->append());
    ASSERT_TRUE(t->putString(0, text + std::to_string(i)));
  }
  ASSERT_TRUE(t->close());
}

// Changed records of a block go out as one write from the block, straight
// through the block cache: when that write fails below the cache, the error
// is raised as the walk leaves the block, the block's records read back as
// the file holds them (their used length found anew), and the walk goes on.
TEST_F(TableDirTest, FailedWriteOfAWalksBlockIsRaisedAsTheWalkLeavesIt) {
  const uint32_t n = kPerBlock + 20;
  ASSERT_NO_FATAL_FAILURE(makeLines(n, std::string(200, 'x')));
  os::FaultEnv env(os::FaultEnv::Layer::BelowCache);
  os::setFileEnv(&env);
  auto t = TableFile::open("lines", false, false);
  ASSERT_TRUE(t);
  env.failAt(os::FaultEnv::Op::Write, 1, 29);
  bool raised = false;
  uint32_t raisedAt = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    ASSERT_TRUE(t->positioned());
    ASSERT_TRUE(t->putString(0, "short"));
    EXPECT_EQ(t->fieldUsed(0), "short");
    try {
      t->goTo(i + 1);
    } catch (const error::RunEnd&) {
      raised = true;
      raisedAt = i;
      t->goTo(i + 1);  // the block is gone: the move itself goes ahead
    }
  }
  ASSERT_TRUE(raised);
  EXPECT_EQ(raisedAt, kPerBlock);  // leaving the first block
  ASSERT_EQ(rec_.errors.size(), 1u);
  EXPECT_EQ(rec_.errors[0].gencode, 24);
  EXPECT_EQ(rec_.errors[0].oscode, 29);
  // Below the cache, one write so far: the first block's, which failed (the
  // rest is small and waits in the cache's run).
  EXPECT_EQ(env.counts().writes, 1u);
  ASSERT_TRUE(t->goTo(1));
  const std::string old = std::string(200, 'x') + "1";
  EXPECT_EQ(t->fieldUsed(0), old);
  EXPECT_EQ(rt::trim(t->fieldBytes(0)), old);
  ASSERT_TRUE(t->goTo(n));
  EXPECT_EQ(t->fieldUsed(0), "short");
  ASSERT_TRUE(t->close());
  os::setFileEnv(nullptr);
  auto again = TableFile::open("lines", false, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recordCount(), n);
  for (uint32_t i : {1u, kPerBlock, kPerBlock + 1, n}) {
    ASSERT_TRUE(again->goTo(i));
    EXPECT_EQ(rt::trim(again->fieldBytes(0)),
              i <= kPerBlock ? std::string(200, 'x') + std::to_string(i) : "short");
  }
}

// Records changed in a block are what every other way of reading sees: a
// block read, a reader for another thread, the record after a goTo elsewhere
// and back; and the write goes out when the walk moves elsewhere.
TEST_F(TableDirTest, ChangesInABlockAreSeenByEveryReadOfTheFile) {
  const uint32_t n = kPerBlock + 10;
  ASSERT_NO_FATAL_FAILURE(makeLines(n, "line "));
  os::FaultEnv env(os::FaultEnv::Layer::AboveCache);
  os::setFileEnv(&env);
  auto t = TableFile::open("lines", false, false);
  ASSERT_TRUE(t);
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(t->goTo(i));
    ASSERT_TRUE(t->putString(1, "nr" + std::to_string(i)));
  }
  ASSERT_TRUE(t->goTo(4));
  EXPECT_EQ(env.counts().writes, 0u);
  std::vector<uint8_t> got(2 * kLineRec);
  ASSERT_EQ(t->readRecords(2, 2, got.data()), 2u);
  EXPECT_EQ(env.counts().writes, 1u);
  EXPECT_EQ(std::string(got.begin() + 301, got.begin() + 311), "nr2       ");
  EXPECT_EQ(std::string(got.begin() + 311 + 301, got.end()), "nr3       ");
  // Changed again, then a reader: it reads the change.
  ASSERT_TRUE(t->goTo(2));
  ASSERT_TRUE(t->putString(1, "again"));
  {
    std::unique_ptr<RecordReader> r = t->recordReader();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->read(2, 1, got.data()), 1u);
    EXPECT_EQ(std::string(got.begin() + 301, got.begin() + 311), "again     ");
  }
  // Changed once more, then away to a record past the block and back.
  ASSERT_TRUE(t->goTo(3));
  ASSERT_TRUE(t->putString(0, "moved"));
  const uint64_t writes = env.counts().writes;
  ASSERT_TRUE(t->goTo(n));
  EXPECT_EQ(env.counts().writes, writes + 1);
  ASSERT_TRUE(t->goTo(3));
  EXPECT_EQ(t->fieldUsed(0), "moved");
  EXPECT_EQ(rt::trim(t->fieldBytes(1)), "nr3");
  ASSERT_TRUE(t->close());
  os::setFileEnv(nullptr);
}

// The used length the table keeps for the wide field against trimming its
// bytes, over a mix of every way a record changes, is moved or goes, and
// after the table is opened again.
TEST_F(TableDirTest, UsedLengthOfTheWideFieldIsWhatTrimmingGives) {
  ASSERT_NO_FATAL_FAILURE(makeLines(40, "line "));
  auto t = TableFile::open("lines", false, false);
  ASSERT_TRUE(t);
  std::mt19937 rnd(22);
  auto text = [&](size_t len) {
    std::string s(len, ' ');
    for (char& c : s) c = rnd() % 4 ? static_cast<char>('a' + rnd() % 26) : ' ';
    return s;
  };
  auto check = [&](int step) {
    ASSERT_EQ(t->fieldUsed(0), rt::trim(t->fieldBytes(0))) << "step " << step;
  };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t count = t->recordCount();
    switch (rnd() % 9) {
      case 0:
        ASSERT_TRUE(t->goTo(1 + static_cast<uint32_t>(rnd() % (count + 1))));
        break;
      case 1:
      case 2:
        ASSERT_TRUE(t->goTo(t->positioned() ? t->recNo() + 1 : 1));
        break;
      case 3:
        if (t->positioned()) {
          ASSERT_TRUE(t->putString(0, text(rnd() % 320)));
        }
        break;
      case 4:
        if (t->positioned()) {
          ASSERT_TRUE(t->putValue(0, Value::string(text(rnd() % 40))));
        }
        break;
      case 5:
        if (t->positioned()) {  // an edit in place within a bound, or anywhere
          const size_t within = rnd() % 2 ? rnd() % 300 : SIZE_MAX;
          uint8_t* p = t->changeField(0, within);
          ASSERT_TRUE(p);
          const size_t end = std::min<size_t>(within, 300);
          if (end > 0) p[rnd() % end] = static_cast<uint8_t>('A' + rnd() % 26);
        }
        break;
      case 6:
        if (t->positioned()) {
          std::vector<uint8_t> raw(t->rawRecord(), t->rawRecord() + kLineRec);
          raw[1 + rnd() % 300] = 'R';
          ASSERT_TRUE(t->putRawRecord(raw.data()));
        }
        break;
      case 7:
        if (rnd() % 4 == 0) {
          ASSERT_TRUE(t->append());
          if (rnd() % 2) {
            ASSERT_TRUE(t->putString(0, text(rnd() % 100)));
          }
        } else if (t->positioned()) {
          ASSERT_TRUE(t->markDeleted());
        }
        break;
      case 8:
        if (rnd() % 20 == 0) {
          ASSERT_TRUE(t->compact());
        }
        break;
    }
    ASSERT_NO_FATAL_FAILURE(check(step));
  }
  std::vector<std::string> seen;
  for (uint32_t i = 1; i <= t->recordCount(); ++i) {
    ASSERT_TRUE(t->goTo(i));
    ASSERT_NO_FATAL_FAILURE(check(-1));
    seen.emplace_back(t->fieldUsed(0));
  }
  ASSERT_TRUE(t->close());
  t = TableFile::open("lines", false, false);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->recordCount(), seen.size());
  for (uint32_t i = 1; i <= t->recordCount(); ++i) {
    ASSERT_TRUE(t->goTo(i));
    EXPECT_EQ(t->fieldUsed(0), seen[i - 1]);
  }
  ASSERT_TRUE(t->close());
}

}  // namespace
}  // namespace tallix::table
