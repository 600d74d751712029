#include "index/key_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/index_test_util.h"

namespace tallix::index {
namespace {

using namespace testing;

const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::string key(int i, uint32_t w) {
  return padKey(std::to_string(1000 + i), w);
}

// The order as the tree walks it, forward and backward.
std::vector<Entry> walk(KeyTree& t, bool backward = false) {
  std::vector<Entry> out;
  bool ok = backward ? t.goLast() : t.goFirst();
  while (ok) {
    out.push_back(Entry{std::string(reinterpret_cast<const char*>(t.currentKey()), t.keyWidth()),
                        t.currentRec()});
    ok = backward ? t.goPrev() : t.goNext();
  }
  if (backward) std::reverse(out.begin(), out.end());
  return out;
}

// Random inserts and removals against an ordered model, with many equal keys;
// after every step the file on disk must hold exactly the model, in order, and
// keep every structural rule.
void randomized(uint32_t w, int steps, int distinct, uint32_t seed) {
  MemTree t(w);
  t.build({});
  std::mt19937 rng(seed);
  std::vector<Entry> model;
  uint32_t nextRec = 1;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    bool grow = model.empty() || rng() % 100 < (model.size() < 400 ? 62u : 40u);
    if (grow) {
      std::string k = padKey("K" + std::to_string(rng() % distinct), w);
      Entry e{k, nextRec++};
      auto pos = std::upper_bound(model.begin(), model.end(), e,
                                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
      pos = model.insert(pos, e);
      ASSERT_TRUE(t.tree->insert(bytes(k), e.rec));
      // An insertion that moved no other key leaves the tree on the new
      // entry; the next step goes on from there.
      if (t.tree->positionValid() && step % 3 == 0) {
        ASSERT_EQ(t.tree->currentRec(), e.rec);
        const bool more = t.tree->goNext();
        ASSERT_EQ(more, pos + 1 != model.end());
        if (more) {
          ASSERT_EQ(t.tree->currentRec(), (pos + 1)->rec);
        }
      }
    } else {
      size_t i = rng() % model.size();
      Entry e = model[i];
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      // Sometimes position on the entry first, as a walk would.
      if (rng() % 2) {
        ASSERT_TRUE(t.tree->findRecord(bytes(e.key), e.rec));
      }
      ASSERT_TRUE(t.tree->remove(bytes(e.key), e.rec));
      ASSERT_FALSE(t.tree->remove(bytes(e.key), e.rec));
    }
    t.tree->pager().flush();
    ASSERT_FALSE(t.tree->pager().hasChangedPages());
    auto scan = scanFile(*t.data);
    ASSERT_TRUE(scan.faults.empty()) << scan.faults.front();
    ASSERT_EQ(scan.entries, model);
    auto hdr = readBytes(*t.data, 0, 12);
    ASSERT_EQ(get32(&hdr[4]), t.tree->pager().root());
    ASSERT_EQ(get32(&hdr[8]), t.tree->pager().nextFree());
    if (step % 50 == 0) {
      ASSERT_EQ(walk(*t.tree), model);
      ASSERT_EQ(walk(*t.tree, true), model);
    }
  }
}

TEST(KeyTreeRandom, FourKeysPerPage) {
  randomized(150, 3000, 40, 1);
}
TEST(KeyTreeRandom, FiftyKeysPerPage) {
  randomized(10, 4000, 25, 2);
}
TEST(KeyTreeRandom, TwoKeysPerPage) {
  randomized(256, 1500, 10, 3);
}

TEST(KeyTree, EqualKeyGoesAfterItsEqualsAcrossPages) {
  MemTree t(150);
  // 30 equal keys spread over many pages.
  t.build(std::vector<Value>(30, Value::string("SAME")));
  ASSERT_TRUE(t.tree->insert(bytes(padKey("SAME", 150)), 99));
  t.tree->pager().flush();
  auto scan = scanFile(*t.data);
  ASSERT_EQ(scan.entries.size(), 31u);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(scan.entries[i].rec, i + 1);
  EXPECT_EQ(scan.entries[30].rec, 99u);
}

TEST(KeyTree, OverflowingASingleLeafSplitsAndMakesARoot) {
  MemTree t(150);
  t.build(numberedKeys(4, 150));
  ASSERT_TRUE(t.tree->insert(bytes(key(5, 150)), 5));
  t.tree->pager().flush();
  // The new page 2048 takes the left half, the old page keeps the right half,
  // the new root 3072 holds the middle key.
  EXPECT_EQ(t.tree->pager().root(), 3072u);
  EXPECT_EQ(pageRecs(t, 2048), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(pageRecs(t, 1024), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(pageRecs(t, 3072), (std::vector<uint32_t>{3}));
  auto hdr = readBytes(*t.data, 0, 8);
  EXPECT_EQ(get16(&hdr[2]), 2);  // the header was written again
  EXPECT_EQ(get32(&hdr[4]), 3072u);
}

TEST(KeyTree, FullLeafBalancesWithARightSiblingThatHasRoom) {
  MemTree t(150);
  t.build(numberedKeys(7, 150));  // [1-4] [6 7], root [5]
  ASSERT_TRUE(t.tree->insert(bytes(padKey("1002a", 150)), 8));
  t.tree->pager().flush();
  EXPECT_EQ(t.tree->pager().nextPage(), 4096u);  // no page was added
  EXPECT_EQ(pageRecs(t, 1024), (std::vector<uint32_t>{1, 2, 8, 3}));
  EXPECT_EQ(pageRecs(t, 3072), (std::vector<uint32_t>{4}));
  EXPECT_EQ(pageRecs(t, 2048), (std::vector<uint32_t>{5, 6, 7}));
}

TEST(KeyTree, FullLeafSplitsWhenTheRightSiblingIsTooFullEvenIfTheLeftHasRoom) {
  MemTree t(150);
  t.build(numberedKeys(12, 150));  // [1-4] [6-9] [11 12], root [5 10] at 4096
  ASSERT_TRUE(t.tree->insert(bytes(key(13, 150)), 13));
  ASSERT_TRUE(t.tree->remove(bytes(key(1, 150)), 1));
  t.tree->pager().flush();
  ASSERT_EQ(pageRecs(t, 1024), (std::vector<uint32_t>{2, 3, 4}));
  ASSERT_EQ(pageRecs(t, 3072), (std::vector<uint32_t>{11, 12, 13}));
  ASSERT_TRUE(t.tree->insert(bytes(padKey("1006a", 150)), 14));
  t.tree->pager().flush();
  EXPECT_EQ(pageRecs(t, 5120), (std::vector<uint32_t>{6, 14}));
  EXPECT_EQ(pageRecs(t, 2048), (std::vector<uint32_t>{8, 9}));
  EXPECT_EQ(pageRecs(t, 4096), (std::vector<uint32_t>{5, 7, 10}));
  EXPECT_EQ(pageRecs(t, 1024), (std::vector<uint32_t>{2, 3, 4}));
}

TEST(KeyTree, UnderfullLeafMergesOrBorrows) {
  {
    SCOPED_TRACE("merge");
    MemTree t(150);
    t.build(numberedKeys(12, 150));  // [1-4] [6-9] [11 12], root [5 10]
    ASSERT_TRUE(t.tree->remove(bytes(key(8, 150)), 8));
    ASSERT_TRUE(t.tree->remove(bytes(key(9, 150)), 9));    // [6 7]
    ASSERT_TRUE(t.tree->remove(bytes(key(12, 150)), 12));  // [11] merges with [6 7]
    t.tree->pager().flush();
    EXPECT_EQ(pageRecs(t, 2048), (std::vector<uint32_t>{6, 7, 10, 11}));
    EXPECT_EQ(pageRecs(t, 4096), (std::vector<uint32_t>{5}));
    EXPECT_EQ(t.tree->pager().nextFree(), 3072u);
  }
  {
    SCOPED_TRACE("borrow");
    MemTree t(150);
    t.build(numberedKeys(12, 150));
    ASSERT_TRUE(t.tree->remove(bytes(key(12, 150)), 12));  // [11] borrows from [6-9]
    t.tree->pager().flush();
    // The left page keeps (4 + 1 + 1) / 2 = 3 keys.
    EXPECT_EQ(pageRecs(t, 2048), (std::vector<uint32_t>{6, 7, 8}));
    EXPECT_EQ(pageRecs(t, 4096), (std::vector<uint32_t>{5, 9}));
    EXPECT_EQ(pageRecs(t, 3072), (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(t.tree->pager().nextFree(), 0u);
  }
}

TEST(KeyTree, RootCollapseFreesPagesThatAreReusedLastFreedFirst) {
  MemTree t(150);
  t.build(numberedKeys(5, 150));  // [1 2] [4 5], root [3] at 3072
  ASSERT_TRUE(t.tree->remove(bytes(key(1, 150)), 1));
  t.tree->pager().flush();
  EXPECT_EQ(t.tree->pager().root(), 1024u);
  EXPECT_EQ(pageRecs(t, 1024), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(t.tree->pager().nextFree(), 3072u);
  auto freed = readBytes(*t.data, 3072, kPageSize);
  PageView fv{freed.data(), 150, 4};
  EXPECT_EQ(fv.count(), 0);
  EXPECT_EQ(fv.child(0), 2048u);
  // The split takes 3072 for its new page and 2048 for the new root.
  ASSERT_TRUE(t.tree->insert(bytes(key(6, 150)), 6));
  t.tree->pager().flush();
  EXPECT_EQ(t.tree->pager().nextFree(), 0u);
  EXPECT_EQ(t.tree->pager().root(), 2048u);
  EXPECT_EQ(pageRecs(t, 3072), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(pageRecs(t, 1024), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(t.data->size, 4096u);
}

TEST(KeyTree, SearchesByPrefixAndRecord) {
  MemTree t(10);
  t.build(
      {Value::string("ABCD"), Value::string("ABC"), Value::string("ABD"), Value::string("ABC")});
  struct Case {
    std::string search;
    bool found;
    uint32_t rec;  // entry positioned on, 0 for the end
  } cases[] = {
      {"ABC", true, 2}, {"ABCD", true, 1}, {"ABCE", false, 3},
      {"", true, 2},    {"ABE", false, 0}, {"ABCD      XYZ", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    bool found = t.tree->seekFirstNotLess(bytes(c.search), c.search.size());
    EXPECT_EQ(found, c.found);
    if (c.rec == 0)
      EXPECT_TRUE(t.tree->atEnd());
    else
      EXPECT_EQ(t.tree->currentRec(), c.rec);
  }
  EXPECT_TRUE(t.tree->findRecord(bytes(padKey("ABC", 10)), 4));
  EXPECT_TRUE(t.tree->goNext());
  EXPECT_EQ(t.tree->currentRec(), 1u);
  EXPECT_FALSE(t.tree->findRecord(bytes(padKey("ABC", 10)), 1));
}

TEST(KeyTree, EmptyTreeHasNoEntries) {
  MemTree t(10);
  t.build({});
  EXPECT_FALSE(t.tree->goFirst());
  EXPECT_TRUE(t.tree->atEnd());
  EXPECT_FALSE(t.tree->goLast());
  EXPECT_FALSE(t.tree->seekFirstNotLess(bytes("A"), 1));
  EXPECT_FALSE(t.tree->remove(bytes(padKey("A", 10)), 1));
}

TEST(KeyTree, InsertRefusesPagesBeyondThe32BitLimitBeforeChangingAnything) {
  testing::ThrowingHandler handler;
  MemTree t(150);
  t.build(numberedKeys(4, 150));
  const uint64_t writes = t.data->writes;
  t.tree->pager().setNextPage(kMaxPageOffset);  // room for one page; a split needs two
  const testing::Raised r = testing::raisedBy([&] { t.tree->insert(bytes(key(5, 150)), 5); });
  EXPECT_EQ(r.e.gencode, 31);
  EXPECT_EQ(r.e.subsystem, "DBFNTX");
  EXPECT_EQ(r.e.filename, "mem.ntx");
  EXPECT_FALSE(t.tree->pager().hasChangedPages());
  EXPECT_EQ(t.data->writes, writes);
  EXPECT_EQ(walk(*t.tree).size(), 4u);
  // With room for both, the split uses the last two offsets the format has.
  t.tree->pager().setNextPage(kMaxPageOffset - kPageSize);
  ASSERT_TRUE(t.tree->insert(bytes(key(5, 150)), 5));
  t.tree->pager().flush();
  EXPECT_EQ(t.tree->pager().root(), kMaxPageOffset);
  EXPECT_EQ(walk(*t.tree).size(), 5u);
}

TEST(KeyTree, CacheGrowsOnlyWhileEveryBufferIsHeld) {
  MemTree t(150);
  t.build(numberedKeys(300, 150));
  EXPECT_EQ(t.tree->pager().cacheBuffers(), 8u);
  // A long walk reuses released buffers.
  EXPECT_EQ(walk(*t.tree).size(), 300u);
  EXPECT_EQ(t.tree->pager().cacheBuffers(), 8u);
  std::vector<PageRef> held;
  for (uint32_t off = 1024; off <= 9 * 1024; off += 1024) held.push_back(t.tree->pager().load(off));
  EXPECT_EQ(t.tree->pager().cacheBuffers(), 12u);
}

// ---- Walking a large tree ----

// Each leaf of the tree in a file: its offset and the place of its first
// key in index order.
struct Leaf {
  uint32_t offset;
  size_t first;
  size_t count;
};
std::vector<Leaf> leavesOf(MemFile::Data& d) {
  auto hdr = readBytes(d, 0, kPageSize);
  const uint32_t w = get16(&hdr[14]), m = get16(&hdr[18]);
  std::vector<Leaf> out;
  size_t seen = 0;
  std::function<void(uint32_t)> walk = [&](uint32_t off) {
    auto img = readBytes(d, off, kPageSize);
    PageView v{img.data(), w, m};
    if (v.child(0) == 0) {
      out.push_back(Leaf{off, seen, v.count()});
      seen += v.count();
      return;
    }
    for (uint32_t i = 0; i <= v.count(); ++i) {
      walk(v.child(i));
      if (i < v.count()) ++seen;
    }
  };
  walk(get32(&hdr[4]));
  return out;
}

// A built tree of 4000 keys, four to a page (over 900 pages, five levels),
// and the tree taken up again with an empty cache, as a reopened index.
struct BigTree {
  MemTree t{150};
  std::vector<Entry> entries;
  uint64_t pages = 0;
  BigTree() {
    t.build(numberedKeys(4000, 150));
    entries = scanFile(*t.data).entries;
    pages = t.data->size / kPageSize;
    reopen();
  }
  void reopen() { EXPECT_TRUE(t.tree->adoptWritten(t.tree->pager().state(), FileDigest{})); }
  KeyTree& tree() { return *t.tree; }
};

TEST(KeyTreeWalk, WalksEveryEntryBothWaysReadingTheFileInBatches) {
  BigTree b;
  ASSERT_EQ(b.entries.size(), 4000u);
  ASSERT_GT(b.pages, 900u);
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    b.reopen();
    b.t.data->reads = 0;
    b.t.data->pageReads.clear();
    EXPECT_EQ(walk(b.tree(), backward), b.entries);
    // A read a page would be over 900: leaves come in batches, and an inner
    // page read alone (one the batches had not reached) is kept until the
    // walk is done with it.
    EXPECT_LT(b.t.data->reads, b.pages / 10);
    for (const auto& [off, n] : b.t.data->pageReads) EXPECT_EQ(n, 1) << off;
    EXPECT_LE(b.tree().pager().cacheBuffers(), 16u);
  }
}

TEST(KeyTreeWalk, StepsBackAndForthAcrossLeavesAndInnerPages) {
  BigTree b;
  ASSERT_TRUE(b.tree().seekFirstNotLess(bytes(b.entries[1500].key), 150));
  size_t at = 1500;
  std::mt19937 rng(5);
  for (int leg = 0; leg < 60; ++leg) {
    const bool forward = leg % 2 == 0;
    const size_t steps = 1 + rng() % 90;
    for (size_t i = 0; i < steps; ++i) {
      ASSERT_TRUE(forward ? b.tree().goNext() : b.tree().goPrev());
      at = forward ? at + 1 : at - 1;
      ASSERT_EQ(b.tree().currentRec(), b.entries[at].rec) << "leg " << leg;
    }
  }
  // Off both ends.
  while (b.tree().goNext()) ++at;
  EXPECT_EQ(at, 3999u);
  EXPECT_TRUE(b.tree().atEnd());
  ASSERT_TRUE(b.tree().goFirst());
  EXPECT_FALSE(b.tree().goPrev());
  EXPECT_TRUE(b.tree().atTop());
}

// The batch holds the file's bytes as read; a page changed since must come
// from the cache while it is changed and from the file once written.
TEST(KeyTreeWalk, ChangedAndWrittenPagesAreNeverTakenStaleFromTheBatch) {
  BigTree b;
  // A leaf well inside the batch a walk from the first entry reads.
  const std::vector<Leaf> leaves = leavesOf(*b.t.data);
  const Leaf target = leaves[40];
  ASSERT_LT(target.offset, leaves[1].offset + 100 * kPageSize);
  ASSERT_GE(target.count, 3u);
  const Entry gone = b.entries[target.first + 1];
  std::vector<Entry> want = b.entries;
  want.erase(want.begin() + static_cast<std::ptrdiff_t>(target.first + 1));
  {
    SCOPED_TRACE("changed in the cache");
    ASSERT_TRUE(b.tree().goFirst());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.tree().goNext());
    ASSERT_TRUE(b.tree().remove(bytes(gone.key), gone.rec));
    ASSERT_TRUE(b.tree().pager().hasChangedPages());
    EXPECT_EQ(walk(b.tree()), want);
  }
  {
    SCOPED_TRACE("written, then dropped from the cache");
    ASSERT_TRUE(b.tree().goFirst());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.tree().goNext());
    b.tree().pager().flush();
    // Searches far away load other pages until the target's is dropped;
    // searches read no batches.
    for (size_t i = 2000; i < 4000; i += 100)
      ASSERT_TRUE(b.tree().seekFirstNotLess(bytes(b.entries[i].key), 150));
    EXPECT_FALSE(b.tree().findRecord(bytes(gone.key), gone.rec));
    EXPECT_EQ(walk(b.tree()), want);
  }
}

// A walk reads the batch's pages where the batch holds them. Changes made
// while it stands on those pages (the current leaf, the pinned pages above
// it, released ones the batch still holds), written out or not, must reach
// every later step and walk, and leave the batch the file's bytes: steps back
// and forth, inserts and removals next to the current entry, and flushes,
// against an ordered model and against a seek of the current key.
TEST(KeyTreeWalk, ChangesBetweenStepsOnBatchPagesReachEveryLaterStep) {
  BigTree b;
  KeyTree& t = b.tree();
  std::vector<Entry> model = b.entries;
  std::mt19937 rng(11);
  uint32_t nextRec = 100000;
  size_t at = 500;
  ASSERT_TRUE(t.findRecord(bytes(model[at].key), model[at].rec));
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool forward = rng() % 3 != 0;
    for (size_t i = 0, steps = rng() % 40; i < steps && at > 0 && at + 1 < model.size(); ++i) {
      ASSERT_TRUE(forward ? t.goNext() : t.goPrev());
      at = forward ? at + 1 : at - 1;
      ASSERT_EQ(t.currentRec(), model[at].rec);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(t.currentKey()), 150), model[at].key);
    }
    // A change a few entries away: often in the current leaf or its parent.
    const size_t near = std::min(model.size() - 1, at + rng() % 5);
    if (rng() % 2) {
      const Entry e{model[near].key, nextRec++};
      auto pos = std::upper_bound(model.begin(), model.end(), e,
                                  [](const Entry& x, const Entry& y) { return x.key < y.key; });
      ASSERT_TRUE(t.insert(bytes(e.key), e.rec));
      model.insert(pos, e);
    } else if (near != at) {
      ASSERT_TRUE(t.remove(bytes(model[near].key), model[near].rec));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(near));
    }
    t.pager().endOperation();
    if (rng() % 4 == 0) t.pager().flush();
    // Back onto the current entry, as a walk in an index file does after a
    // change; sometimes from a fresh position in the middle.
    if (rng() % 8 == 0) at = 200 + rng() % 3000;
    ASSERT_TRUE(t.findRecord(bytes(model[at].key), model[at].rec));
  }
  EXPECT_EQ(walk(t), model);
  EXPECT_EQ(walk(t, true), model);
  t.pager().flush();
  EXPECT_EQ(scanFile(*b.t.data).entries, model);
  b.reopen();
  EXPECT_EQ(walk(t), model);
}

// A page that cannot be read, or is not a page, raises its error when the
// walk comes to it, however early a batch took in its bytes; the entries
// before it are walked, and the tree stays usable.
TEST(KeyTreeWalk, BadPageRaisesWhenTheWalkReachesIt) {
  testing::ThrowingHandler handler;
  struct Case {
    const char* name;
    bool unreadable;  // else its slot table is broken
    bool backward;
    int gencode, subcode, oscode;
  } cases[] = {
      {"unreadable, forward", true, false, 23, 1010, 30},
      {"unreadable, backward", true, true, 23, 1010, 30},
      {"corrupt, forward", false, false, 32, 1012, 0},
      {"corrupt, backward", false, true, 32, 1012, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BigTree b;
    const std::vector<Leaf> leaves = leavesOf(*b.t.data);
    const Leaf bad = leaves[leaves.size() / 2];
    std::vector<uint8_t> saved = readBytes(*b.t.data, bad.offset, kPageSize);
    if (c.unreadable) {
      b.t.data->badPage = bad.offset;
    } else {
      const uint8_t broken[2] = {3, 0};  // slot 0 off the item grid
      MemFile(b.t.data).writeAt(broken, 2, bad.offset + 2);
    }
    b.reopen();
    size_t walked = 0;
    const Raised r = raisedBy([&] {
      for (bool ok = c.backward ? b.tree().goLast() : b.tree().goFirst(); ok;
           ok = c.backward ? b.tree().goPrev() : b.tree().goNext())
        ++walked;
    });
    EXPECT_EQ(walked, c.backward ? b.entries.size() - bad.first - bad.count : bad.first);
    EXPECT_EQ(r.e.subsystem, "DBFNTX");
    EXPECT_EQ(r.e.gencode, c.gencode);
    EXPECT_EQ(r.e.subcode, c.subcode);
    EXPECT_EQ(r.e.oscode, c.oscode);
    EXPECT_EQ(r.e.filename, "mem.ntx");
    // Mended, the page is read anew: no batch stands in for it.
    b.t.data->badPage = UINT64_MAX;
    MemFile(b.t.data).writeAt(saved.data(), kPageSize, bad.offset);
    EXPECT_EQ(walk(b.tree(), c.backward), b.entries);
  }
}

// ---- Write-back cache ----

// One step of index upkeep: an insert or a removal, chosen by `rng`.
void upkeepStep(KeyTree& t, std::mt19937& rng, std::vector<Entry>& live, uint32_t& nextRec) {
  const uint32_t w = t.keyWidth();
  if (live.empty() || rng() % 100 < 70) {
    Entry e{padKey("K" + std::to_string(rng() % 30), w), nextRec++};
    ASSERT_TRUE(t.insert(bytes(e.key), e.rec));
    live.push_back(e);
  } else {
    size_t i = rng() % live.size();
    ASSERT_TRUE(t.remove(bytes(live[i].key), live[i].rec));
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Upkeep that writes at the end of every operation (the reference) and upkeep
// that leaves the pages in the cache end in the same bytes, whatever the bound
// on changed pages; within the bound, every changed page is written once.
TEST(KeyTreeWriteBack, UpkeepWritesChangedPagesOnceAndEndsInTheWriteThroughBytes) {
  for (size_t limit : {size_t{1024}, size_t{5}, size_t{0}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    MemTree ref(150), sub(150);
    ref.build(numberedKeys(40, 150));
    sub.build(numberedKeys(40, 150));
    sub.tree->pager().setChangedLimit(limit);
    sub.data->pageWrites.clear();
    const uint64_t builtWrites = sub.data->writes;
    std::mt19937 r1(7), r2(7);
    std::vector<Entry> live1, live2;
    uint32_t next1 = 41, next2 = 41;
    for (int step = 0; step < 400; ++step) {
      upkeepStep(*ref.tree, r1, live1, next1);
      ref.tree->pager().flush();
      upkeepStep(*sub.tree, r2, live2, next2);
      sub.tree->pager().endOperation();
      ASSERT_LE(sub.tree->pager().changedPages(), limit);
    }
    if (limit == 1024) {
      EXPECT_EQ(sub.data->writes, builtWrites);
      EXPECT_GT(sub.tree->pager().changedPages(), 20u);
    }
    sub.tree->pager().flush();
    EXPECT_FALSE(sub.tree->pager().hasUnwritten());
    if (limit == 1024) {
      for (const auto& [off, n] : sub.data->pageWrites) EXPECT_EQ(n, 1) << off;
    }
    EXPECT_EQ(sub.tree->pager().version(), ref.tree->pager().version());
    EXPECT_GT(ref.tree->pager().version(), 10);
    EXPECT_EQ(allBytes(*sub.data), allBytes(*ref.data));
  }
}

TEST(KeyTreeWriteBack, FailedWritesRaiseWriteErrorAndThePagesStayToBeWritten) {
  testing::ThrowingHandler handler;
  for (bool atFlush : {true, false}) {
    SCOPED_TRACE(atFlush ? "flush" : "bound reached");
    MemTree ref(150), sub(150);
    ref.build(numberedKeys(40, 150));
    sub.build(numberedKeys(40, 150));
    if (!atFlush) sub.tree->pager().setChangedLimit(0);
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(ref.tree->insert(bytes(key(100 + i, 150)), 100 + i));
      ref.tree->pager().flush();
    }
    sub.data->writesLeft = 0;
    int raised = 0;
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(sub.tree->insert(bytes(key(100 + i, 150)), 100 + i));
      try {
        if (atFlush && i == 11)
          sub.tree->pager().flush();
        else
          sub.tree->pager().endOperation();
      } catch (const testing::Raised& r) {
        ++raised;
        EXPECT_EQ(r.e.subsystem, "DBFNTX");
        EXPECT_EQ(r.e.gencode, 24);
        EXPECT_EQ(r.e.subcode, 1011);
        EXPECT_EQ(r.e.description, "Write error");
        EXPECT_EQ(r.e.filename, "mem.ntx");
        EXPECT_EQ(r.e.oscode, 112);
      }
      EXPECT_TRUE(sub.tree->pager().hasChangedPages());
    }
    EXPECT_EQ(raised, atFlush ? 1 : 12);
    sub.data->writesLeft = -1;
    sub.tree->pager().flush();
    EXPECT_EQ(allBytes(*sub.data), allBytes(*ref.data));
  }
}

// ---- Rebuild over the bytes of an existing file ----

std::vector<Value> wordKeys(int n, int salt) {
  std::vector<Value> v;
  for (int i = 0; i < n; ++i)
    v.push_back(Value::string("W" + std::to_string((i * 7919 + salt) % 100000)));
  return v;
}

// Whatever the file held before, a rebuild ends in the bytes of a build into
// an empty file, and writes only where they differ.
TEST(KeyTreeRebuild, RebuildOverAnOldFileEndsInTheFreshBytes) {
  const std::vector<Value> keys = wordKeys(300, 1);
  MemTree fresh(150);
  fresh.build(keys);
  const std::vector<uint8_t> want = allBytes(*fresh.data);
  struct Case {
    const char* name;
    std::function<void(MemTree&)> before;  // makes the old file
    long maxWrites;                        // -1: any number
  } cases[] = {
      {"same tree", [&](MemTree& t) { t.build(keys); }, 0},
      {"longer tree", [&](MemTree& t) { t.build(wordKeys(900, 1)); }, -1},
      {"shorter tree", [&](MemTree& t) { t.build(wordKeys(40, 1)); }, -1},
      {"other keys", [&](MemTree& t) { t.build(wordKeys(300, 5)); }, -1},
      {"one page changed by another program",
       [&](MemTree& t) {
         t.build(keys);
         uint8_t b = 0x5A;
         testing::MemFile(t.data).writeAt(&b, 1, 20 * kPageSize + 300);
       },
       3},  // the old tree disowned, the page, the header
      {"no index at all",
       [&](MemTree& t) {
         std::vector<uint8_t> junk(5000, 0xEE);
         testing::MemFile(t.data).writeAt(junk.data(), junk.size(), 0);
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTree old(150);
    c.before(old);
    old.data->writes = 0;
    old.data->pageWrites.clear();
    MemTree again(150, KeyType::Character, "k", 0, old.data);
    again.build(keys);
    EXPECT_EQ(allBytes(*again.data), want);
    if (c.maxWrites >= 0) {
      EXPECT_LE(again.data->writes, static_cast<uint64_t>(c.maxWrites));
    }
    if (c.maxWrites == 0) {
      EXPECT_EQ(again.data->truncates, 0u);
    }
  }
}

// A rebuild that fails midway leaves either the old file untouched or a
// header that claims no tree; never a header over old and new pages.
TEST(KeyTreeRebuild, FailingRebuildNeverLeavesAHeaderOverAHalfWrittenTree) {
  testing::ThrowingHandler handler;
  const std::vector<Value> keys = wordKeys(300, 5);
  for (long writesLeft : {0L, 1L, 2L, 4L}) {
    SCOPED_TRACE("writes before the failure " + std::to_string(writesLeft));
    MemTree old(150);
    old.build(wordKeys(300, 1));
    const std::vector<uint8_t> before = allBytes(*old.data);
    old.data->writesLeft = writesLeft;
    MemTree again(150, KeyType::Character, "k", 0, old.data);
    testing::VecSource src(keys);
    EXPECT_THROW(
        {
          KeySorter(*again.tree, src).build();
          again.tree->pager().flush();
        },
        testing::Raised);
    auto hdr = readBytes(*old.data, 0, kPageSize);
    if (writesLeft == 0)
      EXPECT_EQ(allBytes(*old.data), before);
    else
      EXPECT_EQ(get32(&hdr[4]), 0u);
  }
}

}  // namespace
}  // namespace tallix::index
