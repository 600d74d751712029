// A cancel key typed at a prompt ends the run with the listing of the levels
// open where it was seen.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "error/error.h"

namespace tallix::error {
namespace {

const std::string kPrompt = "Type filename without extension :  ";

class CancelListingTest : public ::testing::Test {
 protected:
  void start(std::initializer_list<std::string> chunks) {
    io.inTerminal = true;
    io.input.assign(chunks.begin(), chunks.end());
    console::startup(io);
    console::SCROLL();
    console::SETPOS(Value::integer(0), Value::integer(0));
  }
  void TearDown() override {
    console::shutdown();
    resetRun();
  }
  console::ScriptedIo io;
};

TEST_F(CancelListingTest, AltCAtPromptCancelsWithListing) {
  start(
      {"ab\x1b"
       "cz\r"});
  std::optional<std::string> r;
  try {
    CallLevel proc("TALLIX", "tallix");
    proc.line(52);
    {
      CallLevel op("__ACCEPT");
      r = console::stmt::ACCEPT(kPrompt);
      checkCancel();
    }
    ADD_FAILURE() << "the run did not end";
  } catch (const RunEnd& end) {
    EXPECT_EQ(end.code, 0);
  }
  EXPECT_EQ(r, "ab");
  EXPECT_EQ(io.err, "\r\nCancelled at: __ACCEPT (0)\r\nTALLIX (52) in tallix\r\n");
  EXPECT_EQ(io.out, "\r\n" + kPrompt + "ab");  // nothing after the cancel key is echoed
}

}  // namespace
}  // namespace tallix::error
