#include "index/page_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index/index_test_util.h"
#include "index/key_sorter.h"
#include "os/file.h"
#include "support/scratch_dir.h"

namespace tallix::index {
namespace {

using testing::MemFile;
using testing::MemTree;

std::shared_ptr<MemFile::Data> dataOf(const std::vector<uint8_t>& bytes) {
  auto d = std::make_shared<MemFile::Data>();
  MemFile(d).writeAt(bytes.data(), bytes.size(), 0);
  return d;
}

bool holds(const std::vector<uint8_t>& bytes, const FileDigest& digest) {
  MemFile f(dataOf(bytes));
  return fileHoldsDigest(f, bytes.size(), digest);
}

// Pages summed up in any order, one put twice with its first term taken out
// again, give the digest of the file read in order; any other file, however
// little it differs, and a page read back that the file no longer holds,
// give another.
TEST(PageDigest, SumsUpInAnyOrderAndTellsEveryOtherFileApart) {
  constexpr size_t kPages = 40;
  std::mt19937 rng(7);
  std::vector<uint8_t> file(kPages * kPageSize);
  for (uint8_t& b : file) b = static_cast<uint8_t>(rng());
  std::vector<size_t> order(kPages);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  PageHasher hasher;
  FileDigest digest;
  std::vector<uint8_t> earlier(kPageSize, 0xAB);
  digest.add(hasher.term(5 * kPageSize, earlier.data()));
  for (size_t j : order) {
    if (j == 5) digest.remove(hasher.term(5 * kPageSize, earlier.data()));
    digest.add(hasher.term(j * kPageSize, file.data() + j * kPageSize));
  }
  digest.readBack.push_back({9, hasher.term(9 * kPageSize, file.data() + 9 * kPageSize)});
  ASSERT_TRUE(holds(file, digest));

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  } cases[] = {
      {"first byte", [](auto& f) { f[3 * kPageSize] ^= 1; }},
      {"last byte of a 7-byte word", [](auto& f) { f[3 * kPageSize + 6] ^= 0x80; }},
      {"first byte of the next word", [](auto& f) { f[3 * kPageSize + 7] ^= 1; }},
      {"last byte of the last whole word", [](auto& f) { f[3 * kPageSize + 1021] ^= 1; }},
      {"the two bytes after it", [](auto& f) { f[4 * kPageSize - 2] ^= 1; }},
      {"the file's last byte", [](auto& f) { f.back() ^= 0x40; }},
      {"two pages swapped",
       [](auto& f) {
         std::swap_ranges(f.begin() + kPageSize, f.begin() + 2 * kPageSize,
                          f.begin() + 2 * kPageSize);
       }},
      {"two words swapped in a page",
       [](auto& f) { std::swap_ranges(f.begin() + 70, f.begin() + 77, f.begin() + 77); }},
      {"a page of zeros (a punched hole)",
       [](auto& f) { std::fill(f.begin() + 6 * kPageSize, f.begin() + 7 * kPageSize, 0); }},
      {"the page written first left in place",
       [&](auto& f) { std::copy(earlier.begin(), earlier.end(), f.begin() + 5 * kPageSize); }},
      {"the page read back changed", [](auto& f) { f[9 * kPageSize + 500] ^= 1; }},
      {"one page shorter", [](auto& f) { f.resize(f.size() - kPageSize); }},
      {"one page longer", [](auto& f) { f.resize(f.size() + kPageSize); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> other = file;
    c.change(other);
    EXPECT_FALSE(holds(other, digest));
  }
  // A page read back that the build changed after (its listing gone) counts
  // only in the sum.
  FileDigest stale = digest;
  stale.readBack[0].term.a ^= 1;
  EXPECT_FALSE(holds(file, stale));
}

// A file of many chunks is read in parts side by side, each through a reader
// of its own: a change in any part, and a page read back in a later part,
// are told all the same.
class PageDigestFileTest : public tallix::testing::ScratchDirTest {};

TEST_F(PageDigestFileTest, AFileReadInPartsTellsAChangeInAnyPart) {
  constexpr size_t kPages = 4500;  // over four chunks of 1024 pages
  std::mt19937 rng(11);
  std::string bytes(kPages * kPageSize, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  PageHasher hasher;
  FileDigest digest;
  for (size_t j = 0; j < kPages; ++j)
    digest.add(hasher.term(j * kPageSize, reinterpret_cast<const uint8_t*>(&bytes[j * kPageSize])));
  const size_t readPage = 4321;
  digest.readBack.push_back(
      {readPage, hasher.term(readPage * kPageSize,
                             reinterpret_cast<const uint8_t*>(&bytes[readPage * kPageSize]))});
  auto holdsFile = [&](const std::string& content) {
    put("f.ntx", content);
    os::OpenResult r = os::fileEnv().extOpen("f.ntx", "", os::Access::ReadWrite,
                                             os::Share::Exclusive, os::CreateMode::Open);
    EXPECT_TRUE(r.file);
    return r.file && fileHoldsDigest(*r.file, content.size(), digest);
  };
  EXPECT_TRUE(holdsFile(bytes));
  {  // grown past the size told
    put("f.ntx", bytes + "x");
    os::OpenResult r = os::fileEnv().extOpen("f.ntx", "", os::Access::ReadWrite,
                                             os::Share::Exclusive, os::CreateMode::Open);
    ASSERT_TRUE(r.file);
    EXPECT_FALSE(fileHoldsDigest(*r.file, bytes.size(), digest));
  }
  for (size_t at : {size_t{5}, size_t{1500} * kPageSize + 9, size_t{3000} * kPageSize,
                    bytes.size() - 1, readPage * kPageSize + 100}) {
    SCOPED_TRACE(at);
    std::string other = bytes;
    other[at] ^= 0x10;
    EXPECT_FALSE(holdsFile(other));
  }
}

// Every build accounts for every page of its file, whether it writes the
// pages or finds them in place, evens the right edge or merges runs on its
// threads; a write outside a rebuild ends the account.
TEST(PageDigest, ABuildAccountsForEveryPageOfItsFile) {
  struct Case {
    const char* name;
    uint32_t w;
    int n;
    uint32_t runSize;  // 0: one run
  } cases[] = {
      {"an empty table", 10, 0, 0},
      {"one leaf", 10, 30, 0},
      {"a deep tree, its right edge evened", 150, 4001, 0},
      {"runs merged", 150, 5000, 97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildTuning().forcedRunSize = c.runSize;
    struct Reset {
      ~Reset() { buildTuning() = BuildTuning{}; }
    } reset;
    MemTree t(c.w);
    t.build(testing::numberedKeys(c.n, c.w));
    ASSERT_TRUE(t.tree->pager().builtDigest());
    const FileDigest built = *t.tree->pager().builtDigest();
    EXPECT_EQ(built.pages * kPageSize, t.data->size);
    EXPECT_TRUE(holds(testing::allBytes(*t.data), built));

    // Rebuilt over its own bytes, nothing written: the same account.
    const uint64_t writes = t.data->writes;
    t.tree->reset();
    t.build(testing::numberedKeys(c.n, c.w));
    EXPECT_EQ(t.data->writes, writes);
    ASSERT_TRUE(t.tree->pager().builtDigest());
    EXPECT_EQ(t.tree->pager().builtDigest()->sum, built.sum);

    const std::string k = testing::padKey("0", c.w);
    t.tree->insert(reinterpret_cast<const uint8_t*>(k.data()), 99999);
    t.tree->pager().flush();
    EXPECT_FALSE(t.tree->pager().builtDigest());
  }
}

// A page the build reads back (evening the right edge) that someone else
// changes while it is read and puts back right after leaves the file with
// the build's bytes, or with bytes the build made of the other's: either way
// the build worked from bytes not its own, and its file is never taken. So
// for every page it reads, those it changes afterwards and those it leaves.
TEST(PageDigest, APageChangedWhileTheBuildReadsItBackIsNotTheBuilds) {
  const std::vector<Value> keys = testing::numberedKeys(4097, 150);
  MemTree clean(150);
  clean.build(keys);
  ASSERT_TRUE(clean.tree->pager().builtDigest());
  EXPECT_GE(clean.tree->pager().builtDigest()->readBack.size(), 2u);  // some left as read
  std::vector<uint64_t> read;
  for (const auto& [off, n] : clean.data->pageReads)
    if (off != 0) read.push_back(off);  // not the header's compare: it is written anyway
  ASSERT_GT(read.size(), clean.tree->pager().builtDigest()->readBack.size());  // some changed after
  for (const uint64_t off : read) {
    SCOPED_TRACE(off);
    MemTree t(150);
    std::array<uint8_t, kPageSize> saved{};
    enum { Before, Changed, PutBack } state = Before;  // on the first read of the page
    t.data->aroundRead = [&](uint64_t at, bool after) {
      auto it = t.data->blocks.find(off / kPageSize);
      if (at != off || it == t.data->blocks.end()) return;
      if (!after && state == Before) {
        saved = it->second;
        PageView v{it->second.data(), 150, t.tree->maxKeys()};
        it->second[v.slot(0) + 8] ^= 0x01;  // a byte of the first key
        state = Changed;
      } else if (after && state == Changed) {
        it->second = saved;
        state = PutBack;
      }
    };
    t.build(keys);
    t.data->aroundRead = nullptr;
    ASSERT_EQ(state, PutBack);
    const FileDigest* built = t.tree->pager().builtDigest();
    EXPECT_FALSE(built && holds(testing::allBytes(*t.data), *built));
  }
}

}  // namespace
}  // namespace tallix::index
