/*
 * Checks how tallix-look reads words, patterns, sort keys and options, how it finds lines of a
 * text and shows a word in its context, and how it writes a page file. The word and command tests
 * walk tables of small cases and compare whole results, error messages included. The file tests
 * work in a scratch directory that is also the current directory, so they put a file there and
 * open it by its bare name. The page tests first write a good page, then make a second one fail or
 * be interrupted, and compare both the page's bytes and the directory's names with what was there
 * before.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "look/bad_file.h"
#include "look/concordance.h"
#include "look/look_command.h"
#include "look/page_file.h"
#include "look/text_lines.h"
#include "look/word_form.h"
#include "support/scratch_dir.h"

namespace tallix::look {
namespace {

// The stored form is upper case, drops punctuation and bytes outside ASCII, and loses all of its
// final S letters, not just one: "glass" becomes GLA and "Boss" BO. Punctuation goes before the S
// is looked at, so "it's" is first ITS and then IT. Nothing is returned when no letter is left, as
// for "SS", or when blanks inside the argument make two words of it, as in "new york"; blanks
// around a word do no harm.
TEST(WordFormTest, AskedWordsTakeTheRunsStoredForm) {
  // Longer than the 150 characters a form can hold, so the expected form is cut, not refused.
  const std::string a200(200, 'a');
  struct Case {
    std::string asked;
    std::optional<std::string> form;
  } cases[] = {
      {"cats", "CAT"},        {"U.S.A.", "USA"},
      {"glass", "GLA"},       {"Boss", "BO"},
      {"it's", "IT"},         {"e-mail", "EMAIL"},
      {"caf\xc3\xa9", "CAF"}, {"#1", "#1"},
      {"\tcat\t ", "CAT"},    {"3.14", "314"},
      {"s", std::nullopt},    {"SS", std::nullopt},
      {"...", std::nullopt},  {"new york", std::nullopt},
      {"", std::nullopt},     {a200, std::string(150, 'A')},
  };
  for (const Case& c : cases) EXPECT_EQ(normalWord(c.asked), c.form) << c.asked;
}

TEST(WordFormTest, OccurrencesOfALineWithTheBytesTheyStandOn) {
  // Byte offsets into the line, with end one past the last byte of the occurrence.
  struct Want {
    std::string word;
    size_t begin, end;
  };
  struct Case {
    std::string line;
    std::vector<Want> want;
  } cases[] = {
      {"Hello, World!", {{"HELLO", 0, 5}, {"WORLD", 7, 12}}},
      // The final S is part of the occurrence's bytes, not of the word.
      {"the cats, the", {{"THE", 0, 3}, {"CAT", 4, 8}, {"THE", 10, 13}}},
      {"U.S.A. rocks", {{"USA", 0, 5}, {"ROCK", 7, 12}}},
      // A CR inside a line (a chunk-split line end) joins, a tab separates.
      {"a\rb\tc", {{"AB", 0, 3}, {"C", 4, 5}}},
      {"s ss is", {{"I", 5, 7}}},
      {"x" + std::string(200, 'b') + " y",
       {{"X" + std::string(149, 'B'), 0, 201}, {"Y", 202, 203}}},
      // Only the first 1360 bytes of a line can give words.
      {std::string(1356, ' ') + "abc defg", {{"ABC", 1356, 1359}}},
  };
  for (const Case& c : cases) {
    std::vector<Occurrence> got = occurrencesIn(c.line);
    // Stops the test on a wrong count, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.want.size()) << c.line.substr(0, 40);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].word, c.want[i].word);
      EXPECT_EQ(got[i].begin, c.want[i].begin) << got[i].word;
      EXPECT_EQ(got[i].end, c.want[i].end) << got[i].word;
    }
  }
  // Whole forms are counted, not substrings: cat, cats and CAT. all normalise to CAT, but catsup
  // is CATSUP and adds nothing.
  EXPECT_EQ(countIn("cat cats CAT. catsup", "CAT"), 3u);
}

// Unlike normalWord, normalElements accepts several words, cuts them at blanks and keeps * and ?
// as wildcards. A hyphen inside a word joins its halves, so "new-york" is one element, while a
// hyphen standing alone between blanks vanishes. An argument with nothing left gives an empty
// list.
TEST(WordFormTest, ArgumentsSplitIntoWordsAndPatternsAsTheRunCutsALine) {
  using V = std::vector<std::string>;
  struct Case {
    std::string asked;
    V elements;
  } cases[] = {
      {"lic*", {"LIC*"}},
      {"*ing", {"*ING"}},
      {"Cats*", {"CATS*"}},  // a final S goes only where nothing follows it
      {"*s", {"*"}},         // as every word loses its final S
      {"c?t's", {"C?T"}},    // punctuation goes, the S after it too
      {"u.s.*", {"US*"}},    // punctuation between wildcards goes
      {"new york", {"NEW", "YORK"}},
      {"New\tYork's", {"NEW", "YORK"}},
      {"new - york", {"NEW", "YORK"}},  // a part that normalises to nothing is no word
      {"new-york", {"NEWYORK"}},
      {"the lic* of", {"THE", "LIC*", "OF"}},
      {"- ...", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalElements(c.asked), c.elements) << c.asked;
}

// A * stands for any run of characters, the empty one too, and a ? for exactly one. The whole form
// must be used up, which is why a * may have to grow after a first fit: for "A*AB" on AABAB an AB
// is found at once at offset 1, but the match holds only if the * takes that AB and the last one
// ends the form. Nothing is normalised here, so CAT does not match CATS.
TEST(WordFormTest, PatternsMatchWholeForms) {
  struct Case {
    std::string pattern, form;
    bool match;
  } cases[] = {
      {"LIC*", "LICENSE", true}, {"LIC*", "LIC", true},    {"LIC*", "ALICE", false},
      {"*ING", "THING", true},   {"*ING", "INGOT", false}, {"?", "A", true},
      {"?", "AB", false},        {"C?T", "CAT", true},     {"C?T", "CT", false},
      {"*A*B*", "XAYBZ", true},  {"*A*B*", "BA", false},   {"*", "", true},
      {"A*A", "AAA", true},      {"A*AB", "AABAB", true},  {"A**", "A", true},
      {"CAT", "CAT", true},      {"CAT", "CATS", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(patternMatches(c.pattern, c.form), c.match) << c.pattern << " " << c.form;
}

TEST(SortKeyTest, KeysParsedOrRefusedWithTheReason) {
  using S = SortKey::Side;
  // Letters may be in either case, the order given is kept, and C has distance 0. The reason
  // pointer may be null when the keys parse.
  const auto keys = parseSortKeys("R1,l2,C,R5,L1", nullptr);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<SortKey>{
                       {S::Right, 1}, {S::Left, 2}, {S::Node, 0}, {S::Right, 5}, {S::Left, 1}}));
  // The message quotes the element that failed, not the whole list, so "R1," complains of the
  // empty element after its comma. Blanks do not separate keys. A repeated key is found whatever
  // its case and is quoted as typed.
  struct Case {
    std::string keys, why;
  } bad[] = {
      {"", "--sort takes keys L1 to L5, R1 to R5 and C, joined by commas, not \"\""},
      {"R6", "--sort takes keys L1 to L5, R1 to R5 and C, joined by commas, not \"R6\""},
      {"R0", "--sort takes keys L1 to L5, R1 to R5 and C, joined by commas, not \"R0\""},
      {"R1,", "--sort takes keys L1 to L5, R1 to R5 and C, joined by commas, not \"\""},
      {"R1 R2", "--sort takes keys L1 to L5, R1 to R5 and C, joined by commas, not \"R1 R2\""},
      {"W", "--sort takes keys L1 to L5, R1 to R5 and C, joined by commas, not \"W\""},
      {"R1,r1", "--sort names r1 twice"},
      {"L1,L2,L3,L4,L5,R1", "--sort takes at most 5 keys"},
  };
  for (const Case& c : bad) {
    std::string why;
    EXPECT_FALSE(parseSortKeys(c.keys, &why)) << c.keys;
    EXPECT_EQ(why, c.why);
  }
}

// The columns left after the word and its brackets are shared between the two sides. For "the cat
// sat" at width 21, [cat] takes 5 and leaves 16, so 8 go to each side: "the " is padded on the
// left to 8, and " sat" is left unpadded on the right. Bold drops the brackets, so at width 11 the
// word takes 3 and each side gets 4. The same sum at width 15 leaves 5 a side, giving "6789 " and
// " abcd".
TEST(KeywordWindowTest, WordCentredContextsAlignedAndCut) {
  struct Case {
    std::string line;
    size_t begin, end, width;
    bool bold;
    std::string want;
  } cases[] = {
      {"the cat sat", 4, 7, 21, false, "    the [cat] sat"},
      {"the cat sat", 4, 7, 11, true, "the \x1b[1mcat\x1b[0m sat"},
      // Long contexts keep the columns next to the word.
      {"0123456789 cat abcdefghij", 11, 14, 15, false, "6789 [cat] abcd"},
      // Control bytes show as spaces; a UTF-8 letter takes one column.
      {"caf\xc3\xa9\tcat", 6, 9, 15, false, "caf\xc3\xa9 [cat]"},
      // A word wider than the window is cut to it.
      {"abcdefghij", 0, 10, 6, false, "[abcd]"},
  };
  for (const Case& c : cases) {
    const std::string got = keywordWindow(c.line, c.begin, c.end, c.width, c.bold);
    EXPECT_EQ(got, c.want) << c.line;
    // A bold window also holds escape codes, which take no room on a terminal, so just the
    // bracketed ones are measured.
    if (!c.bold) {
      EXPECT_LE(columnsOf(got), c.width);
    }
  }
}

// Bad use must show as Kind::Bad from the parser, and runLook must then turn it into status 2, a
// message on the error side and no output. The cases cover missing words or values, options that
// exclude each other, a repeated --sort and a regex that does not compile.
TEST(LookCommandTest, BadUseIsStatusTwoWithNothingRead) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"--stats", "cat"},
                                             {"--lines"},
                                             {"--stats", "--tsv"},
                                             {"-n", "0", "cat"},
                                             {"-w", "x", "cat"},
                                             {"-w", "5", "cat"},
                                             {"--html"},
                                             {"--frob"},
                                             {"--help", "cat"},
                                             {"-n", "3", "--stats"},
                                             {"--sort", "X1", "cat"},
                                             {"--sort"},
                                             {"--sort", "R1"},
                                             {"--sort", "R1", "--sort", "R2", "cat"},
                                             {"--sort", "R1", "--lines", "cat"},
                                             {"--sort", "R1", "--tsv"},
                                             {"--regex", "(", "cat"},
                                             {"--regex"},
                                             {"--regex", "cat", "--stats"}}) {
    const LookCommand c = parseLookCommand(args);
    EXPECT_EQ(c.kind, LookCommand::Kind::Bad) << (args.empty() ? "" : args[0]);
    const LookOutput o = runLook(c, false, 0);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("tallix-look: "), std::string::npos);
  }
  const LookCommand c = parseLookCommand({"-w", "60", "-n", "3", "cats", "dog"});
  // The ends of both ranges are themselves accepted: 20 and 1000 columns, 1 and 1000000000
  // occurrences.
  EXPECT_EQ(parseLookCommand({"-w", "20", "-n", "1", "a"}).kind, LookCommand::Kind::Concordance);
  EXPECT_EQ(parseLookCommand({"-w", "1000", "-n", "1000000000", "a"}).width, 1000u);
  ASSERT_EQ(c.kind, LookCommand::Kind::Concordance);
  EXPECT_EQ(c.width, 60u);
  EXPECT_EQ(c.limit, 3u);
  EXPECT_EQ(c.words, (std::vector<std::string>{"cats", "dog"}));
  EXPECT_EQ(runLook(parseLookCommand({"s"}), false, 0).status, 2);  // no word is left
  // One argument without a word refuses the whole command, though "cat" beside it is good. The
  // message names that argument as typed and, unlike an option error, has no line pointing to
  // --help.
  const LookOutput none = runLook(parseLookCommand({"cat", "... -"}), false, 0);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "tallix-look: \"... -\" holds no word once normalised\n");
  const LookCommand r = parseLookCommand({"--regex", "lic.*", "--sort", "r2,L1", "x*"});
  ASSERT_EQ(r.kind, LookCommand::Kind::Concordance);
  EXPECT_EQ(r.regexes, std::vector<std::string>{"lic.*"});
  EXPECT_EQ(r.sort.size(), 2u);
  // A regex can stand in for the WORD that --lines needs; --lines alone is refused above.
  EXPECT_EQ(parseLookCommand({"--lines", "--regex", "a.*"}).kind, LookCommand::Kind::Lines);
}

// The whole value must be plain digits, so signs, blanks, points and exponents are refused instead
// of being read up to the first odd character. Values too big for 64 bits must not wrap:
// 18446744073709551616 is 2^64 and would become 0. The option is named as typed, -w or --width. An
// empty or absent value leaves out the "not" part, and a very long one is quoted by its first 40
// characters and "...".
TEST(LookCommandTest, NumbersOutsideTheirRangesNameTheOptionAndTheRange) {
  const std::string w = "-w takes a number of columns from 20 to 1000";
  const std::string n = "-n takes a number of occurrences from 1 to 1000000000";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-w", "100000000000", "a"}, w + ", not \"100000000000\""},
      {{"--width", "99999999999999999999999", "a"},
       "--width takes a number of columns from 20 to 1000, not \"99999999999999999999999\""},
      {{"-w", "-80", "a"}, w + ", not \"-80\""},
      {{"-w", "0", "a"}, w + ", not \"0\""},
      {{"-w", "19", "a"}, w + ", not \"19\""},
      {{"-w", "1001", "a"}, w + ", not \"1001\""},
      {{"-w", "abc", "a"}, w + ", not \"abc\""},
      {{"-w", "80x", "a"}, w + ", not \"80x\""},
      {{"-w", " 80", "a"}, w + ", not \" 80\""},
      {{"-w", "+80", "a"}, w + ", not \"+80\""},
      {{"-w", "", "a"}, w},
      {{"a", "-w"}, w},
      {{"-n", "1000000001", "a"}, n + ", not \"1000000001\""},
      {{"-n", "18446744073709551616", "a"}, n + ", not \"18446744073709551616\""},
      {{"-n", "-1", "a"}, n + ", not \"-1\""},
      {{"-n", "0", "a"}, n + ", not \"0\""},
      {{"-n", "1e3", "a"}, n + ", not \"1e3\""},
      {{"-n", "3.0", "a"}, n + ", not \"3.0\""},
      {{"-n", std::string(100, '9'), "a"}, n + ", not \"" + std::string(40, '9') + "...\""},
  };
  for (const Case& c : cases) {
    const LookOutput o = runLook(parseLookCommand(c.args), false, 0);
    EXPECT_EQ(o.status, 2) << c.args[1];
    EXPECT_EQ(o.err, "tallix-look: " + c.error + "\nTry tallix-look --help\n");
    EXPECT_TRUE(o.out.empty());
  }
}

class TextLinesTest : public tallix::testing::ScratchDirTest {};

// CR LF alone ends a line; a lone CR or LF stays in it as an ordinary byte. One 0x1A at the very
// end of the file is dropped, and a second one before it is text. A last line without CR LF still
// counts, but a CR LF at the end opens no further empty line.
TEST_F(TextLinesTest, LinesAsTheLineTableNumberedThem) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\x1a", {}},
      {"\r\n", {""}},
      {"A\r\nB", {"A", "B"}},
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\r\nB\r\n\x1a", {"A", "B"}},
      {"A\rB\r\n\r\nC\n", {"A\rB", "", "C\n"}},
      {"A\nB\x1a\x1a", {"A\nB\x1a"}},
      {"A\r\r\nB", {"A\r", "B"}},
  };
  for (const Case& c : cases) {
    put("t.txt", c.bytes);
    TextLines t("t.txt");
    ASSERT_EQ(t.lineCount(), c.lines.size()) << c.bytes;
    // Lines are numbered from 1, hence i + 1 against the vector's index i.
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(t.line(i + 1), c.lines[i]);
  }
}

TEST_F(TextLinesTest, AnyLineFoundFromItsBlockAcrossScanChunks) {
  // Lines of varied length, one CR LF split across the 1 MiB scan chunk.
  std::string bytes;
  std::vector<std::string> lines;
  for (int i = 0; bytes.size() < (1u << 20) + 5000; ++i) {
    std::string l = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    // Cuts the line that would cross the chunk's end so that bytes plus l come to 2^20 - 1. Its CR
    // then lands at offset 2^20 - 1 and its LF at 2^20, the first byte of the next chunk.
    if (bytes.size() < (1u << 20) && bytes.size() + l.size() + 2 > (1u << 20))
      l.resize((1u << 20) - bytes.size() - 1);  // its CR is the chunk's last byte
    lines.push_back(l);
    bytes += l + "\r\n";
  }
  put("t.txt", bytes);
  TextLines t("t.txt");
  ASSERT_EQ(t.lineCount(), lines.size());
  // Jumps forwards and backwards before the walk in order below, so a lookup cannot lean on the
  // one before it. 32, 33, 64 and 65 lie on both sides of multiples of 32.
  for (uint64_t n : {uint64_t{1}, uint64_t{lines.size()}, uint64_t{33}, uint64_t{32}, uint64_t{64},
                     uint64_t{65}, uint64_t{lines.size() / 2}, uint64_t{2}})
    EXPECT_EQ(t.line(n), lines[n - 1]) << n;
  for (uint64_t n = 1; n <= lines.size(); ++n) ASSERT_EQ(t.line(n), lines[n - 1]) << n;
  // The bound is less than one byte a line; a table with an 8-byte offset for each line would be
  // eight times over it.
  EXPECT_LT(t.offsetBytes(), lines.size());  // a block of offsets, not one a line
}

TEST_F(TextLinesTest, MissingTextIsABadFile) {
  try {
    TextLines t("t.txt");
    // Reached if the constructor accepts a missing text; without it the test would then pass
    // having checked nothing.
    FAIL();
  } catch (const BadFile& b) {
    EXPECT_EQ(b.message(), "t.txt: missing");
  }
}

class PageFileTest : public tallix::testing::ScratchDirTest {};

// A page that fails while being written must leave the old one byte for byte. The write can come
// back with an error only if SIGXFSZ, raised when the limit is passed, is not left at its default,
// which ends the process.
TEST_F(PageFileTest, AFailedWriteLeavesThePageAsItWasAndNoNewFile) {
  writePage("page.html", [](PageOut& out) { out << "first"; });
  const std::string first = get("page.html");
  EXPECT_EQ(first, std::string(kPageMark) + "first");
  // A file-size limit below the page: the write fails part way.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // The hard limit is left alone, so a process without privileges can raise the soft one back
  // afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string why;
  bool made = false;
  // The message is kept and checked later, once the old limit is back, because the limit holds for
  // every file the process writes.
  try {
    writePage("page.html", [&](PageOut& out) {
      made = true;
      out << std::string(1 << 20, 'x');
    });
  } catch (const BadFile& b) {
    why = b.message();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(made);
  EXPECT_EQ(why, "page.html: write error (OS code 112); nothing was changed");
  EXPECT_EQ(get("page.html"), first);
  // Lists the directory to show that no partly written file stays beside the page.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("."))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"page.html"});
  // A refused target: the page is never made.
  put("page.htm", "<!DOCTYPE html>");
  // Reset because the failed write above set it; it must now stay false, as a refused target is
  // found before the callback runs.
  made = false;
  EXPECT_THROW(writePage("page.htm", [&](PageOut&) { made = true; }), BadFile);
  EXPECT_FALSE(made);
}

// The names in the current directory, sorted.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(".")) out.push_back(e.path().filename());
  // A directory is listed in no fixed order. Sorting also puts a name starting with a point ahead
  // of page.html, which the test below counts on.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PageFileTest, TheNewFileComesWithThePagesFirstBytesAndGoesOnAFailure) {
  writePage("page.html", [](PageOut& out) { out << "first"; });
  const std::string first = get("page.html");
  // While the page is being made, no file until a buffer of bytes has come.
  std::vector<std::string> before, during;
  // The callback looks at the directory before and after putting out kFlushBytes bytes, then
  // throws as a reader of a damaged file would. The exception must reach the caller, and the new
  // file must be gone by then.
  EXPECT_THROW(writePage("page.html",
                         [&](PageOut& out) {
                           before = names();
                           out << std::string(PageOut::kFlushBytes, 'x');
                           during = names();
                           throw BadFile{"words.dbf", "damaged"};
                         }),
               BadFile);
  EXPECT_EQ(before, std::vector<std::string>{"page.html"});
  ASSERT_EQ(during.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(during[0].rfind(".tallix-look-", 0), 0u) << during[0];
  EXPECT_EQ(names(), std::vector<std::string>{"page.html"});
  EXPECT_EQ(get("page.html"), first);
  // The bytes reach the file in order, whatever their pieces.
  writePage("page.html", [](PageOut& out) {
    // Small pieces of one to five digits and a comma, 288890 bytes in all, so that a piece lost or
    // swapped on its way through the buffer would show.
    for (uint64_t i = 0; i < 50000; ++i) out.num(i) << ',';
  });
  std::string want(kPageMark);
  for (uint64_t i = 0; i < 50000; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(get("page.html"), want);
}

// Each interrupted write runs in a child process of EXPECT_EXIT, which has the same current
// directory, so the parent can look at what the child left behind. The child must die of the
// signal itself, not leave with a status of its own.
TEST_F(PageFileTest, ASignalWhileThePageIsMadeEndsTheProgramWithTheNewFileRemoved) {
  writePage("page.html", [](PageOut& out) { out << "first"; });
  const std::string first = get("page.html");
  auto interrupted = [](int sig) {
    writePage("page.html", [sig](PageOut& out) {
      out << std::string(PageOut::kFlushBytes, 'x');  // the new file is there
      ::raise(sig);                                   // held until it is gone
      out << std::string(PageOut::kFlushBytes, 'y');
    });
    // Reached when the signal did not end the process; the exit code 0 then tells that apart from
    // a death by signal.
    std::exit(0);
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(interrupted(sig), ::testing::KilledBySignal(sig), "") << sig;
    EXPECT_EQ(names(), std::vector<std::string>{"page.html"});
    EXPECT_EQ(get("page.html"), first);
  }
  // A signal the program ignores does not stop the page.
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        interrupted(SIGINT);
      },
      ::testing::ExitedWithCode(0), "");
  // With SIGINT ignored the page is finished and replaces the old one, holding the bytes from
  // before and after the signal.
  EXPECT_EQ(names(), std::vector<std::string>{"page.html"});
  EXPECT_EQ(get("page.html"), std::string(kPageMark) + std::string(PageOut::kFlushBytes, 'x') +
                                  std::string(PageOut::kFlushBytes, 'y'));
}

}  // namespace
}  // namespace tallix::look
