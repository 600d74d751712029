// The analysis views' arithmetic on small cases worked out by hand, and
// their readers over the files of a real run made by the tallix program
// beside these tests (TALLIX_BIN, else the tallix next to this test binary).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "look/corpus.h"
#include "look/dispersion.h"
#include "support/scratch_dir.h"

namespace tallix::look {
namespace {

std::string tallixProgram() {
  if (const char* bin = std::getenv("TALLIX_BIN"); bin && *bin) return bin;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tallix").string();
}

TEST(DispersionTest, PartsRangeAndJuillandsD) {
  using Parts = std::array<uint64_t, kDispersionParts>;
  struct Case {
    std::vector<uint32_t> indexes;
    uint64_t tokens;
    Parts parts;
    size_t range;
    double d;
  } cases[] = {
      // One in each part: spread evenly.
      {{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, 100, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 10, 1.0},
      // All in one part: V = 3 = sqrt(n - 1).
      {{0, 1, 2}, 100, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0.0},
      // Parts of 2 or 3 words (25 = 2.5 a part): 2 and 3 fall in the first
      // two, the last word in the last; mean 0.4, squares 2.56 + 0.36 + 0.36 +
      // 7 * 0.16 = 4.4, V = sqrt(0.44) / 0.4.
      {{0, 2, 3, 24}, 25, {2, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 3, 1 - std::sqrt(0.44) / 0.4 / 3},
      // Mean 1, two parts off by one: V = sqrt(0.2).
      {{0, 1, 20, 30, 40, 50, 60, 70, 80, 90},
       100,
       {2, 0, 1, 1, 1, 1, 1, 1, 1, 1},
       9,
       1 - std::sqrt(0.2) / 3},
  };
  for (const Case& c : cases) {
    const Dispersion d = dispersionOf(c.indexes, c.tokens);
    EXPECT_EQ(d.count, c.indexes.size());
    EXPECT_EQ(d.tokens, c.tokens);
    EXPECT_EQ(d.parts, c.parts) << c.tokens;
    EXPECT_EQ(d.range, c.range);
    EXPECT_NEAR(d.juillandD, c.d, 1e-12) << c.indexes.size();
  }
  EXPECT_TRUE(std::isnan(dispersionOf({}, 100).juillandD));
}

class RunViewsTest : public tallix::testing::ScratchDirTest {
 protected:
  // A run of `text` (TEXT.txt) in the scratch directory, with `stopWords`
  // as stopword.txt when given.
  void runOf(const std::string& text, const std::string& stopWords = "") {
    put("TEXT.txt", text);
    if (!stopWords.empty()) put("stopword.txt", stopWords);
    const std::string run = "printf 'x\\n' | '" + tallixProgram() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    installErrorHandler();
  }
};

TEST_F(RunViewsTest, PositionsAreTokenIndexesOverTheWordsOfTheText) {
  // 8 words a line: CAT is word 8 k + 1; the stop words stay in words.dbf.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "the cat sat on the mat, line " + std::to_string(i) + "\n";
  runOf(text, "the\r\ncat\r\n");
  Corpus corpus;
  ASSERT_EQ(corpus.tokens(), 1600u);
  const std::vector<uint32_t> cat = tokenIndexes(corpus, "CAT");
  const std::vector<double> at = occurrencePositions(corpus, "CAT");
  ASSERT_EQ(cat.size(), 200u);
  ASSERT_EQ(at.size(), 200u);
  for (uint32_t k = 0; k < 200; ++k) {
    EXPECT_EQ(cat[k], 8 * k + 1);
    EXPECT_DOUBLE_EQ(at[k], (8.0 * k + 1) / 1600);
  }
  const Dispersion d = dispersionOf(cat, corpus.tokens());
  EXPECT_EQ(d.parts,
            (std::array<uint64_t, kDispersionParts>{20, 20, 20, 20, 20, 20, 20, 20, 20, 20}));
  EXPECT_DOUBLE_EQ(d.juillandD, 1.0);
  EXPECT_TRUE(tokenIndexes(corpus, "DOG").empty());
  EXPECT_TRUE(occurrencePositions(corpus, "DOG").empty());
}

}  // namespace
}  // namespace tallix::look
