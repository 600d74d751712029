/*
 * Counts the words around a node word in one pass over the corpus and reports them ranked. The
 * pass keeps only the latest word ids in a ring; an occurrence is counted once its right-hand
 * neighbours have arrived, and those too near the end for that are counted after the pass. The
 * scores need the totals of the whole text, so they are worked out last, then sorted, cut and laid
 * out as a table.
 */
#include "look/collocates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "look/token_stream.h"
#include "look/view_table.h"

namespace tallix::look {

namespace {

// One term of G2: o ln(o / e), 0 when o is 0.
double term(double o, double e) {
  // At o = 0 the logarithm is minus infinity and the product NaN, which would spoil the whole sum.
  return o > 0 ? o * std::log(o / e) : 0.0;
}

double scoreOf(const CollocateStats& s, CollocateScore by) {
  switch (by) {
    case CollocateScore::MI:
      return s.mi;
    case CollocateScore::T:
      return s.t;
    case CollocateScore::LogDice:
      return s.logDice;
    case CollocateScore::LogLikelihood:
      break;
  }
  return s.logLikelihood;
}

const char* nameOf(CollocateScore by) {
  switch (by) {
    case CollocateScore::MI:
      return "MI";
    case CollocateScore::T:
      return "t-score";
    case CollocateScore::LogDice:
      return "log-Dice";
    case CollocateScore::LogLikelihood:
      break;
  }
  return "log-likelihood";
}

}  // namespace

// Needs observed and tokens above 0, as both are divided by. With 8 observed, counts 10 and 20,
// 1000 tokens and span 10: expected is 2, MI is log2(4) = 2 and t is 6 / sqrt(8), about 2.12.
CollocateStats collocateStats(uint64_t observed, uint64_t nodeCount, uint64_t collCount,
                              uint64_t tokens, uint32_t span) {
  const double o = static_cast<double>(observed), fn = static_cast<double>(nodeCount),
               fc = static_cast<double>(collCount), n = static_cast<double>(tokens);
  CollocateStats s;
  s.expected = fn * fc * span / n;
  s.mi = std::log2(o / s.expected);
  s.t = (o - s.expected) / std::sqrt(o);
  s.logDice = 14 + std::log2(2 * o / (fn + fc));
  // The same numbers give r1 = 100 and the cells 8, 92, 12 and 888, which add up to the 1000
  // tokens.
  const double r1 = fn * span, r2 = n - r1, c1 = fc, c2 = n - fc;
  const double o12 = r1 - o, o21 = c1 - o, o22 = n - r1 - c1 + o;
  if (o12 < 0 || o21 < 0 || o22 < 0) {
    s.logLikelihood = std::numeric_limits<double>::quiet_NaN();
  } else {
    s.logLikelihood = 2 * (term(o, r1 * c1 / n) + term(o12, r1 * c2 / n) + term(o21, r2 * c1 / n) +
                           term(o22, r2 * c2 / n));
  }
  return s;
}

std::string collocatesReport(Corpus& corpus, const std::string& node, const CollocateOptions& o) {
  Lexicon lex;
  const uint32_t nodeId = lex.add(node);
  // One slot for the occurrence itself besides its neighbours; left is widened first so that the
  // sum is taken in size_t.
  const size_t window = size_t{o.left} + o.right + 1;
  std::vector<uint32_t> ring(window, Lexicon::kNone);
  std::vector<uint64_t> together;  // O by word id
  uint64_t j = 0;                  // tokens seen
  // The occurrence at token c (its ring slot holding the node): the words
  // from c - left to `last`, but c itself.
  auto spanOf = [&](uint64_t c, uint64_t last) {
    const uint64_t first = c >= o.left ? c - o.left : 0;
    for (uint64_t p = first; p <= last; ++p) {
      if (p == c) continue;
      const uint32_t id = ring[p % window];
      if (id >= together.size()) together.resize(size_t{id} + 1, 0);
      ++together[id];
    }
  };
  lex.walk(corpus, [&](uint32_t id) {
    ring[j % window] = id;
    // Token c waits until token c + right is in. With 5 and 5, j = 20 settles c = 15, whose span
    // 10 to 20 exactly fills the 11 slots, so no neighbour has been overwritten yet.
    if (j >= o.right && ring[(j - o.right) % window] == nodeId) spanOf(j - o.right, j);
    ++j;
  });
  // The last `right` tokens: spans cut at the text's end.
  for (uint64_t c = j > o.right ? j - o.right : 0; c < j; ++c)
    if (ring[c % window] == nodeId) spanOf(c, j - 1);

  const uint32_t span = o.left + o.right;
  struct Row {
    uint32_t id;
    CollocateStats s;
    double score;
  };
  std::vector<Row> rows;
  for (uint32_t id = 0; id < together.size(); ++id) {
    // Ids that never stood in a span have a zero count and drop out here, before the logarithms.
    if (together[id] < o.min) continue;  // min is at least 1
    const CollocateStats s =
        collocateStats(together[id], lex.count(nodeId), lex.count(id), lex.tokens(), span);
    rows.push_back(Row{id, s, scoreOf(s, o.by)});
  }
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    // NaN compares false with every score, which would break the strict ordering std::sort
    // requires, so it is settled first.
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return lex.word(a.id) < lex.word(b.id);
  });
  if (o.top && rows.size() > o.top) rows.resize(o.top);

  ViewTable t;
  t.header = {"rank",    "word",     "observed",       "expected", "mi",
              "t_score", "log_dice", "log_likelihood", "frequency"};
  t.text = {false, true, false, false, false, false, false, false, false};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    t.rows.push_back({std::to_string(i + 1), std::string(lex.word(r.id)),
                      std::to_string(together[r.id]), decimal(r.s.expected, 3), decimal(r.s.mi, 3),
                      decimal(r.s.t, 3), decimal(r.s.logDice, 3), decimal(r.s.logLikelihood, 3),
                      std::to_string(lex.count(r.id))});
  }
  if (o.tsv) return t.tsv();
  const uint64_t f = lex.count(nodeId);
  return node + ": " + std::to_string(f) + (f == 1 ? " occurrence" : " occurrences") + " in " +
         wordsText(lex.tokens()) + "; span " + std::to_string(o.left) + " left, " +
         std::to_string(o.right) + " right; observed at least " + std::to_string(o.min) + "; by " +
         nameOf(o.by) + "\n" + t.aligned();
}

}  // namespace tallix::look
