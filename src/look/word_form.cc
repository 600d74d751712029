#include "look/word_form.h"

#include <array>

#include "prim/strings.h"
#include "prim/word_rules.h"

namespace tallix::look {

namespace {

// The bytes CHARFILTER keeps, found by asking it about each byte.
const std::array<bool, 256>& keptBytes() {
  static const std::array<bool, 256> kept = [] {
    std::array<bool, 256> k{};
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      k[b] = prim::CHARFILTER(std::string_view(&c, 1)).size() == 1;
    }
    return k;
  }();
  return kept;
}

// The length of a filtered word once DEPLURAL has seen it followed by the
// space that ends every word of a line.
size_t deplural(std::string& token) {
  token.push_back(' ');
  const size_t n = prim::DEPLURAL(token).size();
  token.pop_back();
  return n > 0 ? n - 1 : 0;
}

// Walks the words of `line` as the run cuts them; fn(word, begin, end).
template <typename Fn>
void forEachOccurrence(std::string_view line, Fn&& fn) {
  const auto& kept = keptBytes();
  if (line.size() > kLineField) line = line.substr(0, kLineField);
  std::string token;
  size_t first = 0, last = 0;
  auto finish = [&] {
    if (token.empty()) return;
    const size_t n = deplural(token);
    if (n > 0) {
      token.resize(std::min(n, kWordField));
      fn(std::string_view(token), first, last + 1);
    }
    token.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = prim::upperChar(line[i]);
    if (c == '\t') c = ' ';
    if (c == ' ') {
      finish();
    } else if (kept[static_cast<unsigned char>(c)]) {
      if (token.empty()) first = i;
      last = i;
      token.push_back(c);
    }
  }
  finish();
}

}  // namespace

std::optional<std::string> normalWord(std::string_view asked) {
  std::string w = prim::strtran(prim::upper(asked), "\t", " ");
  w += ' ';
  w = prim::DEPLURAL(prim::CHARFILTER(w));
  std::string_view t = prim::trim(prim::ltrim(w));
  if (t.empty() || t.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(t.substr(0, kWordField));
}

std::vector<Occurrence> occurrencesIn(std::string_view line) {
  std::vector<Occurrence> out;
  forEachOccurrence(line, [&](std::string_view w, size_t b, size_t e) {
    out.push_back(Occurrence{std::string(w), b, e});
  });
  return out;
}

size_t countIn(std::string_view line, std::string_view word) {
  size_t n = 0;
  forEachOccurrence(line, [&](std::string_view w, size_t, size_t) { n += w == word; });
  return n;
}

}  // namespace tallix::look
