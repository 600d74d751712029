// The corpus over the files of a real run, made by the tallix program beside
// these tests (TALLIX_BIN, else the tallix next to this test binary).
#include "look/corpus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "look/bad_file.h"
#include "look/concordance.h"
#include "look/look_command.h"
#include "os/file.h"
#include "support/scratch_dir.h"
#include "table/table_file.h"

namespace tallix::look {
namespace {

std::string tallixProgram() {
  if (const char* bin = std::getenv("TALLIX_BIN"); bin && *bin) return bin;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tallix").string();
}

class RunCorpusTest : public tallix::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::string text;
    for (int i = 0; i < 200; ++i)
      text += "the cat sat on the mat, line " + std::to_string(i) + "\n";
    makeRun(text);
  }
  void makeRun(const std::string& text) {
    put("TEXT.txt", text);
    const std::string run = "printf 'x\\n' | '" + tallixProgram() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    ASSERT_TRUE(exists("word.ntx"));
    installErrorHandler();
  }
};

TEST_F(RunCorpusTest, ARunOpensItsFilesExclusivelyWhileTheyAreLookedInto) {
  Corpus corpus;
  ASSERT_TRUE(corpus.usesIndex());  // word.ntx, words.dbf and t.txt are open
  EXPECT_NO_THROW({
    // As a run opens them: the tables through the table layer, the rest as files.
    for (const char* table : {"words.dbf", "wrdfrq.dbf"}) {
      std::unique_ptr<table::TableFile> t = table::TableFile::open(table, false, false);
      EXPECT_NE(t, nullptr) << table;
    }
    for (const char* file : {"word.ntx", "t.txt"}) {
      os::OpenResult r = os::fileEnv().extOpen(file, "", os::Access::ReadWrite,
                                               os::Share::Exclusive, os::CreateMode::Open);
      EXPECT_TRUE(r.file) << file << " " << r.oscode;
    }
  });
  EXPECT_EQ(corpus.find("CAT").size(), 200u);
  // An open without a lock only reads.
  EXPECT_EQ(os::fileEnv()
                .extOpen("words.dbf", "", os::Access::ReadWrite, os::Share::Unlocked,
                         os::CreateMode::Open)
                .oscode,
            5);
}

TEST_F(RunCorpusTest, AFileARunHoldsIsInUse) {
  for (const char* name : {"words.dbf", "wrdfrq.dbf", "t.txt", "word.ntx"}) {
    os::OpenResult held = os::fileEnv().extOpen(name, "", os::Access::ReadWrite,
                                                os::Share::Exclusive, os::CreateMode::Open);
    ASSERT_TRUE(held.file) << name;
    os::FileIdentity id;
    ASSERT_TRUE(held.file->identity(&id));
    EXPECT_TRUE(os::heldExclusively(id)) << name;
    try {
      Corpus corpus;
      ADD_FAILURE() << name;
    } catch (const BadFile& b) {
      EXPECT_EQ(b.message(),
                std::string(name) + ": in use by another program (a run still working?)");
    }
    held.file->close();
    EXPECT_FALSE(os::heldExclusively(id)) << name;
  }
  // A reader's shared lock is no run's.
  os::OpenResult shared = os::fileEnv().extOpen("words.dbf", "", os::Access::Read,
                                                os::Share::DenyNone, os::CreateMode::Open);
  ASSERT_TRUE(shared.file);
  EXPECT_NO_THROW(Corpus());
}

TEST_F(RunCorpusTest, ADirectoryARunWorksInIsRefused) {
  // A working run holds its directory exclusively from its first screen on.
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
  try {
    Corpus corpus;
    ADD_FAILURE() << "a held directory was looked into";
  } catch (const BadFile& b) {
    EXPECT_EQ(b.message(), ".: a tallix run is working in this directory");
  }
  ::close(dir);
  EXPECT_NO_THROW(Corpus());
}

TEST_F(RunCorpusTest, AWideTerminalGivesAThousandColumns) {
  const LookOutput o = runLook(parseLookCommand({"-n", "1", "cat"}), false, 100000);
  ASSERT_EQ(o.status, 0) << o.err;
  // "1  ", then the word centred in the 997 columns left.
  const std::string first = o.out.substr(0, o.out.find('\n'));
  EXPECT_EQ(first.find("[cat]"), 3u + (997 - 5) / 2);
  EXPECT_LE(first.size(), 1000u);
}

class ConcordancePathsTest : public RunCorpusTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Words of varied neighbours, blank lines, a phrase across line breaks.
    std::string text;
    const char* words[] = {"cat", "mat", "sat", "hat", "the", "a", "new", "york", "rat"};
    for (int i = 0; i < 600; ++i) {
      text += std::string(words[(i * 7) % 9]) + " " + words[(i * 5 + 1) % 9] + " " +
              words[(i * 3 + 2) % 9] + (i % 11 == 0 ? "\n\n" : "\n");
    }
    makeRun(text);
  }

  // What the view prints: all of it, with the memory bounds given.
  std::string show(const ConcordanceRequest& base, size_t held, size_t sortBytes, int* status) {
    ConcordanceRequest rq = base;
    rq.heldHits = held;
    rq.sortBytes = sortBytes;
    Corpus corpus;
    std::string out, err;
    *status = showConcordance(
        corpus, rq, [&](std::string_view s) { out += s; }, &err);
    return out + err;
  }
};

TEST_F(ConcordancePathsTest, WalksAndSpilledSortsShowWhatHeldHitsShow) {
  struct Case {
    std::vector<std::string> words;
    std::vector<SortKey> sort;
    bool lines;
    size_t limit;
  } cases[] = {
      {{"*"}, {}, false, 0},
      {{"?at", "new york", "zebra"}, {}, false, 5},
      {{"*"}, {{SortKey::Side::Right, 1}, {SortKey::Side::Left, 2}}, false, 0},
      {{"the *"}, {{SortKey::Side::Node, 0}}, false, 0},
      {{"?at", "new york"}, {{SortKey::Side::Left, 1}}, false, 7},
      {{"new york", "rat"}, {}, true, 0},
  };
  for (const Case& c : cases) {
    ConcordanceRequest rq;
    rq.words = c.words;
    rq.sort = c.sort;
    rq.linesOnly = c.lines;
    rq.limit = c.limit;
    int held = -1, small = -1, walked = -1;
    const std::string want = show(rq, kHeldHits, kSortBytes, &held);
    EXPECT_NE(want.find('\n'), std::string::npos);
    // Too many to hold: found again by a walk of words.dbf; sorted in runs.
    EXPECT_EQ(show(rq, 10, 64, &small), want) << c.words[0];
    EXPECT_EQ(small, held);
    // No index: every word found by walks.
    std::filesystem::rename("word.ntx", "word.ntx.aside");
    EXPECT_EQ(show(rq, kHeldHits, kSortBytes, &walked), want) << c.words[0];
    EXPECT_EQ(walked, held);
    std::filesystem::rename("word.ntx.aside", "word.ntx");
  }
}

}  // namespace
}  // namespace tallix::look
