// Index build and key-order walk over a large table, each beside an
// in-process baseline measured in the same run:
//   build  vs  std::stable_sort of the same (key, record number) entries in
//              memory plus a sequential write of as many bytes as the index
//   walk   vs  a walk of the same table in record order reading the same field
// and, first, the build alone (KeySorter over keys made in memory, into an
// index file of its own), split into collecting and the rest.
// Usage: index_bench [records] [--build-only] (default 1000000).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "error/error.h"
#include "index/index_file.h"
#include "index/index_ops.h"
#include "index/key_sorter.h"
#include "os/file.h"
#include "table/workarea.h"

using namespace tallix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 150;
constexpr uint32_t kDistinct = 40000;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string wordFor(uint32_t i) {
  // A fixed scramble of the record number onto kDistinct words.
  uint32_t x = i * 2654435761u;
  x ^= x >> 15;
  std::string w = "WORD" + std::to_string(x % kDistinct);
  w.resize(kWidth, ' ');
  return w;
}

struct Entry {
  std::array<char, kWidth> key;
  uint32_t rec;
};

// The bench's words as a key source without a table; notes when the last key
// was collected.
class WordSource final : public index::KeySource {
 public:
  explicit WordSource(uint32_t n) : n_(n) {}
  uint32_t recordCount() override { return n_; }
  uint32_t recordLength() override { return 16; }
  uint32_t readRecords(uint32_t, uint32_t count, uint8_t*) override { return count; }
  void makeCurrent(uint32_t recno, const uint8_t*) override { cur_ = recno; }
  Value evaluate() override { return Value::string(wordFor(cur_)); }
  void keyEncoded(const uint8_t*, const uint8_t*) override {
    if (cur_ == n_) collected = Clock::now();
  }
  Clock::time_point collected;

 private:
  uint32_t n_;
  uint32_t cur_ = 0;
};

// Builds an index of the bench's words straight through KeySorter.
void buildAlone(uint32_t n) {
  os::OpenResult f = os::fileEnv().extOpen("alone.ntx", "", os::Access::ReadWrite,
                                           os::Share::Exclusive, os::CreateMode::Truncate);
  if (!f.file) std::exit(1);
  index::KeyTree tree(std::move(f.file), "alone.ntx", {index::KeyType::Character, kWidth, 0},
                      "word", false);
  tree.reset();
  WordSource src(n);
  index::KeySorter sorter(tree, src);
  auto a0 = Clock::now();
  sorter.build();
  tree.pager().flush();
  tree.pager().file()->close();
  auto a1 = Clock::now();
  std::printf(
      "build alone             %8.3f s   (collecting %.3f s, the rest %.3f s; %u runs of %u)\n",
      seconds(a0, a1), seconds(a0, src.collected), seconds(src.collected, a1), sorter.runsWritten(),
      sorter.runSize());
  std::filesystem::remove("alone.ntx");
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const bool buildOnly = argc > 2 && std::strcmp(argv[2], "--build-only") == 0;
  error::ERRORBLOCK([](error::Error& e) -> Value {
    std::fprintf(stderr, "%s\n", error::ERRORMESSAGE(e).c_str());
    std::exit(2);
  });
  std::string base = std::filesystem::temp_directory_path().string() + "/tallix-bench-XXXXXX";
  if (!mkdtemp(base.data())) return 1;
  const auto home = std::filesystem::current_path();
  std::filesystem::current_path(base);

  buildAlone(n);
  if (buildOnly) {
    std::filesystem::current_path(home);
    std::filesystem::remove_all(base);
    return 0;
  }

  // The table: WORD C 150 with many duplicates, NR N 10.
  auto t0 = Clock::now();
  table::Structure s = {
      {Value::string("WORD"), Value::string("C"), Value::integer(kWidth), Value::integer(0)},
      {Value::string("NR"), Value::string("N"), Value::integer(10), Value::integer(0)}};
  table::DBCREATE(Value::string("words"), s, Value(), false, Value());
  for (uint32_t i = 1; i <= n; ++i) {
    table::DBAPPEND();
    table::FIELDPUT("WORD", Value::string(wordFor(i)));
    table::FIELDPUT("NR", Value::integer(i));
  }
  table::DBCLOSEALL();
  table::DBUSEAREA(false, Value(), Value::string("words"), Value(), Value(), false);
  auto t1 = Clock::now();
  std::printf("records                 %u (key width %d, %u distinct keys)\n", n, kWidth,
              kDistinct);
  std::printf("table fill              %8.3f s\n", seconds(t0, t1));

  // Baseline of the build: sort the entries in memory, then write as many
  // bytes as the index file holds.
  std::vector<Entry> entries(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::string w = wordFor(i + 1);
    std::memcpy(entries[i].key.data(), w.data(), kWidth);
    entries[i].rec = i + 1;
  }

  auto b0 = Clock::now();
  index::DBCREATEINDEX(Value::string("word"), Value::string("word"),
                       [] { return table::FIELDGET("WORD"); });
  auto b1 = Clock::now();
  const uint64_t indexBytes = std::filesystem::file_size("word.ntx");

  auto s0 = Clock::now();
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::memcmp(a.key.data(), b.key.data(), kWidth) < 0;
  });
  {
    std::vector<char> chunk(1 << 16, 'x');
    FILE* f = std::fopen("baseline.bin", "wb");
    for (uint64_t done = 0; done < indexBytes; done += chunk.size())
      std::fwrite(chunk.data(), 1, std::min<uint64_t>(chunk.size(), indexBytes - done), f);
    std::fclose(f);
  }
  auto s1 = Clock::now();
  const double build = seconds(b0, b1), buildBase = seconds(s0, s1);
  std::printf("index build             %8.3f s   (index %.1f MB)\n", build,
              static_cast<double>(indexBytes) / 1e6);
  std::printf("baseline sort + write   %8.3f s\n", buildBase);
  std::printf("build / baseline        %8.2f x   (target <= 3)\n", build / buildBase);
  entries.clear();
  entries.shrink_to_fit();

  // The counting-style walk in key order, reading the key field of every
  // record; then the same walk reading another field (which loads each
  // record); then, after a reopen, the walk in record order reading the key
  // field as the baseline. The sums tie the walks to the same bytes.
  auto wordSum = [] {
    const Value v = table::FIELDGET("WORD");
    uint64_t h = 0;
    for (char c : v.str()) h = h * 31 + static_cast<unsigned char>(c);
    return h;
  };
  auto w0 = Clock::now();
  uint64_t count = 0, sum = 0;
  for (table::DBGOTOP(); !table::DBEOF(); table::DBSKIP(1)) {
    sum += wordSum();
    ++count;
  }
  auto w1 = Clock::now();
  uint64_t countNr = 0, sumNr = 0;
  for (table::DBGOTOP(); !table::DBEOF(); table::DBSKIP(1)) {
    sumNr += static_cast<uint64_t>(table::FIELDGET("NR").asInt());
    ++countNr;
  }
  auto w2 = Clock::now();
  // The index's own share of the walk: the same order stepped through the
  // key tree alone, without positioning the table.
  auto i0 = Clock::now();
  uint64_t count3 = 0;
  {
    index::KeyTree& tree = index::ordersOf(table::currentArea())->controlling()->tree();
    for (bool ok = tree.goFirst(); ok; ok = tree.goNext()) ++count3;
  }
  auto i1 = Clock::now();
  table::DBCLOSEALL();
  table::DBUSEAREA(false, Value(), Value::string("words"), Value(), Value(), false);
  auto r0 = Clock::now();
  uint64_t count2 = 0, sum2 = 0;
  for (table::DBGOTOP(); !table::DBEOF(); table::DBSKIP(1)) {
    sum2 += wordSum();
    ++count2;
  }
  auto r1 = Clock::now();
  table::DBCLOSEALL();
  const double walk = seconds(w0, w1), walkNr = seconds(w1, w2), walkBase = seconds(r0, r1);
  std::printf("walk in key order       %8.3f s   (%llu records, reading the key field WORD)\n",
              walk, static_cast<unsigned long long>(count));
  std::printf("walk in record order    %8.3f s   (%llu records, reading WORD)\n", walkBase,
              static_cast<unsigned long long>(count2));
  std::printf("walk / sequential       %8.2f x   (target <= 3)\n", walk / walkBase);
  std::printf("key order, field NR     %8.3f s   (%.2f x; every record read at random)\n", walkNr,
              walkNr / walkBase);
  std::printf("key tree steps alone    %8.3f s   (%llu entries; %.2f x the sequential walk)\n",
              seconds(i0, i1), static_cast<unsigned long long>(count3), seconds(i0, i1) / walkBase);
  if (countNr != n || sumNr != static_cast<uint64_t>(n) * (n + 1) / 2)
    std::printf("MISMATCH in the NR walk\n");
  if (count != n || count2 != n || sum != sum2) std::printf("MISMATCH in the walks\n");

  std::filesystem::current_path(home);
  std::filesystem::remove_all(base);
  return 0;
}
