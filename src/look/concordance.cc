#include "look/concordance.h"

#include <regex.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <unordered_map>

#include "look/bad_file.h"
#include "look/word_form.h"
#include "os/file.h"
#include "rt/strings.h"

namespace tallix::look {

namespace {

// True for bytes of the form 10xxxxxx: C3 A9 is two bytes but one column.
bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Swaps byte for byte, so length and column count stay as they were.
std::string shown(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

// The last `cols` columns of s (whole characters).
std::string_view lastColumns(std::string_view s, size_t cols) {
  size_t i = s.size(), taken = 0;
  while (i > 0) {
    // j goes back to the first byte of the character before i, and i follows only while there is
    // room, so the cut falls between characters.
    size_t j = i - 1;
    while (j > 0 && continuation(s[j])) --j;
    if (taken == cols) break;
    ++taken;
    i = j;
  }
  return s.substr(i);
}

// The first `cols` columns of s (whole characters).
std::string_view firstColumns(std::string_view s, size_t cols) {
  size_t i = 0, taken = 0;
  while (i < s.size()) {
    if (taken == cols) break;
    ++taken;
    ++i;
    while (i < s.size() && continuation(s[i])) ++i;
  }
  return s.substr(0, i);
}

// The node as it fits a window of `width` columns, and the columns left for
// the contexts on either side.
struct Layout {
  std::string node;
  size_t leftCols = 0, rightCols = 0;
};
Layout layoutOf(std::string node, size_t width, bool bold) {
  const size_t marks = bold ? 0 : 2;
  if (columnsOf(node) + marks > width)
    node = std::string(firstColumns(node, width > marks ? width - marks : 0));
  const size_t wordCols = columnsOf(node) + marks;
  Layout l;
  l.leftCols = (width - wordCols) / 2;
  l.rightCols = width - wordCols - l.leftCols;
  l.node = std::move(node);
  return l;
}

// The window: the left context right-aligned in its columns, the node
// marked, the right context cut to its columns without trailing spaces.
std::string windowOf(const Layout& l, std::string_view left, std::string_view right, bool bold) {
  std::string_view lc = lastColumns(left, l.leftCols);
  std::string out(l.leftCols - columnsOf(lc), ' ');
  out += lc;
  out += bold ? "\x1b[1m" : "[";
  out += l.node;
  out += bold ? "\x1b[0m" : "]";
  std::string_view r = firstColumns(right, l.rightCols);
  while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
  out += r;
  return out;
}

}  // namespace

size_t columnsOf(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !continuation(c);
  return n;
}

std::string keywordWindow(std::string_view line, size_t begin, size_t end, size_t width,
                          bool bold) {
  end = std::min(end, line.size());
  begin = std::min(begin, end);
  const Layout l = layoutOf(shown(line.substr(begin, end - begin)), width, bold);
  return windowOf(l, shown(line.substr(0, begin)), shown(line.substr(end)), bold);
}

Context contextOf(std::string_view line, size_t begin, size_t end, size_t cols) {
  end = std::min(end, line.size());
  begin = std::min(begin, end);
  Context x;
  x.left = std::string(lastColumns(shown(line.substr(0, begin)), cols));
  x.word = shown(line.substr(begin, end - begin));
  x.right = std::string(firstColumns(shown(line.substr(end)), cols));
  while (!x.right.empty() && x.right.back() == ' ') x.right.pop_back();
  return x;
}

void locateHits(Corpus& corpus, std::vector<Hit>& hits, size_t count, const std::string& word,
                bool whole,
                const std::function<void(const Hit&, std::string_view, size_t, size_t)>& fn) {
  count = std::min(count, hits.size());
  corpus.resolve(hits, 0, count, word);
  corpus.checkLines(hits, 0, count, word, whole);
  size_t nth = 0;  // which occurrence of the word in its line this hit is
  for (size_t i = 0; i < count; ++i) {
    nth = (i > 0 && hits[i - 1].line == hits[i].line) ? nth + 1 : 0;
    std::string_view text = corpus.text().line(hits[i].line);
    size_t b = 0, e = 0;
    if (nthOccurrence(text, word, nth, &b, &e)) fn(hits[i], text, b, e);
  }
}

std::optional<std::vector<SortKey>> parseSortKeys(std::string_view text, std::string* why) {
  std::vector<SortKey> keys;
  size_t at = 0;
  for (;;) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view k = text.substr(at, comma - at);
    SortKey key;
    const char side = k.empty() ? 0 : rt::upperChar(k[0]);
    if (k.size() == 1 && side == 'C') {
      key = SortKey{SortKey::Side::Node, 0};
    } else if (k.size() == 2 && (side == 'L' || side == 'R') && k[1] >= '1' &&
               k[1] <= '0' + static_cast<int>(kMaxSortKeys)) {
      key = SortKey{side == 'L' ? SortKey::Side::Left : SortKey::Side::Right, k[1] - '0'};
    } else {
      *why = "--sort takes keys L1 to L" + std::to_string(kMaxSortKeys) + ", R1 to R" +
             std::to_string(kMaxSortKeys) + " and C, joined by commas, not \"" +
             std::string(k.substr(0, 40)) + "\"";
      return std::nullopt;
    }
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      *why = "--sort names " + std::string(k) + " twice";
      return std::nullopt;
    }
    keys.push_back(key);
    if (comma == text.size()) break;
    at = comma + 1;
  }
  if (keys.size() > kMaxSortKeys) {
    *why = "--sort takes at most " + std::to_string(kMaxSortKeys) + " keys";
    return std::nullopt;
  }
  return keys;
}

namespace {

// A compiled regular expression that matches whole word forms.
class Regex {
 public:
  // nullptr, with *why, when `re` does not compile.
  static std::shared_ptr<Regex> compile(const std::string& re, std::string* why) {
    auto r = std::shared_ptr<Regex>(new Regex);
    const std::string whole = "^(" + re + ")$";
    const int rc = ::regcomp(&r->re_, whole.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (rc != 0) {
      char msg[256];
      ::regerror(rc, &r->re_, msg, sizeof msg);
      *why = "--regex \"" + re + "\": " + msg;
      r->compiled_ = false;
      return nullptr;
    }
    return r;
  }
  ~Regex() {
    if (compiled_) ::regfree(&re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool matches(std::string_view form) const {
    std::string s(form);
    return ::regexec(&re_, s.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  Regex() = default;
  regex_t re_{};
  bool compiled_ = true;
};

// One word of what is asked for: a word form, a pattern or a regular
// expression, and which words of the list it matches.
struct Element {
  enum class Kind { Word, Pattern, Regex };
  Kind kind = Kind::Word;
  std::string text;  // the form or the normalised pattern
  std::shared_ptr<Regex> re;
  std::vector<uint32_t> ranks;  // the list's words it matches (their ranks), ascending
  std::vector<char> byRank;     // per rank of the list: matches it

  bool matches(std::string_view form) const {
    switch (kind) {
      case Kind::Word:
        return form == text;
      case Kind::Pattern:
        return patternMatches(text, form);
      case Kind::Regex:
        return re->matches(form);
    }
    return false;
  }
};

struct Target {
  std::string name;  // for headings and messages
  std::vector<Element> elements;
  bool pattern = false;  // a single pattern or regular expression
};

// The list's words by rank (ascending byte order) and a rank by word.
class Ranks {
 public:
  explicit Ranks(Corpus& c) : corpus_(c) {}
  size_t size() const { return corpus_.listOrder().size(); }
  const std::string& word(uint32_t rank) const {
    return corpus_.list()[corpus_.listOrder()[rank]].word;
  }
  uint64_t count(uint32_t rank) const { return corpus_.list()[corpus_.listOrder()[rank]].count; }
  // The rank of `w`, -1 when the list lacks it.
  int64_t rankOf(std::string_view w) {
    if (map_.empty() && size() > 0) {
      map_.reserve(size());
      for (uint32_t r = 0; r < size(); ++r) map_.emplace(word(r), r);
    }
    auto it = map_.find(w);
    return it == map_.end() ? int64_t{-1} : int64_t{it->second};
  }

 private:
  Corpus& corpus_;
  std::unordered_map<std::string_view, uint32_t> map_;
};

// Sort codes of words: 0 for no word (past the text's start or end), else
// 1 + the word's place in the ascending order of all the words words.dbf
// holds: the list's and `extras` (words the stop words took out of it).
class Codes {
 public:
  Codes(Corpus& c, Ranks& ranks, std::vector<std::string> extras)
      : corpus_(c), ranks_(ranks), extras_(std::move(extras)) {
    for (uint32_t j = 0; j < extras_.size(); ++j) {
      // The list's words below it.
      const auto& order = corpus_.listOrder();
      const auto below = std::lower_bound(order.begin(), order.end(), extras_[j],
                                          [&](uint32_t e, const std::string& w) {
                                            return corpus_.list()[e].word < w;
                                          }) -
                         order.begin();
      extraCode_.emplace(extras_[j], static_cast<uint32_t>(1 + j + below));
    }
  }
  uint32_t of(std::string_view word) {
    const int64_t r = ranks_.rankOf(word);
    if (r >= 0) {
      const auto below =
          std::lower_bound(extras_.begin(), extras_.end(), word, std::less<>()) - extras_.begin();
      return static_cast<uint32_t>(1 + r + below);
    }
    auto it = extraCode_.find(std::string(word));
    if (it == extraCode_.end()) corpus_.listLacks(word);
    return it->second;
  }

 private:
  Corpus& corpus_;
  Ranks& ranks_;
  std::vector<std::string> extras_;  // ascending
  std::unordered_map<std::string, uint32_t> extraCode_;
};

// Copies of the lines of t.txt lately asked for.
class LineStore {
 public:
  explicit LineStore(TextLines& t) : text_(t) {}
  uint64_t count() const { return text_.lineCount(); }
  // Line n, valid until kSlots other lines were asked for.
  const std::string& get(uint64_t n) {
    Slot* victim = &slots_[0];
    for (Slot& s : slots_) {
      if (s.n == n) {
        s.used = ++clock_;
        return s.bytes;
      }
      if (s.used < victim->used) victim = &s;
    }
    victim->n = n;
    victim->bytes.assign(text_.line(n));
    victim->used = ++clock_;
    return victim->bytes;
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    uint64_t n = 0;
    std::string bytes;
    uint64_t used = 0;
  };
  TextLines& text_;
  std::array<Slot, kSlots> slots_{};
  uint64_t clock_ = 0;
};

// Where an occurrence stands: the record of its first word, and the bytes of
// its first word in `line` and of its last in `endLine`.
struct Located {
  uint32_t rec = 0;
  uint64_t line = 0, endLine = 0;
  uint32_t begin = 0, end = 0;
};

// Finds where occurrences stand, from the records of words.dbf around them
// (read through a window that a walk in text order reuses), and checks every
// line it meets: its words, as the run takes them, are its records in order.
class Locator {
 public:
  Locator(Corpus& c, LineStore& lines) : corpus_(c), lines_(lines) {}

  Located locate(uint32_t rec, size_t words) {
    Located l;
    l.rec = rec;
    {
      const LineWords& first = lineOf(rec);
      l.line = first.line;
      l.begin = first.spans[rec - first.first].first;
    }
    const LineWords& last = lineOf(rec + static_cast<uint32_t>(words) - 1);
    l.endLine = last.line;
    l.end = last.spans[rec + words - 1 - last.first].second;
    return l;
  }
  // The word of record `rec` (1 .. tokens), valid until the next call.
  std::string_view wordAt(uint32_t rec) { return at(rec).word; }
  uint64_t lineAt(uint32_t rec) { return at(rec).line; }

 private:
  static constexpr uint32_t kBack = 64, kAhead = 192, kMostAhead = 4096;

  struct LineWords {
    uint64_t line = 0;
    uint32_t first = 0;  // record of its first word
    std::vector<std::pair<uint32_t, uint32_t>> spans;
  };

  // Record `rec`, read with those around it and taken apart when first asked for.
  const Corpus::Record& at(uint32_t rec) {
    if (rec < lo_ || rec >= lo_ + recs_.size()) {
      // Reads that follow each other through the table take more at a time;
      // a record just before the window (the start of a long line) widens it.
      const uint32_t hi = lo_ + static_cast<uint32_t>(recs_.size());
      uint32_t to;
      if (rec < lo_ && hi - rec <= kMostAhead) {
        to = hi;
      } else {
        ahead_ = rec >= hi && rec - hi < ahead_ ? std::min(ahead_ * 2, kMostAhead) : kAhead;
        to = rec + ahead_;
      }
      const uint32_t back = kBack + ahead_ / 8;
      lo_ = rec > back ? rec - back : 1;
      recs_.assign(corpus_.readRecords(lo_, to - lo_, &buf_), Corpus::Record{});
    }
    Corpus::Record& r = recs_[rec - lo_];
    if (r.line == 0) r = corpus_.recordAt(buf_.data() + size_t{rec - lo_} * corpus_.recordLength());
    return r;
  }

  [[noreturn]] void notSameRun() {
    throw BadFile{corpus_.text().fileName(), "not from the same run as words.dbf"};
  }

  // The words of the line of record `rec`, checked against its records.
  const LineWords& lineOf(uint32_t rec) {
    const uint64_t n = at(rec).line;
    for (const LineWords& c : cache_)
      if (c.line == n && rec >= c.first && rec - c.first < c.spans.size()) return c;
    uint32_t first = rec;
    while (first > 1 && at(first - 1).line == n) --first;
    LineWords& w = cache_[next_];
    next_ = (next_ + 1) % cache_.size();
    w.line = n;
    w.first = first;
    w.spans.clear();
    occurrencesIn(lines_.get(n), &words_);
    const std::vector<Occurrence>& words = words_;
    const uint32_t tokens = corpus_.tokens();
    for (size_t i = 0; i < words.size(); ++i) {
      const uint32_t r = first + static_cast<uint32_t>(i);
      if (r > tokens || at(r).line != n || at(r).word != words[i].word) notSameRun();
      w.spans.emplace_back(static_cast<uint32_t>(words[i].begin),
                           static_cast<uint32_t>(words[i].end));
    }
    const uint32_t after = first + static_cast<uint32_t>(words.size());
    if ((after <= tokens && at(after).line == n) || rec >= after) notSameRun();
    return w;
  }

  Corpus& corpus_;
  LineStore& lines_;
  std::string buf_;
  std::vector<Corpus::Record> recs_;  // line 0: not yet taken apart
  uint32_t lo_ = 0;
  uint32_t ahead_ = kAhead;
  std::array<LineWords, 2> cache_{};
  size_t next_ = 0;
  std::vector<Occurrence> words_;  // kept from line to line
};

// The concordance line of an occurrence: contexts from its lines and those
// around them, a line break shown as kLineBreakMark.
std::string render(LineStore& lines, const Located& l, size_t width, bool bold) {
  std::string node;
  if (l.line == l.endLine) {
    const std::string& t = lines.get(l.line);
    node = shown(std::string_view(t).substr(l.begin, l.end - l.begin));
  } else {
    node = shown(std::string_view(lines.get(l.line)).substr(l.begin));
    for (uint64_t k = l.line + 1; k < l.endLine && columnsOf(node) <= width; ++k)
      node += kLineBreakMark + shown(lines.get(k));
    node += kLineBreakMark + shown(std::string_view(lines.get(l.endLine)).substr(0, l.end));
  }
  const Layout lay = layoutOf(std::move(node), width, bold);
  // Only the columns that show are taken from each line.
  std::string left(
      lastColumns(std::string_view(lines.get(l.line)).substr(0, l.begin), lay.leftCols));
  size_t cols = columnsOf(left);
  for (uint64_t k = l.line; k > 1 && cols < lay.leftCols;) {
    const std::string_view before = lastColumns(lines.get(--k), lay.leftCols - cols - 1);
    left = std::string(before) + kLineBreakMark + left;
    cols += columnsOf(before) + 1;
  }
  std::string right(
      firstColumns(std::string_view(lines.get(l.endLine)).substr(l.end), lay.rightCols));
  cols = columnsOf(right);
  for (uint64_t k = l.endLine; k < lines.count() && cols < lay.rightCols;) {
    const std::string_view after = firstColumns(lines.get(++k), lay.rightCols - cols - 1);
    right += kLineBreakMark;
    right += after;
    cols += columnsOf(after) + 1;
  }
  left = shown(left);
  right = shown(right);
  return windowOf(lay, left, right, bold);
}

// The occurrences of a sorted concordance with their sort codes, in memory
// up to kSortBytes, beyond that in sorted runs of a temporary file merged
// when they are read.
class SortedHits {
 public:
  // `expected` occurrences will come: room for them, up to the budget, is
  // taken at once (a growing buffer would hold twice its bytes for a moment).
  SortedHits(size_t codes, size_t bytes, uint64_t expected)
      : codes_(codes), stride_(codes + kPlace), bytes_(bytes) {
    mem_.reserve(static_cast<size_t>(
        std::min<uint64_t>(expected * stride_, bytes_ / sizeof(uint32_t) + stride_)));
  }

  void add(const uint32_t* codes, const Located& l) {
    const size_t at = mem_.size();
    mem_.resize(at + stride_);
    uint32_t* e = mem_.data() + at;
    std::copy(codes, codes + codes_, e);
    e += codes_;
    e[0] = l.rec;
    e[1] = static_cast<uint32_t>(l.line);
    e[2] = static_cast<uint32_t>(l.line >> 32);
    e[3] = static_cast<uint32_t>(l.endLine);
    e[4] = static_cast<uint32_t>(l.endLine >> 32);
    e[5] = l.begin;
    e[6] = l.end;
    if (mem_.size() * sizeof(uint32_t) >= bytes_) spill();
  }

  // fn(place) for the first `count` occurrences in order; no add() after.
  void forEach(size_t count, const std::function<void(const Located&)>& fn) {
    if (runs_.empty()) {
      if (order_.size() * stride_ != mem_.size()) order_ = sortedMem();
      for (size_t i = 0; i < order_.size() && i < count; ++i) fn(placeOf(entry(order_[i])));
      return;
    }
    if (!mem_.empty()) spill();
    merge(count, fn);
  }

 private:
  static constexpr size_t kPlace = 7;  // rec, line (2), end line (2), begin, end
  static constexpr size_t kChunkBytes = 64 << 10;

  const uint32_t* entry(uint32_t i) const { return mem_.data() + size_t{i} * stride_; }

  bool less(const uint32_t* a, const uint32_t* b) const {
    for (size_t k = 0; k <= codes_; ++k)  // the codes, then the record: text order
      if (a[k] != b[k]) return a[k] < b[k];
    return false;
  }

  Located placeOf(const uint32_t* e) const {
    e += codes_;
    Located l;
    l.rec = e[0];
    l.line = e[1] | uint64_t{e[2]} << 32;
    l.endLine = e[3] | uint64_t{e[4]} << 32;
    l.begin = e[5];
    l.end = e[6];
    return l;
  }

  std::vector<uint32_t> sortedMem() const {
    std::vector<uint32_t> order(mem_.size() / stride_);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return less(entry(a), entry(b)); });
    return order;
  }

  [[noreturn]] void failed(const char* what) {
    throw BadFile{tmpName_, std::string(what) + " error of a temporary file (OS code " +
                                std::to_string(tmp_ ? tmp_->lastError() : 0) + ")"};
  }

  void spill() {
    if (!tmp_) {
      os::OpenResult r = os::fileEnv().createTemp();
      tmpName_ = r.name;
      if (!r.file)
        throw BadFile{r.name,
                      "a temporary file cannot be made (OS code " + std::to_string(r.oscode) + ")"};
      tmp_ = std::move(r.file);
      tmp_->leaveUncommitted();
    }
    const std::vector<uint32_t> order = sortedMem();
    Run run{end_, order.size()};
    std::vector<uint32_t> chunk;
    auto flush = [&] {
      const size_t bytes = chunk.size() * sizeof(uint32_t);
      if (tmp_->writeAt(chunk.data(), bytes, end_) != bytes) failed("write");
      end_ += bytes;
      chunk.clear();
    };
    for (uint32_t i : order) {
      chunk.insert(chunk.end(), entry(i), entry(i) + stride_);
      if (chunk.size() * sizeof(uint32_t) >= kChunkBytes) flush();
    }
    flush();
    runs_.push_back(run);
    mem_.clear();
  }

  // Each run read a chunk at a time; the least head goes next.
  void merge(size_t count, const std::function<void(const Located&)>& fn) {
    struct Reader {
      uint64_t offset = 0, left = 0;
      std::vector<uint32_t> chunk;
      size_t at = 0;
    };
    std::vector<Reader> rd(runs_.size());
    const size_t perChunk = std::max<size_t>(1, kChunkBytes / (stride_ * sizeof(uint32_t)));
    auto refill = [&](Reader& r) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(perChunk, r.left));
      r.chunk.resize(n * stride_);
      const size_t bytes = r.chunk.size() * sizeof(uint32_t);
      if (n > 0 && tmp_->readAt(r.chunk.data(), bytes, r.offset) != bytes) failed("read");
      r.offset += bytes;
      r.left -= n;
      r.at = 0;
    };
    for (size_t i = 0; i < runs_.size(); ++i) {
      rd[i].offset = runs_[i].offset;
      rd[i].left = runs_[i].entries;
      refill(rd[i]);
    }
    auto head = [&](size_t i) { return rd[i].chunk.data() + rd[i].at; };
    auto later = [&](size_t a, size_t b) { return less(head(b), head(a)); };
    std::vector<size_t> heap;
    for (size_t i = 0; i < rd.size(); ++i)
      if (!rd[i].chunk.empty()) heap.push_back(i);
    std::make_heap(heap.begin(), heap.end(), later);
    for (size_t shown = 0; shown < count && !heap.empty(); ++shown) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const size_t i = heap.back();
      fn(placeOf(head(i)));
      rd[i].at += stride_;
      if (rd[i].at == rd[i].chunk.size()) refill(rd[i]);
      if (rd[i].chunk.empty())
        heap.pop_back();
      else
        std::push_heap(heap.begin(), heap.end(), later);
    }
  }

  struct Run {
    uint64_t offset, entries;
  };
  size_t codes_, stride_;
  size_t bytes_;  // of entries held before a run goes to the temporary file
  std::vector<uint32_t> mem_;
  std::vector<uint32_t> order_;  // of the entries in memory, once sorted
  std::unique_ptr<os::PosFile> tmp_;
  std::string tmpName_;
  uint64_t end_ = 0;
  std::vector<Run> runs_;
};

// The occurrences of one target: how many, and their first records,
// ascending, when held.
struct Found {
  uint64_t total = 0;
  bool held = true;
  std::vector<uint32_t> recs;
  uint64_t lastShownLine = 0;  // of the last occurrence shown in text order
};

// Finds the occurrences of every target: through the index, when there is
// one over words.dbf and they are few enough to hold, else by one walk of
// words.dbf, which also collects the words the stop words took out of the
// list (`extras`) for the sort codes when asked to.
class Finder {
 public:
  Finder(Corpus& c, Ranks& ranks, std::vector<Target>& targets, LineStore& lines, size_t held)
      : corpus_(c), ranks_(ranks), targets_(targets), lines_(lines), held_(held) {}

  std::vector<Found> find(size_t limit, bool wantExtras, std::vector<std::string>* extras) {
    matchList();
    std::vector<Found> found;
    if (corpus_.usesIndex() && !corpus_.stopWordsFiltered() && seek(&found)) {
      for (size_t t = 0; t < found.size(); ++t) {
        if (!found[t].recs.empty()) {
          Locator loc(corpus_, lines_);
          const size_t last = std::min<size_t>(found[t].recs.size(), limit) - 1;
          found[t].lastShownLine = loc.lineAt(found[t].recs[last]);
        }
      }
      return found;
    }
    return walkAll(limit, wantExtras, extras);
  }

  // fn(first record) for each occurrence of target t in text order, found
  // by a walk of words.dbf, while fn returns true.
  void walkOne(size_t t, const std::function<bool(uint32_t)>& fn) {
    walk({t}, false, nullptr, [&](size_t, uint32_t rec, uint64_t) { return fn(rec); });
  }

 private:
  // Which words of the list each element matches.
  void matchList() {
    for (Target& t : targets_) {
      for (Element& e : t.elements) {
        if (e.kind == Element::Kind::Word) {
          const int64_t r = ranks_.rankOf(e.text);
          if (r >= 0) e.ranks.push_back(static_cast<uint32_t>(r));
          continue;
        }
        for (uint32_t r = 0; r < ranks_.size(); ++r)
          if (e.matches(ranks_.word(r))) e.ranks.push_back(r);
      }
    }
  }

  uint64_t listed(const Element& e) const {
    uint64_t n = 0;
    for (uint32_t r : e.ranks) n += ranks_.count(r);
    return n;
  }

  // The element of a phrase whose words the list counts least often.
  size_t rarest(const Target& t) const {
    size_t best = 0;
    for (size_t j = 1; j < t.elements.size(); ++j)
      if (listed(t.elements[j]) < listed(t.elements[best])) best = j;
    return best;
  }

  // Every target through the index; false when they are too many to hold or
  // the index was found damaged and put aside on the way.
  bool seek(std::vector<Found>* found) {
    uint64_t estimate = 0;
    for (const Target& t : targets_) estimate += listed(t.elements[rarest(t)]);
    if (estimate > held_) return false;
    found->assign(targets_.size(), Found{});
    for (size_t i = 0; i < targets_.size(); ++i) {
      const Target& t = targets_[i];
      const size_t j = rarest(t);
      const Element& e = t.elements[j];
      std::vector<uint32_t>& recs = (*found)[i].recs;
      if (e.kind == Element::Kind::Word) {
        // The index is asked even for a word the list lacks: it must lack it too.
        corpus_.appendRecords(e.text, &recs);
      } else {
        for (uint32_t r : e.ranks) corpus_.appendRecords(ranks_.word(r), &recs);
      }
      if (!corpus_.usesIndex()) return false;
      if (!std::is_sorted(recs.begin(), recs.end())) std::sort(recs.begin(), recs.end());
      if (t.elements.size() > 1) {
        // The phrase's other words around each occurrence of this one.
        Locator loc(corpus_, lines_);
        const uint32_t m = static_cast<uint32_t>(t.elements.size());
        size_t kept = 0;
        for (uint32_t rec : recs) {
          if (rec <= j || rec - j + m - 1 > corpus_.tokens()) continue;
          const uint32_t first = rec - static_cast<uint32_t>(j);
          bool all = true;
          for (uint32_t k = 0; k < m && all; ++k)
            all = k == j || t.elements[k].matches(loc.wordAt(first + k));
          if (all) recs[kept++] = first;
        }
        recs.resize(kept);
      }
      (*found)[i].total = recs.size();
    }
    return true;
  }

  std::vector<Found> walkAll(size_t limit, bool wantExtras, std::vector<std::string>* extras) {
    std::vector<Found> found(targets_.size());
    std::vector<size_t> all(targets_.size());
    for (size_t t = 0; t < all.size(); ++t) all[t] = t;
    size_t held = 0;
    bool holding = true;
    walk(all, true, wantExtras ? extras : nullptr, [&](size_t t, uint32_t rec, uint64_t line) {
      Found& f = found[t];
      if (++f.total <= limit) f.lastShownLine = line;
      if (holding && ++held > held_) {
        holding = false;
        for (Found& g : found) std::vector<uint32_t>().swap(g.recs);
      }
      if (holding) f.recs.push_back(rec);
      return true;
    });
    for (Found& f : found) f.held = holding;
    return found;
  }

  // One walk of words.dbf: hit(target, first record, its line) for each
  // occurrence of the targets `which`, met at its last word, while hit
  // returns true. With `check` the list's count of every word an element
  // matches is checked, and every word the list lacks must be one the stop
  // words took out; `extras` collects those.
  void walk(const std::vector<size_t>& which, bool check, std::vector<std::string>* extras,
            const std::function<bool(size_t, uint32_t, uint64_t)>& hit) {
    std::vector<const Element*> elems;
    std::vector<std::vector<size_t>> of(which.size());  // element numbers of each target
    size_t longest = 1;
    for (size_t w = 0; w < which.size(); ++w) {
      for (Element& e : targets_[which[w]].elements) {
        if (e.byRank.empty() && ranks_.size() > 0) {
          e.byRank.assign(ranks_.size(), 0);
          for (uint32_t r : e.ranks) e.byRank[r] = 1;
        }
        of[w].push_back(elems.size());
        elems.push_back(&e);
      }
      longest = std::max(longest, of[w].size());
    }
    const size_t n = elems.size();
    std::vector<uint32_t> counts(check ? ranks_.size() : 0);
    struct Unlisted {
      bool takenOut = false;
      uint64_t count = 0;
      std::vector<char> matches;
    };
    std::unordered_map<std::string, Unlisted> unlisted;
    std::string lacking;  // the first word the list lacks and should hold
    // The last `longest` records: what each element says of them, and their lines.
    std::vector<char> ring(longest * n);
    std::vector<uint64_t> lines(longest);
    uint64_t seen = 0;
    std::string key;
    corpus_.walkRecords([&](uint32_t rec, const Corpus::Record& r) {
      const size_t slot = seen % longest;
      char* says = ring.data() + slot * n;
      const int64_t rank = ranks_.rankOf(r.word);
      if (rank >= 0) {
        if (check) ++counts[rank];
        for (size_t i = 0; i < n; ++i) says[i] = elems[i]->byRank[rank];
      } else {
        key.assign(r.word);
        auto [it, fresh] = unlisted.try_emplace(key);
        Unlisted& u = it->second;
        if (fresh) {
          u.takenOut = corpus_.takenOut(r.word);
          for (const Element* e : elems) u.matches.push_back(e->matches(r.word));
        }
        ++u.count;
        if (check && !u.takenOut && lacking.empty()) lacking = key;
        std::copy(u.matches.begin(), u.matches.end(), says);
      }
      lines[slot] = r.line;
      ++seen;
      for (size_t w = 0; w < which.size(); ++w) {
        const size_t m = of[w].size();
        if (seen < m) continue;
        bool all = true;
        for (size_t k = 0; k < m && all; ++k)
          all = ring[((seen - m + k) % longest) * n + of[w][k]] != 0;
        if (all && !hit(which[w], rec - static_cast<uint32_t>(m - 1), lines[(seen - m) % longest]))
          return false;
      }
      return true;
    });
    if (!check) return;
    if (!lacking.empty()) corpus_.listLacks(lacking);
    for (const Element* e : elems)
      for (uint32_t r : e->ranks) corpus_.checkCount(ranks_.word(r), counts[r]);
    if (extras) {
      for (const auto& [word, u] : unlisted) extras->push_back(word);
      std::sort(extras->begin(), extras->end());
    }
  }

  Corpus& corpus_;
  Ranks& ranks_;
  std::vector<Target>& targets_;
  LineStore& lines_;
  size_t held_;  // occurrences held at most
};

// The bytes of concordance lines made at a time before they are written
// in sorted order (about: a line takes its columns' bytes and more for
// UTF-8 letters and bold marks).
constexpr size_t kRenderBytes = size_t{2} << 20;

std::string digitsWide(uint64_t n, size_t width) {
  std::string s = std::to_string(n);
  return std::string(width > s.size() ? width - s.size() : 0, ' ') + s;
}

}  // namespace

bool regexCompiles(const std::string& re, std::string* why) {
  return Regex::compile(re, why) != nullptr;
}

std::optional<std::vector<std::string>> normalTargets(const std::vector<std::string>& words,
                                                      std::string* why) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    const std::vector<std::string> e = normalElements(w);
    if (e.empty()) {
      *why = "\"" + w + "\" holds no word once normalised";
      return std::nullopt;
    }
    std::string name;
    for (const std::string& s : e) name += (name.empty() ? "" : " ") + s;
    out.push_back(std::move(name));
  }
  return out;
}

int showConcordance(Corpus& corpus, const ConcordanceRequest& rq,
                    const std::function<void(std::string_view)>& out, std::string* err) {
  std::vector<Target> targets;
  for (const std::string& w : rq.words) {
    Target t;
    for (std::string& e : normalElements(w)) {
      const bool p = isPattern(e);
      t.name += (t.name.empty() ? "" : " ") + e;
      t.elements.push_back(
          Element{p ? Element::Kind::Pattern : Element::Kind::Word, std::move(e), nullptr, {}, {}});
    }
    t.pattern = t.elements.size() == 1 && t.elements[0].kind == Element::Kind::Pattern;
    targets.push_back(std::move(t));
  }
  for (const std::string& re : rq.regexes) {
    std::string why;
    Target t;
    t.name = "regex " + re;
    t.pattern = true;
    t.elements.push_back(Element{Element::Kind::Regex, re, Regex::compile(re, &why), {}, {}});
    targets.push_back(std::move(t));
  }

  Ranks ranks(corpus);
  LineStore lines(corpus.text());
  Finder finder(corpus, ranks, targets, lines, rq.heldHits);
  const size_t limit = rq.limit ? rq.limit : SIZE_MAX;
  std::vector<std::string> extras;
  const bool sorted = !rq.sort.empty() && !rq.linesOnly;
  std::vector<Found> found =
      finder.find(rq.linesOnly ? SIZE_MAX : limit, sorted && corpus.stopWordsFiltered(), &extras);

  int status = 0;
  for (size_t t = 0; t < targets.size(); ++t) {
    if (found[t].total > 0) continue;
    *err += "tallix-look: " + targets[t].name +
            (targets[t].pattern ? " matches no word of the corpus\n" : " is not in the corpus\n");
    status = 1;
  }

  // fn(first record) for each occurrence of target t in text order, while fn
  // returns true.
  auto eachHit = [&](size_t t, const std::function<bool(uint32_t)>& fn) {
    if (!found[t].held) return finder.walkOne(t, fn);
    for (uint32_t rec : found[t].recs)
      if (!fn(rec)) return;
  };
  Locator loc(corpus, lines);

  if (rq.linesOnly) {
    std::vector<bool> marked(lines.count() + 1);
    for (size_t t = 0; t < targets.size(); ++t) {
      const size_t m = targets[t].elements.size();
      eachHit(t, [&](uint32_t rec) {
        marked[loc.locate(rec, m).line] = true;
        return true;
      });
    }
    std::string text;
    for (uint64_t n = 1; n < marked.size(); ++n) {
      if (!marked[n]) continue;
      text += std::to_string(n) + "\n";
      if (text.size() >= 1 << 16) {
        out(text);
        text.clear();
      }
    }
    out(text);
    return status;
  }

  std::unique_ptr<Codes> codes;
  if (sorted) codes = std::make_unique<Codes>(corpus, ranks, std::move(extras));
  bool first = true;
  for (size_t t = 0; t < targets.size(); ++t) {
    const Found& f = found[t];
    if (f.total == 0) continue;
    const size_t m = targets[t].elements.size();
    const uint64_t shown = std::min<uint64_t>(f.total, limit);
    std::string text;
    if (targets.size() > 1) {
      text += first ? "" : "\n";
      text += targets[t].name + ": " + std::to_string(f.total) +
              (f.total == 1 ? " occurrence\n" : " occurrences\n");
    }
    first = false;
    auto put = [&](size_t numWidth, uint64_t n, const std::string& window) {
      text += digitsWide(n, numWidth) + "  " + window + "\n";
      if (text.size() >= 1 << 16) {
        out(text);
        text.clear();
      }
    };
    auto windowFor = [&](size_t numWidth) {
      return rq.columns > numWidth + 2 + 8 ? rq.columns - numWidth - 2 : 8;
    };
    if (!sorted) {
      const size_t numWidth = std::to_string(f.lastShownLine).size();
      uint64_t n = 0;
      eachHit(t, [&](uint32_t rec) {
        const Located l = loc.locate(rec, m);
        put(numWidth, l.line, render(lines, l, windowFor(numWidth), rq.bold));
        return ++n < shown;
      });
    } else {
      size_t width = 0;
      for (const SortKey& k : rq.sort) width += k.side == SortKey::Side::Node ? m : 1;
      SortedHits hits(width, rq.sortBytes, f.total);
      std::vector<uint32_t> key(width);
      const uint32_t tokens = corpus.tokens();
      eachHit(t, [&](uint32_t rec) {
        const Located l = loc.locate(rec, m);
        size_t at = 0;
        for (const SortKey& k : rq.sort) {
          if (k.side == SortKey::Side::Node) {
            for (size_t j = 0; j < m; ++j)
              key[at++] = codes->of(loc.wordAt(rec + static_cast<uint32_t>(j)));
            continue;
          }
          const int64_t r = k.side == SortKey::Side::Left
                                ? int64_t{rec} - k.place
                                : int64_t{rec} + static_cast<int64_t>(m) - 1 + k.place;
          key[at++] = r >= 1 && r <= tokens ? codes->of(loc.wordAt(static_cast<uint32_t>(r))) : 0;
        }
        hits.add(key.data(), l);
        return true;
      });
      uint64_t widest = 0;
      hits.forEach(shown, [&](const Located& l) { widest = std::max(widest, l.line); });
      const size_t numWidth = std::to_string(widest).size();
      // A chunk of the sorted lines at a time is made in text order, which
      // reads t.txt forward, and written in sorted order.
      const size_t perChunk = std::max<size_t>(256, kRenderBytes / rq.columns);
      std::vector<Located> chunk;
      std::vector<std::string> made;
      std::vector<uint32_t> order;
      auto flush = [&] {
        order.resize(chunk.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b) { return chunk[a].rec < chunk[b].rec; });
        made.resize(chunk.size());
        for (uint32_t i : order) made[i] = render(lines, chunk[i], windowFor(numWidth), rq.bold);
        for (size_t i = 0; i < chunk.size(); ++i) put(numWidth, chunk[i].line, made[i]);
        chunk.clear();
      };
      hits.forEach(shown, [&](const Located& l) {
        chunk.push_back(l);
        if (chunk.size() == perChunk) flush();
      });
      flush();
    }
    if (shown < f.total)
      text += std::to_string(shown) + " of " + std::to_string(f.total) + " occurrences shown\n";
    out(text);
  }
  return status;
}

}  // namespace tallix::look
