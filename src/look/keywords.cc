/*
 * Compares the word counts of two corpora and reports the words whose share of the running text
 * differs enough. Each corpus is first walked into its own lexicon, and the ids of both are sorted
 * by word so that one merge pass pairs the counts, with 0 for a word absent on one side. Words
 * that reach the least log-likelihood go to the positive or the negative list, which are then
 * ranked, cut and laid out as TSV or as aligned text.
 */
#include "look/keywords.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "look/list_stats.h"
#include "look/token_stream.h"
#include "look/view_table.h"

namespace tallix::look {

namespace {

// A count of 0 adds 0, the limit of the product; computed directly it would be 0 times minus
// infinity, a NaN that spoils the sum.
double term(double o, double e) {
  return o > 0 ? o * std::log(o / e) : 0.0;
}

// The ids of the lexicon in ascending byte order of their words.
std::vector<uint32_t> byWord(const Lexicon& lex) {
  std::vector<uint32_t> ids(lex.size());
  std::iota(ids.begin(), ids.end(), 0);
  std::sort(ids.begin(), ids.end(),
            [&](uint32_t x, uint32_t y) { return lex.word(x) < lex.word(y); });
  return ids;
}

std::string perMillion(uint64_t count, uint64_t words) {
  return fixed(words ? 1e6 * static_cast<double>(count) / static_cast<double>(words) : 0.0, 2);
}

// "12", or "12, the first 5 shown".
std::string shown(size_t all, size_t rows) {
  return std::to_string(all) + (rows < all ? ", the first " + std::to_string(rows) + " shown" : "");
}

}  // namespace

// a and b are the word's counts, c and d the totals they come from, neither of which may be 0.
// With a = 20, b = 10 and c = d = 1000, both expected counts are 15, G2 is about 3.40 and the log
// ratio is 1.
KeywordStats keywordStats(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  const double fa = static_cast<double>(a), fb = static_cast<double>(b),
               fc = static_cast<double>(c), fd = static_cast<double>(d);
  const double e1 = fc * (fa + fb) / (fc + fd), e2 = fd * (fa + fb) / (fc + fd);
  KeywordStats s;
  s.logLikelihood = 2 * (term(fa, e1) + term(fb, e2));
  // Half an occurrence stands in for a zero count to keep the ratio finite: 8 against 0 in equal
  // totals gives log2(16) = 4.
  s.logRatio = std::log2(((a ? fa : 0.5) / fc) / ((b ? fb : 0.5) / fd));
  return s;
}

// The bounds are chi-square critical values for one degree of freedom, tested from the highest
// down. keywordsReport relies on the leading '<' to tell a level from "ns".
const char* significance(double g2) {
  return g2 >= 15.13   ? "<0.0001"
         : g2 >= 10.83 ? "<0.001"
         : g2 >= 6.63  ? "<0.01"
         : g2 >= 3.84  ? "<0.05"
                       : "ns";
}

std::string keywordsReport(Corpus& here, Corpus& reference, const KeywordOptions& o) {
  Lexicon mine, theirs;
  mine.walk(here, [](uint32_t) {});
  theirs.walk(reference, [](uint32_t) {});
  const uint64_t c = mine.tokens(), d = theirs.tokens();
  struct Row {
    std::string word;
    uint64_t a, b;
    KeywordStats s;
  };
  std::vector<Row> positive, negative;
  // Equal shares belong to neither list, whatever the threshold. If either corpus is empty both
  // products are 0, so keywordStats never divides by a zero total.
  auto consider = [&](std::string_view word, uint64_t a, uint64_t b) {
    // a / c against b / d, in integers (each product below 2^64).
    if (a * d == b * c) return;
    const KeywordStats s = keywordStats(a, b, c, d);
    if (s.logLikelihood < o.minG2) return;
    (a * d > b * c ? positive : negative).push_back(Row{std::string(word), a, b, s});
  };
  const std::vector<uint32_t> x = byWord(mine), y = byWord(theirs);
  size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    // A side that has run out counts as greater, so the rest of the other is drained.
    const int order = i == x.size()   ? 1
                      : j == y.size() ? -1
                                      : mine.word(x[i]).compare(theirs.word(y[j]));
    if (order < 0) {
      consider(mine.word(x[i]), mine.count(x[i]), 0);
      ++i;
    } else if (order > 0) {
      consider(theirs.word(y[j]), 0, theirs.count(y[j]));
      ++j;
    } else {
      consider(mine.word(x[i]), mine.count(x[i]), theirs.count(y[j]));
      ++i;
      ++j;
    }
  }
  // Taken before the cut, so the headings can give the full number.
  const size_t positives = positive.size(), negatives = negative.size();
  for (std::vector<Row>* rows : {&positive, &negative}) {
    // Ties fall back to the word, which keeps the order reproducible.
    std::sort(rows->begin(), rows->end(), [](const Row& p, const Row& q) {
      if (p.s.logLikelihood != q.s.logLikelihood) return p.s.logLikelihood > q.s.logLikelihood;
      return p.word < q.word;
    });
    // A top of 0 means no limit; otherwise it applies to each list separately.
    if (o.top && rows->size() > o.top) rows->resize(o.top);
  }

  auto table = [&](const std::vector<Row>& rows, const char* key) {
    ViewTable t;
    t.header = {"rank",           "word", "count",    "per_million", "ref_count", "ref_per_million",
                "log_likelihood", "p",    "log_ratio"};
    t.text = {false, true, false, false, false, false, false, true, false};
    if (o.tsv) {
      // Header, column kinds and every row must all gain the key column in front, or they fall out
      // of step.
      t.header.insert(t.header.begin(), "key");
      t.text.insert(t.text.begin(), true);
    }
    for (size_t k = 0; k < rows.size(); ++k) {
      const Row& r = rows[k];
      t.rows.push_back({std::to_string(k + 1), r.word, std::to_string(r.a), perMillion(r.a, c),
                        std::to_string(r.b), perMillion(r.b, d), decimal(r.s.logLikelihood, 3),
                        significance(r.s.logLikelihood), decimal(r.s.logRatio, 3)});
      if (o.tsv) t.rows.back().insert(t.rows.back().begin(), key);
    }
    return t;
  };
  ViewTable plus = table(positive, "+"), minus = table(negative, "-");
  if (o.tsv) {
    // Both lists share one header; ranks restart at 1 where the key turns to "-".
    plus.rows.insert(plus.rows.end(), minus.rows.begin(), minus.rows.end());
    return plus.tsv();
  }
  std::string threshold = decimal(o.minG2, 2);
  if (const char* p = significance(o.minG2); p[0] == '<') {
    threshold += " (p < ";
    // Skips the '<' already written: a threshold of 6.63 reads "(p < 0.01)".
    threshold += p + 1;
    threshold += ")";
  }
  return "this run's " + wordsText(c) + " against the " + wordsText(d) + " of " + o.dir +
         ", log-likelihood G2 at least " + threshold + "\n" +
         "positive keywords (more frequent here): " + shown(positives, positive.size()) + "\n" +
         plus.aligned() +
         "negative keywords (less frequent here): " + shown(negatives, negative.size()) + "\n" +
         minus.aligned();
}

}  // namespace tallix::look
