// Fixtures of the tests that raise errors: a scratch directory (or one with
// every work area closed before and after) and a RecordingHandler, rec_,
// installed for the whole test. `End` says how rec_ ends a call it cannot
// answer: by Raised (the default) or by error::RunEnd, as Quit would.
#pragma once

#include "sdf/sdf.h"
#include "support/recording_handler.h"
#include "support/scratch_dir.h"

namespace tallix::testing {

template <RecordingHandler::Unanswerable End = RecordingHandler::Unanswerable::Raise>
class RecordedDirTest : public ScratchDirTest {
 protected:
  RecordingHandler rec_{End};
};

template <RecordingHandler::Unanswerable End = RecordingHandler::Unanswerable::Raise>
class RecordedAreaTest : public ScratchAreaTest {
 protected:
  RecordingHandler rec_{End};
};

// As RecordedAreaTest, with the SDF driver registered for transfers to and
// from text files.
class TransferAreaTest : public RecordedAreaTest<> {
 protected:
  void SetUp() override {
    RecordedAreaTest::SetUp();
    sdf::registerDriver();
  }
};

}  // namespace tallix::testing
