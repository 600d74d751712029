/*
 * Renders a table's rows as text, and numbers as short strings. The aligned form first finds each
 * column's widest cell, header included, then pads to it; the tab-separated form needs no widths.
 */
#include "look/view_table.h"

#include <algorithm>
#include <cmath>

#include "look/list_stats.h"

namespace tallix::look {

std::string ViewTable::aligned() const {
  // Sized by the header, so no row may have more cells than it, and text needs an entry per
  // column; shorter rows simply end early.
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) l += "  ";
      // In a column 5 wide, "42" gets three spaces, put before it when it is a number.
      const std::string pad(width[c] - cells[c].size(), ' ');
      l += text[c] ? cells[c] + pad : pad + cells[c];
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  };
  line(header);
  for (const auto& r : rows) line(r);
  return out;
}

std::string ViewTable::tsv() const {
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t c = 0; c < cells.size(); ++c) out += (c ? "\t" : "") + cells[c];
    out += "\n";
  };
  line(header);
  for (const auto& r : rows) line(r);
  return out;
}

std::string wordsText(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " word" : " words");
}

std::string decimal(double v, int decimals) {
  if (std::isnan(v)) return "-";
  // A "-0.0" here becomes "0.0"; "-0.1" keeps its sign.
  std::string s = fixed(v, decimals);
  // A value that rounds to zero shows no sign.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

}  // namespace tallix::look
