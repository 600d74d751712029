// The HTML page of a run: one self-contained file (no network, no external
// script, style or font) with the statistics, the top 50 as a bar chart, the
// rank-frequency curve on log-log axes as inline SVG, the whole list as a
// table (filtered by text, * and ? wildcards or a /regular expression/,
// sorted by any column, downloadable as the same TSV as --tsv), and for
// every word of the list its first kPageContexts occurrences in context and
// a barcode of where it occurs (with its range and Juilland's D over the
// parts of dispersion.h), and for the top words their collocates by log-Dice
// (collocates.h, its default span and least count); shown beside the list,
// or under the clicked row or bar on a narrow window.
//
// The page is written as it is made (PageOut), in one pass over t.txt after
// the list has been checked, so that memory holds one line of the text and
// about ten bytes a word of the list (more for a word of 25 occurrences or
// more), besides the collocates' counts (at most kCollocateBytes):
// - The contexts are a table of text segments in text order: for each line
//   that holds a word's first kPageContexts occurrences, the window of
//   kContextColumns columns on each side of each such occurrence, windows that
//   touch merged into one segment, each stored once with the occurrences it
//   serves: [lines after the segment before, "text", rank, offset, ...] (rank
//   from 0 in the list; offset in UTF-16 units of the text, as the page's
//   script counts; an occurrence whose bytes are not its word's letters has
//   -(offset + 1) and its length). The script gathers each word's
//   occurrences from them.
// - The occurrences are the words of each line of t.txt by the rules a run
//   cuts them (word_form.h), so each context is where its word stands in the
//   text; every word's count in the text is matched against the list's, and
//   all of them against the records of words.dbf, before the page is kept:
//   a text that is not the one the list was made from is a BadFile. The
//   text's words are words.dbf's records in order, so the i-th of them is
//   token index i of dispersion.h and collocates.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "look/corpus.h"
#include "look/page_file.h"

namespace tallix::look {

inline constexpr size_t kPageChartWords = 50;
inline constexpr size_t kPageContexts = 10;    // occurrences of a word on the page
inline constexpr size_t kContextColumns = 32;  // of text on each side of one
inline constexpr size_t kBarcodeBins = 200;    // of a word's dispersion barcode
inline constexpr size_t kPageCollocates = 10;  // shown for a node
// The top words that get collocates on the page: at most this many, and no
// more than kCollocateBytes of counts hold (a count a word of the list each).
inline constexpr size_t kPageCollocateNodes = 200;
inline constexpr size_t kCollocateBytes = size_t{16} << 20;

// Writes the page (without the mark writePage puts first) to `out`. Throws
// BadFile.
void writeHtmlPage(Corpus& corpus, PageOut& out);

// `s` as a JSON string literal safe inside a <script> element: bytes that
// are no UTF-8 become U+FFFD.
std::string jsonString(std::string_view s);

// The UTF-16 code units of `s` once jsonString has made it a string (a byte
// that is no UTF-8 one unit, a character beyond U+FFFF two).
size_t utf16Length(std::string_view s);

}  // namespace tallix::look
