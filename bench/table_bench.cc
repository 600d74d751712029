// Table store throughput: appending, walking, changing every record in a
// walk (as the line passes do) and randomly reading records of the words
// table layout, each beside the same bytes moved with large
// sequential calls in the same run. Every figure is the best of a few rounds,
// the baseline and the store taking turns, so that page-cache writeback of
// one phase does not land on the other.
//
//   table_bench [records] [rounds]     (default 1,000,000 and 3)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "error/error.h"
#include "table/table_file.h"

using namespace tallix;
using table::FieldSpec;
using table::TableFile;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void line(const char* what, double secs, double bytes, double records, double baseSecs) {
  std::printf("%-32s %8.3f s  %8.1f MB/s  %10.0f rec/s  %5.2f x sequential\n", what, secs,
              bytes / secs / 1e6, records / secs, baseSecs / secs);
}

const std::vector<FieldSpec> kWords = {
    {"NR", 'C', 10, 0}, {"BLANK", 'C', 3, 0}, {"WORD", 'C', 150, 0}};

// The same bytes written in 1 MB calls and committed, as a table close
// commits; then read back in 1 MB calls. Returns {write, read} seconds.
std::pair<double, double> sequential(size_t bytes) {
  std::vector<char> chunk(1 << 20, 'x');
  auto t0 = Clock::now();
  int fd = ::open("seq.bin", O_CREAT | O_TRUNC | O_RDWR, 0644);
  for (size_t left = bytes; left > 0;) {
    size_t k = std::min(left, chunk.size());
    if (::write(fd, chunk.data(), k) != static_cast<ssize_t>(k)) std::exit(1);
    left -= k;
  }
  ::fsync(fd);
  double w = seconds(t0);
  ::close(fd);
  t0 = Clock::now();
  fd = ::open("seq.bin", O_RDONLY);
  size_t total = 0;
  for (ssize_t r; (r = ::read(fd, chunk.data(), chunk.size())) > 0;)
    total += static_cast<size_t>(r);
  double rd = seconds(t0);
  ::close(fd);
  ::unlink("seq.bin");
  if (total != bytes) std::exit(1);
  return {w, rd};
}

// Appends n records and closes. The field values are made ahead (the words)
// or in place (the line number), so that the figure is the store's own.
double appendAll(uint32_t n, const std::vector<Value>& wordValues) {
  Value nr = Value::string(std::string(10, ' '));
  auto t0 = Clock::now();
  auto t = TableFile::create("words", kWords);
  for (uint32_t i = 1; i <= n; ++i) {
    t->append();
    std::string& s = nr.str();
    uint32_t v = i;
    for (int k = 7; k >= 0; --k, v /= 10)
      s[static_cast<size_t>(k)] = v || k == 7 ? static_cast<char>('0' + v % 10) : ' ';
    t->putValue(0, nr);
    t->putValue(2, wordValues[i % wordValues.size()]);
  }
  t->close();
  return seconds(t0);
}

// Reopens the table and reads one field of every record in record order.
double walk(uint32_t n) {
  auto t0 = Clock::now();
  size_t seen = 0;
  auto t = TableFile::open("words", false, false);
  for (uint32_t i = 1; i <= t->recordCount(); ++i) {
    t->goTo(i);
    seen += t->fieldBytes(2)[0] == 'W';
  }
  t->close();
  double s = seconds(t0);
  if (seen != n) std::exit(1);
  return s;
}

// Reopens the table and changes one field of every record in place in record
// order (each record written when left), then closes and commits.
double changeAll(uint32_t n) {
  auto t0 = Clock::now();
  uint32_t changed = 0;
  auto t = TableFile::open("words", false, false);
  for (uint32_t i = 1; i <= t->recordCount(); ++i) {
    t->goTo(i);
    if (uint8_t* w = t->changeField(2)) {
      w[0] ^= 'W' ^ 'w';
      ++changed;
    }
  }
  t->close();
  double s = seconds(t0);
  if (changed != n) std::exit(1);
  return s;
}

// n reads of one field of a record picked at random.
double randomReads(uint32_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> pick(1, n);
  auto t0 = Clock::now();
  size_t seen = 0;
  auto t = TableFile::open("words", false, false);
  for (uint32_t i = 0; i < n; ++i) {
    t->goTo(pick(rng));
    seen += t->fieldBytes(2)[0] == 'W';
  }
  t->close();
  double s = seconds(t0);
  if (seen != n) std::exit(1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  error::ERRORBLOCK([](error::Error& e) -> Value {
    std::fprintf(stderr, "%s\n", error::ERRORMESSAGE(e).c_str());
    std::exit(2);
  });
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallix-table-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::current_path(tmpl);

  const size_t bytes = static_cast<size_t>(n) * 164;
  std::vector<Value> wordValues;
  for (int i = 0; i < 5000; ++i) wordValues.push_back(Value::string("WORD" + std::to_string(i)));

  double seqW = 1e9, seqR = 1e9, app = 1e9, wlk = 1e9, chg = 1e9, rnd = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto [w, rd] = sequential(bytes);
    seqW = std::min(seqW, w);
    seqR = std::min(seqR, rd);
    ::unlink("words.dbf");  // as the baseline's file, gone before the timed part
    app = std::min(app, appendAll(n, wordValues));
    wlk = std::min(wlk, walk(n));
    rnd = std::min(rnd, randomReads(n));
    chg = std::min(chg, changeAll(n));
  }

  const double b = static_cast<double>(bytes);
  std::printf("table_bench: %u records of 164 bytes (%.1f MB), best of %d rounds\n", n, b / 1e6,
              rounds);
  line("sequential write (1 MB calls)", seqW, b, n, seqW);
  line("append + close", app, b, n, seqW);
  line("sequential read (1 MB calls)", seqR, b, n, seqR);
  line("walk in record order", wlk, b, n, seqR);
  line("walk changing every record", chg, b, n, seqR + seqW);
  line("random record reads", rnd, b, n, seqR);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(tmpl);
  return 0;
}
