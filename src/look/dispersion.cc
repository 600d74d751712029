/*
 * Turns the word positions a corpus finds into part counts, range and Juilland's D, and lays them
 * out as a table. dispersionReport() runs tokenIndexes() and dispersionOf() for each word and adds
 * a row; occurrencePositions() scales the same indexes to fractions of the text.
 */
#include "look/dispersion.h"

#include <cmath>
#include <limits>

#include "look/view_table.h"

namespace tallix::look {

std::vector<uint32_t> tokenIndexes(Corpus& corpus, const std::string& word) {
  std::vector<uint32_t> out;
  // Records count from 1 and token indexes from 0, hence the minus 1.
  for (const Hit& h : corpus.find(word)) out.push_back(h.rec - 1);
  return out;
}

std::vector<double> occurrencePositions(Corpus& corpus, const std::string& word) {
  std::vector<double> out;
  const double n = corpus.tokens();
  for (uint32_t i : tokenIndexes(corpus, word)) out.push_back(i / n);
  return out;
}

Dispersion dispersionOf(const std::vector<uint32_t>& indexes, uint64_t tokens) {
  Dispersion d;
  d.count = indexes.size();
  d.tokens = tokens;
  // The product is taken in 64 bits, as a large index times the parts can pass 32. With 25 tokens,
  // index 24 gives 240 / 25 = part 9, the last.
  for (uint32_t i : indexes) ++d.parts[uint64_t{i} * kDispersionParts / tokens];
  double sumSquares = 0;
  const double mean = static_cast<double>(d.count) / kDispersionParts;
  for (uint64_t p : d.parts) {
    d.range += p > 0;
    sumSquares += (static_cast<double>(p) - mean) * (static_cast<double>(p) - mean);
  }
  if (d.count == 0) {
    d.juillandD = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Ten occurrences in one part: mean 1, squares 81 + 9 * 1 = 90, deviation 3, so D = 1 - 3 / 3
    // = 0.
    const double v = std::sqrt(sumSquares / kDispersionParts) / mean;
    d.juillandD = 1.0 - v / std::sqrt(static_cast<double>(kDispersionParts - 1));
  }
  return d;
}

std::string dispersionReport(Corpus& corpus, const std::vector<std::string>& words, bool tsv) {
  ViewTable t;
  t.header = {"word", "count"};
  for (size_t k = 1; k <= kDispersionParts; ++k)
    t.header.push_back(std::string(1, 'p').append(std::to_string(k)));
  t.header.insert(t.header.end(), {"range", "juilland_d"});
  t.text.assign(t.header.size(), false);
  t.text[0] = true;
  for (const std::string& w : words) {
    const Dispersion d = dispersionOf(tokenIndexes(corpus, w), corpus.tokens());
    std::vector<std::string> row{w, std::to_string(d.count)};
    for (uint64_t p : d.parts) row.push_back(std::to_string(p));
    row.push_back(std::to_string(d.range));
    row.push_back(decimal(d.juillandD, 4));
    t.rows.push_back(std::move(row));
  }
  if (tsv) return t.tsv();
  const uint64_t n = corpus.tokens();
  // 25 words in 10 parts read "2 or 3 each".
  return "in " + std::to_string(kDispersionParts) + " parts of " + wordsText(n) + ", " +
         std::to_string(n / kDispersionParts) +
         (n % kDispersionParts ? " or " + std::to_string(n / kDispersionParts + 1) : "") +
         " each\n" + t.aligned();
}

}  // namespace tallix::look
