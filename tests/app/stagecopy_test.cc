#include "app/stagecopy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "error/error.h"
#include "support/scratch_dir.h"

namespace tallix::app {
namespace {

using namespace std::string_literals;

// The copy as the chunk rules write it, without breaking long lines.
std::string unmendedCopy(const std::string& src) {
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
  std::string target;
  for (size_t pos = 0;; pos += 512) {
    std::string chunk = pos < src.size() ? src.substr(pos, 512) : "";
    const size_t got = chunk.size();
    chunk.resize(512, ' ');
    chunk = replaceAll(replaceAll(chunk, "\n", "\r\n"), "\r\r", "\r");
    if (got < 512) {
      size_t end = chunk.find_last_not_of(' ');
      target += chunk.substr(0, end == std::string::npos ? 0 : end + 1);
      return target;
    }
    target += chunk;
  }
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
  static bool exists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }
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

TEST_F(StageCopyTest, ChunksAreConvertedEachByItself) {
  const std::string a511(511, 'a');
  // CR at byte 512, LF at byte 513: CR CR LF.
  EXPECT_EQ(stage(a511 + "\r\nb"), a511 + "\r\r\nb");
  // Two CRs straddling the boundary are not merged.
  EXPECT_EQ(stage(a511 + "\r\rb"), a511 + "\r\rb");
  // The same around byte 1024.
  const std::string a1023(1023, 'a');
  EXPECT_EQ(stage(a1023 + "\r\nb"), a1023 + "\r\r\nb");
  // An LF at the end of a chunk grows it past 512 bytes.
  EXPECT_EQ(stage(a511 + "\n" + "c"), a511 + "\r\nc");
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
    EXPECT_EQ(got, breakLines(unmendedCopy(src)));
    // Taking out the inserted line ends gives the unbroken copy back.
    std::string joined;
    for (size_t start = 0;;) {
      size_t end = got.find("\r\n", start);
      joined += got.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    std::string plain = unmendedCopy(src);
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

// The copy equals the unmended copy broken afterwards, over random texts made
// of the bytes that matter: line ends, blanks and long runs.
TEST_F(StageCopyTest, EqualsTheUnmendedCopyBrokenAfterwards) {
  std::mt19937 rng(1234);
  const std::string alphabet = "\r\n \tab";
  for (int round = 0; round < 300; ++round) {
    size_t size = rng() % 6000;
    if (round % 10 == 0) size = 512 * (1 + rng() % 8);  // multiples of the chunk
    std::string src;
    while (src.size() < size) {
      unsigned kind = rng() % 10;
      if (kind < 6) {
        src += alphabet[rng() % alphabet.size()];
      } else if (kind < 9) {
        src += std::string(rng() % 1500, char('c' + rng() % 3));  // long words
      } else {
        src += std::string(rng() % 40, ' ');
      }
    }
    src.resize(size);
    ASSERT_EQ(stage(src), breakLines(unmendedCopy(src))) << "round " << round;
  }
}

}  // namespace
}  // namespace tallix::app
