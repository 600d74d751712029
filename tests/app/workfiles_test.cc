#include "app/workfiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "error/error.h"
#include "support/scratch_dir.h"

namespace tallix::app {
namespace {

class WorkFilesTest : public ::tallix::testing::ScratchDirTest {};

TEST_F(WorkFilesTest, AnInputNamingAWrittenFileIsFoundInAnyCase) {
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

class RefuseTest : public WorkFilesTest {
 protected:
  void SetUp() override {
    WorkFilesTest::SetUp();
    error::resetRun();
    console::startup(io);
  }
  void TearDown() override {
    console::shutdown();
    error::resetRun();
    WorkFilesTest::TearDown();
  }
  console::ScriptedIo io;
};

TEST_F(RefuseTest, AnAnswerNamingAWrittenFileEndsTheRunWithStatusOne) {
  int code = -1;
  try {
    refuseWrittenInput("WRDFRQ");
  } catch (const error::RunEnd& end) {
    code = end.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(io.err,
            "\r\nThe answer names WRDFRQ.txt, which the run writes; the text is left as it is.");
  EXPECT_EQ(io.out, "");
}

TEST_F(RefuseTest, OtherAnswersGoOn) {
  put("stopword.txt", "the\r\n");
  for (const char* answer : {"TEXT", "stopword", " t", "t.txt"}) refuseWrittenInput(answer);
  EXPECT_EQ(io.err, "");
  EXPECT_FALSE(error::terminating());
}

}  // namespace
}  // namespace tallix::app
