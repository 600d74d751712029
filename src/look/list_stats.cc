/*
 * Gathers the totals in one walk over the frequency list and formats them, or the list itself, as
 * text. statsReport calls statsOf first and then reads the list again for its top rows, while
 * listTsv walks the list on its own. Both keep the list's order, so a rank is a position and equal
 * counts still get different ranks.
 */
#include "look/list_stats.h"

#include <cstdio>

namespace tallix::look {

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

namespace {

// An empty list has whole 0 and gives 0.0 instead of dividing by zero.
double share(uint64_t part, uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

}  // namespace

ListStats statsOf(Corpus& corpus) {
  ListStats s;
  s.tokens = corpus.tokens();
  s.listTokens = corpus.listTotal();
  s.types = corpus.list().size();
  for (const ListEntry& e : corpus.list()) {
    s.hapaxes += e.count == 1;
    // Strictly longer, so of words equal in bytes the first in the list stays.
    if (e.word.size() > s.longest.size()) s.longest = e.word;
  }
  s.lines = corpus.text().lineCount();
  return s;
}

std::string statsReport(Corpus& corpus, size_t top) {
  const ListStats s = statsOf(corpus);
  std::string out;
  auto row = [&](const std::string& name, const std::string& value) {
    out += name;
    // Pads the name to 32 characters; a longer one still gets one space.
    out.append(name.size() < 32 ? 32 - name.size() : 1, ' ');
    out += value + "\n";
  };
  row("tokens (word occurrences)", std::to_string(s.tokens));
  if (s.listTokens != s.tokens) row("tokens after stop words", std::to_string(s.listTokens));
  row("types (distinct words)", std::to_string(s.types));
  row("type-token ratio",
      fixed(s.listTokens ? static_cast<double>(s.types) / static_cast<double>(s.listTokens) : 0.0,
            4));
  row("hapax legomena (counted once)",
      std::to_string(s.hapaxes) + " (" + fixed(share(s.hapaxes, s.types), 2) + " % of types)");
  row("longest word",
      s.longest.empty() ? "-" : s.longest + " (" + std::to_string(s.longest.size()) + " bytes)");
  row("lines", std::to_string(s.lines));
  const auto& list = corpus.list();
  const size_t n = std::min(top, list.size());
  if (n == 0) return out;
  out += "\ntop " + std::to_string(n) + "\n";
  char b[256];
  std::snprintf(b, sizeof b, "%5s  %-24s %10s %8s %8s\n", "rank", "word", "count", "share", "cum.");
  out += b;
  uint64_t cum = 0;
  for (size_t i = 0; i < n; ++i) {
    // Counts are summed as integers and divided afresh for each row, so rounding does not build
    // up: 3 and 1 of 4 tokens give 75.00% and then 100.00%.
    cum += list[i].count;
    std::snprintf(b, sizeof b, "%5zu  %-24s %10llu %7.2f%% %7.2f%%\n", i + 1, list[i].word.c_str(),
                  static_cast<unsigned long long>(list[i].count),
                  share(list[i].count, s.listTokens), share(cum, s.listTokens));
    out += b;
  }
  return out;
}

std::string listTsv(Corpus& corpus) {
  std::string out = "rank\tword\tcount\tper_million\tcumulative_percent\n";
  const uint64_t total = corpus.listTotal();
  uint64_t cum = 0, rank = 0;
  char b[64];
  for (const ListEntry& e : corpus.list()) {
    cum += e.count;
    std::snprintf(b, sizeof b, "%llu\t", static_cast<unsigned long long>(++rank));
    out += b;
    // The word bypasses b, whose 64 bytes hold only the numbers, so a long word is not cut.
    out += e.word;
    std::snprintf(b, sizeof b, "\t%llu\t%.2f\t%.4f\n", static_cast<unsigned long long>(e.count),
                  total ? 1e6 * static_cast<double>(e.count) / static_cast<double>(total) : 0.0,
                  share(cum, total));
    out += b;
  }
  return out;
}

}  // namespace tallix::look
