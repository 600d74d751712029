// The merger: a loser tree over sorted runs, each read in chunks.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace tallix::index {

// Merging: a loser tree over the runs' current entries by (key, run number);
// each run's entries come in chunks from `fetch`.
//
// Keys are compared by offset-value codes: an entry's code against a base key
// not above it is (W - o) * 256 + the entry's byte at o, o the first offset at
// which they differ (0: equal). Two entries coded against the same base whose
// codes differ compare as their codes; only equal codes need the bytes past o.
// Every loser in the tree is coded against the winner of its match, so the
// losers on the path of the entry passed on are all coded against it, as is
// the next entry of its run.
class Merger {
 public:
  // The next chunk of a run's entries and their number, 0 when it is used up.
  // The chunk before is no longer read once the next is asked for.
  using Fetch = std::function<const uint8_t*(uint32_t run, uint32_t* count)>;
  Merger(uint32_t runs, Fetch fetch, uint32_t w)
      : fetch_(std::move(fetch)), w_(w), e_(w + 4), r_(runs), last_(w) {
    cursors_.resize(r_);
    cur_.resize(r_);
    code_.resize(r_);
    const std::vector<uint8_t> lowest(w, 0);
    for (uint32_t i = 0; i < r_; ++i) {
      cur_[i] = fetch_(i, &cursors_[i].inBuf);
      code_[i] = cursors_[i].inBuf ? codeOf(cur_[i], lowest.data()) : kDone;
    }
    tree_.resize(r_);
    std::vector<uint32_t> winner(2 * r_);
    for (uint32_t i = 0; i < r_; ++i) winner[r_ + i] = i;
    for (uint32_t node = r_ - 1; node >= 1; --node) {
      const uint32_t a = winner[2 * node], b = winner[2 * node + 1];
      winner[node] = match(a, b);
      tree_[node] = winner[node] == a ? b : a;
    }
    tree_[0] = r_ > 1 ? winner[1] : 0;
  }

  // Passes every entry on in merged order.
  template <typename Pass>
  void run(Pass&& pass) {
    uint32_t win = tree_[0];
    while (code_[win] != kDone) {
      pass(cur_[win]);
      step(win);
      if (code_[win] == 0) continue;  // an equal key of the same run stays ahead
      for (uint32_t node = (win + r_) / 2; node > 0; node /= 2) {
        const uint32_t other = tree_[node];
        if (match(win, other) == other) {
          tree_[node] = win;
          win = other;
        }
      }
    }
  }

 private:
  static constexpr uint32_t kDone = UINT32_MAX;  // the code of a used-up run

  struct Cursor {
    uint32_t inBuf = 0;  // entries of the current chunk
    uint32_t pos = 0;
  };

  // Steps run i to its next entry, coded against the one before.
  void step(uint32_t i) {
    Cursor& c = cursors_[i];
    const uint8_t* prev = cur_[i];
    if (++c.pos < c.inBuf) {
      cur_[i] += e_;
    } else {
      std::memcpy(last_.data(), prev, w_);
      prev = last_.data();
      cur_[i] = fetch_(i, &c.inBuf);
      c.pos = 0;
      if (c.inBuf == 0) {
        code_[i] = kDone;
        return;
      }
    }
    code_[i] = codeOf(cur_[i], prev);
  }

  // The first offset from `from` on at which the keys differ; W when none.
  uint32_t mismatch(const uint8_t* a, const uint8_t* b, uint32_t from) const {
    uint32_t i = from;
    for (; i + 8 <= w_; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<uint32_t>(std::countr_zero(x ^ y)) / 8;
    }
    for (; i < w_; ++i)
      if (a[i] != b[i]) return i;
    return w_;
  }

  uint32_t codeOf(const uint8_t* key, const uint8_t* base) const {
    const uint32_t o = mismatch(key, base, 0);
    return o == w_ ? 0 : (w_ - o) << 8 | key[o];
  }

  // Plays run a against run b, both coded against the same base: returns the
  // winner and codes the loser against it.
  uint32_t match(uint32_t a, uint32_t b) {
    if (code_[a] != code_[b]) return code_[a] < code_[b] ? a : b;
    if (code_[a] == 0 || code_[a] == kDone) return std::min(a, b);
    const uint32_t o = mismatch(cur_[a], cur_[b], w_ - (code_[a] >> 8) + 1);
    if (o == w_) {
      code_[std::max(a, b)] = 0;
      return std::min(a, b);
    }
    const bool aFirst = cur_[a][o] < cur_[b][o];
    const uint32_t loser = aFirst ? b : a;
    code_[loser] = (w_ - o) << 8 | cur_[loser][o];
    return aFirst ? a : b;
  }

  Fetch fetch_;
  const uint32_t w_;
  const size_t e_;
  const uint32_t r_;
  std::vector<Cursor> cursors_;
  std::vector<const uint8_t*> cur_;  // each run's current entry
  std::vector<uint32_t> code_;       // of each run's current entry
  std::vector<uint32_t> tree_;       // [0] the first winner, [1..r) the losers of the matches
  std::vector<uint8_t> last_;        // the entry passed on last, once its chunk is gone
};

}  // namespace tallix::index
