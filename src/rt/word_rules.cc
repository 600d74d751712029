/*
 * Filters line bytes in two compacting passes, one by table lookup, one by looking ahead over runs
 * of S. The string forms run the in-place form over a copy and cut it to the returned length.
 */
#include "rt/word_rules.h"

#include <array>
#include <cstring>

namespace tallix::rt {

namespace {

// The bytes CHARFILTER keeps: A-Z, 0-9, space, #, & and @.
constexpr std::array<bool, 256> kKept = [] {
  std::array<bool, 256> k{};
  for (int c = 'A'; c <= 'Z'; ++c) k[c] = true;
  for (int c = '0'; c <= '9'; ++c) k[c] = true;
  for (int c : {' ', '#', '&', '@'}) k[c] = true;
  return k;
}();

}  // namespace

size_t CHARFILTER(char* vword, size_t n) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = vword[i];
    // Stored before the test: out stays put for a dropped byte, so the next one overwrites it.
    vword[out] = c;
    out += kKept[static_cast<unsigned char>(c)];
  }
  return out;
}

std::string CHARFILTER(std::string_view vword) {
  std::string out(vword);
  out.resize(CHARFILTER(out.data(), out.size()));
  return out;
}

size_t DEPLURAL(char* vword, size_t n) {
  size_t out = 0, i = 0;
  while (i < n) {
    // "CATS DOGS" gives "CAT DOGS": the last run meets the end of the input, not a space.
    if (vword[i] != 'S') {
      vword[out++] = vword[i++];
      continue;
    }
    size_t run = i;
    while (run < n && vword[run] == 'S') ++run;
    // A run of S right before a space goes; any other run stays.
    if (!(run < n && vword[run] == ' ')) {
      std::memmove(vword + out, vword + i, run - i);
      out += run - i;
    }
    i = run;
  }
  return out;
}

std::string DEPLURAL(std::string_view vword) {
  std::string out(vword);
  out.resize(DEPLURAL(out.data(), out.size()));
  return out;
}

}  // namespace tallix::rt
