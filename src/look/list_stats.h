// ListStats: the shape of a run's frequency list (tokens, types, their ratio,
// the words counted once, the longest word, the lines) and its text forms:
// the statistics report and the whole list as tab-separated text. Shares are
// of the list's tokens (the counts in wrdfrq.dbf), which are the corpus's
// tokens unless a stop-word list filtered some.
#pragma once

#include <cstdint>
#include <string>

#include "look/corpus.h"

namespace tallix::look {

// `v` with `decimals` digits after the point ("%.*f").
std::string fixed(double v, int decimals);

struct ListStats {
  uint64_t tokens = 0;      // word occurrences (words.dbf)
  uint64_t listTokens = 0;  // occurrences the list counts (after stop words)
  uint64_t types = 0;
  uint64_t hapaxes = 0;
  std::string longest;
  uint64_t lines = 0;
};

ListStats statsOf(Corpus& corpus);
// The statistics report with the top `top` words.
std::string statsReport(Corpus& corpus, size_t top = 20);
// Header and one line a word: rank, word, count, per million, cumulative percent.
std::string listTsv(Corpus& corpus);

}  // namespace tallix::look
