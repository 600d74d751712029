// The named steps CHARFILTER and DEPLURAL, as strings and in place.
#include "rt/word_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallix::rt {
namespace {

struct Case {
  std::string in, want;
};

// Both forms give the same bytes; the in-place one leaves what lies after
// its result untouched.
template <typename OnString, typename InPlace>
void check(const std::vector<Case>& cases, OnString onString, InPlace inPlace) {
  for (const auto& c : cases) {
    EXPECT_EQ(onString(c.in), c.want) << c.in;
    std::string buf = c.in + "|tail";
    size_t n = inPlace(buf.data(), c.in.size());
    EXPECT_EQ(buf.substr(0, n), c.want) << c.in;
    EXPECT_EQ(buf.substr(c.in.size()), "|tail") << c.in;
  }
}

TEST(NamedSteps, CharfilterKeepsLettersDigitsSpaceAndThreeSigns) {
  std::string high;
  for (int c = 128; c < 256; ++c) high += static_cast<char>(c);
  check(
      {
          {"HELLO, WORLD! ", "HELLO WORLD "},
          {"IT'S E-MAIL 3.14 ", "ITS EMAIL 314 "},
          {"#1 & @HOME ", "#1 & @HOME "},
          {"CAF\xe9 ", "CAF "},
          {"A\tB\rC\nD\x1A"
           "E",
           "ABCDE"},
          {"lower case goes", "  "},
          {high + "Z", "Z"},
          {"", ""},
      },
      [](const std::string& s) { return CHARFILTER(s); },
      [](char* p, size_t n) { return CHARFILTER(p, n); });
}

TEST(NamedSteps, DepluralRemovesEveryRunOfSBeforeASpace) {
  check(
      {
          {"CATS AND DOGS ", "CAT AND DOG "},
          {"GLASS ", "GLA "},
          {"IS ", "I "},
          {"S SS ", "  "},
          {"SASS SAS ", "SA SA "},
          {"CATS", "CATS"},  // no space behind: kept
          {"S", "S"},
          {"", ""},
      },
      [](const std::string& s) { return DEPLURAL(s); },
      [](char* p, size_t n) { return DEPLURAL(p, n); });
}

}  // namespace
}  // namespace tallix::rt
