/*
 * Cuts the text around a found word and ties each hit to its place in its line. concordance() runs
 * locateHits(), which has the corpus resolve and check the hits and then hands each one's line and
 * byte range to a callback; that callback builds the window with keywordWindow(). contextOf()
 * gives the same three parts unjoined and unpadded. Hits on one line must stand together and start
 * with the line's first, as occurrences are told apart by position.
 */
#include "look/concordance.h"

#include "look/bad_file.h"
#include "look/word_form.h"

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

}  // namespace

size_t columnsOf(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !continuation(c);
  return n;
}

std::string keywordWindow(std::string_view line, size_t begin, size_t end, size_t width,
                          bool bold) {
  // Bounds past the end or reversed shrink to a valid range; substr would throw on a begin past
  // the end.
  end = std::min(end, line.size());
  begin = std::min(begin, end);
  const size_t marks = bold ? 0 : 2;
  std::string word = shown(line.substr(begin, end - begin));
  if (columnsOf(word) + marks > width)
    word = std::string(firstColumns(word, width > marks ? width - marks : 0));
  // Width 21 with [WORD] gives wordCols 6, leftCols 7 and rightCols 8: an odd column goes to the
  // right.
  const size_t wordCols = columnsOf(word) + marks;
  const size_t leftCols = (width - wordCols) / 2;
  const size_t rightCols = width - wordCols - leftCols;
  const std::string left = shown(line.substr(0, begin));
  const std::string right = shown(line.substr(end));
  std::string_view l = lastColumns(left, leftCols);
  std::string out(leftCols - columnsOf(l), ' ');
  out += l;
  out += bold ? "\x1b[1m" : "[";
  out += word;
  out += bold ? "\x1b[0m" : "]";
  std::string_view r = firstColumns(right, rightCols);
  while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
  out += r;
  return out;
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

std::vector<ConcordanceLine> concordance(Corpus& corpus, std::vector<Hit>& hits, size_t count,
                                         const std::string& word, size_t width, bool bold,
                                         bool whole) {
  std::vector<ConcordanceLine> out;
  locateHits(corpus, hits, count, word, whole,
             [&](const Hit& h, std::string_view text, size_t b, size_t e) {
               out.push_back(ConcordanceLine{h.line, keywordWindow(text, b, e, width, bold)});
             });
  return out;
}

}  // namespace tallix::look
