#include "console/progress.h"

namespace tallix::console::progress {

namespace detail {
Counters g_counters;
}  // namespace detail

namespace {

std::string g_words;

}  // namespace

void step(std::string_view words, uint64_t total) {
  g_words = words;
  detail::g_counters = {0, total};
}

void finish() {
  g_words.clear();
  detail::g_counters = {};
}

std::string_view words() {
  return g_words;
}

std::string text() {
  if (g_words.empty()) return {};
  const detail::Counters c = detail::g_counters;
  if (c.total == 0) return g_words;
  const int pct = c.done >= c.total ? 100 : static_cast<int>(100.0 * c.done / c.total);
  const std::string share = std::to_string(pct) + "%";
  return g_words + "  " + std::string(4 - share.size(), ' ') + share;
}

}  // namespace tallix::console::progress
