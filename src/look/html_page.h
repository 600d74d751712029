// The HTML page of a run: one self-contained file (no network, no external
// script, style or font) with the statistics, the top 50 as a bar chart, the
// rank-frequency curve on log-log axes as inline SVG, the whole list as a
// table filtered by typing, and the first 100 concordance lines of each of
// the top 200 words, shown when the word is clicked.
#pragma once

#include <string>

#include "look/corpus.h"

namespace tallix::look {

inline constexpr size_t kPageChartWords = 50;
inline constexpr size_t kPageContextWords = 200;
inline constexpr size_t kPageContextLines = 100;

// The page's bytes (without the mark writePage puts first, page_file.h).
std::string htmlPage(Corpus& corpus);

// `s` as a JSON string literal safe inside a <script> element: bytes that
// are no UTF-8 become U+FFFD.
std::string jsonString(std::string_view s);

}  // namespace tallix::look
