// The statements the word extraction carries out per word: six statement
// marks, DBSELECTAREA of two constant area numbers, DBAPPEND on a table of the words
// layout and two FIELDPUTs, beside the same records appended straight to a
// TableFile in the same run. Every figure is the best of a few rounds, the
// two taking turns.
//
//   extract_bench [words] [rounds]     (default 1,800,000 and 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "error/error.h"
#include "table/table_file.h"
#include "table/workarea.h"

using namespace tallix;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

const std::vector<table::FieldSpec> kWords = {
    {"NR", 'C', 10, 0}, {"BLANK", 'C', 3, 0}, {"WORD", 'C', 150, 0}};

const char* const kSample[] = {"THE", "QUICK", "BROWN", "FOX", "JUMP", "OVER", "LAZY", "DOG"};

// Appends through the work area as the extraction does; seconds without the
// close.
double statements(long n) {
  error::CallLevel lv("TALLIX", "tallix");
  table::DBSELECTAREA(Value::string("2"));
  auto t = table::TableFile::create("bench_words", kWords);
  if (!t || !t->close()) std::exit(1);
  table::DBUSEAREA(false, Value(), Value::string("bench_words"), Value(), Value(), false);
  const Value nr = Value::string("     12345");
  table::FieldRef word("WORD"), wordNr("NR");
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    lv.line(204);
    lv.line(208);
    table::DBSELECTAREA(2);
    lv.line(209);
    table::DBAPPEND();
    lv.line(210);
    table::FIELDPUT(word, std::string_view(kSample[i % 8]));
    lv.line(211);
    table::FIELDPUT(wordNr, nr);
    lv.line(212);
    table::DBSELECTAREA(1);
  }
  double s = seconds(t0);
  table::DBSELECTAREA(2);
  table::DBCLOSEAREA();
  return s;
}

// The same records appended to the table file itself.
double direct(long n) {
  auto t = table::TableFile::create("bench_words", kWords);
  if (!t) std::exit(1);
  const Value nr = Value::string("     12345");
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    t->append();
    t->putValue(2, Value::string(kSample[i % 8]));
    t->putValue(0, nr);
  }
  double s = seconds(t0);
  t->close();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1800000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e9, bestDirect = 1e9;
  for (int r = 0; r < rounds; ++r) {
    best = std::min(best, statements(n));
    bestDirect = std::min(bestDirect, direct(n));
  }
  std::filesystem::remove("bench_words.dbf");
  std::printf("%ld words\n", n);
  std::printf("  extraction statements  %8.3f s  %6.1f ns/word\n", best,
              best * 1e9 / static_cast<double>(n));
  std::printf("  table file appends     %8.3f s  %6.1f ns/word  %5.2f x statements\n", bestDirect,
              bestDirect * 1e9 / static_cast<double>(n), bestDirect / best);
  return 0;
}
