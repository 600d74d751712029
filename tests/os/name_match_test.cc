// Names to directory entries: wildcards and the lookup without regard to case.
#include "os/name_match.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace tallix::os {
namespace {

TEST(WildcardMatchTest, MatchesRunsAndSingleBytes) {
  struct Case {
    const char* pattern;
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*.*", "noext", true},      // every name, extension or not
      {"*.?", "noext", false},     // only "*.*" is special
      {"*", "", true},             // a run may be empty
      {"?", "", false},            // "?" needs a byte
      {"a*b*c", "aXbYbZc", true},  // the later "*" takes over after a false start
      {"a*b*c", "aXbYbZ", false},
      {"*ab", "aab", true},           // a failed match gives its bytes back to "*"
      {"A?C", "abc", true},           // ASCII letters in any case
      {"caf\x82", "CAF\x90", false},  // other bytes only as themselves
      {"x**", "x", true},             // trailing stars match nothing
      {"x", "xy", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.want) << c.pattern << " / " << c.name;
}

using ResolveNameTest = ::tallix::testing::ScratchDirTest;

TEST_F(ResolveNameTest, ExactSpellingFirstThenAnyCase) {
  put("Words.DBF", "a");
  put("words.dbf", "b");
  put("Only.txt", "c");
  ASSERT_EQ(::mkdir("Sub", 0755), 0);
  put("Sub/Inner.ntx", "d");
  EXPECT_EQ(resolveName("words.dbf"), "words.dbf");
  EXPECT_EQ(resolveName("Words.DBF"), "Words.DBF");
  EXPECT_EQ(resolveName("ONLY.TXT"), "Only.txt");
  EXPECT_EQ(resolveName("Sub/INNER.NTX"), "Sub/Inner.ntx");
  // Only the last component is looked up without regard to case.
  EXPECT_EQ(resolveName("sub/inner.ntx"), "sub/inner.ntx");
  EXPECT_EQ(resolveName("missing.txt"), "missing.txt");
}

}  // namespace
}  // namespace tallix::os
