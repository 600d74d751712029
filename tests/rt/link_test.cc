// Symbolic links at the names of files the system writes: a create replaces
// the link by a regular file and leaves its target alone, an open for writing
// refuses it, and reading follows it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/file.h"
#include "rt/fileio.h"
#include "support/scratch_dir.h"

namespace tallix::rt {
namespace {

class LinkTest : public ::tallix::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_EQ(::mkdir("outside", 0755), 0);
    put("outside/target", "keep me");
  }
  static bool isLink(const char* name) {
    struct stat st;
    return ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
  }
};

TEST_F(LinkTest, CreateReplacesALinkAndLeavesItsTarget) {
  struct Case {
    const char* link;
    const char* target;  // relative to the scratch directory
  };
  // A link to an existing file, and a dangling one whose target a create
  // through the link would bring into being.
  for (Case c : {Case{"wrdfrq.ntx", "outside/target"}, Case{"freq.ntx", "outside/new"}}) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(::symlink(c.target, c.link), 0);
    os::OpenResult r = os::fileEnv().extOpen(c.link, "", os::Access::ReadWrite,
                                             os::Share::Exclusive, os::CreateMode::Truncate);
    ASSERT_TRUE(r.file);
    ASSERT_EQ(r.file->writeAt("index", 5, 0), 5u);
    r.file->close();
    EXPECT_FALSE(isLink(c.link));
    EXPECT_EQ(get(c.link), "index");
  }
  EXPECT_EQ(get("outside/target"), "keep me");
  EXPECT_EQ(::access("outside/new", F_OK), -1);
}

TEST_F(LinkTest, FcreateReplacesALinkToo) {
  ASSERT_EQ(::symlink("outside/target", "wrdfrq.txt"), 0);
  int h = FCREATE(Value::string("wrdfrq.txt"));
  ASSERT_GE(h, 0);
  EXPECT_EQ(FWRITE(Value::integer(h), Value::string("report")), 6);
  EXPECT_TRUE(FCLOSE(Value::integer(h)));
  EXPECT_FALSE(isLink("wrdfrq.txt"));
  EXPECT_EQ(get("wrdfrq.txt"), "report");
  EXPECT_EQ(get("outside/target"), "keep me");
}

TEST_F(LinkTest, OpenForWritingRefusesALinkAndReadingFollowsIt) {
  ASSERT_EQ(::symlink("outside/target", "words.dbf"), 0);
  os::OpenResult w = os::fileEnv().extOpen("words.dbf", "", os::Access::ReadWrite,
                                           os::Share::Exclusive, os::CreateMode::Open);
  EXPECT_FALSE(w.file);
  EXPECT_EQ(w.oscode, 5);
  EXPECT_TRUE(isLink("words.dbf"));

  os::OpenResult r = os::fileEnv().extOpen("words.dbf", "", os::Access::Read, os::Share::DenyNone,
                                           os::CreateMode::Open);
  ASSERT_TRUE(r.file);
  char buf[7];
  EXPECT_EQ(r.file->readAt(buf, 7, 0), 7u);
  EXPECT_EQ(std::string(buf, 7), "keep me");
  EXPECT_EQ(get("outside/target"), "keep me");
}

// A work name that is a hard link of a user's file: the user's name keeps
// its bytes whichever way the work file is made. An index is opened in place
// (its build writes only what differs), which refuses the name, and the
// create that follows makes a file of its own; a report is created.
TEST_F(LinkTest, AHardLinkAtAWorkNameIsReplacedAndTheOtherNameKept) {
  const Value report = Value::string("report");
  for (const char* name : {"freq.ntx", "wrdfrq.ntx", "wrdfrq.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::link("outside/target", name), 0);
    os::OpenResult w = os::fileEnv().extOpen(name, "", os::Access::ReadWrite, os::Share::Exclusive,
                                             os::CreateMode::Open);
    EXPECT_FALSE(w.file);
    EXPECT_EQ(w.oscode, 5);
    if (std::string(name) == "wrdfrq.txt") {
      int h = FCREATE(Value::string(name));
      ASSERT_GE(h, 0);
      EXPECT_EQ(FWRITE(Value::integer(h), report), 6);
      EXPECT_TRUE(FCLOSE(Value::integer(h)));
    } else {
      os::OpenResult r = os::fileEnv().extOpen(name, "", os::Access::ReadWrite,
                                               os::Share::Exclusive, os::CreateMode::Truncate);
      ASSERT_TRUE(r.file);
      ASSERT_EQ(r.file->writeAt("report", 6, 0), 6u);
      r.file->close();
    }
    EXPECT_EQ(get(name), "report");
    EXPECT_EQ(get("outside/target"), "keep me");
    struct stat st;
    ASSERT_EQ(::stat("outside/target", &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  // Reading a file with several names is as before.
  ASSERT_EQ(::link("outside/target", "text.txt"), 0);
  os::OpenResult r = os::fileEnv().extOpen("text.txt", "", os::Access::Read, os::Share::DenyNone,
                                           os::CreateMode::Open);
  ASSERT_TRUE(r.file);
}

}  // namespace
}  // namespace tallix::rt
