#include "app/stagecopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "error/error.h"
#include "rt/fileio.h"
#include "support/fault_env.h"
#include "support/scratch_dir.h"

namespace tallix::app {
namespace {

using namespace std::string_literals;

// The copy as the conversion of the whole text at once writes it, without
// breaking long lines: every LF to CR LF, each pair of CRs from the left to
// one CR, and the trailing spaces that lie in the last, short chunk cut off.
std::string wholeCopy(const std::string& src, bool trimLastChunk = true) {
  auto replaceAll = [](const std::string& s, const std::string& from, const std::string& to) {
    std::string r;
    for (size_t i = 0; i < s.size();) {
      if (s.compare(i, from.size(), from) == 0) {
        r += to;
        i += from.size();
      } else {
        r += s[i++];
      }
    }
    return r;
  };
  std::string target = replaceAll(replaceAll(src, "\n", "\r\n"), "\r\r", "\r");
  const size_t lastChunk = trimLastChunk ? src.size() % 512 : 0;
  size_t trailing = 0;
  while (trailing < lastChunk && src[src.size() - 1 - trailing] == ' ') ++trailing;
  target.resize(target.size() - trailing);
  return target;
}

// Every line (the bytes between two CR LF) longer than 1360 bytes broken
// after its last space or tab within the first 1360, or after 1360.
std::string breakLines(const std::string& t) {
  std::string out;
  for (size_t start = 0;;) {
    size_t end = t.find("\r\n", start);
    std::string line = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (line.size() > 1360) {
      size_t blank = line.find_last_of(" \t", 1359);
      size_t cut = blank == std::string::npos ? 1360 : blank + 1;
      out += line.substr(0, cut) + "\r\n";
      line.erase(0, cut);
    }
    out += line;
    if (end == std::string::npos) return out;
    out += "\r\n";
    start = end + 2;
  }
}

size_t longestLine(const std::string& t) {
  size_t longest = 0;
  for (size_t start = 0;;) {
    size_t end = t.find("\r\n", start);
    size_t len = (end == std::string::npos ? t.size() : end) - start;
    longest = std::max(longest, len);
    if (end == std::string::npos) return longest;
    start = end + 2;
  }
}

class StageCopyTest : public ::tallix::testing::ScratchDirTest {
 protected:
  // Stages `src` through a file and returns the target's bytes.
  std::string stage(const std::string& src) {
    put("in.txt", src);
    error::CallLevel level("TALLIX");
    STAGECOPY("in.txt", "t.txt", level, 139);
    EXPECT_EQ(error::PROCLINE(0), 156);
    return get("t.txt");
  }
};

TEST_F(StageCopyTest, LineEndsWithinAChunk) {
  const std::string CR = "\r", LF = "\n";
  struct Case {
    std::string src, want;
  };
  const std::vector<Case> cases = {
      {"a" + CR + LF + "b", "a" + CR + LF + "b"},
      {"a" + LF + "b", "a" + CR + LF + "b"},
      {"a" + CR + "b", "a" + CR + "b"},
      {"a" + CR + CR + "b", "a" + CR + "b"},
      {"a" + CR + CR + CR + "b", "a" + CR + CR + "b"},
      {"a" + CR + CR + LF + "b", "a" + CR + CR + LF + "b"},
      {"a" + LF + CR + "b", "a" + CR + LF + CR + "b"},
      {"x" + LF + LF + "y" + LF, "x" + CR + LF + CR + LF + "y" + CR + LF},
      {"tab\t\0\x1a\xe9 end"s, "tab\t\0\x1a\xe9 end"s},  // other bytes unchanged
      {"a" + CR + LF + "  ", "a" + CR + LF},             // trailing spaces of the last chunk go
      {"a  " + CR + LF, "a  " + CR + LF},
  };
  for (const auto& c : cases) EXPECT_EQ(stage(c.src), c.want);
}

// Line ends split by a chunk boundary are converted as within one chunk.
TEST_F(StageCopyTest, LineEndsAcrossChunkBoundaries) {
  const std::string a510(510, 'a'), a511(511, 'a'), a1023(1023, 'a');
  struct Case {
    const char* what;
    std::string src, want;
  };
  const std::vector<Case> cases = {
      {"CR at offset 511, LF at 512", a511 + "\r\nb", a511 + "\r\nb"},
      {"CR at 1023, LF at 1024", a1023 + "\r\nb", a1023 + "\r\nb"},
      {"two CRs straddling", a511 + "\r\rb", a511 + "\rb"},
      {"three CRs, two before the boundary", a510 + "\r\r\rb", a510 + "\r\rb"},
      {"a pair that ends the chunk", a510 + "\r\rb", a510 + "\rb"},
      {"a pair that ends the chunk, then LF", a510 + "\r\r\nb", a510 + "\r\r\nb"},
      {"CR CR at 511 and 512, then LF", a511 + "\r\r\nb", a511 + "\r\r\nb"},
      {"a chunk of CRs only", a511 + std::string(514, '\r') + "b",
       a511 + std::string(257, '\r') + "b"},
      {"LF at 511 grows the chunk", a511 + "\nc", a511 + "\r\nc"},
      {"CR as the last byte of a short text", "ab\r", "ab\r"},
      {"CR as the last byte of a full chunk", a511 + "\r", a511 + "\r"},
      {"CR as the last byte, after a full chunk", a511 + "\r" + a511 + "\r",
       a511 + "\r" + a511 + "\r"},
      {"CR at 511, spaces to the end", a511 + "\r   ", a511 + "\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stage(c.src), c.want) << c.what;
    EXPECT_EQ(c.want, wholeCopy(c.src)) << c.what;
  }
  // A line of exactly 1360 bytes whose CR LF is split by a boundary (at
  // 1536) stays one line: no stray CR makes the break add another.
  const std::string src = std::string(173, 'h') + "\r\n" + std::string(1360, 'x') + "\r\nnext";
  ASSERT_EQ(src.find("\r\n", 200), 1535u);
  EXPECT_EQ(stage(src), src);
}

TEST_F(StageCopyTest, OnlyTheLastShortChunkLosesTrailingSpaces) {
  for (size_t size : {512u, 1024u}) {
    std::string src = std::string(size - 8, 'w') + std::string(8, ' ');
    EXPECT_EQ(stage(src), src) << size;  // full last chunk, then a read of 0
  }
  std::string src = std::string(590, 'w') + std::string(10, ' ');
  EXPECT_EQ(stage(src), std::string(590, 'w'));
  // Only as far as they lie in the last chunk: 7 of these 8 are in the full one.
  src = std::string(505, 'w') + std::string(8, ' ');
  EXPECT_EQ(stage(src), std::string(505, 'w') + std::string(7, ' '));
  // Spaces at the end of a full chunk stay even when the short one is all spaces.
  src = std::string(500, 'w') + std::string(12 + 30, ' ');
  EXPECT_EQ(stage(src), std::string(500, 'w') + std::string(12, ' '));
}

TEST_F(StageCopyTest, MissingOrEmptySourceGivesAnEmptyTarget) {
  put("t.txt", "old target contents");
  error::CallLevel level("STOPWORD");
  STAGECOPY("nosuch.txt", "t.txt", level, 303);
  EXPECT_TRUE(exists("t.txt"));
  EXPECT_EQ(get("t.txt"), "");
  EXPECT_EQ(error::PROCLINE(0), 320);
  EXPECT_EQ(stage(""), "");
  EXPECT_EQ(stage("   "), "");
  // An old, longer target is replaced, not written over.
  put("t.txt", std::string(5000, 'o'));
  EXPECT_EQ(stage("new"), "new");
}

TEST_F(StageCopyTest, SourceNamesResolveWithoutRegardToCase) {
  put("TEXT.txt", "one\ntwo");
  put("T.TXT", "old");
  error::CallLevel level("TALLIX");
  STAGECOPY("text.txt", "t.txt", level, 139);
  // The old target is erased under its own spelling; the new one is created.
  EXPECT_FALSE(exists("T.TXT"));
  EXPECT_EQ(get("t.txt"), "one\r\ntwo");
  EXPECT_EQ(get("TEXT.txt"), "one\ntwo");  // the source is unchanged
}

TEST_F(StageCopyTest, LongLinesAreBrokenAndLoseNoByte) {
  struct Case {
    size_t length;
    bool spaces;
  };
  for (const Case c : std::vector<Case>{{1360, false},
                                        {1361, false},
                                        {1361, true},
                                        {2000, false},
                                        {2000, true},
                                        {25000, false},
                                        {25000, true}}) {
    std::string line;
    for (size_t i = 0; i < c.length; ++i)
      line += c.spaces && i % 97 == 96 ? (i % 2 ? ' ' : '\t') : char('a' + i % 26);
    const std::string src = "head\n" + line + "\nnext line\n" + line;
    const std::string got = stage(src);
    SCOPED_TRACE(std::to_string(c.length) + (c.spaces ? " with blanks" : " without"));
    EXPECT_LE(longestLine(got), 1360u);
    EXPECT_EQ(got, breakLines(wholeCopy(src)));
    // Taking out the inserted line ends gives the unbroken copy back.
    std::string joined;
    for (size_t start = 0;;) {
      size_t end = got.find("\r\n", start);
      joined += got.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    std::string plain = wholeCopy(src);
    std::string plainJoined;
    for (char ch : plain)
      if (ch != '\r' && ch != '\n') plainJoined += ch;
    EXPECT_EQ(joined, plainJoined);
  }
  // Exact shape: the break after the last blank among the first 1360 bytes.
  std::string line = std::string(1000, 'x') + " " + std::string(500, 'y');
  EXPECT_EQ(stage(line), std::string(1000, 'x') + " \r\n" + std::string(500, 'y'));
  EXPECT_EQ(stage(std::string(1361, 'z')), std::string(1360, 'z') + "\r\n" + "z");
  // A line of exactly 1360 bytes before its CR LF is left alone.
  std::string exact = std::string(1360, 'e') + "\r\n";
  EXPECT_EQ(stage(exact + "f"), exact + "f");
}

// The copy equals the whole text converted at once and broken afterwards,
// over random texts made of the bytes that matter: line ends, runs of CRs,
// blanks and long runs; and so does the staged stream, fed in pieces of any
// size.
TEST_F(StageCopyTest, EqualsTheWholeTextConvertedAtOnceAndBroken) {
  std::mt19937 rng(1234);
  const std::string alphabet = "\r\r\n \tab";
  for (int round = 0; round < 300; ++round) {
    size_t size = rng() % 6000;
    if (round % 10 == 0) size = 512 * (1 + rng() % 8);  // multiples of the chunk
    std::string src;
    while (src.size() < size) {
      unsigned kind = unsigned(rng() % 10);
      if (kind < 6) {
        src += alphabet[rng() % alphabet.size()];
      } else if (kind < 8) {
        src += std::string(rng() % 1500, char('c' + rng() % 3));  // long words
      } else if (kind < 9) {
        src += std::string(rng() % 6, '\r');
      } else {
        src += std::string(rng() % 40, ' ');
      }
    }
    src.resize(size);
    ASSERT_EQ(stage(src), breakLines(wholeCopy(src))) << "round " << round;
    for (LongLines longLines : {LongLines::Break, LongLines::Keep}) {
      StageStream stream(longLines);
      std::string streamed;
      for (size_t pos = 0; pos < src.size();) {
        const size_t piece = std::min(src.size() - pos, size_t(rng() % 2000));
        stream.feed(std::string_view(src).substr(pos, piece), streamed);
        pos += piece;
      }
      stream.finish(streamed);
      const std::string whole = wholeCopy(src, false);
      ASSERT_EQ(streamed, longLines == LongLines::Break ? breakLines(whole) : whole)
          << "round " << round;
    }
  }
}

TEST_F(StageCopyTest, OnlyTheTextHasItsLongLinesBroken) {
  // A stop-word line of 1360 "a" and then "dog": broken, its tail would be a
  // stop word of its own.
  const std::string src = "cat\n" + std::string(1360, 'a') + "dog\n" + std::string(1400, 'b');
  put("stopword.txt", src);
  error::CallLevel level("STOPWORD");
  STAGECOPY("stopword.txt", "stopw.txt", level, 303, LongLines::Keep);
  EXPECT_EQ(get("stopw.txt"), wholeCopy(src));
  EXPECT_EQ(longestLine(get("stopw.txt")), 1400u);
  EXPECT_EQ(stage(src), breakLines(wholeCopy(src)));
  // The stop-word list's line ends are converted as the text's: a CR LF and
  // a pair of CRs split by a chunk boundary.
  const std::string split =
      std::string(507, 'a') + "\nthe\r\nof" + std::string(508, ' ') + "\r\rand\r";
  ASSERT_EQ(split.find("\r\n"), 511u);
  ASSERT_EQ(split.find("\r\r"), 1023u);
  put("stopword.txt", split);
  STAGECOPY("stopword.txt", "stopw.txt", level, 303, LongLines::Keep);
  EXPECT_EQ(get("stopw.txt"),
            std::string(507, 'a') + "\r\nthe\r\nof" + std::string(508, ' ') + "\rand\r");
}

// A text of about `size` bytes in LF lines, so that the copy differs from it.
std::string sampleText(size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) text += "line " + std::to_string(n) + " of the text\n";
  return text;
}

// The staging copy over the fault-injecting file environment, with a handler
// that records every error and answers from a script: true Retry, false
// Default; once the script is used up it quits as the default handler does
// (error level 1, the run unwinds).
class StageCopyFaultTest : public StageCopyTest {
 protected:
  struct Raised {
    error::Error e;
    int line;  // the statement the copy was at
  };

  void SetUp() override {
    StageCopyTest::SetUp();
    freshRun();
  }
  void TearDown() override {
    error::resetRun();
    StageCopyTest::TearDown();
  }

  // A new run (a Quit ended the last one) with the scripted handler.
  void freshRun() {
    error::resetRun();
    raised.clear();
    error::ERRORBLOCK([this](error::Error& e) -> Value {
      raised.push_back({e, error::PROCLINE(0)});
      if (onRaise) onRaise();
      if (answers.empty()) {
        error::ERRORLEVEL(1);
        error::QUIT();
      }
      bool answer = answers.front();
      answers.pop_front();
      return Value::logical(answer);
    });
  }

  // Stages "in.txt" to "t.txt" over `env`; the exit code when the run ended,
  // -1 when the copy returned.
  int stageOver(os::FaultEnv& env) {
    os::FaultEnv::Installed on(env);
    try {
      error::CallLevel level("TALLIX");
      STAGECOPY("in.txt", "t.txt", level, 139);
    } catch (const error::RunEnd& end) {
      return end.code;
    }
    return -1;
  }

  // Both handles of the copy are closed: the next one opened is the first.
  static void expectHandlesClosed() {
    int h = rt::FOPEN("in.txt");
    EXPECT_EQ(h, 3);
    rt::FCLOSE(h);
  }

  std::vector<Raised> raised;
  std::deque<bool> answers;
  std::function<void()> onRaise;
};

struct FaultCase {
  const char* what;
  size_t sourceSize;
  // Sets the fault up; `transient` asks for one that a single retry gets past.
  std::function<void(os::FaultEnv&, bool transient)> inject;
  int gencode, subcode;
  const char* file;
  int oscode;
  int line;
};

const std::vector<FaultCase>& faultCases() {
  using Op = os::FaultEnv::Op;
  static const std::vector<FaultCase> cases = {
      {"the create of the target fails", 600,
       [](os::FaultEnv& env, bool t) { env.failAt(Op::Create, 1, 5, !t); }, 20, 1004, "t.txt", 5,
       141},
      // The second read below the cache is the read-ahead at 64 KB.
      {"a read in the middle fails", 200000,
       [](os::FaultEnv& env, bool t) { env.failAt(Op::Read, 2, 30, !t); }, 23, 1010, "in.txt", 30,
       145},
      // Three write-back runs of 1 MB: the third fails in the middle of the copy.
      {"every write from the third on fails", 3500000,
       [](os::FaultEnv& env, bool t) { env.failAt(Op::Write, 3, 112, !t); }, 24, 1011, "t.txt", 112,
       153},
      {"the disk fills up part way", 3500000,
       [](os::FaultEnv& env, bool) { env.diskFullAfter(1500000, 112); }, 24, 1011, "t.txt", 112,
       153},
      // A small copy goes out only when the target is closed.
      {"the write-back at the close fails", 3000,
       [](os::FaultEnv& env, bool t) { env.failAt(Op::Write, 1, 29, !t); }, 24, 1011, "t.txt", 29,
       156},
  };
  return cases;
}

TEST_F(StageCopyFaultTest, EachFailureIsRaisedAndQuitEndsWithStatusOne) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.what);
    freshRun();
    put("in.txt", sampleText(c.sourceSize));
    os::FaultEnv env;
    c.inject(env, false);
    EXPECT_EQ(stageOver(env), 1);
    ASSERT_EQ(raised.size(), 1u);
    const error::Error& e = raised[0].e;
    EXPECT_EQ(error::ERRORMESSAGE(e), "Error BASE/" + std::to_string(c.subcode) + "  " +
                                          error::describe(c.gencode) + ": " + c.file);
    EXPECT_EQ(e.gencode, c.gencode);
    EXPECT_EQ(e.oscode, c.oscode);
    EXPECT_EQ(e.flags, unsigned(error::kCanRetry | error::kCanDefault));
    EXPECT_EQ(raised[0].line, c.line);
    expectHandlesClosed();
  }
}

TEST_F(StageCopyFaultTest, RetryAfterATransientFaultGivesTheWholeCopy) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.what);
    raised.clear();
    const std::string src = sampleText(c.sourceSize);
    put("in.txt", src);
    os::FaultEnv env;
    c.inject(env, true);
    onRaise = [&env] { env.clearFaults(); };
    answers = {true};
    EXPECT_EQ(stageOver(env), -1);
    EXPECT_EQ(raised.size(), 1u);
    EXPECT_EQ(get("t.txt"), breakLines(wholeCopy(src)));
    expectHandlesClosed();
  }
}

TEST_F(StageCopyFaultTest, RetriesRaiseTheSameErrorAgain) {
  put("in.txt", sampleText(3000));
  os::FaultEnv env;
  env.failAt(os::FaultEnv::Op::Write, 1, 112, true);
  answers = {true, true};
  EXPECT_EQ(stageOver(env), 1);
  ASSERT_EQ(raised.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raised[size_t(i)].e.tries, i + 1);
}

TEST_F(StageCopyFaultTest, DefaultGivesUpTheCopyWithoutAPartialTarget) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.what);
    raised.clear();
    put("in.txt", sampleText(c.sourceSize));
    os::FaultEnv env;
    c.inject(env, false);
    answers = {false};
    EXPECT_EQ(stageOver(env), -1);
    EXPECT_EQ(raised.size(), 1u);
    // A target that could not be created is not there; one that could is
    // left empty, as for a missing source.
    if (c.gencode == 20) {
      EXPECT_FALSE(exists("t.txt"));
    } else {
      EXPECT_TRUE(exists("t.txt"));
      EXPECT_EQ(get("t.txt"), "");
    }
    expectHandlesClosed();
    ::unlink("t.txt");
  }
}

TEST_F(StageCopyFaultTest, AStaleReadOnlyTargetIsACreateError) {
  put("in.txt", "new text\n");
  put("t.txt", "stale text\r\n");
  ::chmod("t.txt", 0444);
  os::FaultEnv env;
  answers = {false};
  EXPECT_EQ(stageOver(env), -1);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(error::ERRORMESSAGE(raised[0].e), "Error BASE/1004  Create error: t.txt");
  EXPECT_EQ(raised[0].e.oscode, 5);
  // Default leaves the file as it is; the next phase reads it.
  EXPECT_EQ(get("t.txt"), "stale text\r\n");
  // The same for the stop-word list's target.
  put("stopword.txt", "the\n");
  put("stopw.txt", "old\r\n");
  ::chmod("stopw.txt", 0444);
  raised.clear();
  try {
    error::CallLevel level("STOPWORD");
    STAGECOPY("stopword.txt", "stopw.txt", level, 303, LongLines::Keep);
    ADD_FAILURE() << "the copy returned";
  } catch (const error::RunEnd& end) {
    EXPECT_EQ(end.code, 1);
  }
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(error::ERRORMESSAGE(raised[0].e), "Error BASE/1004  Create error: stopw.txt");
  EXPECT_EQ(raised[0].line, 305);
}

TEST_F(StageCopyFaultTest, AMissingSourceRaisesNothing) {
  os::FaultEnv env;
  EXPECT_EQ(stageOver(env), -1);
  EXPECT_TRUE(raised.empty());
  EXPECT_EQ(get("t.txt"), "");
}

}  // namespace
}  // namespace tallix::app
