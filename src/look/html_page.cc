/*
 * Writes the whole look page as one HTML document: figures and charts as finished markup, then the
 * data as JavaScript constants, then the script that draws the list, contexts, barcodes and
 * collocates from them. writeHtmlPage() sets the order and sends everything to one PageOut as it
 * goes. TextPass reads t.txt once: run() writes the context segments while it fills the counters
 * that writeDispersions() and writeCollocates() print, so it has to come before both. WordRanks
 * maps a word to its rank and WordPlaces keeps where each rank occurs. The rank, counted from 0,
 * is the key that ties all the arrays and the markup together. The encodings written here are
 * undone in kScript, so the two sides change together.
 */
#include "look/html_page.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "look/bad_file.h"
#include "look/collocates.h"
#include "look/concordance.h"
#include "look/dispersion.h"
#include "look/list_stats.h"
#include "look/word_form.h"
#include "rt/strings.h"

namespace tallix::look {

namespace {

// Coordinates of the curve carry one decimal, a tenth of a unit in its 640 by 400 view box, which
// keeps the polyline short.
std::string num(double v) {
  return fixed(v, 1);
}

// Escapes for element content and for attributes in double quotes. A single quote passes
// unchanged, so the result must not go into an attribute quoted with one. Bytes of multi-byte
// characters are copied as they are.
std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Length of the UTF-8 sequence at s[i], 0 when it is none.
size_t utf8Length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3;
  // 0xF0 >> 3 is 30, so 4. A continuation byte such as 0x80 matches none of these and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of s counts as none; this test must precede the loop, which
  // would otherwise read past the end.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// The words of the list by their bytes: an open-addressed table of ranks,
// four bytes a slot, two thirds full at most.
class WordRanks {
 public:
  // Being above every rank, it also fails the test against the number of nodes in
  // TextPass::countSpan(), so a word outside the list is never taken for a node there.
  static constexpr uint32_t kNone = UINT32_MAX;

  // The extra slot keeps at least one slot empty, also for an empty list, and find() relies on
  // that to stop. Four words get 4 + 2 + 1 = 7 slots. The words are inserted without a test for
  // equality, as the list holds each one once.
  explicit WordRanks(const std::vector<ListEntry>& list)
      : list_(list), slots_(list.size() + list.size() / 2 + 1, 0) {
    for (uint32_t r = 0; r < list.size(); ++r) {
      size_t i = home(list[r].word);
      while (slots_[i] != 0) i = i + 1 == slots_.size() ? 0 : i + 1;
      // The rank is stored plus 1, since 0 marks an empty slot and rank 0 is a real word.
      slots_[i] = r + 1;
    }
  }

  // Walks from the home slot, wrapping at the end, until the word or an empty slot turns up. This
  // is right only because nothing is ever removed: a slot emptied later would cut the chain of
  // words placed after it.
  uint32_t find(std::string_view w) const {
    for (size_t i = home(w);; i = i + 1 == slots_.size() ? 0 : i + 1) {
      const uint32_t s = slots_[i];
      if (s == 0) return kNone;
      if (list_[s - 1].word == w) return s - 1;
    }
  }

 private:
  // The word's first slot: its hash scaled to the table.
  size_t home(std::string_view w) const {
    uint64_t h = 1469598103934665603ull;
    // The cast to unsigned char gives bytes above 127 the same value whether char is signed or
    // not.
    for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // The shifts and the second multiplication spread the bits, because the scaling below lets the
    // high bits of h choose the slot.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    // Takes h / 2^64 of the table's size without a division, so the result is below slots_.size().
    // With 7 slots, h = 2^63 gives slot 3. The product needs 128 bits.
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  }

  // Only ranks are kept in the slots and the words are read through this reference, so the list
  // must outlive the table and stay unchanged.
  const std::vector<ListEntry>& list_;
  std::vector<uint32_t> slots_;  // rank + 1; 0 for an empty slot
};

// The bytes of the text as the page shows them: control bytes as spaces.
std::string shownText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // One byte is replaced by one byte, so the offsets that writeSegments() measures on the raw
    // line still fit the text shown. Dropping or widening a control byte would shift every mark
    // after it.
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

// Where each word of the list occurs, in a few bytes a word. The ranks
// come in falling order of count, so the words of each kind below stand
// together:
// - a word of fewer than kBinsListed occurrences keeps the barcode bin of
//   each (a byte each, at a place its rank and count give);
// - a word of more keeps a bitmap of its bins, and its count in each part of
//   the text: a byte each below 255 occurrences, else four;
// - every word keeps how often it was met, up to 255.
// A bin lies in one part (kBarcodeBins is a multiple of kDispersionParts):
// the parts of a word of few occurrences come from its bins.
class WordPlaces {
 public:
  // Also the size of the group arrays below, which are indexed by count: a word stored bin by bin
  // has at most 24 occurrences.
  static constexpr uint64_t kBinsListed = 25;  // a bitmap's bytes, about
  // The division makes each bin fall wholly in one part, and the upper limit lets a bin number fit
  // in a byte.
  static_assert(kBarcodeBins % kDispersionParts == 0 && kBarcodeBins <= 256);

  // Splits the ranks into three runs: [0, wide_), [wide_, frequent_) and the rest. It reads the
  // falling order of the counts and would misplace words if the list were sorted otherwise. Counts
  // 300, 40, 3, 3, 1 give wide_ = 1 and frequent_ = 2.
  explicit WordPlaces(const std::vector<ListEntry>& list) : list_(list), met_(list.size(), 0) {
    while (wide_ < list.size() && list[wide_].count >= 255) ++wide_;
    frequent_ = wide_;
    while (frequent_ < list.size() && list[frequent_].count >= kBinsListed) ++frequent_;
    // Words of one count take equally many bytes, so one start for each count is enough to find
    // any of them. For counts 300, 40, 3, 3, 1, the group of count 3 starts at rank 2 and byte 0,
    // the group of count 1 at rank 4 and byte 6, and bins_ gets 7 bytes.
    uint64_t at = 0;
    for (size_t r = frequent_; r < list.size(); ++r) {
      const uint64_t c = list[r].count;
      if (r == frequent_ || c != list[r - 1].count) {
        groupStart_[c] = r;
        groupBase_[c] = at;
      }
      at += c;
    }
    bins_.assign(at, 0);
    bitmaps_.assign(frequent_ * kBitmapBytes, 0);
    wideParts_.assign(wide_ * kDispersionParts, 0);
    narrowParts_.assign((frequent_ - wide_) * kDispersionParts, 0);
  }

  // Occurrences of word r met so far, up to 255.
  uint8_t met(uint32_t r) const { return met_[r]; }

  // An occurrence of word r, the text's word i of n (i < n).
  void add(uint32_t r, uint64_t i, uint64_t n) {
    // As i is below n, the bin is below kBarcodeBins. The caller has to keep to that, since the
    // bin is used as an index without a further check.
    const auto bin = static_cast<uint8_t>(i * kBarcodeBins / n);
    uint8_t& m = met_[r];
    if (r >= frequent_) {
      // For these words m is the exact number met so far, and so the next free place. An
      // occurrence beyond the list's count is not stored, because its byte would belong to the
      // next word; it is only noted as a difference.
      if (m < list_[r].count)
        bins_[binsAt(r) + m] = bin;
      else
        differs_ = true;
    } else {
      bitmaps_[r * kBitmapBytes + bin / 8] |= static_cast<uint8_t>(1u << (bin % 8));
      // Rounding down to a bin and then to a part gives the same part as i * kDispersionParts / n
      // does directly, so the counts agree with those dispersionOf() makes from token indexes.
      const size_t part = bin / (kBarcodeBins / kDispersionParts);
      if (r < wide_) {
        // These counters have 32 bits and the text's token count fits in 32, so they hold true
        // totals, which agree() adds up.
        ++wideParts_[r * kDispersionParts + part];
      } else if (uint8_t& p = narrowParts_[(r - wide_) * kDispersionParts + part]; p < 255) {
        // The counter stops at 255 instead of wrapping to 0. A word of this kind is listed below
        // 255 times, so one that reaches the stop has been met too often, and agree() sees that
        // from met_.
        ++p;
      }
    }
    // Raised last, because the place of the bin above is the count before this occurrence.
    if (m < 255) ++m;
  }

  // True when every word was met as often as the list counts it.
  bool agree() const {
    if (differs_) return false;
    for (size_t r = 0; r < list_.size(); ++r) {
      // Below wide_ the list's count is at most 254, so a counter that stopped at 255 can never
      // look equal to it.
      uint64_t met = met_[r];
      if (r < wide_) {
        // met_ stops at 255 and says nothing exact about a word listed 255 times or more; the sum
        // of its parts does.
        met = 0;
        for (size_t k = 0; k < kDispersionParts; ++k) met += wideParts_[r * kDispersionParts + k];
      }
      if (met != list_[r].count) return false;
    }
    return true;
  }

  // Word r's bins, ascending and distinct, and its count in each part.
  void of(uint32_t r, std::vector<uint8_t>* bins,
          std::array<uint64_t, kDispersionParts>* parts) const {
    bins->clear();
    parts->fill(0);
    if (r >= frequent_) {
      // Reads as many bins as the list counts, so it is meant for after the pass, once agree() has
      // shown that all of them were filled. Before that, places not yet written would read as bin
      // 0.
      const uint8_t* b = &bins_[binsAt(r)];
      for (uint64_t k = 0; k < list_[r].count; ++k) {
        ++(*parts)[b[k] / (kBarcodeBins / kDispersionParts)];
        // Occurrences were added in text order, so equal bins stand side by side and a look at the
        // last one is enough to keep the result distinct and ascending.
        if (bins->empty() || bins->back() != b[k]) bins->push_back(b[k]);
      }
      return;
    }
    for (size_t b = 0; b < kBarcodeBins; ++b)
      if ((bitmaps_[r * kBitmapBytes + b / 8] >> (b % 8)) & 1)
        bins->push_back(static_cast<uint8_t>(b));
    for (size_t k = 0; k < kDispersionParts; ++k)
      (*parts)[k] = r < wide_ ? wideParts_[r * kDispersionParts + k]
                              : narrowParts_[(r - wide_) * kDispersionParts + k];
  }

 private:
  static constexpr size_t kBitmapBytes = (kBarcodeBins + 7) / 8;

  // For words of fewer than kBinsListed occurrences, that is r from frequent_ on; a larger count
  // would index past the group arrays. In a group of count 3 that starts at byte 0, the third word
  // begins at (2 - 0) * 3 = 6 when the group starts at rank 0.
  size_t binsAt(uint32_t r) const {
    const uint64_t c = list_[r].count;
    return groupBase_[c] + (r - groupStart_[c]) * c;
  }

  const std::vector<ListEntry>& list_;
  size_t wide_ = 0;                               // ranks of 255 occurrences or more
  size_t frequent_ = 0;                           // ranks of kBinsListed occurrences or more
  std::array<size_t, kBinsListed> groupStart_{};  // by count below kBinsListed: its first rank
  std::array<size_t, kBinsListed> groupBase_{};   // and where its words' bins begin
  std::vector<uint8_t> met_;
  std::vector<uint8_t> bins_;         // words of few occurrences, by rank: a bin each
  std::vector<uint8_t> bitmaps_;      // the others, by rank: a bit a bin
  std::vector<uint32_t> wideParts_;   // by rank, kDispersionParts counts
  std::vector<uint8_t> narrowParts_;  // by rank from wide_, kDispersionParts counts
  bool differs_ = false;              // a word of few occurrences met more often
};

// The pass over t.txt: the segments of the contexts written as each line
// is read; each word's occurrences counted against the list, by part of the
// text and on its barcode; the spans of the collocate nodes counted.
class TextPass {
 public:
  // Members are initialised in the order of their declaration, not of this list: words_ must stay
  // declared before nodes_, and both before together_, whose size is their product. The ring's
  // size is rounded up to a power of two so that a mask can replace the remainder.
  TextPass(Corpus& corpus, PageOut& out)
      : corpus_(corpus),
        out_(out),
        words_(corpus.list().size()),
        ranks_(corpus.list()),
        places_(corpus.list()),
        nodes_(collocateNodes(words_)),
        together_(nodes_ * words_, 0),
        ring_(std::bit_ceil(size_t{kSpan.left} + kSpan.right + 1), WordRanks::kNone) {}

  size_t nodes() const { return nodes_; }

  // Writes the segments, as the elements of a JSON array. Throws BadFile
  // when the text's words are not those of the list and words.dbf.
  void run() {
    TextLines& text = corpus_.text();
    const uint64_t n = corpus_.tokens();
    for (uint64_t no = 1; no <= text.lineCount(); ++no) {
      const std::string_view line = text.line(no);
      hits_.clear();
      for (const Occurrence& o : occurrencesIn(line)) {
        const uint32_t r = ranks_.find(o.word);  // kNone: a word the stop words took out
        // Words beyond the count of words.dbf are counted but not entered, which keeps the index
        // below n for add(); the check after the loop then rejects the text. A word that stop
        // words took out is passed to span() too, since it holds a position and so keeps the
        // distances those of the text.
        if (tokens_ < n) span(r);
        if (r != WordRanks::kNone && tokens_ < n) {
          // met() is asked before add(), so it tells how many came earlier and the first
          // kPageContexts are kept. As met() stops at 255, that limit may not be set above 255.
          if (places_.met(r) < kPageContexts) hits_.push_back(Hit{r, o.begin, o.end});
          places_.add(r, tokens_, n);
        }
        // Counts words missing from the list as well, because words.dbf holds a record for them
        // and n includes them.
        ++tokens_;
      }
      if (!hits_.empty()) writeSegments(no, line);
    }
    // Both tests are needed: the totals can agree while the words differ, and places_ knows
    // nothing of words outside the list. The segments have already gone to out_ by now, so a throw
    // here leaves the page unfinished.
    if (tokens_ != n || !places_.agree()) {
      const std::string& name = text.fileName();
      // The five bytes cut off are the name t.txt, which leaves the directory in front:
      // "run/t.txt" gives "run/words.dbf".
      throw BadFile{name, "not from the same run as " + name.substr(0, name.size() - 5) +
                              "words.dbf (its words are not those counted)"};
    }
    // The spans of the last words, cut at the text's end.
    for (uint64_t c = tokens_ > kSpan.right ? tokens_ - kSpan.right : 0; c < tokens_; ++c)
      countSpan(c, tokens_ - 1);
  }

  // Each word's [range, Juilland's D, "barcode"], as the elements of a JSON
  // array: the barcode's bins in order, six to a character of kCode, or
  // (when shorter) "~" and two characters for each bin holding the word.
  void writeDispersions() {
    // To be called after run(), when the places of all words are complete. One set of buffers
    // serves all words, so a long list does not allocate anew for each.
    const uint64_t n = corpus_.tokens();
    std::vector<uint32_t> indexes;
    std::vector<uint8_t> bins;
    std::array<uint64_t, kDispersionParts> parts;
    std::string code;
    for (uint32_t r = 0; r < words_; ++r) {
      places_.of(r, &bins, &parts);
      // dispersionOf reads only the part each index falls in: each part's
      // first token index stands for the word's occurrences there.
      indexes.clear();
      // The first index of part k is k * n / kDispersionParts rounded up. With 25 tokens, part 1
      // starts at (25 + 9) / 10 = 3, and dispersionOf() maps 3 back to 30 / 25 = 1. A part with no
      // occurrences inserts nothing.
      for (size_t k = 0; k < kDispersionParts; ++k)
        indexes.insert(indexes.end(), parts[k],
                       static_cast<uint32_t>((k * n + kDispersionParts - 1) / kDispersionParts));
      const Dispersion d = dispersionOf(indexes, n);
      // The sign "~" is not in kCode, so the script can tell this form by its first character. Bin
      // 70 becomes "BG": 70 / 64 = 1 and 70 % 64 = 6.
      std::string sparse = "~";
      for (uint8_t b : bins) sparse += {kCode[b / 64], kCode[b % 64]};
      // The characters first serve as plain six-bit numbers, lowest bit for the lowest bin, and
      // are turned into letters only when all bits are set. Bin 8 sets bit 2 of character 1, value
      // 4, which is written as "E". The size is rounded up so that the last bins get a character
      // even when six does not divide their number.
      code.assign((kBarcodeBins + 5) / 6, 0);
      for (uint8_t b : bins) code[b / 6] = static_cast<char>(code[b / 6] | 1 << (b % 6));
      for (char& c : code) c = kCode[static_cast<size_t>(c)];
      out_ << (r == 0 ? "\n[" : ",\n[");
      // D is 0 at least; a rounding below (one part) is shown as 0.
      out_.num(d.range) << ',' << fixed(std::max(0.0, d.juillandD), 2) << ",\""
                        << (sparse.size() < code.size() ? sparse : code) << "\"]";
    }
  }

  // For each node (the top words, by rank), its collocates by log-Dice as
  // [rank, observed, log-Dice, ...], as the elements of a JSON array.
  void writeCollocates() {
    // Needs the counts that run() leaves in together_, including those of the last words of the
    // text, which are added after its loop.
    const auto& list = corpus_.list();
    const CollocateOptions o;
    struct Row {
      uint32_t rank;
      uint64_t observed;
      double score;
    };
    std::vector<Row> rows;
    for (size_t node = 0; node < nodes_; ++node) {
      // The best kPageCollocates so far, best first: higher log-Dice, then the word.
      rows.clear();
      // Words in the list are distinct, so two rows never tie fully, and the rows chosen do not
      // depend on the order in which the candidates come.
      auto better = [&](const Row& a, const Row& b) {
        if (a.score != b.score) return a.score > b.score;
        return list[a.rank].word < list[b.rank].word;
      };
      // The node's counts are one row of a flat table, words_ long. The node's own column is in
      // it: a word can be its own collocate when it occurs again within the span.
      const uint32_t* together = &together_[node * words_];
      for (uint32_t c = 0; c < words_; ++c) {
        if (together[c] < o.min) continue;
        // The last argument is the full width of the span, both sides together, matching the
        // positions countSpan() visits around a node away from the ends of the text.
        const CollocateStats st = collocateStats(together[c], list[node].count, list[c].count,
                                                 corpus_.tokens(), kSpan.left + kSpan.right);
        const Row row{c, together[c], st.logDice};
        // Once the rows are full, a candidate must beat the worst one kept. The worst is dropped
        // before the new row goes to its sorted place, so rows never grows past kPageCollocates
        // and no sort of all words is needed.
        if (rows.size() == kPageCollocates && !better(row, rows.back())) continue;
        if (rows.size() == kPageCollocates) rows.pop_back();
        rows.insert(std::upper_bound(rows.begin(), rows.end(), row, better), row);
      }
      const size_t top = rows.size();
      out_ << (node == 0 ? "\n[" : ",\n[");
      // Three numbers for each collocate follow one another without inner brackets, and the script
      // steps through them by threes. The order comes from the full score; only the printed value
      // is rounded to two decimals.
      for (size_t i = 0; i < top; ++i) {
        if (i) out_ << ',';
        out_.num(rows[i].rank) << ',';
        out_.num(rows[i].observed) << ',' << fixed(rows[i].score, 2);
      }
      out_ << ']';
    }
  }

 private:
  // Inside this class the name hides the Hit of corpus.h, which holds a record and a line instead
  // of a rank and bytes.
  struct Hit {
    uint32_t rank;
    size_t begin, end;  // bytes of the line
  };
  // A character's position is its value. The script's CODE has to hold the same characters in the
  // same order, or barcodes are drawn in the wrong places.
  static constexpr std::string_view kCode =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Two characters of the sparse form can tell 64 * 64 bins apart.
  static_assert(kBarcodeBins <= 64 * 64);
  // The defaults of the options, as in writeCollocates(). The page says "on either side" and
  // prints left alone, so its wording holds only while left and right are equal.
  static constexpr CollocateOptions kSpan{};

  // How many of the top words get collocates: their counts, a word of the
  // list by each node, stay within kCollocateBytes.
  static size_t collocateNodes(size_t words) {
    // An empty list would divide by zero below.
    if (words == 0) return 0;
    // One node costs four bytes for each word of the list. With a limit of 1,000,000 bytes, 1,000
    // words would allow 250 nodes. A very long list can bring the number down to 0; the script
    // then points to the command for every word.
    return std::min({kPageCollocateNodes, words, kCollocateBytes / (sizeof(uint32_t) * words)});
  }

  // The token at tokens_, of rank r: a node's span is counted once the
  // words to its right have come.
  void span(uint32_t r) {
    // The mask works as a remainder because the ring's size is a power of two: in a ring of 16,
    // token 17 takes slot 1.
    ring_[tokens_ & (ring_.size() - 1)] = r;
    // Token c is counted when token c + right arrives, so the first words that come only fill the
    // ring. The last right tokens never get that far here, and run() counts them after its loop;
    // together each token is counted once as a centre.
    if (tokens_ >= kSpan.right) countSpan(tokens_ - kSpan.right, tokens_);
  }
  // The span of the token at c, when it is a node: the listed words at
  // c - left to last, but c itself.
  void countSpan(uint64_t c, uint64_t last) {
    const size_t mask = ring_.size() - 1;
    const uint32_t node = ring_[c & mask];
    // Leaves at once for words ranked below the nodes and for kNone, so the loop below runs for
    // the top words alone.
    if (node >= nodes_) return;
    uint32_t* together = &together_[size_t{node} * words_];
    // The ring holds at least left + right + 1 tokens, so none from c - left to last has been
    // overwritten yet. Near the start the span is cut at token 0, as the subtraction would wrap
    // below it.
    for (uint64_t p = c >= kSpan.left ? c - kSpan.left : 0; p <= last; ++p) {
      const uint32_t r = ring_[p & mask];
      // Only the position c is left out, not the word: another occurrence of the node's own word
      // in the span is counted.
      if (p != c && r != WordRanks::kNone) ++together[r];
    }
  }

  // The hits of line no, their windows merged where they touch.
  void writeSegments(uint64_t no, std::string_view line) {
    size_t i = 0;
    while (i < hits_.size()) {
      // The first hit sets the left edge and later ones only move the right edge, which relies on
      // the hits standing in the order of the line.
      size_t from = 0, to = 0, j = i;
      for (; j < hits_.size(); ++j) {
        const Context c = contextOf(line, hits_[j].begin, hits_[j].end, kContextColumns);
        // The context's two sides are used for their lengths only, which turn the hit's bytes into
        // the window's edges in the line.
        const size_t b = hits_[j].begin - c.left.size(), e = hits_[j].end + c.right.size();
        // A window that starts exactly where the last one ends still joins it; one byte further
        // starts a new segment. Overlapping text is thus stored once. The test on j lets the first
        // hit always in, so each round of the outer loop moves forward.
        if (j > i && b > to) break;
        if (j == i) from = b;
        to = std::max(to, e);
      }
      const std::string_view seg = line.substr(from, to - from);
      // Lines count from 1, so 0 means that no segment has been written and no comma is due.
      out_ << (lastLine_ == 0 ? "\n[" : ",\n[");
      out_.num(no - lastLine_) << ',' << jsonString(shownText(seg));
      lastLine_ = no;
      for (size_t k = i; k < j; ++k) {
        const Hit& h = hits_[k];
        // JavaScript indexes strings by UTF-16 units, so byte offsets would drift after any
        // character outside ASCII. The count is taken on the raw line, which shownText() and
        // jsonString() turn into a string of the same number of units.
        const size_t offset = utf16Length(line.substr(from, h.begin - from));
        out_ << ',';
        out_.num(h.rank) << ',';
        // Only byte lengths are compared. When they are equal the length is left out, and the
        // script takes that of the word in WORDS.
        if (h.end - h.begin == corpus_.list()[h.rank].word.size()) {
          out_.num(offset);  // the bytes of the word itself: its length is the word's
        } else {
          out_ << '-';
          // The sign announces that a length follows. One is added because offset 0 could carry no
          // sign: 0 is written as -1 and 5 as -6, and the script undoes it.
          out_.num(offset + 1) << ',';
          out_.num(utf16Length(line.substr(h.begin, h.end - h.begin)));
        }
      }
      out_ << ']';
      i = j;
    }
  }

  Corpus& corpus_;
  PageOut& out_;
  const size_t words_;
  WordRanks ranks_;
  uint64_t tokens_ = 0;    // words of the text met
  uint64_t lastLine_ = 0;  // of the segment written last
  WordPlaces places_;
  const size_t nodes_;
  std::vector<uint32_t> together_;  // by node, a count by rank: in the node's spans
  std::vector<uint32_t> ring_;      // ranks of the last left + right + 1 tokens (or more)
  std::vector<Hit> hits_;           // of the line at hand
};

// The top words as rows of a bar chart: label, bar, count.
void writeBars(const std::vector<ListEntry>& list, PageOut& out) {
  const size_t n = std::min(kPageChartWords, list.size());
  if (n == 0) {
    // Without words there is no element named bars; the script tests for that before it attaches
    // its handlers.
    out << "<p>No words.</p>";
    return;
  }
  // The list is in falling order of count, so its first entry is the longest bar and no width
  // passes 100 %. A count of 50 under a top count of 200 gives 25.00 %.
  const double top = static_cast<double>(list[0].count);
  out << "<div id=\"bars\" role=\"group\" aria-label=\"the top words by count\">";
  for (size_t i = 0; i < n; ++i) {
    // Escaped once here and used three times below, in two attributes and as the text.
    const std::string w = escapeHtml(list[i].word);
    const std::string count = std::to_string(list[i].count);
    const double pct = 100.0 * static_cast<double>(list[i].count) / top;
    // One bar alone is in the tab order at first, and the script moves that place along with the
    // arrow keys. data-i is the index into WORDS, which show() takes.
    out << "<div class=\"bar\" role=\"button\" tabindex=\"" << (i == 0 ? "0" : "-1")
        << "\" data-i=\"" << std::to_string(i) << "\" aria-label=\"" << w << ", " << count
        << "\"><span class=\"w\" title=\"" << w << "\">" << w
        << "</span><span class=\"t\"><span class=\"f\" style=\"width:" << fixed(pct, 2)
        << "%\"></span></span><span class=\"c\">" << count << "</span></div>";
  }
  out << "</div>";
}

// The counts by rank on log-log axes: a polyline through the ranks at
// about 400 log-spaced places, the last rank included.
void writeCurve(const std::vector<ListEntry>& list, PageOut& out) {
  // The code below reads list[0]. The script copes with a page that has no curve.
  if (list.empty()) {
    out << "<p>No words.</p>";
    return;
  }
  // The width of 640 appears again in the script's fitCurve(), which scales the labels by it;
  // change both together.
  const int W = 640, H = 400, L = 64, B = 44, T = 12, R = 16;
  // Taking 10 at least keeps the logarithm at 1 or more, so that a list of one word, or one where
  // no count passes 1, does not divide by zero in X or Y.
  const double maxRank = std::log10(std::max<double>(10, static_cast<double>(list.size())));
  const double maxCount = std::log10(std::max<double>(10, static_cast<double>(list[0].count)));
  // The axes end at whole powers of ten: 2,500 words have a logarithm of about 3.4, so the axis
  // runs to 4.
  const double xr = std::ceil(maxRank), yr = std::ceil(maxCount);
  // X runs from 64 at rank 1 to 640 - 16 = 624 at the axis end.
  auto X = [&](double lr) { return L + (W - L - R) * lr / xr; };
  // SVG counts y downwards, hence the subtraction: a count of 1 lies at 400 - 44 = 356 and the top
  // of the axis at 12.
  auto Y = [&](double lc) { return H - B - (H - B - T) * lc / yr; };
  std::string s = "<svg id=\"curve\" viewBox=\"0 0 " + std::to_string(W) + " " + std::to_string(H) +
                  "\" role=\"img\" aria-label=\"rank-frequency curve\">";
  // One line and one label for each power of ten, both ends included, as the bounds are whole
  // numbers.
  for (int k = 0; k <= static_cast<int>(xr); ++k) {
    s += "<line class=\"grid\" x1=\"" + num(X(k)) + "\" y1=\"" + num(Y(0)) + "\" x2=\"" +
         num(X(k)) + "\" y2=\"" + num(Y(yr)) + "\"/>";
    s += "<text x=\"" + num(X(k)) + "\" y=\"" + num(H - B + 18) + "\" text-anchor=\"middle\">1e" +
         std::to_string(k) + "</text>";
  }
  for (int k = 0; k <= static_cast<int>(yr); ++k) {
    s += "<line class=\"grid\" x1=\"" + num(X(0)) + "\" y1=\"" + num(Y(k)) + "\" x2=\"" +
         num(X(xr)) + "\" y2=\"" + num(Y(k)) + "\"/>";
    s += "<text x=\"" + num(L - 6) + "\" y=\"" + num(Y(k) + 4) + "\" text-anchor=\"end\">1e" +
         std::to_string(k) + "</text>";
  }
  s += "<text x=\"" + num(X(xr / 2)) + "\" y=\"" + num(H - 4) +
       "\" text-anchor=\"middle\">rank</text>";
  // The label turns about its own anchor point, so the same y is given to the text and to the
  // rotation; otherwise it would swing away from the axis.
  s += "<text x=\"16\" y=\"" + num(Y(yr / 2)) + "\" transform=\"rotate(-90 16 " + num(Y(yr / 2)) +
       ")\" text-anchor=\"middle\">count</text>";
  s += "<polyline class=\"zipf\" points=\"";
  size_t last = 0;
  const double n = static_cast<double>(list.size());
  for (int i = 0; i <= 400; ++i) {
    // Step i stands for rank n^(i / 400), from 1 at i = 0 to n at i = 400, which spaces the points
    // evenly on the logarithmic axis.
    size_t rank = static_cast<size_t>(std::llround(std::pow(n, i / 400.0)));
    // At low ranks many steps round to the same rank: with 10 words, steps 0 to 70 all give 1.
    // Repeats are skipped, so a short list gets one point a word and ranks only rise.
    if (rank <= last) continue;
    last = rank;
    // Ranks count from 1 here and list positions from 0. The count must be at least 1 for its
    // logarithm to lie on the axis.
    const double c = static_cast<double>(list[rank - 1].count);
    s += num(X(std::log10(static_cast<double>(rank)))) + "," + num(Y(std::log10(c))) + " ";
  }
  out << s << "\"/></svg>";
}

// Goes between the style tags unescaped, so it may not contain a closing style tag. Its class
// names and ids are those written by writeBars(), writeCurve(), writeHtmlPage() and the script.
// The limit of 800 pixels also stands in the script's matchMedia call, which decides where the
// contexts are placed; both must name the same width.
constexpr std::string_view kStyle = R"CSS(
*{box-sizing:border-box}
body{font-family:system-ui,sans-serif;margin:0;padding:0 1rem 2rem;color:#222;background:#fafafa}
main{max-width:1400px;margin:auto}h1{font-size:1.4rem}h2{font-size:1.1rem;margin:1rem 0 .5rem}
.stats{display:flex;flex-wrap:wrap;gap:.5rem}.stat{background:#fff;border:1px solid #ddd;
border-radius:6px;padding:.4rem .7rem;flex:1 1 10rem;min-width:0}.stat span{display:block;
font-size:.8rem;color:#555}.stat b{display:block;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.stat small{color:#555}
.layout{display:grid;grid-template-columns:minmax(0,3fr) minmax(0,2fr);gap:1rem;align-items:start}
#side{position:sticky;top:0;max-height:100vh;overflow:auto}
figure{margin:0 0 1rem;background:#fff;border:1px solid #ddd;border-radius:6px;padding:.5rem}
figure h2{margin-top:0}
#bars{display:grid;grid-template-columns:minmax(0,1fr);gap:2px}.bar{display:grid;grid-template-columns:minmax(3em,9em) minmax(0,1fr) 6em;
gap:.4rem;align-items:center;font-size:.75rem;cursor:pointer;border-radius:3px}
.bar .w{overflow:hidden;text-overflow:ellipsis;white-space:nowrap;text-align:right}
.bar .t{height:12px}.bar .f{display:block;height:100%;min-width:1px;background:#4a78b5}
.bar .c,td{font-variant-numeric:tabular-nums}.bar:hover .f,.bar.sel .f{background:#e07b39}
.bar:hover,.bar.sel{background:#f3f0ea}
:focus-visible{outline:2px solid #1a5fb4;outline-offset:1px}
#curve{width:100%;height:auto;font-size:12px}.grid{stroke:#ddd}
.zipf{fill:none;stroke:#c0392b;stroke-width:2}
label{display:block;font-weight:600;margin-bottom:.2rem}
input[type=search]{font-size:1rem;padding:.4rem;width:100%}
.hint{font-size:.8rem;color:#555;margin:.25rem 0}#msg{margin:.4rem 0}#msg.err{color:#b00020;font-weight:600}
.tools{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center;margin:.4rem 0}
button{font:inherit;font-size:.9rem;padding:.25rem .6rem;cursor:pointer}
table{border-collapse:collapse;width:100%;background:#fff;table-layout:fixed;font-size:.9rem}
col.r{width:4.2em}col.c{width:6.6em}col.p{width:6.6em}
td,th{padding:.15rem .4rem;border-bottom:1px solid #eee;text-align:right;overflow:hidden;
text-overflow:ellipsis;white-space:nowrap}td:nth-child(2),th:nth-child(2){text-align:left}
th button{font-weight:600;background:none;border:0;padding:0;width:100%;text-align:inherit}
th[aria-sort=ascending] button::after{content:" \25B2"}th[aria-sort=descending] button::after{content:" \25BC"}
tbody tr{cursor:pointer}tbody tr:hover{background:#eef}tbody tr.sel{background:#ffe9c7}
tr.detail,tr.detail:hover{cursor:auto;background:#fafafa}tr.detail>td{white-space:normal;text-align:left;
padding:.4rem 0}
#ctx{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.5rem}
#ctx h2{margin-top:0;overflow-wrap:anywhere}#kwsum,#kwnote{font-size:.85rem;margin:.3rem 0}
.kwic{font-family:ui-monospace,monospace;font-size:.8rem;margin:.4rem 0}
.kl{display:flex;gap:.6ch;white-space:pre;line-height:1.5}.kl .n{flex:0 0 7ch;text-align:right;color:#777;
padding-right:.6ch;border-right:1px solid #ddd}
.kl .l{flex:1 1 0;min-width:0;overflow:hidden;display:flex;justify-content:flex-end;
-webkit-mask-image:linear-gradient(to right,transparent,#000 3ch);mask-image:linear-gradient(to right,transparent,#000 3ch)}
.kl .l span{flex:none}.kl .k{flex:0 1 auto;max-width:40%;overflow:hidden;text-overflow:ellipsis;color:#c0392b}
.kl .r{flex:1 1 0;min-width:0;overflow:hidden;text-overflow:ellipsis}
code{overflow-wrap:anywhere}h3{font-size:.95rem;margin:.8rem 0 .3rem}
.barcode{display:block;width:100%;height:28px;background:#f4f4f4}.barcode rect{fill:#2c5d99}
.barcode line{stroke:#fff;stroke-width:.4}.ends{display:flex;justify-content:space-between;font-size:.75rem;
color:#555}
.coll{display:flex;flex-wrap:wrap;gap:.3rem .8rem;padding:0;margin:.3rem 0;list-style:none;font-size:.85rem}
.coll li{display:flex;align-items:baseline;gap:.3rem;max-width:100%;min-width:0}
.coll button{font-weight:600;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;min-width:0;
padding:.05rem .4rem;border:1px solid #c8c8c8;border-radius:4px;background:#f6f8fb;color:#1a4f8f}
.coll span{color:#555;white-space:nowrap}
@media (max-width:800px){.layout{grid-template-columns:minmax(0,1fr)}#side{position:static;max-height:none}
body{padding:0 .5rem 2rem}.kl .n{flex-basis:5ch}}
)CSS";

// Runs as the end of the script element whose start writeHtmlPage() writes, so TOTAL, WORDS, SEG,
// DISP, COLL and the limits must be defined before it, and it may not contain a closing script
// tag. It first turns the line distances in SEG into line numbers and builds CTX, each word's
// contexts, which show() later cuts out of the segments. On a narrow window the contexts may sit
// in a row of the table; render() calls home() to move them back before it replaces the rows,
// which would otherwise remove them from the page.
constexpr std::string_view kScript = R"JS(
"use strict";
const $=id=>document.getElementById(id);
const PAGE_ROWS=500;
const esc=s=>s.replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;').replace(/"/g,'&quot;');
// x with d decimals as printf("%.*f") gives it: the exact value rounded, a tie to even.
function fixed(x,d){
  let s=x.toFixed(d);
  const y=x*2**(d+1),c=s.charCodeAt(s.length-1);
  if(Number.isInteger(y)&&y%2!==0&&c%2===1)s=s.slice(0,-1)+String.fromCharCode(c-1);
  return s;
}
const perMillion=c=>TOTAL?1e6*c/TOTAL:0;
// Each word's contexts: [segment, offset, length] after one another.
const CTX=WORDS.map(()=>[]);
// A segment is [lines after the segment before, text, then for each
// occurrence its rank and offset, the offset as -(offset + 1) and a length
// when the occurrence is not the bytes of its word].
for(let s=0,line=0;s<SEG.length;s++){
  const g=SEG[s];
  g[0]=line+=g[0];
  for(let k=2;k<g.length;k+=2){
    const r=g[k];
    if(g[k+1]<0){CTX[r].push(s,-g[k+1]-1,g[k+2]);k++;}else CTX[r].push(s,g[k+1],WORDS[r][0].length);
  }
}

// The list: filtered, sorted, PAGE_ROWS more at a time.
const rows=$('rows'),filter=$('filter'),msg=$('msg'),more=$('more');
let view=[],limit=PAGE_ROWS,sortKey='rank',sortDir=1,current=-1;
// A test of a word for the filter's text: plain text is found anywhere in a
// word; with * (any letters) or ? (one) it must match the whole word; between
// two slashes it is a regular expression. Case does not matter.
function matcher(q){
  if(!q)return{test:()=>true};
  if(q.length>1&&q[0]==='/'&&q[q.length-1]==='/'){
    try{const re=new RegExp(q.slice(1,-1),'i');return{test:w=>re.test(w)};}
    catch(e){return{error:'Not a regular expression: '+e.message}}
  }
  const u=q.toUpperCase();
  if(/[*?]/.test(u)){
    const re=new RegExp('^'+u.replace(/[.+^${}()|[\]\\]/g,'\\$&').replace(/\*/g,'.*').replace(/\?/g,'.')+'$');
    return{test:w=>re.test(w)};
  }
  return{test:w=>w.includes(u)};
}
const KEYS={rank:[(a,b)=>a-b,1],word:[(a,b)=>WORDS[a][0]<WORDS[b][0]?-1:WORDS[a][0]>WORDS[b][0]?1:a-b,1],
  count:[(a,b)=>WORDS[a][1]-WORDS[b][1]||b-a,-1],pm:[(a,b)=>WORDS[a][1]-WORDS[b][1]||b-a,-1]};
function compute(){
  const m=matcher(filter.value.trim());
  filter.setAttribute('aria-invalid',m.error?'true':'false');
  view=[];
  if(m.error){msg.textContent=m.error;msg.className='err';return;}
  for(let i=0;i<WORDS.length;i++)if(m.test(WORDS[i][0]))view.push(i);
  if(sortKey!=='rank'||sortDir!==1){const f=KEYS[sortKey][0];view.sort((a,b)=>sortDir*f(a,b));}
  msg.className='';
}
function rowHtml(i){
  const [w,c]=WORDS[i],e=esc(w);
  return '<tr data-i="'+i+'" tabindex="-1"'+(i===current?' class="sel"':'')+'><td>'+(i+1)+'</td><td title="'+e+'">'+e+'</td><td>'+c+'</td><td>'+perMillion(c).toFixed(1)+'</td></tr>';
}
function render(){
  if(detail)home();
  rows.innerHTML=view.slice(0,limit).map(rowHtml).join('');
  const first=rows.querySelector('tr.sel')||rows.firstElementChild;
  if(first)first.tabIndex=0;
  more.hidden=view.length<=limit;
  if(msg.className!=='err')msg.textContent=view.length+' of '+WORDS.length+' words'+(view.length>limit?', the first '+limit+' shown':'');
}
function refresh(){limit=PAGE_ROWS;compute();render();}
filter.addEventListener('input',refresh);
more.addEventListener('click',()=>{limit+=PAGE_ROWS;render();});
for(const b of document.querySelectorAll('th button'))b.addEventListener('click',()=>{
  const k=b.dataset.k;
  if(k===sortKey)sortDir=-sortDir;else{sortKey=k;sortDir=KEYS[k][1];}
  for(const th of document.querySelectorAll('th'))th.setAttribute('aria-sort',th.firstChild.dataset.k===sortKey?(sortDir>0?'ascending':'descending'):'none');
  refresh();
});

// Rows and bars from the keyboard: one of each in the tab order, arrows move, Enter or Space shows.
function roving(box,sel,open){
  box.addEventListener('keydown',e=>{
    const item=e.target;
    if(!item.matches(sel)||!box.contains(item))return;
    if(e.key==='Enter'||e.key===' '){e.preventDefault();open(item);return;}
    const all=[...box.querySelectorAll(sel)],at=all.indexOf(item);
    const to={ArrowDown:at+1,ArrowRight:at+1,ArrowUp:at-1,ArrowLeft:at-1,Home:0,End:all.length-1,PageDown:at+10,PageUp:at-10}[e.key];
    if(to===undefined)return;
    e.preventDefault();
    const next=all[Math.max(0,Math.min(all.length-1,to))];
    item.tabIndex=-1;next.tabIndex=0;next.focus();
  });
  box.addEventListener('click',e=>{const item=e.target.closest(sel);if(item&&box.contains(item))open(item);});
}
const bars=$('bars');
roving(rows,'tr[data-i]',tr=>show(+tr.dataset.i,tr));
if(bars)roving(bars,'.bar',g=>show(+g.dataset.i,g));

// The contexts: beside the list on a wide window; on a narrow one under the
// clicked row or bar; and in view.
const ctx=$('ctx'),side=$('side'),narrow=matchMedia('(max-width:800px)');
let detail=null;
function home(){
  if(ctx.parentNode!==side)side.appendChild(ctx);
  if(detail){detail.remove();detail=null;}
}
function place(from){
  if(!narrow.matches||!from){home();return;}
  if(from.tagName!=='TR'){home();from.after(ctx);return;}
  if(!detail){detail=document.createElement('tr');detail.className='detail';detail.innerHTML='<td colspan="4"></td>';}
  from.after(detail);detail.firstChild.appendChild(ctx);
}
narrow.addEventListener('change',home);
// A word's barcode: the bins of the text that hold it, from its code.
const CODE='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
function bins(code){
  const out=[];
  if(code[0]==='~'){for(let k=1;k<code.length;k+=2)out.push(CODE.indexOf(code[k])*64+CODE.indexOf(code[k+1]));return out;}
  for(let k=0;k<code.length;k++){const v=CODE.indexOf(code[k]);for(let j=0;j<6;j++)if(v>>j&1)out.push(k*6+j);}
  return out;
}
function dispersion(i){
  const [range,d,code]=DISP[i],b=bins(code);
  let marks='';
  for(let k=0;k<b.length;){let e=k;while(e+1<b.length&&b[e+1]===b[e]+1)e++;marks+='<rect x="'+b[k]+'" width="'+(b[e]-b[k]+1)+'" height="10"/>';k=e+1;}
  for(let k=1;k<PARTS;k++)marks+='<line x1="'+k*BARCODE_BINS/PARTS+'" x2="'+k*BARCODE_BINS/PARTS+'" y1="0" y2="10"/>';
  return '<h3>Where it occurs</h3><svg class="barcode" viewBox="0 0 '+BARCODE_BINS+' 10" preserveAspectRatio="none" role="img" aria-label="its occurrences along the text, in '+range+' of '+PARTS+' parts">'+marks+'</svg>'
    +'<div class="ends"><span>start of the text</span><span>end</span></div>'
    +'<p class="hint">In '+range+' of the text&#39;s '+PARTS+' equal parts; Juilland&#39;s D '+d.toFixed(2)+' (1 spread evenly, 0 all in one part).</p>';
}
function collocates(i){
  const w=esc(shellWord(WORDS[i][0]));
  const run=' run <code>tallix-look --collocates '+w+'</code>.';
  if(i>=COLLOCATE_NODES)return '<h3>Collocates</h3><p class="hint">This page holds the collocates of the top '+COLLOCATE_NODES+' words; for this word&#39;s,'+run+'</p>';
  const c=COLL[i];
  if(!c.length)return '<h3>Collocates</h3><p class="hint">No word of the list stands within '+SPAN+' words of it '+MIN_SEEN+' times or more.</p>';
  let h='<h3>Collocates</h3><p class="hint">The top '+c.length/3+' by log-Dice: words within '+SPAN+' words on either side, seen there '+MIN_SEEN+' times or more (times seen, log-Dice). For all of them,'+run+'</p><ol class="coll">';
  for(let k=0;k<c.length;k+=3){const e=esc(WORDS[c[k]][0]);h+='<li><button type="button" data-w="'+c[k]+'" title="'+e+'">'+e+'</button> <span>'+c[k+1]+', '+c[k+2].toFixed(2)+'</span></li>';}
  return h+'</ol>';
}
$('coll').addEventListener('click',e=>{const b=e.target.closest('button[data-w]');if(b)show(+b.dataset.w,anchor,true);});
function shellWord(w){return /^[A-Z0-9]+$/.test(w)?w:"'"+w+"'";}
let anchor=null;  // the row or bar the contexts were last placed by
function show(i,from,stay){
  current=i;anchor=from;
  for(const el of document.querySelectorAll('.sel'))el.classList.remove('sel');
  for(const el of document.querySelectorAll('[data-i="'+i+'"]'))el.classList.add('sel');
  const [w,c]=WORDS[i],refs=CTX[i],n=refs.length/3;
  $('kwhead').textContent=w;
  $('kwsum').textContent='Rank '+(i+1)+', '+c+(c===1?' occurrence, ':' occurrences, ')+perMillion(c).toFixed(1)+' per million.';
  let h='';
  for(let k=0;k<refs.length;k+=3){
    const g=SEG[refs[k]],t=g[1],o=refs[k+1],l=refs[k+2],word=t.substr(o,l);
    h+='<div class="kl"><span class="n">'+g[0]+'</span><span class="l"><span>'+esc(t.slice(0,o))+'</span></span><b class="k" title="'+esc(word)+'">'+esc(word)+'</b><span class="r">'+esc(t.slice(o+l))+'</span></div>';
  }
  $('kwic').innerHTML=h;
  $('disp').innerHTML=dispersion(i);
  $('coll').innerHTML=collocates(i);
  $('kwnote').innerHTML=n<c?'The first '+n+' of '+c+' occurrences (line number, then the line). For more, run <code>tallix-look -n 100 '+esc(shellWord(w))+'</code> in the run&#39;s directory; <code>tallix-look '+esc(shellWord(w))+'</code> shows every one.'
    :(c===1?'Its one occurrence':'All '+c+' occurrences')+' (line number, then the line).';
  if(!stay)place(from);
  const r=ctx.getBoundingClientRect();
  if(r.top<0||r.top>innerHeight-80)(ctx.parentNode===side||!from?ctx:from).scrollIntoView({block:'start'});
}

// The whole list as tab-separated text, as tallix-look --tsv writes it.
function tsv(){
  const out=['rank\tword\tcount\tper_million\tcumulative_percent\n'];
  let cum=0;
  for(let i=0;i<WORDS.length;i++){
    const [w,c]=WORDS[i];
    cum+=c;
    out.push((i+1)+'\t'+w+'\t'+c+'\t'+fixed(perMillion(c),2)+'\t'+fixed(TOTAL?100*cum/TOTAL:0,4)+'\n');
  }
  return out.join('');
}
$('tsv').addEventListener('click',()=>{
  const a=document.createElement('a'),blob=new Blob([tsv()],{type:'text/tab-separated-values'});
  a.href=URL.createObjectURL(blob);a.download='list.tsv';
  document.body.appendChild(a);a.click();a.remove();
  setTimeout(()=>URL.revokeObjectURL(a.href),60000);
});

// The curve's labels at 12 screen pixels whatever its scale.
function fitCurve(){const s=$('curve'),w=s?s.getBoundingClientRect().width:0;if(w)s.style.fontSize=(12*640/w)+'px';}
addEventListener('resize',fitCurve);
fitCurve();
refresh();
)JS";

}  // namespace

// The result is a literal for JSON and for a script element alike. Its length in UTF-16 units,
// once parsed, equals utf16Length(s), and the offsets in the segments depend on that.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      // Each byte that starts no sequence becomes one replacement character, and reading goes on
      // at the next byte, just as utf16Length() counts one unit for it.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 32 || c == '<' || c == '>' || c == '&' || c == 127) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        out += b;
      } else {
        out += static_cast<char>(c);
      }
    } else {
      // Whole sequences are copied unescaped, which the page's utf-8 charset allows.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

size_t utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    // Four-byte sequences lie outside the basic plane and take a surrogate pair. One ASCII letter,
    // one two-byte and one four-byte character are 7 bytes but 1 + 1 + 2 = 4 units.
    units += n == 4 ? 2 : 1;
    i += n == 0 ? 1 : n;
  }
  return units;
}

void writeHtmlPage(Corpus& corpus, PageOut& out) {
  // Comes before the first write, so an error thrown here leaves the output without a started
  // page.
  const ListStats st = statsOf(corpus);
  const auto& list = corpus.list();
  // Only the value is escaped. The label and the note go out as markup, so they must stay literals
  // and numbers and never carry words of the text.
  auto stat = [&](const std::string& k, const std::string& v, const std::string& note = "") {
    const std::string e = escapeHtml(v);
    out << "<div class=\"stat\"><span>" << k << "</span><b title=\"" << e << "\">" << e << "</b>"
        << (note.empty() ? "" : "<small>" + note + "</small>") << "</div>";
  };
  // An empty list gives 0 for this ratio and the next instead of a division by zero. 200 types in
  // 1,000 listed tokens give 0.2000.
  const double ttr =
      st.listTokens ? static_cast<double>(st.types) / static_cast<double>(st.listTokens) : 0;
  const double hapaxShare =
      st.types ? 100.0 * static_cast<double>(st.hapaxes) / static_cast<double>(st.types) : 0;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>tallix-look: the word list</title>\n<style>"
      << kStyle << "</style></head><body><main>\n<h1>The word list</h1>\n<div class=\"stats\">";
  stat("tokens (word occurrences)", std::to_string(st.tokens));
  // Differs only when a stop-word filter shortened the list; the ratio above and the script's
  // TOTAL use this smaller number.
  if (st.listTokens != st.tokens) stat("tokens after stop words", std::to_string(st.listTokens));
  stat("types (distinct words)", std::to_string(st.types));
  stat("type-token ratio", fixed(ttr, 4));
  stat("hapax legomena", std::to_string(st.hapaxes) + " (" + fixed(hapaxShare, 2) + " %)");
  stat("longest word", st.longest.empty() ? "-" : st.longest,
       st.longest.empty() ? "" : std::to_string(st.longest.size()) + " bytes");
  stat("lines", std::to_string(st.lines));
  // The same minimum as in writeBars(), so the heading tells how many bars follow.
  out << "</div>\n<div class=\"layout\"><div id=\"lists\">\n<figure id=\"barfig\"><h2>Top "
      << std::to_string(std::min(kPageChartWords, list.size())) << " words</h2>";
  writeBars(list, out);
  out << "</figure>\n<figure><h2>Rank and count (log-log)</h2>";
  writeCurve(list, out);
  // The script looks these elements up by id while it loads, so they must be written before it.
  // Each data-k has to be a key of the script's KEYS. The button must directly follow its heading
  // tag, without a space between, because the script reads the heading's first child. The marked
  // sort order, rank ascending, is the one the script starts with.
  out << "</figure>\n<section id=\"listsec\"><h2>The list</h2>"
         "<label for=\"filter\">Filter the words</label>"
         "<input id=\"filter\" type=\"search\" autocomplete=\"off\" spellcheck=\"false\" "
         "aria-describedby=\"filterhelp\" placeholder=\"e.g. cat, th*, c?t or /^un.*able$/\">"
         "<p id=\"filterhelp\" class=\"hint\">Letters are found anywhere in a word. With "
         "<code>*</code> (any letters) or <code>?</code> (one letter) the pattern matches the "
         "whole word. Between two slashes, <code>/.../</code>, it is a regular expression. Case "
         "does not matter.</p>"
         "<div class=\"tools\"><p id=\"msg\" role=\"status\"></p>"
         "<button id=\"tsv\" type=\"button\">Download the list (TSV)</button></div>"
         "<p class=\"hint\">Click a word, or move through the rows with the arrow keys and press "
         "Enter, to see its contexts. Click a heading to sort.</p>"
         "<table><colgroup><col class=\"r\"><col><col class=\"c\"><col class=\"p\"></colgroup>"
         "<thead><tr><th scope=\"col\" aria-sort=\"ascending\"><button type=\"button\" "
         "data-k=\"rank\">rank</button></th><th scope=\"col\" aria-sort=\"none\"><button "
         "type=\"button\" data-k=\"word\">word</button></th><th scope=\"col\" aria-sort=\"none\">"
         "<button type=\"button\" data-k=\"count\">count</button></th><th scope=\"col\" "
         "aria-sort=\"none\"><button type=\"button\" data-k=\"pm\">per million</button></th>"
         "</tr></thead><tbody id=\"rows\"></tbody></table>"
         "<button id=\"more\" type=\"button\" hidden>Show more words</button></section></div>\n"
         "<aside id=\"side\"><div id=\"ctx\"><h2 id=\"kwhead\">Contexts</h2>"
         "<p id=\"kwsum\" aria-live=\"polite\">Click a word in the chart or the list to see where "
         "it occurs.</p><div id=\"kwic\" class=\"kwic\"></div><p id=\"kwnote\">The page holds "
         "the first "
      << std::to_string(kPageContexts)
      << " occurrences of every word; <code>tallix-look WORD</code> in the run's directory "
         "shows them all.</p><div id=\"disp\"></div><div id=\"coll\"></div></div></aside></div>\n"
         "<noscript><p>The list and the contexts need JavaScript.</p></noscript>\n"
         "</main><script>\nconst TOTAL="
      << std::to_string(st.listTokens) << ";\nconst WORDS=[";
  // The position in WORDS is the rank less 1. SEG and COLL refer to words by it, and DISP has its
  // entries in the same order.
  for (size_t i = 0; i < list.size(); ++i) {
    out << (i == 0 ? "\n[" : ",\n[") << jsonString(list[i].word) << ',';
    out.num(list[i].count) << ']';
  }
  // Made before its data is due, because the number of nodes is written first; the constructor
  // itself writes nothing.
  TextPass pass(corpus, out);
  out << "];\nconst COLLOCATE_NODES=";
  out.num(pass.nodes()) << ",SPAN=";
  // The minimum and the span come from the same default options that the pass counts with, so the
  // page's explanations state the limits in force.
  out.num(CollocateOptions{}.left) << ",MIN_SEEN=";
  out.num(CollocateOptions{}.min) << ",BARCODE_BINS=";
  out.num(kBarcodeBins) << ",PARTS=";
  out.num(kDispersionParts) << ";\nconst SEG=[";
  // Reads the text and fills the counters; the two calls after it would otherwise print empty
  // places and no collocates.
  pass.run();
  out << "];\nconst DISP=[";
  pass.writeDispersions();
  out << "];\nconst COLL=[";
  pass.writeCollocates();
  // The script comes after the data in the same element, and after the markup it looks up.
  out << "];\n" << kScript << "</script></body></html>\n";
}

}  // namespace tallix::look
