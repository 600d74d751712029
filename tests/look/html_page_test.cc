// The page of tallix-look --html as bytes: its strings as the page's script
// counts them, the contexts' segments over the files of a real run (made by
// the tallix program beside these tests, TALLIX_BIN), and a text that is not
// the run's refused.
#include "look/html_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "look/bad_file.h"
#include "look/look_command.h"
#include "support/scratch_dir.h"

namespace tallix::look {
namespace {

TEST(HtmlPageTest, StringsAsThePagesScriptCountsThem) {
  struct Case {
    std::string bytes, json;
    size_t units;
  } cases[] = {
      {"abc", "\"abc\"", 3},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", 4},            // two bytes, one unit
      {"\xe2\x82\xac", "\"\xe2\x82\xac\"", 1},          // three bytes, one unit
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", 2},  // beyond U+FFFF: two units
      {"a\xff"
       "b",
       "\"a\\ufffdb\"", 3},                   // no UTF-8: one unit a byte
      {"\xe2\x82", "\"\\ufffd\\ufffd\"", 2},  // cut short
      {"<\"\\&\x01>", "\"\\u003c\\\"\\\\\\u0026\\u0001\\u003e\"", 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.bytes), c.json) << c.bytes;
    EXPECT_EQ(utf16Length(c.bytes), c.units) << c.bytes;
  }
}

std::string tallixProgram() {
  if (const char* bin = std::getenv("TALLIX_BIN"); bin && *bin) return bin;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tallix").string();
}

// alpha and omega stand too far apart on line 2 for their windows to touch.
const std::string kFar = "alpha" + [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += " .";
  return s;
}() + " omega";

class HtmlRunTest : public tallix::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    put("TEXT.txt", "cats and dogs\n" + kFar + "\ndog and dog\n");
    const std::string run = "printf 'x\\n' | '" + tallixProgram() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    installErrorHandler();
  }

  static std::string page(Corpus& corpus) {
    std::string bytes;
    PageOut out([&](std::string_view b) { bytes += b; });
    writeHtmlPage(corpus, out);
    out.flush();
    return bytes;
  }
  static std::string rankOf(const Corpus& corpus, const std::string& word) {
    for (size_t r = 0; r < corpus.list().size(); ++r)
      if (corpus.list()[r].word == word) return std::to_string(r);
    ADD_FAILURE() << word;
    return "";
  }
};

TEST_F(HtmlRunTest, SegmentsHoldEachContextOnceWithItsOccurrences) {
  Corpus corpus;
  corpus.checkList();
  const std::string p = page(corpus);
  auto r = [&](const std::string& w) { return rankOf(corpus, w); };
  const size_t seg = p.find("const SEG=[");
  ASSERT_NE(seg, std::string::npos);
  const std::string segments = p.substr(seg, p.find("];", seg) - seg);
  // One segment for a short line: CATS and DOGS are not their words' letters.
  const std::string line1 =
      "\n[1,\"cats and dogs\"," + r("CAT") + ",-1,4," + r("AND") + ",5," + r("DOG") + ",-10,4]";
  // Two on line 2 (the second 0 lines after the first): each word with 32
  // columns on either side.
  const std::string line2 = "\n[1,\"" + kFar.substr(0, 5 + 32) + "\"," + r("ALPHA") +
                            ",0],\n[0,\"" + kFar.substr(kFar.size() - 5 - 32) + "\"," + r("OMEGA") +
                            ",32]";
  const std::string line3 =
      "\n[1,\"dog and dog\"," + r("DOG") + ",0," + r("AND") + ",4," + r("DOG") + ",8]";
  EXPECT_EQ(segments, "const SEG=[" + line1 + "," + line2 + "," + line3);
}

TEST_F(HtmlRunTest, WordsTheStopWordsTookOutHaveNoContextsButStandInTheText) {
  put("stopword.txt", "and\r\n");
  const std::string run = "printf 'x\\n' | '" + tallixProgram() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;
  Corpus corpus;
  corpus.checkList();
  ASSERT_TRUE(corpus.stopWordsFiltered());
  const std::string p = page(corpus);
  auto r = [&](const std::string& w) { return rankOf(corpus, w); };
  EXPECT_NE(p.find("\n[1,\"cats and dogs\"," + r("CAT") + ",-1,4," + r("DOG") + ",-10,4]"),
            std::string::npos);
  EXPECT_NE(p.find("\n[1,\"dog and dog\"," + r("DOG") + ",0," + r("DOG") + ",8]"),
            std::string::npos);
}

TEST_F(HtmlRunTest, ATextWhoseWordsAreNotTheRunsIsRefused) {
  // The same bytes but one word, and the times as they were: only the words tell.
  struct stat st {};
  ASSERT_EQ(::stat("t.txt", &st), 0);
  std::string text = get("t.txt");
  text.replace(text.find("alpha"), 5, "gamma");
  put("t.txt", text);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, "t.txt", times, 0), 0);
  Corpus corpus;
  corpus.checkList();
  try {
    page(corpus);
    ADD_FAILURE();
  } catch (const BadFile& b) {
    EXPECT_EQ(b.message(),
              "t.txt: not from the same run as words.dbf (its words are not those counted)");
  }
  const LookOutput o = runLook(parseLookCommand({"--html", "page.html"}), false, 0);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "tallix-look: t.txt: not from the same run as words.dbf (its words are not those "
            "counted)\n");
  EXPECT_FALSE(exists("page.html"));
}

}  // namespace
}  // namespace tallix::look
