#include "look/word_form.h"

#include <algorithm>
#include <array>

#include "os/name_match.h"
#include "rt/strings.h"
#include "rt/word_rules.h"

namespace tallix::look {

namespace {

// What a byte of a line becomes once upper-cased, a tab made a space and
// CHARFILTER applied (each asked of rt): kSpace, kDropped, or the byte kept.
constexpr int kSpace = -1, kDropped = -2;
const std::array<int, 256> kByteClass = [] {
  std::array<int, 256> k{};
  for (int b = 0; b < 256; ++b) {
    char c = rt::upperChar(static_cast<char>(b));
    if (c == '\t') c = ' ';
    const bool kept = rt::CHARFILTER(std::string_view(&c, 1)).size() == 1;
    k[b] = !kept ? kDropped : c == ' ' ? kSpace : static_cast<unsigned char>(c);
  }
  return k;
}();

// The length of a filtered word once DEPLURAL has seen it followed by the
// space that ends every word of a line (only a final S can go).
size_t deplural(std::string& token) {
  if (token.empty() || token.back() != 'S') return token.size();
  token.push_back(' ');
  const size_t n = rt::DEPLURAL(token.data(), token.size());
  token.resize(n > 0 ? n - 1 : 0);
  return token.size();
}

// Walks the words of `line` as the run cuts them; fn(word, begin, end).
template <typename Fn>
void forEachOccurrence(std::string_view line, Fn&& fn) {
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
    const int k = kByteClass[static_cast<unsigned char>(line[i])];
    if (k == kSpace) {
      finish();
    } else if (k != kDropped) {
      if (token.empty()) first = i;
      last = i;
      token.push_back(static_cast<char>(k));
    }
  }
  finish();
}

}  // namespace

std::optional<std::string> normalWord(std::string_view asked) {
  std::string w = rt::strtran(rt::upper(asked), "\t", " ");
  w += ' ';
  w = rt::DEPLURAL(rt::CHARFILTER(w));
  std::string_view t = rt::trim(rt::ltrim(w));
  if (t.empty() || t.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(t.substr(0, kWordField));
}

bool isPattern(std::string_view element) {
  return element.find_first_of("*?") != std::string_view::npos;
}

std::vector<std::string> normalElements(std::string_view asked) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < asked.size()) {
    const size_t end = std::min(asked.find_first_of(" \t", i), asked.size());
    const std::string_view part = asked.substr(i, end - i);
    i = end + 1;
    if (!isPattern(part)) {
      if (std::optional<std::string> w = normalWord(part)) out.push_back(std::move(*w));
      continue;
    }
    // The literal runs between the wildcards, each filtered as a word is;
    // only the last, when nothing follows it, loses its final S.
    std::string p;
    size_t at = 0;
    while (at <= part.size()) {
      const size_t wild = std::min(part.find_first_of("*?", at), part.size());
      std::string lit = rt::CHARFILTER(rt::upper(part.substr(at, wild - at)));
      if (wild == part.size()) {
        while (!lit.empty() && lit.back() == 'S') lit.pop_back();
      }
      p += lit;
      if (wild == part.size()) break;
      p += part[wild];
      at = wild + 1;
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool patternMatches(std::string_view pattern, std::string_view form) {
  return os::wildcardMatches(pattern, form, false);
}

std::vector<Occurrence> occurrencesIn(std::string_view line) {
  std::vector<Occurrence> out;
  occurrencesIn(line, &out);
  return out;
}

void occurrencesIn(std::string_view line, std::vector<Occurrence>* out) {
  size_t n = 0;
  forEachOccurrence(line, [&](std::string_view w, size_t b, size_t e) {
    if (n == out->size()) out->emplace_back();
    Occurrence& o = (*out)[n++];
    o.word.assign(w);
    o.begin = b;
    o.end = e;
  });
  out->resize(n);
}

bool nthOccurrence(std::string_view line, std::string_view word, size_t nth, size_t* begin,
                   size_t* end) {
  size_t seen = 0;
  bool found = false;
  forEachOccurrence(line, [&](std::string_view w, size_t b, size_t e) {
    if (found || w != word || seen++ != nth) return;
    *begin = b;
    *end = e;
    found = true;
  });
  return found;
}

size_t countIn(std::string_view line, std::string_view word) {
  size_t n = 0;
  forEachOccurrence(line, [&](std::string_view w, size_t, size_t) { n += w == word; });
  return n;
}

}  // namespace tallix::look
