// SDF import and export against plain sequential file I/O of the same bytes.
//
// Import: a generated text of about 100 MB with mixed line lengths (mostly
// short lines, some longer than the 1374-byte read window) is appended to a
// table of the "records" layout (LINE C 1360, NR C 10). The baseline reads
// the same text and writes the same number of table bytes, both in 64 KiB
// blocks, committing the written file as the table's close does.
//
// Export: 1,000,000 records of the "wrdfrq" layout (NR N 10 0, BLANK C 3,
// WORD C 150) are written as report lines (WORD, BLANK, NR). The baseline
// reads the table's bytes and writes the same number of text bytes.
//
// Usage: sdf_bench [megabytes of text] [export records]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "error/error.h"
#include "sdf/sdf.h"
#include "table/table_file.h"
#include "table/workarea.h"

using namespace tallix;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

uint64_t fileSize(const std::string& name) {
  return std::filesystem::file_size(name);
}

// Reads `name` sequentially in 64 KiB blocks; returns seconds.
double sequentialRead(const std::string& name) {
  std::vector<char> buf(64 * 1024);
  auto t0 = Clock::now();
  int fd = ::open(name.c_str(), O_RDONLY);
  uint64_t sum = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) sum += buf[0];
  ::close(fd);
  double s = since(t0);
  if (sum == 1) std::puts("");  // keeps the loop
  return s;
}

// Writes `bytes` bytes sequentially in 64 KiB blocks and commits; returns seconds.
double sequentialWrite(const std::string& name, uint64_t bytes) {
  std::vector<char> buf(64 * 1024, ' ');
  auto t0 = Clock::now();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
    left -= n;
  }
  ::fsync(fd);
  ::close(fd);
  double s = since(t0);
  std::filesystem::remove(name);
  return s;
}

// A text of about `mb` MB: lines of 0 to 160 bytes, one in 100 of 1300 to
// 3000 bytes, CR LF after each.
uint64_t makeText(const std::string& name, int mb) {
  std::mt19937 rng(42);
  std::string text;
  const uint64_t target = static_cast<uint64_t>(mb) * 1000 * 1000;
  std::FILE* f = std::fopen(name.c_str(), "wb");
  uint64_t lines = 0, total = 0;
  std::string line;
  while (total < target) {
    size_t len = rng() % 100 == 0 ? 1300 + rng() % 1701 : rng() % 161;
    line.assign(len, 'a');
    for (size_t i = 0; i < len; i += 7) line[i] = static_cast<char>('a' + rng() % 26);
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
    total += line.size();
    ++lines;
  }
  std::fclose(f);
  return lines;
}

void makeWrdfrq(const std::string& name, long records) {
  auto t = table::TableFile::create(
      name, {{"NR", 'N', 10, 0, 0}, {"BLANK", 'C', 3, 0, 0}, {"WORD", 'C', 150, 0, 0}});
  std::mt19937 rng(7);
  std::string word;
  for (long i = 0; i < records; ++i) {
    t->append();
    t->putValue(0, Value::integer(static_cast<int64_t>(rng() % 100000)));
    word.assign(3 + rng() % 12, 'A');
    for (auto& c : word) c = static_cast<char>('A' + rng() % 26);
    t->putValue(2, Value::string(word));
  }
  t->close();
}

void use(const std::string& name) {
  table::DBSELECTAREA(Value::string("1"));
  table::DBUSEAREA(false, Value(), Value::string(name), Value(), Value(), false);
}

}  // namespace

int main(int argc, char** argv) {
  const int mb = argc > 1 ? std::atoi(argv[1]) : 100;
  const long records = argc > 2 ? std::atol(argv[2]) : 1000000;

  char tmpl[] = "/tmp/tallix-sdfbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(tmpl);
  error::ERRORBLOCK([](error::Error& e) -> Value {
    std::fprintf(stderr, "unexpected error: %s\n", error::ERRORMESSAGE(e).c_str());
    std::exit(1);
  });
  sdf::registerDriver();

  // Import.
  uint64_t lines = makeText("t.txt", mb);
  table::TableFile::create("records", {{"LINE", 'C', 1360, 0, 0}, {"NR", 'C', 10, 0, 0}})->close();
  use("records");
  auto t0 = Clock::now();
  sdf::stmt::DBSDF(false, Value::string("t.txt"), {});
  table::DBCLOSEAREA();
  double import = since(t0);
  const uint64_t textBytes = fileSize("t.txt"), tableBytes = fileSize("records.dbf");
  double readText = sequentialRead("t.txt");
  double writeTable = sequentialWrite("seq.out", tableBytes);
  std::printf("import: %llu lines, %.1f MB text -> %.1f MB table\n",
              static_cast<unsigned long long>(lines), static_cast<double>(textBytes) / 1e6,
              static_cast<double>(tableBytes) / 1e6);
  std::printf("  import            %8.3f s\n", import);
  std::printf("  sequential read   %8.3f s (text)\n", readText);
  std::printf("  sequential write  %8.3f s (table bytes, committed)\n", writeTable);
  std::printf("  ratio import / (read + write) = %.2f\n", import / (readText + writeTable));
  std::filesystem::remove("records.dbf");
  std::filesystem::remove("t.txt");

  // Export.
  makeWrdfrq("wrdfrq", records);
  use("wrdfrq");
  t0 = Clock::now();
  sdf::stmt::DBSDF(true, Value::string("wrdfrq.txt"), {"word", "blank", "nr"});
  double exportTime = since(t0);
  table::DBCLOSEAREA();
  const uint64_t reportBytes = fileSize("wrdfrq.txt"), srcBytes = fileSize("wrdfrq.dbf");
  double readTable = sequentialRead("wrdfrq.dbf");
  double writeText = sequentialWrite("seq.out", reportBytes);
  std::printf("export: %ld records, %.1f MB table -> %.1f MB text\n", records,
              static_cast<double>(srcBytes) / 1e6, static_cast<double>(reportBytes) / 1e6);
  std::printf("  export            %8.3f s\n", exportTime);
  std::printf("  sequential read   %8.3f s (table)\n", readTable);
  std::printf("  sequential write  %8.3f s (text bytes, committed)\n", writeText);
  std::printf("  ratio export / (read + write) = %.2f\n", exportTime / (readTable + writeText));

  std::filesystem::current_path(home);
  std::filesystem::remove_all(tmpl);
  return 0;
}
