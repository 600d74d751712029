#include "index/key_sorter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/cancel.h"
#include "index/index_test_util.h"
#include "os/task_group.h"
#include "support/fault_env.h"

namespace tallix::index {
namespace {

using namespace testing;

std::vector<uint32_t> range(uint32_t a, uint32_t b) {
  std::vector<uint32_t> r;
  for (uint32_t i = a; i <= b; ++i) r.push_back(i);
  return r;
}

TEST(IndexBuild, EmptyTableGivesOneEmptyRoot) {
  MemTree t(10, KeyType::Character, "nr");
  t.build({});
  ASSERT_EQ(t.data->size, 2048u);
  auto hdr = readBytes(*t.data, 0, 24);
  EXPECT_EQ(get16(&hdr[0]), 6);
  EXPECT_EQ(get16(&hdr[2]), 1);  // first header written
  EXPECT_EQ(get32(&hdr[4]), 1024u);
  EXPECT_EQ(get32(&hdr[8]), 0u);
  EXPECT_EQ(hdr[22], 'n');
  EXPECT_EQ(hdr[23], 'r');
  auto page = readBytes(*t.data, 1024, 8);
  EXPECT_EQ(get16(&page[0]), 0);
  EXPECT_EQ(get16(&page[2]), 104);
  EXPECT_EQ(get16(&page[4]), 122);
  EXPECT_EQ(get16(&page[6]), 140);
}

TEST(IndexBuild, SmallTableIsOneLeafWithTheFreshSlotTable) {
  MemTree t(10, KeyType::Character, "nr");
  t.build(numberedKeys(3, 10));
  ASSERT_EQ(t.data->size, 2048u);
  auto page = readBytes(*t.data, 1024, kPageSize);
  EXPECT_EQ(get16(&page[0]), 3);
  for (uint32_t i = 0; i <= 50; ++i) ASSERT_EQ(get16(&page[2 + 2 * i]), 104 + 18 * i) << i;
  EXPECT_EQ(get32(&page[104 + 4]), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[104 + 8]), 10), padKey("1001", 10));
}

TEST(IndexBuild, PageLayoutsOfTheWorkedExamples) {
  struct Case {
    uint32_t w;
    int n;
    std::vector<std::vector<uint32_t>> pages;  // pages 1024, 2048, ...; the last is the root
  } cases[] = {
      {10, 50, {range(1, 50)}},
      {10, 51, {range(1, 25), range(27, 51), {26}}},
      {150, 6, {range(1, 3), {5, 6}, {4}}},
      {150, 7, {range(1, 4), {6, 7}, {5}}},
      {150, 5, {{1, 2}, {4, 5}, {3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("w=" + std::to_string(c.w) + " n=" + std::to_string(c.n));
    MemTree t(c.w);
    t.build(numberedKeys(c.n, c.w));
    ASSERT_EQ(t.data->size, kPageSize * (1 + c.pages.size()));
    EXPECT_EQ(t.tree->pager().root(), kPageSize * c.pages.size());
    for (size_t i = 0; i < c.pages.size(); ++i)
      EXPECT_EQ(pageRecs(t, static_cast<uint32_t>(kPageSize * (i + 1))), c.pages[i]) << i;
  }
}

TEST(IndexBuild, RunSizing) {
  EXPECT_EQ(runSizeFor(1000, 10), 1000u);
  EXPECT_EQ(runSizeFor(100000, 10), 87040u);
  EXPECT_EQ(runSizeFor(100000, 150), 13312u);
  EXPECT_EQ(runSizeFor(0, 10), 1u);
}

// Restores the build knobs after a test.
struct Tuned {
  explicit Tuned(uint32_t p, uint64_t first = 0) {
    buildTuning().forcedRunSize = p;
    buildTuning().firstPageOffset = first;
  }
  ~Tuned() { buildTuning() = BuildTuning{}; }
};

// A private temporary directory as TMPDIR, to see the sort's files.
struct TempDir {
  std::string path;
  std::string old;
  TempDir() {
    char tmpl[] = "/tmp/idxsortXXXXXX";
    path = mkdtemp(tmpl);
    if (const char* t = getenv("TMPDIR")) old = t;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TempDir() {
    if (old.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old.c_str(), 1);
    rmdir(path.c_str());
  }
  int files() const {
    int n = 0;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
      closedir(d);
    }
    return n;
  }
};

// Threads of this process, from /proc/self/task. A runtime may start a
// helper thread of its own along with the process's first thread (the thread
// sanitizer does); one thread started and joined before the first count puts
// it there, so that it is never taken for a thread the build left behind.
int threadCount() {
  static const bool helpersStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helpersStarted;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The thread count once threads that were joined have left /proc too (a
// joined thread's entry can outlive the join by a moment); a thread still
// running never leaves, so a leak still shows.
int threadsAfterJoin(int expected) {
  int n = threadCount();
  for (int i = 0; i < 500 && n != expected; ++i) {
    ::usleep(2000);
    n = threadCount();
  }
  return n;
}

// The set-up of a build made to fail: raised errors thrown as Raised, the
// sort's files in a private directory, runs of `run` keys.
struct FailingBuild {
  explicit FailingBuild(uint32_t run, uint64_t first = 0) : tune(run, first) {}
  // No sort thread is left running and no run file is left.
  void expectNothingLeft() const {
    EXPECT_EQ(threadsAfterJoin(threads), threads);
    EXPECT_EQ(tmp.files(), 0);
  }

  testing::ThrowingHandler handler;
  TempDir tmp;
  Tuned tune;
  const int threads = threadCount();
};

// What building `t` from `src` raised.
testing::Raised buildFailure(MemTree& t, KeySource& src) {
  return testing::raisedBy([&] { KeySorter(*t.tree, src).build(); });
}

TEST(IndexBuild, EqualKeysStayInRecordOrderAcrossRuns) {
  TempDir tmp;
  Tuned tune(7);
  // 200 records, keys cycling through 5 values in a scrambled order.
  std::vector<Value> keys;
  for (int i = 0; i < 200; ++i)
    keys.push_back(Value::string(padKey(std::string(1, "CAEBD"[(i * 7) % 5]), 10)));
  MemTree t(10);
  VecSource src(keys);
  KeySorter sorter(*t.tree, src);
  sorter.build();
  t.tree->pager().flush();
  EXPECT_EQ(sorter.runsWritten(), 29u);
  EXPECT_EQ(tmp.files(), 0);
  auto scan = scanFile(*t.data);
  ASSERT_TRUE(scan.faults.empty()) << scan.faults.front();
  ASSERT_EQ(scan.entries.size(), 200u);
  ASSERT_TRUE(testing::inKeyOrder(scan.entries));
}

TEST(IndexBuild, UniqueOrderKeepsTheFirstRecordOfEachKey) {
  Tuned tune(3);
  KeyShape s{KeyType::Character, 4, 0};
  auto data = std::make_shared<testing::MemFile::Data>();
  KeyTree tree(std::make_unique<testing::MemFile>(data), "u.ntx", s, "k", true);
  tree.reset();
  VecSource src({Value::string("B"), Value::string("A"), Value::string("B"), Value::string("A"),
                 Value::string("C"), Value::string("A"), Value::string("B")});
  KeySorter(tree, src).build();
  tree.pager().flush();
  auto scan = scanFile(*data);
  ASSERT_EQ(scan.entries.size(), 3u);
  EXPECT_EQ(scan.entries[0].rec, 2u);
  EXPECT_EQ(scan.entries[1].rec, 1u);
  EXPECT_EQ(scan.entries[2].rec, 5u);
}

TEST(IndexBuild, TempFileIsRemovedAfterAFailure) {
  FailingBuild b(4);
  std::vector<Value> keys = numberedKeys(30, 10);
  keys[20] = Value::integer(5);  // a key of another kind
  MemTree t(10);
  VecSource src(keys);
  const testing::Raised r = buildFailure(t, src);
  EXPECT_EQ(r.e.subsystem, "DBFNTX");
  EXPECT_EQ(r.e.gencode, 33);
  EXPECT_EQ(r.e.subcode, 1026);
  EXPECT_EQ(r.e.filename, "mem.ntx");
  EXPECT_EQ(b.tmp.files(), 0);
}

TEST(IndexBuild, TempFileIsRemovedAfterACancel) {
  TempDir tmp;
  // A cancel ends the run for good, so it runs in a child process.
  EXPECT_EXIT(
      {
        Tuned tune(16);
        MemTree t(10);
        VecSource src(numberedKeys(2000, 10));
        console::setCancelPending();
        bool ended = false;
        try {
          KeySorter(*t.tree, src).build();
        } catch (const error::RunEnd&) {
          ended = true;
        }
        _exit(ended && tmp.files() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Cancelled at");
}

TEST(IndexBuild, PageOffsetsNeverPassThe32BitLimit) {
  testing::ThrowingHandler handler;
  // Three pages would be needed; only two fit below the largest offset.
  Tuned tune(0, kMaxPageOffset - kPageSize);
  MemTree t(10);
  const testing::Raised r = testing::raisedBy([&] { t.build(numberedKeys(51, 10)); });
  EXPECT_EQ(r.e.subsystem, "DBFNTX");
  EXPECT_EQ(r.e.gencode, 31);
  EXPECT_EQ(r.e.description, "Limit exceeded");
  EXPECT_EQ(error::ERRORMESSAGE(r.e), "Error DBFNTX/1050  Limit exceeded: mem.ntx");
  EXPECT_EQ(r.e.filename, "mem.ntx");
  EXPECT_EQ(r.e.flags, 0u);
  // Nothing was written at or past 4 GiB, and no page holds a wrapped link.
  EXPECT_LE(t.data->size, kMaxPageOffset + kPageSize);
  for (auto& [block, bytes] : t.data->blocks) {
    if (block == 0) continue;
    PageView v{bytes.data(), 10, 50};
    for (uint32_t i = 0; i <= v.count(); ++i) {
      uint32_t c = v.child(i);
      EXPECT_TRUE(c == 0 || c >= kMaxPageOffset - kPageSize) << c;
    }
  }
}

TEST(IndexBuild, TheLastPageOffsetIsUsable) {
  Tuned tune(0, kMaxPageOffset - kPageSize);
  MemTree t(10);
  t.build(numberedKeys(50, 10));
  EXPECT_EQ(t.tree->pager().root(), kMaxPageOffset - kPageSize);
  MemTree u(10);
  buildTuning().firstPageOffset = kMaxPageOffset;
  u.build(numberedKeys(3, 10));
  EXPECT_EQ(u.tree->pager().root(), kMaxPageOffset);
}

// Keys over a small byte alphabet (zero, 'A', 0x80, 0xFF): many equal keys and
// keys that differ only far past the first 8 bytes.
std::vector<Value> scrambledKeys(int n, uint32_t w, int distinct) {
  // Spaces in every place, runs of them at the end too (the sort runs store
  // keys without their trailing spaces), beside bytes below and above them.
  const char alphabet[] = {'\0', 'A', ' ', '\x80', ' ', '\xFF'};
  std::vector<std::string> pool;
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
  for (int i = 0; i < distinct; ++i) {
    std::string k(w, 'A');
    const uint32_t from = next() % w;  // a shared prefix of varying length
    for (uint32_t j = from; j < w; ++j) k[j] = alphabet[next() % 6];
    if (i % 3 == 0) {  // a tail of spaces, up to the whole key
      const uint32_t tail = next() % (w + 1);
      std::fill(k.end() - tail, k.end(), ' ');
    }
    pool.push_back(k);
  }
  std::vector<Value> keys;
  for (int i = 0; i < n; ++i) keys.push_back(Value::string(pool[next() % pool.size()]));
  return keys;
}

// All of an index file's bytes, block by block.
std::vector<uint8_t> fileBytes(MemTree& t) {
  return readBytes(*t.data, 0, t.data->size);
}

TEST(IndexBuild, ManyRunsGiveTheSameBytesAsOneRun) {
  TempDir tmp;
  struct Case {
    uint32_t w;
    int n;
    int distinct;
    uint32_t p;  // forced run size
  } cases[] = {
      {10, 3000, 40, 7},      // 429 runs, heavy duplicates
      {10, 3000, 3000, 64},   // nearly all distinct
      {150, 5000, 300, 97},   // M = 4: deep trees, the right edge evened out
      {150, 20000, 1, 1000},  // one key: every order decided by record number
      {4, 1000, 20, 1},       // one entry a run: run buffers outside the pool
      {1, 500, 4, 3},
      {256, 300, 50, 11},  // M = 2
      // Runs big enough to be sorted and packed in parts side by side, of a
      // size no multiple of the parts or the marks, the last one sorted whole.
      {20, 38000, 900, 5003},
      {150, 20000, 3, 5000},  // three keys: most of a run's key ranges empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("w=" + std::to_string(c.w) + " n=" + std::to_string(c.n) +
                 " p=" + std::to_string(c.p));
    const std::vector<Value> keys = scrambledKeys(c.n, c.w, c.distinct);
    MemTree one(c.w);
    {
      Tuned tune(c.n);
      one.build(keys);
    }
    MemTree many(c.w);
    VecSource src(keys);
    {
      Tuned tune(c.p);
      KeySorter sorter(*many.tree, src);
      sorter.build();
      many.tree->pager().flush();
      EXPECT_EQ(sorter.runsWritten(), static_cast<uint32_t>((c.n + c.p - 1) / c.p));
    }
    EXPECT_EQ(tmp.files(), 0);
    ASSERT_EQ(fileBytes(many), fileBytes(one));

    // The order is a stable sort of (key, record number) by key.
    std::vector<testing::Entry> want;
    for (int i = 0; i < c.n; ++i) want.push_back({keys[i].str(), static_cast<uint32_t>(i + 1)});
    std::stable_sort(want.begin(), want.end(),
                     [](const testing::Entry& a, const testing::Entry& b) {
                       return std::lexicographical_compare(
                           a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
                           [](char x, char y) { return uint8_t(x) < uint8_t(y); });
                     });
    auto scan = scanFile(*many.data);
    ASSERT_TRUE(scan.faults.empty()) << scan.faults.front();
    ASSERT_EQ(scan.entries, want);
  }
}

TEST(IndexBuild, AFailingRunFileEndsTheBuildWithNoThreadOrFileLeft) {
  FailingBuild b(1000);  // 20 runs, each read back in 10 chunks
  const std::vector<Value> keys = scrambledKeys(20000, 150, 500);
  struct Case {
    const char* what;
    os::FaultEnv::Op op;
    uint64_t nth;
    int gencode, subcode;
  } cases[] = {
      {"create", os::FaultEnv::Op::Temp, 1, 20, 1060},
      {"third run write", os::FaultEnv::Op::Write, 3, 24, 1061},
      {"last run write", os::FaultEnv::Op::Write, 20, 24, 1061},
      {"first read", os::FaultEnv::Op::Read, 1, 23, 1062},
      {"read ahead in the merge", os::FaultEnv::Op::Read, 150, 23, 1062},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::FaultEnv env(os::FaultEnv::Layer::NoCache);
    os::FaultEnv::Installed on(env);
    env.failAt(c.op, c.nth, 5);
    MemTree t(150);
    VecSource src(keys);
    const testing::Raised r = buildFailure(t, src);
    EXPECT_EQ(r.e.subsystem, "DBFNTX");
    EXPECT_EQ(r.e.gencode, c.gencode);
    EXPECT_EQ(r.e.subcode, c.subcode);
    EXPECT_EQ(r.e.oscode, 5);
    if (c.op != os::FaultEnv::Op::Temp) {
      EXPECT_EQ(r.e.filename.rfind(b.tmp.path + "/", 0), 0u) << r.e.filename;
    }
    EXPECT_EQ(env.injected(), 1u);
    b.expectNothingLeft();
  }
}

TEST(IndexBuild, AFailingPageWriteInTheMergeRaisesOnTheIndexFile) {
  FailingBuild b(1000);
  for (long writesLeft : {0L, 1L}) {
    MemTree t(150);
    t.data->writesLeft = writesLeft;  // pages go out 2048 to a write: 5000 pages need three
    VecSource src(scrambledKeys(20000, 150, 500));
    const testing::Raised r = buildFailure(t, src);
    EXPECT_EQ(r.e.gencode, 24);
    EXPECT_EQ(r.e.subcode, 1011);
    EXPECT_EQ(r.e.filename, "mem.ntx");
    EXPECT_EQ(t.data->writes, static_cast<uint64_t>(writesLeft + 1));
    b.expectNothingLeft();
  }
}

// A unique index may keep fewer keys than its table has records, so its
// limit is met as the merge hands out the pages.
TEST(IndexBuild, PageOffsetLimitInAMergedBuild) {
  FailingBuild b(7, kMaxPageOffset - kPageSize);
  auto data = std::make_shared<testing::MemFile::Data>();
  KeyTree tree(std::make_unique<testing::MemFile>(data), "mem.ntx",
               KeyShape{KeyType::Character, 10, 0}, "k", true);
  tree.reset();
  VecSource src(numberedKeys(51, 10));
  const testing::Raised r = testing::raisedBy([&] { KeySorter(tree, src).build(); });
  EXPECT_EQ(error::ERRORMESSAGE(r.e), "Error DBFNTX/1050  Limit exceeded: mem.ntx");
  EXPECT_EQ(tree.pager().nextPage(), kMaxPageOffset + kPageSize);
  EXPECT_EQ(data->writes, 0u);
  EXPECT_EQ(b.tmp.files(), 0);
}

// The size of the tree is known from the number of keys: a tree one page too
// large for its file fails before a key is read or a sort run is written,
// and one that just fits is built. The pages a build takes are counted from
// a build without a limit, for trees of one to seven levels, single-run and
// merged.
TEST(IndexBuild, ATreeTooLargeForItsFileFailsBeforeTheSort) {
  constexpr uint32_t kRun = 512;
  struct Case {
    uint32_t w;  // 10: 50 keys a page; 200: 2 keys a page
    int n;
  };
  for (const Case c :
       {Case{10, 0}, Case{10, 7}, Case{10, 50}, Case{10, 51}, Case{10, 2601}, Case{10, 2652},
        Case{200, 1}, Case{200, 2}, Case{200, 3}, Case{200, 8}, Case{200, 9}, Case{200, 26},
        Case{200, 27}, Case{200, 100}, Case{200, 242}, Case{200, 243}, Case{200, 1000}}) {
    SCOPED_TRACE("w " + std::to_string(c.w) + ", n " + std::to_string(c.n));
    const std::vector<Value> keys = numberedKeys(c.n, c.w);
    uint64_t pages;
    {
      Tuned tune(kRun);
      MemTree free(c.w);
      free.build(keys);
      pages = (free.tree->pager().nextPage() - kPageSize) / kPageSize;
    }
    const uint64_t fits = kMaxPageOffset - (pages - 1) * kPageSize;

    os::FaultEnv env;
    os::FaultEnv::Installed on(env);
    {
      FailingBuild b(kRun, fits + kPageSize);
      MemTree t(c.w);
      VecSource src(keys);
      const testing::Raised r = buildFailure(t, src);
      EXPECT_EQ(error::ERRORMESSAGE(r.e), "Error DBFNTX/1050  Limit exceeded: mem.ntx");
      EXPECT_EQ(env.counts().temps, 0u);
      EXPECT_EQ(t.data->writes, 0u);
      EXPECT_EQ(t.tree->pager().nextPage(), fits + kPageSize);  // no page taken
    }
    Tuned tune(kRun, fits);
    MemTree t(c.w);
    t.build(keys);
    EXPECT_EQ(t.tree->pager().nextPage(), kMaxPageOffset + kPageSize);
    EXPECT_EQ(env.counts().temps, c.n > int{kRun} ? 1u : 0u);  // merged builds do write runs
  }
}

// Sets the cancel flag when record `at` is evaluated.
class CancellingSource final : public KeySource {
 public:
  CancellingSource(std::vector<Value> keys, uint32_t at) : keys_(std::move(keys)), at_(at) {}
  uint32_t recordCount() override { return static_cast<uint32_t>(keys_.size()); }
  uint32_t recordLength() override { return 16; }
  uint32_t readRecords(uint32_t, uint32_t count, uint8_t*) override { return count; }
  void makeCurrent(uint32_t recno, const uint8_t*) override { cur_ = recno; }
  Value evaluate() override {
    if (cur_ == at_) console::setCancelPending();
    return keys_[cur_ - 1];
  }

 private:
  std::vector<Value> keys_;
  uint32_t at_;
  uint32_t cur_ = 0;
};

// Records of a table in memory whose keys are the bytes of one field: the
// build copies them side by side through readers of the records. A reader
// can be made to come short from a record on, and the source's own reads to
// fail, as a table cut short under the build would make them.
class CopiedSource final : public KeySource {
 public:
  CopiedSource(const std::vector<Value>& keys, uint32_t fieldLen) : fieldLen_(fieldLen) {
    recLen_ = fieldLen + 5;  // the deletion flag, the field, 4 bytes more
    bytes_ = std::make_shared<std::vector<uint8_t>>(keys.size() * recLen_, '*');
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string k = keys[i].str();
      k.resize(fieldLen, ' ');
      std::memcpy(bytes_->data() + i * recLen_ + 1, k.data(), fieldLen);
    }
  }
  uint32_t recordCount() override { return static_cast<uint32_t>(bytes_->size() / recLen_); }
  uint32_t recordLength() override { return recLen_; }
  uint32_t readRecords(uint32_t first, uint32_t count, uint8_t* dst) override {
    if (sourceFailsFrom && first + count > sourceFailsFrom) return 0;
    std::memcpy(dst, bytes_->data() + size_t(first - 1) * recLen_, size_t(count) * recLen_);
    return count;
  }
  void makeCurrent(uint32_t, const uint8_t*) override { ADD_FAILURE() << "a copied key evaluated"; }
  Value evaluate() override { return Value(); }
  std::optional<KeyField> keyField() override { return KeyField{1, fieldLen_}; }
  std::unique_ptr<table::RecordReader> recordReader() override {
    ++readers;
    auto file = std::make_unique<Bytes>(
        bytes_, readerShortFrom == 0 ? UINT64_MAX : (readerShortFrom - 1) * recLen_,
        cancelFrom == 0 ? UINT64_MAX : (cancelFrom - 1) * recLen_);
    if (firstReaderThrows) file->gate(gate, readers == 1);
    return std::make_unique<table::RecordReader>(std::move(file), 0, recLen_, recordCount());
  }

  uint32_t readerShortFrom = 0;  // readers read nothing from this record on (0: never)
  uint32_t sourceFailsFrom = 0;  // the source's reads fail from this record on (0: never)
  uint32_t cancelFrom = 0;       // a reader reaching this record sets the cancel flag
  int readers = 0;
  // The first reader (the calling thread's) runs out of memory once the
  // other readers are in a read, which they make slow.
  bool firstReaderThrows = false;
  struct Gate {
    int helpers = 3;                // slices read beside the calling thread's
    std::atomic<int> inRead{0};     // slow reads begun and not yet returned
    std::atomic<int> slowReads{0};  // slow reads returned
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  // The records' bytes as a file, read on any thread.
  class Bytes final : public os::PosFile {
   public:
    Bytes(std::shared_ptr<std::vector<uint8_t>> b, uint64_t shortFrom, uint64_t cancelFrom)
        : b_(std::move(b)), shortFrom_(shortFrom), cancelFrom_(cancelFrom) {}
    const std::string& name() const override { return name_; }
    void gate(std::shared_ptr<Gate> g, bool throws) {
      gate_ = std::move(g);
      throws_ = throws;
    }
    size_t readAt(void* buf, size_t count, uint64_t offset) override {
      if (gate_ && throws_) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (gate_->inRead.load() < gate_->helpers && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        throw std::bad_alloc();
      }
      if (gate_) {
        gate_->inRead.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      struct Leave {
        Gate* g;
        ~Leave() {
          if (!g) return;
          g->slowReads.fetch_add(1);
          g->inRead.fetch_sub(1);
        }
      } leave{gate_.get()};
      if (offset + count > cancelFrom_) console::setCancelPending();
      const uint64_t end = std::min<uint64_t>({b_->size(), offset + count, shortFrom_});
      if (offset >= end) return 0;
      std::memcpy(buf, b_->data() + offset, size_t(end - offset));
      return size_t(end - offset);
    }
    size_t writeAt(const void*, size_t, uint64_t) override { return 0; }
    uint64_t size() override { return b_->size(); }
    bool truncAt(uint64_t) override { return false; }
    bool commit() override { return false; }
    void close() override {}
    int lastError() const override { return 30; }

   private:
    std::shared_ptr<std::vector<uint8_t>> b_;
    uint64_t shortFrom_, cancelFrom_;
    std::shared_ptr<Gate> gate_;
    bool throws_ = false;
    std::string name_ = "words.dbf";
  };
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  uint32_t fieldLen_, recLen_;
};

// Keys copied out of the records side by side give the bytes that keys
// evaluated one by one give: many runs and equal keys across them, a field
// shorter than the key (padded with spaces), fewer records than copying
// threads; a reader that comes short has the rest of its run read again
// through the source.
TEST(IndexBuild, KeysCopiedSideBySideGiveTheBytesOfEvaluatedKeys) {
  TempDir tmp;
  struct Case {
    const char* what;
    uint32_t w, fieldLen;
    int n, distinct;
    uint32_t p;
    uint32_t readerShortFrom;
  } cases[] = {
      {"many runs, equal keys across them", 150, 150, 20000, 300, 1000, 0},
      {"a field shorter than the key", 10, 7, 3000, 40, 7, 0},
      {"fewer records than threads", 150, 150, 3, 3, 1000, 0},
      {"a reader short in the middle of a run", 20, 20, 9000, 500, 2000, 4321},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tuned tune(c.p);
    std::vector<Value> keys = scrambledKeys(c.n, c.fieldLen, c.distinct);
    MemTree evaluated(c.w);
    evaluated.build(keys);
    MemTree copied(c.w);
    CopiedSource src(keys, c.fieldLen);
    src.readerShortFrom = c.readerShortFrom;
    KeySorter(*copied.tree, src).build();
    copied.tree->pager().flush();
    EXPECT_GT(src.readers, 0);
    EXPECT_EQ(fileBytes(copied), fileBytes(evaluated));
    EXPECT_EQ(tmp.files(), 0);
  }
}

// When the source's own read fails after a reader came short, the build ends
// with no thread and no temporary file left.
TEST(IndexBuild, AFailedReadWhileKeysAreCopiedLeavesNoThreadOrFile) {
  FailingBuild b(1000);
  MemTree t(150);
  CopiedSource src(scrambledKeys(20000, 150, 300), 150);
  src.readerShortFrom = src.sourceFailsFrom = 12345;
  EXPECT_THROW(KeySorter(*t.tree, src).build(), IndexFailure);
  b.expectNothingLeft();
}

// The calling thread's own slice of a side-by-side key copy failing while
// the other slices are still read: the failure leaves the build only once
// every other slice's copy has returned, and the frame they write into with
// it (a sanitizer build sees any write after that).
TEST(IndexBuild, AFailingCopyOnTheCallingThreadWaitsForTheOtherSlices) {
  TempDir tmp;
  MemTree t(20);
  CopiedSource src(scrambledKeys(4000, 20, 300), 20);
  src.firstReaderThrows = true;
  src.gate->helpers = static_cast<int>(os::workersFor(3));
  EXPECT_THROW(KeySorter(*t.tree, src).build(), std::bad_alloc);
  EXPECT_EQ(src.gate->inRead.load(), 0);
  EXPECT_EQ(src.gate->slowReads.load(), src.gate->helpers);
  EXPECT_EQ(tmp.files(), 0);
}

// In a child process (a cancel ends the run for good): a build of 40000 keys
// of 150 bytes in runs of 5000 from `src` into a tree `prepare` sets up, which
// a cancel must end with every thread joined and no temporary file left.
void expectCancelLeavesNothing(const std::function<std::unique_ptr<KeySource>()>& makeSource,
                               const std::function<void(MemTree&)>& prepare) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        Tuned tune(5000);
        MemTree t(150);
        prepare(t);
        std::unique_ptr<KeySource> src = makeSource();
        const int threads = threadCount();
        bool ended = false;
        try {
          KeySorter(*t.tree, *src).build();
        } catch (const error::RunEnd&) {
          ended = true;
        }
        _exit(ended && threadsAfterJoin(threads) == threads && tmp.files() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Cancelled at");
}

TEST(IndexBuild, ACancelWhileRunsAreSortedLeavesNoThreadOrFile) {
  // Runs are handed off at 5001, 10001, ...: the cancel comes while the third
  // is sorted and the second not yet written.
  expectCancelLeavesNothing(
      [] { return std::make_unique<CancellingSource>(scrambledKeys(40000, 150, 300), 15001); },
      [](MemTree&) {});
}

TEST(IndexBuild, ACancelWhileKeysAreCopiedLeavesNoThreadOrFile) {
  expectCancelLeavesNothing(
      [] {
        auto src = std::make_unique<CopiedSource>(scrambledKeys(40000, 150, 300), 150);
        src->cancelFrom = 15001;
        return src;
      },
      [](MemTree&) {});
}

TEST(IndexBuild, ACancelWhileRunsAreMergedLeavesNoThreadOrFile) {
  // Thousands of pages, written in batches: the cancel comes with the first
  // batch, while the merge goes on.
  expectCancelLeavesNothing(
      [] { return std::make_unique<VecSource>(scrambledKeys(40000, 150, 300)); },
      [](MemTree& t) { t.data->cancelAtWrite = 1; });
}

}  // namespace
}  // namespace tallix::index
