// The words a text holds, counted ahead of the run by the run's own rules,
// and the check that refuses a text with more words than one run can index.
//
// Whole runs go in forked children (each from a clean process), with the
// answer given as from the command line; the child hands back its exit
// status and what it wrote to the error stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/tallix.h"
#include "app/workfiles.h"
#include "console/console.h"
#include "console/io.h"
#include "error/error.h"
#include "index/builder/key_source.h"
#include "index/index_ops.h"
#include "index/key_sorter.h"
#include "index/ntx_format.h"
#include "run_to_end.h"
#include "sdf/sdf.h"
#include "support/scratch_dir.h"
#include "table/workarea.h"

namespace tallix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Ended {
  int status = -1;
  std::string err;
};

// `body` in a child, in the current directory, with the console on a script
// of no keys and the default error handler.
Ended inChild(const std::function<void()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    console::ScriptedIo io;
    console::startup(io);
    error::ERRORSYS();
    sdf::registerDriver();
    const int code = runToEnd(body);
    const std::string err = io.err;
    if (::write(pipefd[1], err.data(), err.size()) != ssize_t(err.size())) ::_exit(97);
    ::_exit(code);
  }
  ::close(pipefd[1]);
  Ended e;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) e.err.append(buf, size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return e;
}

// One whole run of TALLIX(answer) in a child.
Ended runInChild(const std::string& answer) {
  return inChild([&answer] { TALLIX(answer); });
}

class WordCountTest : public ::tallix::testing::ScratchDirTest {
 protected:
  // The record count in the header of a table.
  static uint64_t recordsOf(const std::string& table) {
    const std::string b = get(table);
    if (b.size() < 8) return UINT64_MAX;
    uint64_t n = 0;
    for (int i = 7; i >= 4; --i) n = n << 8 | static_cast<unsigned char>(b[size_t(i)]);
    return n;
  }

  // Every entry of the current directory with its bytes.
  static std::vector<std::pair<std::string, std::string>> entries() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator("."))
      out.emplace_back(e.path().filename().string(), get(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }

  void TearDown() override {
    index::buildTuning() = index::BuildTuning{};
    ScratchDirTest::TearDown();
  }

  // The count ahead of the run against the records a whole run makes.
  void expectCountOfTheRun(const std::string& text, const std::string& what) {
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    put("TEXT.txt", text);
    const std::optional<uint64_t> counted = wordsOfText("TEXT.txt");
    ASSERT_TRUE(counted) << what;
    const Ended run = runInChild("TEXT");
    ASSERT_EQ(run.status, 0) << what << ": " << run.err;
    EXPECT_EQ(*counted, recordsOf("words.dbf")) << what;
  }

  // Lowers the most keys an index of the words can take to about `keys`,
  // for the check and the index build alike: the build's first page is put
  // so near the last offset that only that many keys' pages fit.
  static uint64_t lowerTheLimitTo(uint64_t keys) {
    const uint64_t pages = keys / index::maxKeysFor(kWordWidth);
    index::buildTuning().firstPageOffset = index::kMaxPageOffset - pages * index::kPageSize;
    return index::mostKeysFor(kWordWidth);
  }
};

TEST_F(WordCountTest, TheCountAheadIsTheWordsTheRunExtracts) {
  const std::string a511(511, 'a');
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"punctuation", "Hello, World!\r\nit's e-mail 3.14 #1 & @home\n"},
      {"only signs", "-- ... !!! ?\r\n\"\" ()\n"},
      {"words of S alone vanish", "s ss S is cats glass SsS\r\n"},
      {"a CR joins, a tab parts", "a\rb c\td\r\n\tlead\ttab \r"},
      {"CR LF split by a chunk boundary", a511 + "\r\nword and\r\r\nmore\r\r\r\n"},
      {"eleven spaces and more", "alpha           beta" + std::string(40, ' ') + "gamma\n"},
      {"text after 80 spaces", std::string(90, ' ') + "late\r\n\r\n   \r\n"},
      {"a line without a space broken twice", std::string(3000, 'z') + "\r\n"},
      {"a line of S broken", std::string(2000, 's') + " x\n"},
      {"a long line broken at blanks",
       [] {
         std::string l;
         for (int i = 0; i < 4000; ++i) l += "w" + std::to_string(i) + (i % 7 ? " " : "\t");
         return l + "\n";
       }()},
      {"1360 bytes, then the break",
       std::string(1360, 'x') + "y z\r\n" + std::string(1359, 'q') + " r" + std::string(1400, 'p')},
      {"a stray CR after 1360 bytes", std::string(1360, 'e') + "\r\r\nf\n"},
      {"NUL and the end mark", "\x00\x1a word \x1a\r\nend\x1a\x1a"s},
      {"every byte",
       [] {
         std::string t;
         for (int r = 0; r < 40; ++r)
           for (int b = 0; b < 256; ++b) t += char(b);
         return t;
       }()},
      {"no line end at the end", "last words"},
      {"spaces at the end of a full chunk", std::string(500, 'w') + std::string(40, ' ')},
  };
  for (const Case& c : cases) expectCountOfTheRun(c.text, c.what);

  // Random texts of the bytes that decide words and lines.
  std::mt19937 rng(4242);
  const std::string alphabet = "abcsS09#&@ \t\r\n.,-'\xe9";
  for (int round = 0; round < 25; ++round) {
    size_t size = rng() % 7000;
    if (round % 5 == 0) size = 512 * (1 + rng() % 6) + rng() % 3;
    std::string text;
    while (text.size() < size) {
      const unsigned kind = unsigned(rng() % 12);
      if (kind < 9)
        text += alphabet[rng() % alphabet.size()];
      else if (kind < 10)
        text += std::string(rng() % 1800, "xsS"[rng() % 3]);
      else if (kind < 11)
        text += std::string(rng() % 20, ' ');
      else
        text += std::string(rng() % 5, '\r');
    }
    text.resize(size);
    expectCountOfTheRun(text, "random text " + std::to_string(round));
  }
}

TEST_F(WordCountTest, ATextOverTheLimitIsRefusedBeforeAnythingIsTouched) {
  const uint64_t most = lowerTheLimitTo(400);
  ASSERT_GT(most, 300u);
  ASSERT_LT(most, 500u);
  auto words = [](uint64_t n, const std::string& word) {
    std::string t;
    for (uint64_t i = 0; i < n; ++i) t += word + (i % 10 == 9 ? "\n" : " ");
    return t;
  };
  const std::string limit = std::to_string(most);

  put("TEXT.txt", words(most + 1, "wd"));
  const auto before = entries();
  const Ended over = runInChild("TEXT");
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err, "\r\ntallix: TEXT.txt: " + std::to_string(most + 1) +
                          " words; one run can index at most " + limit + "; nothing was changed");
  EXPECT_EQ(entries(), before);

  // Just as many as the index takes: the bounds (a word of two bytes and a
  // separator each) do not rule that out, so they are counted, and the run
  // goes on, its index build on the words taking them all.
  put("TEXT.txt", words(most, "wd"));
  const Ended at = runInChild("TEXT");
  EXPECT_EQ(at.status, 0) << at.err;
  EXPECT_EQ(at.err, "");
  EXPECT_EQ(recordsOf("words.dbf"), most);
  // One more is more than that build takes.
  const Ended build = inChild([] {
    table::DBUSEAREA(false, Value(), Value::string("words"), Value(), Value(), false);
    table::DBAPPEND();
    table::FIELDPUT("WORD", Value::string("ONE MORE"));
    index::DBCREATEINDEX(Value::string("word"), Value::string("word"),
                         index::FieldKey("(b)TEST", "test", "WORD"));
  });
  EXPECT_EQ(build.status, 1);
  EXPECT_NE(build.err.find("Limit exceeded: word.ntx"), std::string::npos) << build.err;
}

TEST_F(WordCountTest, ManyBytesOrSeparatorsWithFewWordsGoOn) {
  const uint64_t most = lowerTheLimitTo(400);
  error::resetRun();
  console::ScriptedIo io;
  console::startup(io);
  auto goesOn = [](const std::string& text) {
    put("TEXT.txt", text);
    try {
      checkAnswer("TEXT");
    } catch (const error::RunEnd& end) {
      return false;
    }
    return true;
  };
  // Many bytes, few separators: the second bound lets it go.
  EXPECT_TRUE(goesOn(std::string(most * 4, 'x') + " y"));
  // Many separators, words of S only between few words: counted, and it goes.
  std::string text;
  for (uint64_t i = 0; i < 3 * most; ++i) text += "s ";
  for (uint64_t i = 0; i < most; ++i) text += "cat\t";
  EXPECT_TRUE(goesOn(text));
  // One word more than the index takes is refused.
  EXPECT_FALSE(goesOn(text + "dog"));
  EXPECT_NE(io.err.find(std::to_string(most + 1) + " words; one run"), std::string::npos) << io.err;
  console::shutdown();
  error::resetRun();
}

// The most one run can index is what the index build on "word.ntx" takes:
// 16,777,199 keys of 150 bytes in a file of 32-bit page offsets.
TEST_F(WordCountTest, TheLimitIsThatOfTheWordIndex) {
  EXPECT_EQ(index::mostKeysFor(kWordWidth), 16'777'199u);
  EXPECT_EQ(index::mostKeysFor(10), 209'715'110u);
}

}  // namespace
}  // namespace tallix::app
