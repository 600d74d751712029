// Dispersion: where a word's occurrences fall in the text, measured by word
// position. The text is the run's token stream: the records of words.dbf in
// record order, one a word occurrence (in a stop-word run it still holds
// every word of the text; the filter only shortens the list). Token index i
// (0-based, record i + 1) has the position i / N, N the records of words.dbf.
//
// The text is cut into kDispersionParts parts of equal size by words (part k
// holds the token indexes i with i * parts / N == k; sizes differ by one at
// most). Range is the number of parts holding the word at least once.
// Juilland's D = 1 - V / sqrt(n - 1), n the parts and V the coefficient of
// variation of the part counts (population standard deviation / mean):
// 1 for a word spread evenly, 0 for one in a single part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "look/corpus.h"

namespace tallix::look {

inline constexpr size_t kDispersionParts = 10;

// The token indexes of the occurrences of a stored word (normalWord's form),
// ascending; empty when the corpus does not hold the word. The occurrences
// are counted against the list as a concordance counts them (Corpus::find):
// throws BadFile when they disagree.
std::vector<uint32_t> tokenIndexes(Corpus& corpus, const std::string& word);

// The position of each occurrence in the text, token index / N, in [0, 1),
// ascending: a barcode plot draws occurrence k at x = position[k] * width.
// Empty when the corpus does not hold the word. Throws BadFile.
std::vector<double> occurrencePositions(Corpus& corpus, const std::string& word);

struct Dispersion {
  uint64_t count = 0;                              // occurrences
  uint64_t tokens = 0;                             // N, the words of the text
  std::array<uint64_t, kDispersionParts> parts{};  // occurrences in each part, first to last
  size_t range = 0;                                // parts with at least one occurrence
  double juillandD = 0;                            // NaN when count is 0
};

// The dispersion of occurrences at these token indexes (ascending, each below
// `tokens`) over a text of `tokens` words.
Dispersion dispersionOf(const std::vector<uint32_t>& indexes, uint64_t tokens);

// The view of the stored words (each in the corpus): a row a word with its
// count, the part counts, range and D (4 decimals), aligned under a line
// saying what the parts are, or as TSV. Throws BadFile.
std::string dispersionReport(Corpus& corpus, const std::vector<std::string>& words, bool tsv);

}  // namespace tallix::look
