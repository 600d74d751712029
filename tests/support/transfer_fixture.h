// The fixture of the tests of transfers to and from text files.
#pragma once

#include "sdf/sdf.h"
#include "support/area_fixture.h"

namespace tallix::testing {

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
