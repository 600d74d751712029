// The progress line and the message box: the box hides the line while it
// shows, and the line comes back after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/progress.h"
#include "error/alert.h"
#include "support/console_fixture.h"

namespace tallix::console {
namespace {

using testing::ProgressTest;
using testing::terminalShows;

TEST_F(ProgressTest, HiddenWhileAMessageBoxShows) {
  io.input = {"", "", "\r"};  // waits in which nothing came, then Enter
  startWithText();
  progress::step("Indexing the words", 100);
  pollNow();
  size_t before = io.out.size();
  EXPECT_EQ(error::ALERT("Something failed", {"Quit"}), 1);
  std::string boxBytes = io.out.substr(before);
  EXPECT_EQ(boxBytes.find("Indexing"), std::string::npos);
  // Erased before the box was drawn.
  std::vector<std::string> atBox =
      terminalShows(io.out.substr(0, io.out.find("Something failed", before)), 6, 30);
  EXPECT_EQ(atBox[5], std::string(30, ' '));
  // Back once the box has gone.
  pollNow();
  EXPECT_EQ(shows()[5].substr(0, 18), "Indexing the words");
}

}  // namespace
}  // namespace tallix::console
