// The analysis views' arithmetic on small cases worked out by hand, and
// their readers over the files of a real run made by the tallix program
// beside these tests (TALLIX_BIN, else the tallix next to this test binary).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "look/collocates.h"
#include "look/corpus.h"
#include "look/dispersion.h"
#include "look/look_command.h"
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

TEST(CollocatesTest, ScoresOfOneTable) {
  // O = 10 of a node seen 20 times and a word seen 30 in 1000, span 10:
  // E = 6; the table 10 190 / 20 780 against 6 194 / 24 776.
  const CollocateStats s = collocateStats(10, 20, 30, 1000, 10);
  EXPECT_DOUBLE_EQ(s.expected, 6.0);
  EXPECT_NEAR(s.mi, 0.7369655941662062, 1e-12);
  EXPECT_NEAR(s.t, 1.2649110640673518, 1e-12);
  EXPECT_NEAR(s.logDice, 12.678071905112638, 1e-12);
  EXPECT_NEAR(s.logLikelihood, 3.0272804011347585, 1e-12);
  // The spans of a node seen 200 times cover 2000 positions of 1000: no
  // table, no G2; and a word counted in more spans than it occurs.
  EXPECT_TRUE(std::isnan(collocateStats(5, 200, 10, 1000, 10).logLikelihood));
  EXPECT_TRUE(std::isnan(collocateStats(12, 20, 10, 1000, 10).logLikelihood));
  EXPECT_FALSE(std::isnan(collocateStats(10, 20, 10, 1000, 10).logLikelihood));
}

TEST(ViewCommandTest, BadUseIsStatusTwoNamingTheOption) {
  const std::string span =
      "--span takes L,R: the words left and right, 0 to 100 each and not both 0, not ";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--collocates"}, "--collocates needs a WORD"},
      {{"--collocates", "cat", "dog"}, "no other WORD goes with --collocates"},
      {{"--collocates", "cat", "--collocates", "dog"},
       "--collocates and --collocates go one at a time"},
      {{"--collocates", "cat", "--span", "5"}, span + "\"5\""},
      {{"--collocates", "cat", "--span", "0,0"}, span + "\"0,0\""},
      {{"--collocates", "cat", "--span", "101,1"}, span + "\"101,1\""},
      {{"--collocates", "cat", "--span", "2,-1"}, span + "\"2,-1\""},
      {{"--collocates", "cat", "--span"}, "--span needs a value"},
      {{"--collocates", "cat", "--by", "dice"}, "--by takes mi, t, logdice or ll, not \"dice\""},
      {{"--collocates", "cat", "--min", "0"},
       "--min takes a count from 1 to 1000000000, not \"0\""},
      {{"--collocates", "cat", "--top", "x"},
       "--top takes a number of rows from 1 to 1000000000, not \"x\""},
      {{"-w", "80", "--collocates", "cat"}, "-w does not go with --collocates"},
      {{"--collocates", "cat", "--stats"}, "--stats does not go with --collocates"},
      {{"--collocates", "cat", "--frob"}, "unknown option --frob"},
      {{"--collocates", "cat", "--help"}, "--help takes no other arguments"},
  };
  for (const Case& c : cases) {
    const LookOutput o = runLook(parseLookCommand(c.args), false, 0);
    EXPECT_EQ(o.status, 2) << c.error;
    EXPECT_EQ(o.err, "tallix-look: " + c.error + "\nTry tallix-look --help\n");
    EXPECT_TRUE(o.out.empty());
  }
  // A word that normalises to none, before any file is read.
  const LookOutput o = runLook(parseLookCommand({"--collocates", "..."}), false, 0);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "tallix-look: \"...\" is no single word once normalised\n");
  const LookCommand c =
      parseLookCommand({"--collocates", "cat", "--span", "0,7", "--by", "mi", "--min", "1"});
  ASSERT_EQ(c.kind, LookCommand::Kind::View);
  EXPECT_EQ(c.view.words, std::vector<std::string>{"cat"});
  EXPECT_EQ(c.view.collocates.left, 0u);
  EXPECT_EQ(c.view.collocates.right, 7u);
  EXPECT_EQ(c.view.collocates.by, CollocateScore::MI);
  EXPECT_EQ(c.view.collocates.min, 1u);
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
