#include <gtest/gtest.h>

#include <string>

#include "error/error.h"

namespace tallix::error {
namespace {

// Levels keep their names whatever their length, including names that do
// not fit a level's own storage, and closing one leaves the others intact.
TEST(CallLevelNames, LongAndShortNamesSurviveNestingAndClosing) {
  const int base = procDepth();
  const std::string longName(70, 'L');
  const std::string longModule = std::string(40, 'm') + ".prg";
  {
    CallLevel a("TALLIX", "tallix");
    a.line(7);
    {
      std::string temp = longName;  // the level must not keep a view of it
      CallLevel b(temp, longModule);
      temp.assign(70, 'x');
      b.line(9);
      CallLevel c("(b)ERRORSYS");
      EXPECT_EQ(PROCNAME(0), "(b)ERRORSYS");
      EXPECT_EQ(PROCMODULE(0), "");
      EXPECT_EQ(PROCNAME(1), longName);
      EXPECT_EQ(PROCMODULE(1), longModule);
      EXPECT_EQ(PROCLINE(1), 9);
      // Deep enough for the level stack to grow while both are open.
      auto nest = [&](auto& self, int left) -> void {
        if (left == 0) {
          EXPECT_EQ(PROCNAME(100), longName);
          EXPECT_EQ(PROCMODULE(100), longModule);
          EXPECT_EQ(PROCNAME(0), "d");
          EXPECT_EQ(PROCNAME(99), "(b)ERRORSYS");
          return;
        }
        CallLevel deep(std::string(static_cast<size_t>(left), 'd'));
        self(self, left - 1);
      };
      nest(nest, 99);
      EXPECT_EQ(procDepth(), base + 3);
    }
    EXPECT_EQ(procDepth(), base + 1);
    EXPECT_EQ(PROCNAME(0), "TALLIX");
    EXPECT_EQ(PROCMODULE(0), "tallix");
    EXPECT_EQ(PROCLINE(0), 7);
  }
  EXPECT_EQ(procDepth(), base);
}

}  // namespace
}  // namespace tallix::error
