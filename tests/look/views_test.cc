// The analysis views' arithmetic on small cases worked out by hand, and
// their readers over the files of a real run made by the tallix program
// beside these tests (TALLIX_BIN, else the tallix next to this test binary).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "look/collocates.h"
#include "look/corpus.h"
#include "look/dispersion.h"
#include "look/keywords.h"
#include "look/look_command.h"
#include "look/ngrams.h"
#include "look/token_stream.h"
#include "support/scratch_dir.h"

namespace tallix::look {
namespace {

// An empty TALLIX_BIN counts as unset. The fallback goes through /proc/self/exe, so it needs Linux
// but does not depend on the current directory, which the run tests change.
std::string tallixProgram() {
  if (const char* bin = std::getenv("TALLIX_BIN"); bin && *bin) return bin;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tallix").string();
}

// Juilland's D is 1 - V / sqrt(n - 1), where V is the population standard deviation of the part
// counts over their mean and n is 10 parts. With all 3 occurrences in one part the mean is 0.3 and
// the variance (2.7^2 + 9 * 0.3^2) / 10 = 0.81, so V = 0.9 / 0.3 = 3 and D = 0. The cases agree
// with index i falling in part i * 10 / tokens, rounded down: of 25 tokens, index 2 gives 0.8,
// part 0, and index 3 gives 1.2, part 1.
TEST(DispersionTest, PartsRangeAndJuillandsD) {
  using Parts = std::array<uint64_t, kDispersionParts>;
  struct Case {
    std::vector<uint32_t> indexes;
    // The length of the whole text in words, not the number of occurrences.
    uint64_t tokens;
    Parts parts;
    // How many parts hold at least one occurrence.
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
  // Without occurrences the mean is 0 and V has no value, so D is NaN and not a number that could
  // pass for a real spread.
  EXPECT_TRUE(std::isnan(dispersionOf({}, 100).juillandD));
}

TEST(CollocatesTest, ScoresOfOneTable) {
  // O = 10 of a node seen 20 times and a word seen 30 in 1000, span 10:
  // E = 6; the table 10 190 / 20 780 against 6 194 / 24 776.
  const CollocateStats s = collocateStats(10, 20, 30, 1000, 10);
  // 20 * 30 * 10 / 1000: the node's count, the word's count and the span over the tokens.
  EXPECT_DOUBLE_EQ(s.expected, 6.0);
  // log2(O / E), here log2(10 / 6).
  EXPECT_NEAR(s.mi, 0.7369655941662062, 1e-12);
  // (O - E) / sqrt(O), here 4 / sqrt(10).
  EXPECT_NEAR(s.t, 1.2649110640673518, 1e-12);
  // 14 + log2(2 * O / (node + word)), here 14 + log2(20 / 50). Neither the span nor the size of
  // the text enters.
  EXPECT_NEAR(s.logDice, 12.678071905112638, 1e-12);
  // Twice the sum of O * ln(O / E) over the four cells: 2 * (5.108 - 3.959 - 3.646 + 4.010), about
  // 3.027.
  EXPECT_NEAR(s.logLikelihood, 3.0272804011347585, 1e-12);
  // The spans of a node seen 200 times cover 2000 positions of 1000: no
  // table, no G2; and a word counted in more spans than it occurs.
  EXPECT_TRUE(std::isnan(collocateStats(5, 200, 10, 1000, 10).logLikelihood));
  // 12 in the spans of a word that occurs 10 times would leave -2 outside them.
  EXPECT_TRUE(std::isnan(collocateStats(12, 20, 10, 1000, 10).logLikelihood));
  // The limit case: all 10 lie in the spans, so the cell outside is 0. An empty cell adds 0 and
  // must not turn the sum into NaN.
  EXPECT_FALSE(std::isnan(collocateStats(10, 20, 10, 1000, 10).logLikelihood));
}

TEST(NgramsTest, ATableTooSmallCountsInPassesWhatOneMapCounts) {
  // A stream of 20000 ids with a long tail, counted through a table of a few
  // thousand slots (many passes, cut while they run) and through a map.
  std::mt19937 rng(7);
  // The seed is fixed and the standard defines the generator's sequence, so a failure can be
  // repeated. Taking the smaller of two draws makes low ids frequent and high ones rare.
  std::vector<uint32_t> stream;
  for (int i = 0; i < 20000; ++i)
    stream.push_back(static_cast<uint32_t>(std::min(rng() % 400, rng() % 400)));
  // Replays the same ids from the start at each call, which counting in several passes relies on.
  const TokenPass pass = [&](const std::function<void(uint32_t)>& fn) {
    for (uint32_t id : stream) fn(id);
  };
  const auto byId = [](uint32_t a, uint32_t b) { return a < b; };
  for (uint32_t n : {2u, 3u, 5u}) {
    // kNone counts all n-grams; 3 keeps those that hold id 3 at any place.
    for (uint32_t holding : {Lexicon::kNone, 3u}) {
      std::map<std::vector<uint32_t>, uint64_t> want;
      // Written as i + n <= size so that no unsigned subtraction can wrap.
      for (size_t i = 0; i + n <= stream.size(); ++i) {
        std::vector<uint32_t> key(stream.begin() + static_cast<long>(i),
                                  stream.begin() + static_cast<long>(i + n));
        if (holding == Lexicon::kNone || std::count(key.begin(), key.end(), holding)) ++want[key];
      }
      std::vector<std::pair<std::vector<uint32_t>, uint64_t>> rows;
      for (const auto& [key, count] : want)
        if (count >= 2) rows.emplace_back(key, count);
      // The map yields its keys in order of their ids, and the stable sort keeps that order among
      // equal counts. This is the order byId asks countNgrams for, so rows can be compared one by
      // one even where counts tie.
      std::stable_sort(rows.begin(), rows.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      // The small size is 4096 groups of n + 1 four-byte values, 49152 bytes for n = 2; the other
      // is the default. Both must give the same rows.
      for (size_t tableBytes : {size_t{4096} * (n + 1) * 4, kNgramTableBytes}) {
        const NgramCount got = countNgrams(
            n, 2, 1000, tableBytes, stream.size(), pass,
            [&](const uint32_t* ids, bool) {
              return holding == Lexicon::kNone || std::count(ids, ids + n, holding) > 0;
            },
            byId);
        // The 1000 passed above as the most rows to return cuts the expected list too; the 2
        // before it is the least count, as in the filter on want.
        ASSERT_EQ(got.rows.size(), std::min<size_t>(1000, rows.size())) << n;
        for (size_t i = 0; i < got.rows.size(); ++i) {
          // Just the first n ids of a row belong to the n-gram, so the rest is left out of the
          // comparison.
          EXPECT_EQ(std::vector<uint32_t>(got.rows[i].ids.begin(), got.rows[i].ids.begin() + n),
                    rows[i].first)
              << n << " row " << i;
          EXPECT_EQ(got.rows[i].count, rows[i].second);
        }
        if (tableBytes == kNgramTableBytes) {
          EXPECT_EQ(got.passes, 1u);
        } else if (holding == Lexicon::kNone) {
          // Checked without the filter alone, since n-grams holding one id are far fewer and may
          // need fewer passes.
          EXPECT_GT(got.passes, 2u) << n;
        }
      }
    }
  }
}

// A view option refuses options and words that are not its own, wherever they stand: -w is named
// even when it comes before --collocates. --ngrams may follow --clusters to set its length, so
// there its value is what gets checked. Numbers need digits on both sides of a point, so "3." and
// ".5" fail, and 1000000000.5 is just past the top of its range.
TEST(ViewCommandTest, BadUseIsStatusTwoNamingTheOption) {
  // The two long messages end before the refused value, which each case adds in quotes.
  const std::string g2 =
      "--min-g2 takes a number from 0 to 1000000000 (digits, a point and digits), not ";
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
      {{"--ngrams"}, "--ngrams needs a length"},
      {{"--ngrams", "1"}, "--ngrams takes a length from 2 to 5, not \"1\""},
      {{"--ngrams", "6"}, "--ngrams takes a length from 2 to 5, not \"6\""},
      {{"--clusters", "cat", "--ngrams", "x"}, "--ngrams takes a length from 2 to 5, not \"x\""},
      {{"--ngrams", "2", "--ngrams", "3"}, "--ngrams goes once"},
      {{"--ngrams", "2", "cat"}, "no other WORD goes with --ngrams"},
      {{"--ngrams", "2", "--span", "1,1"}, "--span does not go with --ngrams"},
      {{"--clusters", "cat", "--by", "mi"}, "--by does not go with --clusters"},
      {{"--collocates", "cat", "--ngrams", "2"}, "--collocates and --ngrams go one at a time"},
      {{"--clusters"}, "--clusters needs a WORD"},
      {{"--clusters", "cat", "--collocates", "dog"},
       "--clusters and --collocates go one at a time"},
      {{"--dispersion"}, "--dispersion needs a WORD"},
      {{"--dispersion", "cat", "--min", "2"}, "--min does not go with --dispersion"},
      {{"--dispersion", "cat", "--top", "2"}, "--top does not go with --dispersion"},
      {{"--dispersion", "cat", "-n", "2"}, "-n does not go with --dispersion"},
      {{"--keywords"}, "--keywords needs the directory of a run"},
      {{"--keywords", ""}, "--keywords needs the directory of a run"},
      {{"--keywords", "ref", "cat"}, "no other WORD goes with --keywords"},
      {{"--keywords", "ref", "--min", "3"}, "--min does not go with --keywords"},
      {{"--keywords", "ref", "--span", "1,1"}, "--span does not go with --keywords"},
      {{"--collocates", "cat", "--min-g2", "3"}, "--min-g2 does not go with --collocates"},
      {{"--keywords", "ref", "--min-g2"}, "--min-g2 needs a value"},
      {{"--keywords", "ref", "--min-g2", "x"}, g2 + "\"x\""},
      {{"--keywords", "ref", "--min-g2", "-1"}, g2 + "\"-1\""},
      {{"--keywords", "ref", "--min-g2", "1e3"}, g2 + "\"1e3\""},
      {{"--keywords", "ref", "--min-g2", "3."}, g2 + "\"3.\""},
      {{"--keywords", "ref", "--min-g2", ".5"}, g2 + "\".5\""},
      {{"--keywords", "ref", "--min-g2", "1000000000.5"}, g2 + "\"1000000000.5\""},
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
  // This is found after parsing, so the message lacks the line pointing to --help that the cases
  // above end with.
  EXPECT_EQ(o.err, "tallix-look: \"...\" is no single word once normalised\n");
  const LookCommand c =
      parseLookCommand({"--collocates", "cat", "--span", "0,7", "--by", "mi", "--min", "1"});
  ASSERT_EQ(c.kind, LookCommand::Kind::View);
  EXPECT_EQ(c.view.words, std::vector<std::string>{"cat"});
  // One side of the span may be 0 as long as the other is not.
  EXPECT_EQ(c.view.collocates.left, 0u);
  EXPECT_EQ(c.view.collocates.right, 7u);
  EXPECT_EQ(c.view.collocates.by, CollocateScore::MI);
  EXPECT_EQ(c.view.collocates.min, 1u);
  // The length used for clusters when no --ngrams is given.
  EXPECT_EQ(parseLookCommand({"--clusters", "cat"}).view.ngrams.n, 3u);
  // Words are gathered from before and after the option, and after "--" even "-x" is a word.
  EXPECT_EQ(parseLookCommand({"cat", "--dispersion", "dog", "--", "-x"}).view.words,
            (std::vector<std::string>{"cat", "dog", "-x"}));
  const LookCommand g = parseLookCommand({"--top", "7", "--ngrams", "4", "--min", "5", "--tsv"});
  ASSERT_EQ(g.kind, LookCommand::Kind::View);
  EXPECT_EQ(g.view.kind, ViewCommand::Kind::Ngrams);
  EXPECT_EQ(g.view.ngrams.n, 4u);
  EXPECT_EQ(g.view.ngrams.min, 5u);
  EXPECT_EQ(g.view.ngrams.top, 7u);
  EXPECT_TRUE(g.view.ngrams.tsv);
  // Both ends of the range are accepted, and so are zeros at the end of a fraction.
  for (const auto& [given, want] : std::vector<std::pair<std::string, double>>{
           {"0", 0.0}, {"10.83", 10.83}, {"3.840", 3.84}, {"1000000000", 1e9}}) {
    const LookCommand k = parseLookCommand({"--keywords", "../ref", "--min-g2", given});
    ASSERT_EQ(k.kind, LookCommand::Kind::View) << given;
    EXPECT_EQ(k.view.keywords.dir, "../ref");
    EXPECT_DOUBLE_EQ(k.view.keywords.minG2, want);
  }
  EXPECT_DOUBLE_EQ(parseLookCommand({"--keywords", "r"}).view.keywords.minG2, kDefaultMinG2);
}

TEST(KeywordsTest, LogLikelihoodLogRatioAndSignificance) {
  // 30 of 1000 words here, 10 of 2000 there: E1 = 13.33, E2 = 26.67.
  KeywordStats s = keywordStats(30, 10, 1000, 2000);
  EXPECT_NEAR(s.logLikelihood, 29.0392279127452, 1e-12);
  EXPECT_NEAR(s.logRatio, std::log2(6.0), 1e-12);
  // None here: its term adds 0, and 0.5 stands for it in the ratio.
  s = keywordStats(0, 12, 1000, 2000);
  // The second text alone adds to the sum: its expected count is 12 * 2000 / 3000 = 8, so G2 = 2 *
  // 12 * ln(12 / 8).
  EXPECT_NEAR(s.logLikelihood, 9.731162594595945, 1e-12);
  EXPECT_NEAR(s.logRatio, std::log2(0.5 / 1000 / (12.0 / 2000)), 1e-12);
  // The 0.5 stands in on the other side as well: 7 / 0.5 = 14 for texts of equal size.
  EXPECT_NEAR(keywordStats(7, 0, 1000, 1000).logRatio, std::log2(14.0), 1e-12);
  // The limits are the chi-square values for one degree of freedom, and a G2 equal to a limit
  // already reaches its level: 3.84 is "<0.05" while 3.83 is "ns".
  struct Case {
    double g2;
    std::string p;
  } cases[] = {{3.83, "ns"},     {3.84, "<0.05"},   {6.63, "<0.01"},
               {10.82, "<0.01"}, {10.83, "<0.001"}, {15.13, "<0.0001"}};
  for (const Case& c : cases) EXPECT_EQ(significance(c.g2), c.p) << c.g2;
}

// Makes a real run in the current directory, so that the readers are tested on files the program
// wrote itself. Call runOf before opening a Corpus, which reads those files.
class RunViewsTest : public tallix::testing::ScratchDirTest {
 protected:
  // A run of `text` (TEXT.txt) in the scratch directory, with `stopWords`
  // as stopword.txt when given.
  void runOf(const std::string& text, const std::string& stopWords = "") {
    put("TEXT.txt", text);
    if (!stopWords.empty()) put("stopword.txt", stopWords);
    // The program gets the single line "x" on its standard input. A pipeline's status is that of
    // its last command, so the check below sees the program's own result and not printf's.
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
  // 200 lines of 8 words, the line's number being one of them. THE and CAT are stop words here and
  // still count, otherwise the indexes below would shift.
  ASSERT_EQ(corpus.tokens(), 1600u);
  const std::vector<uint32_t> cat = tokenIndexes(corpus, "CAT");
  const std::vector<double> at = occurrencePositions(corpus, "CAT");
  ASSERT_EQ(cat.size(), 200u);
  ASSERT_EQ(at.size(), 200u);
  for (uint32_t k = 0; k < 200; ++k) {
    EXPECT_EQ(cat[k], 8 * k + 1);
    // The index as a fraction of the text: 1 / 1600 for the first CAT and 1593 / 1600 for the
    // last, so it stays below 1.
    EXPECT_DOUBLE_EQ(at[k], (8.0 * k + 1) / 1600);
  }
  const Dispersion d = dispersionOf(cat, corpus.tokens());
  // A part is 160 tokens, which is 20 whole lines with one CAT in each.
  EXPECT_EQ(d.parts,
            (std::array<uint64_t, kDispersionParts>{20, 20, 20, 20, 20, 20, 20, 20, 20, 20}));
  EXPECT_DOUBLE_EQ(d.juillandD, 1.0);
  // A word that does not occur gives empty results, not an error.
  EXPECT_TRUE(tokenIndexes(corpus, "DOG").empty());
  EXPECT_TRUE(occurrencePositions(corpus, "DOG").empty());
}

}  // namespace
}  // namespace tallix::look
