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

}  // namespace
}  // namespace tallix::look
