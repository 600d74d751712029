/*
 * Checks how an in-memory text screen reacts to written bytes, and how code page 437 maps to
 * Unicode and back. The writing rules form a table: a case places the cursor on a small dotted
 * screen, writes one string, then compares the returned bell count, the cursor and the four rows
 * of text. Separate tests cover text that spans many rows, clearing, and the glyph lookups. Every
 * screen is local to its test, so no state passes between tests.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/codepage.h"

namespace tallix::console {
namespace {

// A 4 x 10 screen pre-filled with '.' so that blanked cells show.
Screen dotted() {
  Screen s(4, 10);
  // The cells are set directly because writing forty dots would wrap after the last cell and
  // scroll, leaving a blank bottom row.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 10; ++c) s.at(r, c).ch = '.';
  return s;
}

struct WriteCase {
  const char* name;
  // May lie outside the 4 x 10 screen: 40, 70 must act as 3, 9, and -3, -5 as 0, 0.
  int row, col;  // cursor before
  std::string bytes;
  int endRow, endCol;
  // Needs four strings, top row first, because the test indexes entries 0 to 3 directly.
  std::vector<std::string> rows;  // the screen afterwards
  // The value write() must return: "a\ab\a" gives 2 while only "ab" reaches the cells.
  int bells = 0;
};

// GoogleTest finds this overload by argument type and prints the case name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class WritingRules : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritingRules, LeaveCellsAndCursorAsTheRulesSay) {
  const WriteCase& tc = GetParam();
  Screen s = dotted();
  s.setCursor(tc.row, tc.col);
  EXPECT_EQ(s.write(tc.bytes), tc.bells);
  EXPECT_EQ(s.row(), tc.endRow);
  EXPECT_EQ(s.col(), tc.endCol);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(s.rowText(r), tc.rows[r]) << "row " << r;
}

// A wrap happens as soon as the last column is filled, not at the next character. Ten digits
// therefore leave the cursor at 1, 0, and the CR LF after them moves on to row 2, with row 1
// untouched. On the last row a line end scrolls instead: of the six line feeds after "a", three
// reach row 3 and three scroll, so the old row 3 ends on top with rows of spaces, not dots, below
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WritingRules,
    ::testing::Values(
        WriteCase{
            "Plain", 0, 0, "abc", 0, 3, {"abc.......", "..........", "..........", ".........."}},
        WriteCase{"BellShowsNothing",
                  0,
                  0,
                  "a\ab\a",
                  0,
                  2,
                  {"ab........", "..........", "..........", ".........."},
                  2},
        WriteCase{"BsBlanksCellLeft",
                  1,
                  3,
                  "\b",
                  1,
                  2,
                  {"..........", ".. .......", "..........", ".........."}},
        WriteCase{"BsAtColumnZeroGoesToRowAbove",
                  2,
                  0,
                  "\b",
                  1,
                  9,
                  {"..........", "......... ", "..........", ".........."}},
        WriteCase{"BsAtTopLeftDoesNothing",
                  0,
                  0,
                  "\b",
                  0,
                  0,
                  {"..........", "..........", "..........", ".........."}},
        WriteCase{"LfGoesToColumnZero",
                  0,
                  0,
                  "ab\ncd",
                  1,
                  2,
                  {"ab........", "cd........", "..........", ".........."}},
        WriteCase{"CrReturnsOnSameRow",
                  0,
                  0,
                  "abc\rX",
                  0,
                  1,
                  {"Xbc.......", "..........", "..........", ".........."}},
        WriteCase{"CrLfIsOneLineEnd",
                  0,
                  0,
                  "ab\r\ncd",
                  1,
                  2,
                  {"ab........", "cd........", "..........", ".........."}},
        WriteCase{"TabIsShownAsACell",
                  0,
                  0,
                  "a\tb",
                  0,
                  3,
                  {"a\tb.......", "..........", "..........", ".........."}},
        WriteCase{"WrapAfterLastColumn",
                  0,
                  0,
                  "0123456789abc",
                  1,
                  3,
                  {"0123456789", "abc.......", "..........", ".........."}},
        WriteCase{"FullLineThenCrLfLeavesEmptyRow",
                  0,
                  0,
                  "0123456789\r\nx",
                  2,
                  1,
                  {"0123456789", "..........", "x.........", ".........."}},
        WriteCase{"CrLfOnLastRowScrolls",
                  3,
                  2,
                  "x\r\n",
                  3,
                  0,
                  {"..........", "..........", "..x.......", "          "}},
        WriteCase{"WrapInLastCellScrolls",
                  3,
                  9,
                  "xy",
                  3,
                  1,
                  {"..........", "..........", ".........x", "y         "}},
        WriteCase{"ManyLineEndsScrollEverything",
                  0,
                  0,
                  "a\n\n\n\n\n\nb",
                  3,
                  1,
                  {"..........", "          ", "          ", "b         "}},
        WriteCase{"CursorOutsideIsBroughtBack",
                  40,
                  70,
                  "a",
                  3,
                  0,
                  {"..........", "..........", ".........a", "          "}},
        WriteCase{"NegativeCursorStartsAtZero",
                  -3,
                  -5,
                  "a",
                  0,
                  1,
                  {"a.........", "..........", "..........", ".........."}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(Screen, LongTextGoesOnInRunsAcrossRows) {
  Screen s(25, 80);
  std::string text(1000, 'a');
  text[511] = 'X';  // the end of the first run
  text[512] = 'Y';  // the start of the second
  s.write(text);
  // 1000 characters fill 12 rows of 80 and 40 cells of the next, so nothing scrolls on 25 rows.
  EXPECT_EQ(s.row(), 12);
  EXPECT_EQ(s.col(), 40);
  // Offset 511 is row 6, column 31, and 512 is the cell after it, so a byte lost or doubled where
  // the runs meet would show here.
  EXPECT_EQ(s.at(511 / 80, 511 % 80).ch, 'X');
  EXPECT_EQ(s.at(512 / 80, 512 % 80).ch, 'Y');
  EXPECT_EQ(s.rowText(12).substr(0, 41), std::string(40, 'a') + " ");
}

TEST(Screen, ClearBlanksInCurrentColourAndKeepsCursor) {
  Screen s = dotted();
  s.at(1, 1).attr = 0x4F;
  s.setCursor(2, 5);
  s.clear();
  EXPECT_EQ(s.rowText(1), "          ");
  // Comparing the whole cell shows that the 0x4F set above is gone too, which the row text could
  // not tell.
  EXPECT_EQ(s.at(1, 1), (Cell{' ', kAttrNormal}));
  EXPECT_EQ(s.row(), 2);
  EXPECT_EQ(s.col(), 5);
}

TEST(Cp437, GlyphsAndReverseLookup) {
  EXPECT_EQ(os::cp437ToUnicode('A'), U'A');
  EXPECT_EQ(os::cp437ToUnicode(0x82), U'\u00E9');
  // Byte 0x09 has a glyph like a letter does, in keeping with the writing case that shows a tab as
  // one cell.
  EXPECT_EQ(os::cp437ToUnicode(0x09), U'\u25CB');
  EXPECT_EQ(os::cp437ToUnicode(0xDB), U'\u2588');
  EXPECT_EQ(os::unicodeToCp437High(U'\u00E9'), 0x82);
  EXPECT_EQ(os::unicodeToCp437High(U'\u00FF'), 0x98);
  EXPECT_EQ(os::unicodeToCp437High(U'\u20AC'), -1);  // the euro sign has no byte
  std::string s;
  os::appendUtf8(s, U'\u2588');
  EXPECT_EQ(s, "\xE2\x96\x88");
}

}  // namespace
}  // namespace tallix::console
