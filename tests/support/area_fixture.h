// Fixtures of the tests of work areas and of the tests that raise errors: a
// scratch directory with every work area closed before and after, and either
// fixture with a RecordingHandler, rec_, installed for the whole test. `End`
// says how rec_ ends a call it cannot answer: by Raised (the default) or by
// error::RunEnd, as Quit would.
#pragma once

#include "support/recording_handler.h"
#include "support/scratch_dir.h"
#include "table/workarea.h"

namespace tallix::testing {

// As ScratchDirTest, with every work area closed before and after the test
// (a close that raises at the end is the test's own business, not the next one's).
class ScratchAreaTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    table::DBCLOSEALL();
  }
  void TearDown() override {
    os::setFileEnv(nullptr);
    try {
      table::DBCLOSEALL();
    } catch (...) {
    }
    ScratchDirTest::TearDown();
  }
};

// ScratchDirTest with rec_.
template <RecordingHandler::Unanswerable End = RecordingHandler::Unanswerable::Raise>
class RecordedDirTest : public ScratchDirTest {
 protected:
  RecordingHandler rec_{End};
};

// ScratchAreaTest with rec_.
template <RecordingHandler::Unanswerable End = RecordingHandler::Unanswerable::Raise>
class RecordedAreaTest : public ScratchAreaTest {
 protected:
  RecordingHandler rec_{End};
};

}  // namespace tallix::testing
