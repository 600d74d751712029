#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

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

// Each listing's layout over the same levels: one with a module, one without,
// from the innermost or from a given level outwards.
TEST(LevelListing, EachFormatLaysOutTheLevels) {
  ASSERT_EQ(procDepth(), 0);
  CallLevel outer("TALLIX", "tallix");
  outer.line(266);
  CallLevel inner("DBUSEAREA");
  struct Case {
    const LevelFormat& format;
    int from;
    const char* want;
  };
  const Case cases[] = {
      {kCancelledAt, 0, "\r\nCancelled at: DBUSEAREA (0)\r\nTALLIX (266) in tallix\r\n"},
      {kCancelledAt, 2, "\r\nCancelled at: "},
      {kCalledFromHandler, 0, "\r\nCalled from DBUSEAREA(0)  \r\nCalled from TALLIX(266)  "},
      {kCalledFromHandler, 1, "\r\nCalled from TALLIX(266)  "},
      {kCalledFromLog, 0, "Called from DBUSEAREA(0)\nCalled from TALLIX(266) in tallix\n"},
      {kCalledFromStream, 0, "Called from DBUSEAREA(0)\r\nCalled from TALLIX(266) in tallix\r\n"},
      {kCalledFromStream, 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levelListing(c.format, c.from), c.want) << c.want;
    char buf[128];
    EXPECT_EQ(std::string_view(buf, renderLevels(c.format, buf, sizeof buf, c.from)), c.want);
  }
}

// The fixed-storage form stops where the buffer ends, writing nothing past it.
TEST(LevelListing, FixedStorageIsCutOffWhereItEnds) {
  CallLevel outer("TALLIX", "tallix");
  outer.line(52);
  const std::string whole = levelListing(kCancelledAt);
  for (size_t size : {size_t{0}, size_t{5}, whole.size() - 1, whole.size(), whole.size() + 3}) {
    std::string buf(size + 4, '#');
    const size_t n = renderLevels(kCancelledAt, buf.data(), size);
    EXPECT_EQ(n, std::min(size, whole.size()));
    EXPECT_EQ(buf.substr(0, n), whole.substr(0, n));
    EXPECT_EQ(buf.substr(n), std::string(size + 4 - n, '#'));
  }
}

}  // namespace
}  // namespace tallix::error
