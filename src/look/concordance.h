// The concordance: each occurrence of what was asked for on one line of
// fixed width, the occurrence (the node) centred, the left context
// right-aligned before it, the right context left-aligned after it, the node
// marked (bold on a terminal, "[node]" otherwise). The contexts go on into the
// lines before and after, a line break shown as one space (kLineBreakMark),
// up to the text's start and end. Widths count columns: UTF-8 continuation
// bytes take none, and control bytes of the text show as spaces.
//
// What can be asked for (a Target): a word, a pattern ("lic*", "*ing", "?"
// one byte), a phrase (several words, patterns among them, as consecutive
// words of the text, across line breaks), or a regular expression over the
// word forms. A pattern or a regular expression gives one concordance of all
// the words it matches, in text order or as sorted.
//
// The occurrences are the records of words.dbf, which holds the run's words
// in text order: the words around an occurrence, which sort keys compare, are
// the records before and after it. Every line an occurrence stands on is
// checked against them before it is shown: its words, as the run takes them,
// are the records of that line, in order.
//
// Memory: the record numbers of the occurrences are held (4 bytes each) up to
// kHeldHits; beyond that they are found again by a walk of words.dbf when
// shown. A sorted concordance holds per occurrence its sort keys' words as
// ranks (4 bytes a word) beside its place (20 bytes), up to kSortBytes, and
// sorts more in runs through a temporary file. Lines are written as they are
// made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "look/corpus.h"

namespace tallix::look {

inline constexpr char kLineBreakMark = ' ';
inline constexpr size_t kHeldHits = size_t{4} << 20;
inline constexpr size_t kSortBytes = size_t{16} << 20;
inline constexpr size_t kMaxSortKeys = 5;

// The window of `width` columns around bytes [begin, end) of `line`.
std::string keywordWindow(std::string_view line, size_t begin, size_t end, size_t width, bool bold);

// Columns `s` takes on a terminal.
size_t columnsOf(std::string_view s);

// The context of bytes [begin, end) of `line`: up to `cols` columns on each
// side, control bytes as spaces.
struct Context {
  std::string left, word, right;
};
Context contextOf(std::string_view line, size_t begin, size_t end, size_t cols);

// Finds hits [0, count) of `word` in their lines, resolved and checked
// (`whole` when these are all its hits): fn(hit, line text, begin, end) for each.
void locateHits(Corpus& corpus, std::vector<Hit>& hits, size_t count, const std::string& word,
                bool whole,
                const std::function<void(const Hit&, std::string_view, size_t, size_t)>& fn);

// One key of a sorted concordance: the word `place` words left (L1 .. L5) or
// right (R1 .. R5) of the node, or the node's own words (C).
struct SortKey {
  enum class Side { Left, Node, Right };
  Side side = Side::Right;
  int place = 1;
  bool operator==(const SortKey&) const = default;
};

// "R1,R2", "L1", "C,R1" ...: at most kMaxSortKeys keys, none twice, any
// letter case. nullopt, with *why, for anything else.
std::optional<std::vector<SortKey>> parseSortKeys(std::string_view text, std::string* why);

// True when `re` compiles as a POSIX extended regular expression; *why
// otherwise.
bool regexCompiles(const std::string& re, std::string* why);

struct ConcordanceRequest {
  std::vector<std::string> words;    // words, patterns and phrases, as given
  std::vector<std::string> regexes;  // --regex, as given
  std::vector<SortKey> sort;         // empty: text order
  size_t columns = 80;               // of a whole line, its number included
  size_t limit = 0;                  // occurrences shown of each; 0: all
  bool bold = false;
  bool linesOnly = false;  // --lines: the line numbers alone
  // The bounds of memory (a test sets them small to take the other paths).
  size_t heldHits = kHeldHits;
  size_t sortBytes = kSortBytes;
};

// The normal form of each word argument (normalElements joined by a space),
// in order; nullopt, with *why, when one of them holds no word.
std::optional<std::vector<std::string>> normalTargets(const std::vector<std::string>& words,
                                                      std::string* why);

// Writes the concordance (or the line numbers) of every target found through
// `out` as it goes; names each target not found in *err. Returns 0 when all
// were found, else 1. Every word holds a word once normalised
// (normalTargets) and every regular expression compiles (regexCompiles).
// Throws BadFile.
int showConcordance(Corpus& corpus, const ConcordanceRequest& request,
                    const std::function<void(std::string_view)>& out, std::string* err);

}  // namespace tallix::look
