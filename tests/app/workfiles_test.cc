#include "app/workfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "error/error.h"
#include "support/fault_env.h"
#include "support/scratch_dir.h"

namespace tallix::app {
namespace {

class WorkFilesTest : public ::tallix::testing::ScratchDirTest {};

TEST_F(WorkFilesTest, AnInputNamingAWrittenFileIsFoundInAnyCase) {
  // An empty string means that the input names no written file. Matching ignores case but is
  // otherwise exact, so a leading blank or a second extension is no match.
  struct Case {
    const char* input;
    const char* withoutStopWords;
    const char* withStopWords;
  };
  const std::vector<Case> cases = {
      {"t.txt", "t.txt", "t.txt"},
      {"T.TXT", "t.txt", "t.txt"},
      {"wrdfrq.txt", "wrdfrq.txt", "wrdfrq.txt"},
      {"WrdFrq.Txt", "wrdfrq.txt", "wrdfrq.txt"},
      // The staged stop list is written only when there is a stop-word file.
      {"stopw.txt", "", "stopw.txt"},
      {"STOPW.txt", "", "stopw.txt"},
      // The stop-word file itself is only read.
      {"stopword.txt", "", ""},
      {"TEXT.txt", "", ""},
      {" t.txt", "", ""},
      {"t.txt.txt", "", ""},
      {"wrdfrq.dbf.txt", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(writtenFileNamed(c.input), c.withoutStopWords) << c.input;
  put("STOPWORD.TXT", "the\r\n");
  for (const Case& c : cases) EXPECT_EQ(writtenFileNamed(c.input), c.withStopWords) << c.input;
}

TEST_F(WorkFilesTest, AnAnswerEndingInTxtStandsForItselfUnlessTheDoubleNameExists) {
  put("mybook.txt", "a");
  put("a.txt.txt", "b");
  struct Case {
    const char* answer;
    const char* input;
  };
  // a.txt becomes a.txt.txt because that file exists. The lookup ignores case but the answer keeps
  // its spelling, hence A.TXT.txt.
  const std::vector<Case> cases = {
      {"mybook", "mybook.txt"},         {"mybook.txt", "mybook.txt"},
      {"MYBOOK.TXT", "MYBOOK.TXT"},     {"a.txt", "a.txt.txt"},
      {"A.TXT", "A.TXT.txt"},           {"missing.txt", "missing.txt"},
      {"missing", "missing.txt"},       {".txt", ".txt"},
      {"mybook.dbf", "mybook.dbf.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(inputTextName(c.answer), c.input) << c.answer;
}

class CheckTest : public WorkFilesTest {
 protected:
  void SetUp() override {
    WorkFilesTest::SetUp();
    // Run state is global and outlasts a test, so it is cleared before the console starts and
    // again after it stops.
    error::resetRun();
    console::startup(io);
  }
  void TearDown() override {
    console::shutdown();
    error::resetRun();
    WorkFilesTest::TearDown();
  }
  // The exit status the check of `answer` ends the run with, -1 when it goes on.
  int status(const std::string& answer) {
    try {
      checkAnswer(answer);
    } catch (const error::RunEnd& end) {
      return end.code;
    }
    return -1;
  }
  console::ScriptedIo io;
};

TEST_F(CheckTest, AnAnswerNamingAWrittenFileEndsTheRunWithStatusOne) {
  // By its name, whether or not the file is there yet.
  EXPECT_EQ(status("WRDFRQ"), 1);
  EXPECT_EQ(io.err,
            "\r\nThe answer names WRDFRQ.txt, which the run writes; the text is left as it is.");
  EXPECT_EQ(io.out, "");
}

TEST_F(CheckTest, OtherAnswersGoOnAndNameTheText) {
  for (const char* name : {"TEXT.txt", "stopword.txt", " t.txt", "t.txt.txt"}) put(name, "x");
  // The answer t.txt passes because t.txt.txt is there: inputTextName picks the double name, which
  // is no written file. Without it the name would stay t.txt and be refused.
  for (const char* answer : {"TEXT", "stopword", " t", "t.txt"}) {
    EXPECT_EQ(status(answer), -1) << answer;
    EXPECT_EQ(checkAnswer(answer), inputTextName(answer));
  }
  EXPECT_EQ(io.err, "");
  EXPECT_FALSE(error::terminating());
}

TEST_F(CheckTest, ATextThatCannotBeOpenedIsNamedWithTheReason) {
  // Permission bits do not stop root: the open is failed by the file double.
  put("mybook.txt", "words");
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  env.failAt(os::FaultEnv::Op::Open, 1, 5);
  EXPECT_EQ(status("mybook"), 2);
  EXPECT_EQ(io.err,
            "\r\ntallix: mybook.txt: cannot be read (permission denied); nothing was changed");
  io.err.clear();
  error::resetRun();
  env.failAt(os::FaultEnv::Op::Open, 1, 32);
  EXPECT_EQ(status("mybook"), 2);
  EXPECT_EQ(
      io.err,
      "\r\ntallix: mybook.txt: cannot be read (another program holds it); nothing was changed");
}

// A missing text is told from a missing directory on its path, whether the
// directory is not there or is a file.
TEST_F(CheckTest, AMissingTextOrDirectoryIsNamedAsSuch) {
  put("afile", "x");
  std::filesystem::create_directory("dir");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"book", "book.txt: no such file in this directory"},
      {"dir/book", "dir/book.txt: no such file"},
      {"nodir/book", "nodir/book.txt: no such directory on its path"},
      {"afile/book", "afile/book.txt: no such directory on its path"},
  };
  for (const auto& [answer, why] : cases) {
    SCOPED_TRACE(answer);
    io.err.clear();
    error::resetRun();
    EXPECT_EQ(status(answer), 2);
    EXPECT_EQ(io.err, "\r\ntallix: " + why + "; nothing was changed");
  }
}

TEST_F(CheckTest, ANameWithControlBytesIsCheckedAndShownEscaped) {
  put("\tmybook.txt", "words");
  EXPECT_EQ(status("\tmybook"), -1);
  EXPECT_EQ(status("\x1b[2Jmybook"), 2);
  EXPECT_EQ(io.err,
            "\r\ntallix: \\x1b[2Jmybook.txt: no such file in this directory; nothing was changed");
  io.err.clear();
  error::resetRun();
  put("wrdfrq.txt", "the user's text");
  std::filesystem::create_directory(
      "\x01"
      "d");
  EXPECT_EQ(status("\x01"
                   "d/../wrdfrq"),
            1);
  EXPECT_EQ(io.err,
            "\r\nThe answer names \\x01d/../wrdfrq.txt, the same file as wrdfrq.txt, which the "
            "run writes; the text is left as it is.");
}

TEST_F(CheckTest, AnUnreadableStopWordFileIsStatusTwo) {
  put("TEXT.txt", "words");
  // A directory of this name makes the stop-word file exist without being readable, while the good
  // TEXT.txt rules out the text as the cause.
  std::filesystem::create_directory("STOPWORD.TXT");
  EXPECT_EQ(status("TEXT"), 2);
  EXPECT_EQ(io.err, "\r\ntallix: stopword.txt: is a directory; nothing was changed");
}

// The directory's lock goes through the file seam: a lock another run holds
// ends the run with status 2 before anything is touched; a directory that
// cannot be locked for another reason goes on unheld.
TEST_F(CheckTest, ADirectoryAnotherRunHoldsEndsTheRunWithStatusTwo) {
  os::FaultEnv env;
  os::FaultEnv::Installed on(env);
  struct Case {
    int oscode;
    int status;  // -1: the run goes on
  };
  for (const Case c : {Case{32, 2}, Case{5, -1}, Case{31, -1}}) {
    SCOPED_TRACE(c.oscode);
    env.failAt(os::FaultEnv::Op::Lock, 1, c.oscode);
    int status = -1;
    try {
      holdDirectory();
    } catch (const error::RunEnd& end) {
      status = end.code;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(io.err, c.status == 2 ? "\r\ntallix: another tallix run is working in this "
                                      "directory; nothing was changed"
                                    : "");
    EXPECT_FALSE(os::directoryHeldExclusively(""));
    io.err.clear();
    error::resetRun();
  }
  holdDirectory();
  EXPECT_TRUE(os::directoryHeldExclusively(""));
  EXPECT_EQ(env.counts().locks, 4u);
}

}  // namespace
}  // namespace tallix::app
