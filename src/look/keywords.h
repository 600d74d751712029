// Keywords: the words whose frequency in this run's text differs from their
// frequency in a reference run's text, both counted in words.dbf (token_
// stream.h: in a stop-word run its stop words and numbers are counted too).
//
// For a word seen a times in this text of c words and b times in the
// reference of d words:
//   E1 = c (a + b) / (c + d), E2 = d (a + b) / (c + d)
//   G2 = 2 (a ln(a / E1) + b ln(b / E2))     (a term with a count 0 adds 0)
//   log ratio = log2((a / c) / (b / d)), a count 0 taken as 0.5
// A word is a positive keyword when a / c > b / d, a negative one when
// a / c < b / d; one of equal frequencies is none. G2 is chi-square with
// one degree of freedom: 3.84 is p < 0.05, 6.63 p < 0.01, 10.83 p < 0.001,
// 15.13 p < 0.0001. The lists are joined by word after one walk of each
// words.dbf; memory is the two lexicons (a few tens of bytes a word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "look/corpus.h"

namespace tallix::look {

inline constexpr double kDefaultMinG2 = 6.63;  // p < 0.01

struct KeywordOptions {
  std::string dir;  // the reference run's directory
  double minG2 = kDefaultMinG2;
  size_t top = 0;  // rows of each sign shown at most; 0: all
  bool tsv = false;
};

struct KeywordStats {
  double logLikelihood = 0, logRatio = 0;
};

KeywordStats keywordStats(uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// "<0.0001", "<0.001", "<0.01", "<0.05" or "ns" for a G2.
const char* significance(double g2);

// The positive keywords, then the negative, each ranked by G2 (ties by
// word), those with G2 >= minG2: aligned under lines saying what was
// compared, or TSV with a column "key" of + or -. Throws BadFile.
std::string keywordsReport(Corpus& here, Corpus& reference, const KeywordOptions& o);

}  // namespace tallix::look
