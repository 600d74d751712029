#include "look/dispersion.h"

#include <cmath>
#include <limits>

namespace tallix::look {

std::vector<uint32_t> tokenIndexes(Corpus& corpus, const std::string& word) {
  std::vector<uint32_t> out;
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
    const double v = std::sqrt(sumSquares / kDispersionParts) / mean;
    d.juillandD = 1.0 - v / std::sqrt(static_cast<double>(kDispersionParts - 1));
  }
  return d;
}

}  // namespace tallix::look
