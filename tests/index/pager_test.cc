#include "index/pager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/index_test_util.h"

namespace tallix::index {
namespace {

using namespace testing;

constexpr uint32_t kWidth = 10;
constexpr uint32_t kPages = 20;  // pages of the fixture file, at 1024 .. 20480

NtxHeader fixedFields() {
  NtxHeader h;
  h.keyWidth = kWidth;
  h.maxKeys = maxKeysFor(kWidth);
  h.keyText = "k";
  return h;
}

std::unique_ptr<Pager> pagerOver(const std::shared_ptr<MemFile::Data>& data) {
  return std::make_unique<Pager>(std::make_unique<MemFile>(data), "mem.ntx", fixedFields());
}

// A file of kPages empty pages and their header, written by a pager, and the
// state a reopening pager takes up.
struct PagedFile {
  std::shared_ptr<MemFile::Data> data = std::make_shared<MemFile::Data>();
  Pager::State state;
  PagedFile() {
    auto p = pagerOver(data);
    p->reset();
    for (uint32_t i = 0; i < kPages; ++i) p->newPage();
    p->setRoot(kPageSize);
    p->flush();
    state = p->state();
    data->writes = 0;
    data->pageWrites.clear();
    data->pageReads.clear();
  }
  // A pager over the file as an open index holds it: nothing cached.
  std::unique_ptr<Pager> reopen() {
    auto p = pagerOver(data);
    EXPECT_TRUE(p->holdsWritten(state));
    p->adopt(state, FileDigest{});
    return p;
  }
};

// The image of an empty page holding one key of record `rec`.
std::vector<uint8_t> pageWithRec(uint32_t rec) {
  std::vector<uint8_t> img(kPageSize);
  PageView v{img.data(), kWidth, maxKeysFor(kWidth)};
  v.initEmpty();
  v.put(0, 0, rec, reinterpret_cast<const uint8_t*>("KEY       "));
  return img;
}

uint32_t recordOnDisk(MemFile::Data& d, uint32_t off) {
  auto img = readBytes(d, off, kPageSize);
  PageView v{img.data(), kWidth, maxKeysFor(kWidth)};
  return v.count() == 0 ? 0 : v.rec(0);
}

// A changed page that nobody uses is never the buffer the cache reuses: loads
// of every other page, more than the cache has buffers, leave it in the
// cache, unwritten, until the flush.
TEST(Pager, EvictionKeepsAChangedPageUntilItIsWritten) {
  PagedFile f;
  auto p = f.reopen();
  {
    PageRef a = p->load(kPageSize);
    a.view().put(0, 0, 77, reinterpret_cast<const uint8_t*>("KEY       "));
    p->markChanged(a.page());
  }
  for (int round = 0; round < 3; ++round)
    for (uint32_t off = 2 * kPageSize; off <= kPages * kPageSize; off += kPageSize) p->load(off);
  EXPECT_EQ(p->cacheBuffers(), 8u);
  {
    PageRef a = p->load(kPageSize);
    ASSERT_EQ(a.view().count(), 1);
    EXPECT_EQ(a.view().rec(0), 77u);
  }
  EXPECT_EQ(f.data->pageReads[kPageSize], 1);  // the first load alone
  EXPECT_EQ(f.data->writes, 0u);
  EXPECT_EQ(recordOnDisk(*f.data, kPageSize), 0u);
  p->flush();
  EXPECT_EQ(recordOnDisk(*f.data, kPageSize), 77u);
  EXPECT_EQ(f.data->pageWrites[kPageSize], 1);
}

// A walk's loads come from one batch read and borrow their bytes there; a
// plain load, whose page may be changed next, hands out a page with bytes of
// its own, even a page a walk borrowed before, and the batch stays the file's.
TEST(Pager, AWalksLoadsBorrowFromOneBatchAndAPlainLoadOwnsItsBytes) {
  PagedFile f;
  auto p = f.reopen();
  const uint64_t before = f.data->reads;  // the header's, at the reopen
  {
    PageRef first = p->loadForWalk(kPageSize, Walk::Forward);
    EXPECT_TRUE(first.page()->borrowed);
    EXPECT_TRUE(p->loadForWalk(2 * kPageSize, Walk::Forward).page()->borrowed);
  }
  EXPECT_EQ(f.data->reads, before + 1);  // the batch, from the first page on
  {
    PageRef again = p->load(2 * kPageSize);
    EXPECT_FALSE(again.page()->borrowed);
    EXPECT_FALSE(p->load(3 * kPageSize).page()->borrowed);
    again.view().put(0, 0, 5, reinterpret_cast<const uint8_t*>("KEY       "));
    p->markChanged(again.page());
  }
  EXPECT_EQ(f.data->reads, before + 1);
  // Later pages of the walk still come from the batch, unchanged.
  EXPECT_EQ(p->loadForWalk(4 * kPageSize, Walk::Backward).view().count(), 0);
  EXPECT_EQ(p->loadForWalk(2 * kPageSize, Walk::Forward).view().rec(0), 5u);
  EXPECT_EQ(f.data->reads, before + 1);
  p->flush();
  EXPECT_EQ(recordOnDisk(*f.data, 2 * kPageSize), 5u);
}

// A rebuild over the same file writes only the pages that differ; until the
// flush, a differing page is held back, and a load takes it from there.
TEST(Pager, RebuildWritesOnlyThePagesThatDiffer) {
  PagedFile f;
  const std::vector<uint8_t> before = allBytes(*f.data);
  std::vector<uint8_t> pages(before.begin() + kPageSize, before.end());
  const uint32_t changed[] = {5 * kPageSize, 6 * kPageSize, 17 * kPageSize};
  for (uint32_t off : changed) {
    const std::vector<uint8_t> img = pageWithRec(off / kPageSize);
    std::copy(img.begin(), img.end(), pages.begin() + (off - kPageSize));
  }
  auto p = pagerOver(f.data);
  p->reset();
  for (uint32_t i = 0; i < kPages; ++i) p->takeAppendOffset();
  p->writePages(kPageSize, pages.data(), kPages);
  p->setRoot(kPageSize);
  EXPECT_EQ(f.data->writes, 0u);
  EXPECT_EQ(p->load(changed[1]).view().rec(0), 6u);
  EXPECT_EQ(recordOnDisk(*f.data, changed[1]), 0u);
  p->flush();

  std::vector<uint8_t> want = before;
  std::copy(pages.begin(), pages.end(), want.begin() + kPageSize);
  EXPECT_EQ(allBytes(*f.data), want);
  // Each differing page once, and the header twice: made to claim no tree
  // before the first page went out, then the tree's at the end.
  std::map<uint64_t, int> writes = {{0, 2}};
  for (uint32_t off : changed) writes[off] = 1;
  EXPECT_EQ(f.data->pageWrites, writes);
  EXPECT_EQ(f.data->truncates, 0u);
}

// The page writer raises nothing where it runs; the owner raises what it met,
// as the main thread does after the build's writer thread ends.
TEST(PageWriter, KeepsItsFailureForTheOwnerToRaise) {
  ThrowingHandler handler;
  struct Case {
    const char* name;
    uint64_t nextPage;  // where the pages go
    long writesLeft;
    int gencode, subcode, oscode;
    uint64_t writesTried;
  } cases[] = {
      // More pages than a rebuild holds back: written at once, and refused.
      {"disk full", kPageSize, 0, 24, 1011, 112, 1},
      // The second page would lie past the 32-bit limit: nothing is written.
      {"past the page limit", kMaxPageOffset, -1, 31, 1050, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = std::make_shared<MemFile::Data>();
    auto p = pagerOver(data);
    p->reset();
    p->setNextPage(c.nextPage);
    data->writesLeft = c.writesLeft;
    const size_t count = c.writesTried ? 70 : 2;
    std::vector<uint8_t> pages(count * kPageSize, 0x11);
    PageWriter writer = p->pageWriter();
    EXPECT_FALSE(writer.write(static_cast<uint32_t>(c.nextPage), pages.data(), count));
    EXPECT_EQ(data->writes, c.writesTried);
    const Raised r = raisedBy([&] { writer.raiseFailure(); });
    EXPECT_EQ(r.e.subsystem, "DBFNTX");
    EXPECT_EQ(r.e.gencode, c.gencode);
    EXPECT_EQ(r.e.subcode, c.subcode);
    EXPECT_EQ(r.e.oscode, c.oscode);
    EXPECT_EQ(r.e.filename, "mem.ntx");
  }
}

// The slot table must be a permutation of the item positions, for every key
// width (items of 10 to 264 bytes).
TEST(PageView, WellFormedOnlyForAPermutationOfTheItemPositions) {
  for (uint32_t w : {1u, 10u, 150u, 256u}) {
    SCOPED_TRACE("width " + std::to_string(w));
    const uint32_t m = maxKeysFor(w);
    std::vector<uint8_t> img(kPageSize);
    PageView v{img.data(), w, m};
    auto fresh = [&] {
      v.initEmpty();
      v.setCount(static_cast<uint16_t>(m));
    };
    fresh();
    EXPECT_TRUE(v.wellFormed());
    // Reversed, the positions are still a permutation.
    for (uint32_t i = 0; i <= m; ++i)
      v.setSlot(i, static_cast<uint16_t>(v.firstItem() + (m - i) * v.itemSize()));
    EXPECT_TRUE(v.wellFormed());
    const uint16_t first = v.firstItem(), size = static_cast<uint16_t>(v.itemSize());
    struct Bad {
      const char* what;
      uint32_t slot;
      uint16_t value;
    } bads[] = {
        {"before the items", 0, static_cast<uint16_t>(first - 1)},
        {"just past its item", 1, static_cast<uint16_t>(first + size + 1)},
        {"just short of the next item", 2, static_cast<uint16_t>(first + 3 * size - 1)},
        {"past the last item", m, static_cast<uint16_t>(first + (m + 1) * size)},
        {"far past the page", m, 0xFFF0},
        {"twice the same", m, first},
    };
    for (const Bad& b : bads) {
      SCOPED_TRACE(b.what);
      fresh();
      v.setSlot(b.slot, b.value);
      EXPECT_FALSE(v.wellFormed());
    }
    fresh();
    v.setCount(static_cast<uint16_t>(m + 1));
    EXPECT_FALSE(v.wellFormed());
  }
}

TEST(PageTable, AgreesWithAMapThroughGrowthRemovalsAndClearing) {
  std::vector<IndexPage> pages(16);
  PageTable table;
  std::map<uint32_t, IndexPage*> model;
  std::mt19937 rng(11);
  for (int step = 0; step < 40000; ++step) {
    SCOPED_TRACE(step);
    // Offsets from a range small enough for long probe runs and reuse.
    const uint32_t off = uint32_t(1 + rng() % 300) * kPageSize;
    const unsigned op = unsigned(rng() % 100);
    if (step == 25000) {
      table.clear();
      model.clear();
    } else if (op < 55) {
      IndexPage* p = &pages[rng() % pages.size()];
      table.put(off, p);
      model[off] = p;
    } else {
      table.erase(off);
      model.erase(off);
    }
    ASSERT_EQ(table.size(), model.size());
    const uint32_t probe = uint32_t(1 + rng() % 300) * kPageSize;
    auto it = model.find(probe);
    ASSERT_EQ(table.find(probe), it == model.end() ? nullptr : it->second);
  }
  for (const auto& [off, p] : model) EXPECT_EQ(table.find(off), p);
}

TEST(ReleasedPages, ReusedOldestFirstWhereverOneIsTakenBack) {
  // Pages 0..3 released in order, then the named one taken back.
  struct Case {
    int takenBack;
    std::vector<int> reuseOrder;
  } cases[] = {{-1, {0, 1, 2, 3}}, {0, {1, 2, 3}}, {2, {0, 1, 3}}, {3, {0, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.takenBack);
    std::vector<IndexPage> pages(4);
    ReleasedPages list;
    for (IndexPage& p : pages) list.pushBack(&p);
    if (c.takenBack >= 0) list.erase(&pages[static_cast<size_t>(c.takenBack)]);
    std::vector<int> order;
    while (!list.empty()) {
      IndexPage* p = list.front();
      list.erase(p);
      order.push_back(static_cast<int>(p - pages.data()));
    }
    EXPECT_EQ(order, c.reuseOrder);
    // Emptied, the list links anew.
    list.pushBack(&pages[3]);
    EXPECT_EQ(list.front(), &pages[3]);
  }
}

}  // namespace
}  // namespace tallix::index
