// Helpers of the index tests: a sparse in-memory file, a key source over a
// vector of values, trees over such files with the keys and pages they hold,
// and a structural checker of an index file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/cancel.h"
#include "error/error.h"
#include "index/key_sorter.h"
#include "index/key_tree.h"
#include "os/file.h"
#include "support/recording_handler.h"

namespace tallix::index::testing {

// An in-memory file for the index unit tests: sparse, 1024-byte blocks, with
// the counts a tree's test asks about (writes and reads by page offset,
// truncations) and the conditions only a page-level test can place: a bad
// page that fails the reads reaching it, the cancel key pressed at the n-th
// write, and someone else's work around each read. Failing writes after a count (a full disk, 112)
// is its only fault of the file seam's kind; tests that fail file calls in any other way, or over
// real files, use os::FaultEnv.
class MemFile final : public os::PosFile {
 public:
  struct Data {
    std::map<uint64_t, std::array<uint8_t, 1024>> blocks;
    uint64_t size = 0;
    long writesLeft = -1;  // -1: unlimited; 0: every write fails, as on a full disk
    uint64_t writes = 0;
    std::map<uint64_t, int> pageWrites;  // writes that reached each page offset
    uint64_t truncates = 0;
    uint64_t reads = 0;
    std::map<uint64_t, int> pageReads;  // reads of one page alone, by offset
    // A read that reaches the page at this offset stops before it and
    // reports EIO (OS code 30 on a read), as a bad block does.
    uint64_t badPage = UINT64_MAX;
    // The write with this number (1 = the first) sets the cancel flag, as
    // the cancel key pressed while it is made would.
    uint64_t cancelAtWrite = 0;
    // Called with the read's offset right before each read is served and
    // again right after it (`after`), as another writer of the file could
    // come in around it.
    std::function<void(uint64_t offset, bool after)> aroundRead;
  };
  explicit MemFile(std::shared_ptr<Data> d, std::string name = "mem.ntx")
      : d_(std::move(d)), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }
  size_t readAt(void* buf, size_t count, uint64_t offset) override {
    if (!d_->aroundRead) return read(buf, count, offset);
    d_->aroundRead(offset, false);
    const size_t n = read(buf, count, offset);
    d_->aroundRead(offset, true);
    return n;
  }
  size_t read(void* buf, size_t count, uint64_t offset) {
    ++d_->reads;
    if (count == 1024) ++d_->pageReads[offset];
    if (offset >= d_->size) return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, d_->size - offset));
    if (offset + count > d_->badPage && offset < d_->badPage + 1024) {
      err_ = 30;
      count = offset < d_->badPage ? static_cast<size_t>(d_->badPage - offset) : 0;
    }
    auto* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < count;) {
      uint64_t b = (offset + i) / 1024, o = (offset + i) % 1024;
      size_t n = static_cast<size_t>(std::min<uint64_t>(1024 - o, count - i));
      auto it = d_->blocks.find(b);
      if (it == d_->blocks.end())
        std::memset(out + i, 0, n);
      else
        std::memcpy(out + i, it->second.data() + o, n);
      i += n;
    }
    return count;
  }
  size_t writeAt(const void* buf, size_t count, uint64_t offset) override {
    if (++d_->writes == d_->cancelAtWrite) console::setCancelPending();
    if (d_->writesLeft == 0) {
      err_ = 112;
      return 0;
    }
    if (d_->writesLeft > 0) --d_->writesLeft;
    for (uint64_t b = offset / 1024; b * 1024 < offset + count; ++b) ++d_->pageWrites[b * 1024];
    const auto* in = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < count;) {
      uint64_t b = (offset + i) / 1024, o = (offset + i) % 1024;
      size_t n = static_cast<size_t>(std::min<uint64_t>(1024 - o, count - i));
      auto [it, fresh] = d_->blocks.try_emplace(b);
      if (fresh) it->second.fill(0);
      std::memcpy(it->second.data() + o, in + i, n);
      i += n;
    }
    d_->size = std::max(d_->size, offset + count);
    return count;
  }
  uint64_t size() override { return d_->size; }
  bool truncAt(uint64_t offset) override {
    ++d_->truncates;
    d_->size = offset;
    for (auto it = d_->blocks.lower_bound((offset + 1023) / 1024); it != d_->blocks.end();)
      it = d_->blocks.erase(it);
    if (offset % 1024) {
      auto it = d_->blocks.find(offset / 1024);
      if (it != d_->blocks.end())
        std::memset(it->second.data() + offset % 1024, 0, 1024 - offset % 1024);
    }
    return true;
  }
  bool commit() override { return true; }
  void close() override {}
  int lastError() const override { return err_; }

 private:
  std::shared_ptr<Data> d_;
  std::string name_;
  int err_ = 0;
};

// Reads bytes of a MemFile's data.
inline std::vector<uint8_t> readBytes(MemFile::Data& d, uint64_t off, size_t n) {
  std::vector<uint8_t> v(n);
  MemFile f(std::shared_ptr<MemFile::Data>(&d, [](MemFile::Data*) {}));
  f.readAt(v.data(), n, off);
  return v;
}

// The whole content of a MemFile's data.
inline std::vector<uint8_t> allBytes(MemFile::Data& d) {
  return readBytes(d, 0, static_cast<size_t>(d.size));
}

// Keys of records 1..n as values.
class VecSource final : public KeySource {
 public:
  explicit VecSource(std::vector<Value> keys) : keys_(std::move(keys)) {}
  uint32_t recordCount() override { return static_cast<uint32_t>(keys_.size()); }
  uint32_t recordLength() override { return 16; }
  uint32_t readRecords(uint32_t, uint32_t count, uint8_t* dst) override {
    std::memset(dst, 0, static_cast<size_t>(count) * 16);
    return count;
  }
  void makeCurrent(uint32_t recno, const uint8_t*) override { cur_ = recno; }
  Value evaluate() override { return keys_[cur_ - 1]; }

 private:
  std::vector<Value> keys_;
  uint32_t cur_ = 0;
};

using ::tallix::testing::Raised;
using ::tallix::testing::raisedBy;
using ::tallix::testing::ThrowingHandler;

// A tree over an in-memory file, fresh unless `data` holds bytes already.
struct MemTree {
  std::shared_ptr<MemFile::Data> data;
  std::unique_ptr<KeyTree> tree;
  MemTree(uint32_t width, KeyType type = KeyType::Character, std::string keyText = "k",
          uint32_t decimals = 0,
          std::shared_ptr<MemFile::Data> bytes = std::make_shared<MemFile::Data>())
      : data(std::move(bytes)) {
    KeyShape s{type, width, decimals};
    tree = std::make_unique<KeyTree>(std::make_unique<MemFile>(data), "mem.ntx", s,
                                     std::move(keyText), false);
    tree->reset();
  }
  // Builds from the keys and writes everything, as index creation does.
  void build(std::vector<Value> keys) {
    VecSource src(std::move(keys));
    KeySorter(*tree, src).build();
    tree->pager().flush();
  }
};

struct Entry {
  std::string key;
  uint32_t rec;
  bool operator==(const Entry& o) const { return key == o.key && rec == o.rec; }
};

// Whether `entries` stand in index order: by key, equal keys by record
// number; the failure names the first entry out of order.
inline ::testing::AssertionResult inKeyOrder(const std::vector<Entry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    const Entry& a = entries[i - 1];
    const Entry& b = entries[i];
    if (!(a.key < b.key || (a.key == b.key && a.rec < b.rec)))
      return ::testing::AssertionFailure() << "entry " << i << " out of order";
  }
  return ::testing::AssertionSuccess();
}

// What the checker found in an index file's bytes.
struct TreeScan {
  std::vector<Entry> entries;  // in index order
  std::set<uint32_t> treePages;
  std::set<uint32_t> freePages;
  std::vector<std::string> faults;
};

// Walks the file as written: header, tree and free chain, checking the
// structural rules (counts, slot permutations, child links, equal depth of
// the leaves, fill of non-root pages, every page either in the tree or free).
inline TreeScan scanFile(MemFile::Data& d) {
  TreeScan s;
  auto hdr = readBytes(d, 0, 1024);
  const uint32_t w = get16(&hdr[14]);
  const uint32_t m = get16(&hdr[18]);
  const uint32_t root = get32(&hdr[4]);
  const uint32_t nextFree = get32(&hdr[8]);
  if (get16(&hdr[12]) != w + 8) s.faults.push_back("item size");
  if (get16(&hdr[20]) != m / 2) s.faults.push_back("half page");
  if (d.size % 1024) s.faults.push_back("file size");
  int leafDepth = -1;
  std::function<void(uint32_t, int)> walk = [&](uint32_t off, int depth) {
    if (off < 1024 || off % 1024 || off >= d.size || !s.treePages.insert(off).second) {
      s.faults.push_back("bad link " + std::to_string(off));
      return;
    }
    auto img = readBytes(d, off, 1024);
    PageView v{img.data(), w, m};
    if (!v.wellFormed()) {
      s.faults.push_back("slot table " + std::to_string(off));
      return;
    }
    const uint32_t n = v.count();
    if (off != root && (n < m / 2 || n > m)) s.faults.push_back("fill " + std::to_string(off));
    bool leaf = v.child(0) == 0;
    for (uint32_t i = 0; i <= n; ++i)
      if ((v.child(i) == 0) != leaf) s.faults.push_back("child links " + std::to_string(off));
    if (leaf) {
      if (leafDepth < 0) leafDepth = depth;
      if (depth != leafDepth) s.faults.push_back("leaf depth " + std::to_string(off));
    }
    for (uint32_t i = 0; i <= n; ++i) {
      if (!leaf) walk(v.child(i), depth + 1);
      if (i < n)
        s.entries.push_back(
            Entry{std::string(reinterpret_cast<const char*>(v.key(i)), w), v.rec(i)});
    }
  };
  walk(root, 0);
  for (uint32_t f = nextFree; f != 0;) {
    if (f % 1024 || f >= d.size || s.treePages.count(f) || !s.freePages.insert(f).second) {
      s.faults.push_back("free chain " + std::to_string(f));
      break;
    }
    auto img = readBytes(d, f, 1024);
    PageView v{img.data(), w, m};
    if (v.count() != 0) s.faults.push_back("free page with keys");
    f = v.child(0);
  }
  for (uint64_t off = 1024; off < d.size; off += 1024)
    if (!s.treePages.count(static_cast<uint32_t>(off)) &&
        !s.freePages.count(static_cast<uint32_t>(off)))
      s.faults.push_back("lost page " + std::to_string(off));
  return s;
}

// Character key of width w from text.
inline std::string padKey(const std::string& k, uint32_t w) {
  std::string s = k.substr(0, w);
  s.resize(w, ' ');
  return s;
}

// Keys "1001", "1002", ... of records 1..n, padded to width w.
inline std::vector<Value> numberedKeys(int n, uint32_t w) {
  std::vector<Value> v;
  for (int i = 1; i <= n; ++i) v.push_back(Value::string(padKey(std::to_string(1000 + i), w)));
  return v;
}

// Record numbers of the keys stored in the page at `off`, in slot order.
inline std::vector<uint32_t> pageRecs(MemTree& t, uint32_t off) {
  auto img = readBytes(*t.data, off, kPageSize);
  PageView v{img.data(), t.tree->keyWidth(), t.tree->maxKeys()};
  std::vector<uint32_t> r;
  for (uint32_t i = 0; i < v.count(); ++i) r.push_back(v.rec(i));
  return r;
}

}  // namespace tallix::index::testing

namespace tallix::index::testing {

// Loads a file from disk into the in-memory form the checker reads.
inline std::shared_ptr<MemFile::Data> loadFile(const std::string& path) {
  auto d = std::make_shared<MemFile::Data>();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return d;
  MemFile mf(d);
  uint8_t buf[1024];
  uint64_t off = 0;
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0; off += n) mf.writeAt(buf, n, off);
  std::fclose(f);
  d->writes = 0;
  return d;
}

}  // namespace tallix::index::testing
