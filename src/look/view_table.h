// The rows of an analysis view as text: aligned columns for a reader (the
// text columns left-aligned, the numbers right-aligned, two spaces between)
// or tab-separated values with the same header. No cell holds a tab or a
// line end (the words hold only A-Z 0-9 # & @).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallix::look {

struct ViewTable {
  std::vector<std::string> header;
  std::vector<bool> text;  // per column: left-aligned text, else a right-aligned number
  std::vector<std::vector<std::string>> rows;

  std::string aligned() const;
  std::string tsv() const;
};

// "1 word", "2 words".
std::string wordsText(uint64_t n);

// `v` with `decimals` digits after the point; "-" for a NaN.
std::string decimal(double v, int decimals);

}  // namespace tallix::look
