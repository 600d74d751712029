// Collocates: the words standing within a span of each occurrence of a node
// word in the token stream (token_stream.h), `left` words before it and
// `right` after, never past the text's first or last word; the occurrence
// itself is not counted, another occurrence of the node in the span is. A
// word in the spans of two occurrences counts for each.
//
// For a collocate c of the node n, with O its count in the spans, f(x) the
// words' counts in the text, N the text's words and span = left + right:
//   E       = f(n) f(c) span / N
//   MI      = log2(O / E)
//   t       = (O - E) / sqrt(O)
//   logDice = 14 + log2(2 O / (f(n) + f(c)))
//   G2      = 2 sum Oij ln(Oij / Eij) over the 2x2 table of the span's
//             positions (R1 = f(n) span) against the text's (N), the
//             collocate (C1 = f(c)) against the other words:
//             O11 = O, O12 = R1 - O, O21 = C1 - O, O22 = N - R1 - C1 + O,
//             Eij = Ri Cj / N (so E11 = E), a term with Oij = 0 adds 0. Where a
//             cell is negative (the spans cover more positions than the text,
//             or count c more often than it occurs) G2 is not defined: NaN.
// One walk of words.dbf; memory: the lexicon and a count a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "look/corpus.h"

namespace tallix::look {

enum class CollocateScore { MI, T, LogDice, LogLikelihood };

struct CollocateOptions {
  uint32_t left = 5, right = 5;
  uint64_t min = 3;  // the least O shown
  CollocateScore by = CollocateScore::LogDice;
  size_t top = 0;  // rows shown at most; 0: all
  bool tsv = false;
};

struct CollocateStats {
  double expected = 0, mi = 0, t = 0, logDice = 0, logLikelihood = 0;
};

CollocateStats collocateStats(uint64_t observed, uint64_t nodeCount, uint64_t collCount,
                              uint64_t tokens, uint32_t span);

// The collocates of a stored word, ranked by the chosen score (high first,
// a NaN last; ties by word), as aligned columns under a line saying what was
// counted, or as TSV. The node must be in the corpus. Throws BadFile.
std::string collocatesReport(Corpus& corpus, const std::string& node, const CollocateOptions& o);

}  // namespace tallix::look
