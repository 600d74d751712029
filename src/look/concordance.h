// The concordance: each occurrence of a word on one line of fixed width, the
// occurrence centred, the left context right-aligned before it, the right
// context left-aligned after it, the word marked (bold on a terminal,
// "[WORD]" otherwise). Widths count columns: UTF-8 continuation bytes take
// none, and control bytes of the text show as spaces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "look/corpus.h"

namespace tallix::look {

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

struct ConcordanceLine {
  uint64_t line = 0;
  std::string window;
};

// The concordance lines of hits [0, count) of `word`, resolved and checked
// (`whole` when these are all its hits); width is the window's, without the
// line number.
std::vector<ConcordanceLine> concordance(Corpus& corpus, std::vector<Hit>& hits, size_t count,
                                         const std::string& word, size_t width, bool bold,
                                         bool whole);

}  // namespace tallix::look
