#include "look/ngrams.h"

#include <algorithm>

#include "look/token_stream.h"
#include "look/view_table.h"

namespace tallix::look {

namespace {

uint64_t hashOf(const uint32_t* ids, uint32_t n) {
  uint64_t h = 0x9e3779b97f4a7c15;
  for (uint32_t k = 0; k < n; ++k) {
    h = (h ^ ids[k]) * 0xff51afd7ed558ccd;
    h ^= h >> 32;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9;
  h ^= h >> 27;
  h *= 0x94d049bb133111eb;
  return h ^ (h >> 31);
}

// The n-grams whose hash's high 32 bits (its rank) are in [lo, hi).
struct Part {
  uint64_t lo = 0, hi = uint64_t{1} << 32;
  static uint64_t rank(uint64_t h) { return h >> 32; }
  bool holds(uint64_t h) const { return rank(h) >= lo && rank(h) < hi; }
};

// Counts of n-grams in slots of n ids and a count (0: an empty slot),
// linear probing from the slot the hash's low 32 bits scale to.
class NgramTable {
 public:
  NgramTable(uint32_t n, size_t bytes)
      : n_(n),
        stride_(n + 1),
        slots_(std::max<size_t>(1024, bytes / (stride_ * sizeof(uint32_t)))) {
    cells_.assign(slots_ * stride_, 0);
    limit_ = slots_ / 4 * 3;
  }

  size_t used() const { return used_; }
  size_t limit() const { return limit_; }
  bool full() const { return used_ >= limit_; }
  void clear() {
    std::fill(cells_.begin(), cells_.end(), 0);
    used_ = 0;
  }

  void add(const uint32_t* ids, uint64_t h) {
    for (size_t i = home(h);; i = next(i)) {
      uint32_t* s = &cells_[i * stride_];
      if (s[n_] == 0) {
        std::copy(ids, ids + n_, s);
        s[n_] = 1;
        ++used_;
        return;
      }
      if (std::equal(ids, ids + n_, s)) {
        ++s[n_];
        return;
      }
    }
  }

  // Drops the n-grams `part` does not hold; the others keep their counts.
  void keepOnly(const Part& part) {
    for (size_t i = 0; i < slots_; ++i) {
      uint32_t* s = &cells_[i * stride_];
      if (s[n_] != 0 && !part.holds(hashOf(s, n_))) {
        s[n_] = 0;
        --used_;
      }
    }
    // Every slot left is taken out and put back from its hash, so that no
    // probe runs through a hole the drops made (one met again further on
    // is merely put back again).
    std::array<uint32_t, kMaxNgram + 1> e{};
    for (size_t i = 0; i < slots_; ++i) {
      uint32_t* s = &cells_[i * stride_];
      if (s[n_] == 0) continue;
      std::copy(s, s + stride_, e.begin());
      s[n_] = 0;
      size_t j = home(hashOf(e.data(), n_));
      while (cells_[j * stride_ + n_] != 0) j = next(j);
      std::copy(e.begin(), e.begin() + stride_, &cells_[j * stride_]);
    }
  }

  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (size_t i = 0; i < slots_; ++i) {
      const uint32_t* s = &cells_[i * stride_];
      if (s[n_] != 0) fn(s, s[n_]);
    }
  }

 private:
  size_t home(uint64_t h) const { return static_cast<size_t>(((h & 0xffffffff) * slots_) >> 32); }
  size_t next(size_t i) const { return i + 1 == slots_ ? 0 : i + 1; }

  uint32_t n_, stride_;
  size_t slots_;
  std::vector<uint32_t> cells_;
  size_t limit_ = 0, used_ = 0;
};

// Where to cut `part` when the table overflowed after a share `done` of the
// pass: at a rank that keeps about as many of its n-grams as, grown in
// proportion over the rest of the pass, fill 0.9 of the table. Found from a
// histogram of the ranks held, narrowed until it keeps at least one rank.
uint64_t cutOf(const NgramTable& table, Part part, double done, uint32_t n) {
  constexpr size_t kBuckets = 4096;
  const double keep = 0.9 * static_cast<double>(table.limit()) * std::min(1.0, done);
  for (;;) {
    const uint64_t width = (part.hi - part.lo + kBuckets - 1) / kBuckets;
    std::vector<size_t> counts(kBuckets, 0);
    table.forEach([&](const uint32_t* s, uint32_t) {
      const uint64_t h = hashOf(s, n);
      if (part.holds(h)) ++counts[(Part::rank(h) - part.lo) / width];
    });
    size_t kept = 0, b = 0;
    while (b < kBuckets && static_cast<double>(kept + counts[b]) <= keep) kept += counts[b++];
    if (b > 0) return part.lo + b * width;
    if (width == 1) return part.lo + 1;
    part.hi = part.lo + width;  // even the first bucket is too many: look into it
  }
}

}  // namespace

NgramCount countNgrams(uint32_t n, uint64_t min, size_t top, size_t tableBytes, uint64_t tokens,
                       const TokenPass& pass,
                       const std::function<bool(const uint32_t*, bool)>& wanted,
                       const std::function<bool(uint32_t, uint32_t)>& wordLess) {
  auto better = [&](const NgramRow& a, const NgramRow& b) {
    if (a.count != b.count) return a.count > b.count;
    for (uint32_t k = 0; k < n; ++k)
      if (a.ids[k] != b.ids[k]) return wordLess(a.ids[k], b.ids[k]);
    return false;
  };
  NgramCount out;
  std::vector<NgramRow>& best = out.rows;  // a heap, the worst on top
  NgramTable table(n, tableBytes);
  for (Part part; part.lo < Part{}.hi; part = Part{part.hi}) {
    table.clear();
    const bool countsKnown = out.passes > 0;
    std::array<uint32_t, kMaxNgram> ids{};  // the last n words, oldest first
    uint64_t j = 0;
    pass([&](uint32_t id) {
      std::copy(ids.begin() + 1, ids.begin() + n, ids.begin());
      ids[n - 1] = id;
      if (++j < n) return;
      if (!wanted(ids.data(), countsKnown)) return;
      const uint64_t h = hashOf(ids.data(), n);
      if (!part.holds(h)) return;
      table.add(ids.data(), h);
      if (!table.full()) return;
      const double done = tokens ? static_cast<double>(j) / static_cast<double>(tokens) : 1.0;
      part.hi = cutOf(table, part, done, n);
      table.keepOnly(part);
    });
    ++out.passes;
    table.forEach([&](const uint32_t* s, uint32_t count) {
      if (count < min) return;
      NgramRow r;
      std::copy(s, s + n, r.ids.begin());
      r.count = count;
      if (best.size() < top) {
        best.push_back(r);
        std::push_heap(best.begin(), best.end(), better);
      } else if (better(r, best.front())) {
        std::pop_heap(best.begin(), best.end(), better);
        best.back() = r;
        std::push_heap(best.begin(), best.end(), better);
      }
    });
  }
  std::sort_heap(best.begin(), best.end(), better);
  return out;
}

namespace {

// The n-grams of the corpus that `holds` (every one when kNone) as a report.
std::string report(Corpus& corpus, const std::string& node, const NgramOptions& o) {
  Lexicon lex;
  const uint32_t nodeId = node.empty() ? Lexicon::kNone : lex.add(node);
  const uint32_t n = o.n;
  const NgramCount c = countNgrams(
      n, o.min, o.top, o.tableBytes, corpus.tokens(), [&](const auto& fn) { lex.walk(corpus, fn); },
      [&](const uint32_t* ids, bool countsKnown) {
        if (nodeId != Lexicon::kNone && std::find(ids, ids + n, nodeId) == ids + n) return false;
        if (countsKnown)
          for (uint32_t k = 0; k < n; ++k)
            if (lex.count(ids[k]) < o.min) return false;
        return true;
      },
      [&](uint32_t a, uint32_t b) { return lex.word(a) < lex.word(b); });

  ViewTable t;
  const bool cluster = nodeId != Lexicon::kNone;
  t.header = {"rank", cluster ? "cluster" : "ngram"};
  t.text = {false, true};
  if (cluster) {
    t.header.push_back("position");
    t.text.push_back(true);
  }
  t.header.push_back("count");
  t.text.push_back(false);
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const NgramRow& r = c.rows[i];
    std::string words, at;
    for (uint32_t k = 0; k < n; ++k) {
      if (k > 0) words.push_back(' ');
      words.append(lex.word(r.ids[k]));
      if (r.ids[k] != nodeId) continue;
      if (!at.empty()) at.push_back(',');
      at.append(std::to_string(k + 1));
    }
    t.rows.push_back({std::to_string(i + 1), words});
    if (cluster) t.rows.back().push_back(at);
    t.rows.back().push_back(std::to_string(r.count));
  }
  if (o.tsv) return t.tsv();
  std::string what = std::to_string(n) + "-grams";
  if (cluster) what += " holding " + node;
  return what + " seen at least " + std::to_string(o.min) + " times in " + wordsText(lex.tokens()) +
         ", at most " + std::to_string(o.top) + " shown\n" + t.aligned();
}

}  // namespace

std::string ngramsReport(Corpus& corpus, const NgramOptions& o) {
  return report(corpus, "", o);
}

std::string clustersReport(Corpus& corpus, const std::string& node, const NgramOptions& o) {
  return report(corpus, node, o);
}

}  // namespace tallix::look
