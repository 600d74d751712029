/*
 * Checks the alert box from layout to answer. The layout tests compute a box for a given screen
 * size, draw it and compare text, colours and measurements, and a table of messages pins down
 * where lines break and when a box is widened. The input tests start the console on scripted keys,
 * call ALERT and compare the chosen button, the restored screen or the bytes sent. Those tests
 * share the global console, so the fixture starts it before each ALERT and shuts it down after
 * each test.
 */
#include "error/alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "console/screen.h"
#include "error/error.h"

namespace tallix::error {
namespace {

using console::Screen;

// The semicolon is a line break, so the box shows two message lines, the first 43 characters long.
const std::string kOpenError = "Error DBFNTX/1001  Open error: stopword.dbf;(DOS Error 2)";
const std::vector<std::string> kQRD = {"Quit", "Retry", "Default"};

// Rows top..bottom, columns left..right of a screen: the text, and below each
// row its colours ('.' normal, 'r' box, 'B' selected button).
std::vector<std::string> snapshot(const Screen& s, int top, int bottom, int left, int right) {
  // Two strings go out per screen row, so row k of the area has its text at index 2k and its
  // colours at 2k + 1.
  std::vector<std::string> out;
  for (int r = top; r <= bottom; ++r) {
    std::string text, attrs;
    for (int c = left; c <= right; ++c) {
      text += static_cast<char>(s.at(r, c).ch);
      uint8_t a = s.at(r, c).attr;
      // Any attribute other than the two box colours shows as '.', not just the normal one.
      attrs += a == console::kAttrBox ? 'r' : a == console::kAttrSelected ? 'B' : '.';
    }
    out.push_back(text);
    out.push_back(attrs);
  }
  return out;
}

TEST(AlertLayout, OpenErrorBoxOn80x25) {
  Screen s(25, 80);
  AlertLayout lay = layoutAlert(kOpenError, kQRD, 25, 80);
  drawAlert(s, lay, 0);
  std::vector<std::string> want = {
      // clang-format off
      "                                                   ",
      "...................................................",
      "                                                   ",
      "..rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..",
      "    Error DBFNTX/1001  Open error: stopword.dbf    ",
      "..rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..",
      "                   (DOS Error 2)                   ",
      "..rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..",
      "                                                   ",
      "..rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..",
      "             Quit    Retry    Default              ",
      "..rrrrrrrrrrBBBBBBrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..",
      "                                                   ",
      "..rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr..",
      "                                                   ",
      "...................................................",
      // clang-format on
  };
  // The area is one row and two columns larger than the box on each side, so that a box drawn too
  // large would show.
  EXPECT_EQ(snapshot(s, 8, 15, 14, 64), want);
  EXPECT_EQ(lay.top, 9);
  // The spare columns are halved and rounded down: 80 - 47 = 33 gives 16. The top follows the same
  // way from 25 - 6 = 19.
  EXPECT_EQ(lay.left, 16);
  EXPECT_EQ(lay.width, 47);
  EXPECT_EQ(lay.height, 6);
}

TEST(AlertLayout, SelectedButtonMovesColour) {
  Screen s(25, 80);
  AlertLayout lay = layoutAlert(kOpenError, kQRD, 25, 80);
  // The selection counts from 0 here, so 2 is Default, whereas ALERT returns 1 for the first
  // button.
  drawAlert(s, lay, 2);
  std::vector<std::string> rows = snapshot(s, 13, 13, 26, 51);
  EXPECT_EQ(rows[0], " Quit    Retry    Default ");
  EXPECT_EQ(rows[1], "rrrrrrrrrrrrrrrrrBBBBBBBBB");
}

TEST(AlertLayout, OnlyQuitWithShortMessageIsWidened) {
  Screen s(25, 80);
  AlertLayout lay = layoutAlert("Error DBCMD/2001  Workarea not in use: DBGOTOP", {"Quit"}, 25, 80);
  // 46 text cells, widened by 4, plus 4 of frame.
  EXPECT_EQ(lay.width, 54);
  EXPECT_EQ(lay.height, 5);
  drawAlert(s, lay, 0);
  std::vector<std::string> rows =
      snapshot(s, lay.top, lay.top + lay.height - 1, lay.left, lay.left + lay.width - 1);
  EXPECT_EQ(rows[2], "    Error DBCMD/2001  Workarea not in use: DBGOTOP    ");
  EXPECT_EQ(rows[6], "                         Quit                         ");
  EXPECT_EQ(rows[7], std::string(24, 'r') + "BBBBBB" + std::string(24, 'r'));
}

struct BreakCase {
  const char* name;
  std::string message;
  std::vector<std::string> lines;
  // The whole box: the widest content plus 4 columns of frame.
  int width;
};

void PrintTo(const BreakCase& c, std::ostream* os) {
  *os << c.name;
}

class AlertLineBreaking : public ::testing::TestWithParam<BreakCase> {};

// On 80 columns the usable width is 76 and three quarters of it 57.
TEST_P(AlertLineBreaking, FollowsTheWidthRules) {
  AlertLayout lay = layoutAlert(GetParam().message, {"Ok"}, 25, 80);
  EXPECT_EQ(lay.lines, GetParam().lines);
  EXPECT_EQ(lay.width, GetParam().width);
}

const std::string x50(50, 'x'), x60(60, 'x'), x76(76, 'x'), y40(40, 'y');

// A line too long for 76 breaks at the last space within 57, else at the first space up to 76,
// else hard at 76. With x50 the last such space is at offset 52, giving 52 + 4 = 56; with x60 the
// only space is at 60, giving 64. A single line gains up to 4 columns but stops at 57, so 55
// characters give 57 + 4 = 61. For "Hi;Ho" the button " Ok " is the widest content, hence 4 + 4 =
// 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlertLineBreaking,
    ::testing::Values(
        BreakCase{"SemicolonSplits", "one;two", {"one", "two"}, 8},
        BreakCase{"LastSpaceWithinThreeQuarters", x50 + " a " + y40, {x50 + " a", y40}, 56},
        BreakCase{"ElseFirstSpaceWithinUsable", x60 + " " + y40, {x60, y40}, 64},
        BreakCase{"ElseHardAtUsableWidth", x76 + "xxxx yyyyy", {x76, "xxxx yyyyy"}, 80},
        BreakCase{"WidenedUpToThreeQuarters", std::string(55, 'w'), {std::string(55, 'w')}, 61},
        BreakCase{"WidenedByFour", "Hi", {"Hi"}, 10},
        BreakCase{"TwoLinesAreNotWidened", "Hi;Ho", {"Hi", "Ho"}, 8}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

class AlertInput : public ::testing::Test {
 protected:
  // The terminal backend with keys from the terminal; or the plain backend
  // with keys from a pipe (keys from a terminal that sees no box are not
  // waited for).
  void start(std::initializer_list<std::string> chunks, bool terminal = false) {
    io.inTerminal = terminal;
    io.outTerminal = terminal;
    io.input.assign(chunks.begin(), chunks.end());
    console::startup(io);
    // Drops what startup sent, so that the tests compare only the bytes of the alert.
    io.out.clear();
  }
  void TearDown() override {
    // The console was started on io, so it is shut down here while that member still exists.
    console::shutdown();
    resetRun();
  }
  console::ScriptedIo io;
};

struct KeyCase {
  const char* name;
  std::string keys;
  int result;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class AlertKeys : public AlertInput, public ::testing::WithParamInterface<KeyCase> {};

// The Retry button of the open-error box spans columns 34..40 of row 13.
TEST_P(AlertKeys, ChooseAsTheKeysSay) {
  start({GetParam().keys});
  EXPECT_EQ(ALERT(kOpenError, kQRD), GetParam().result);
}

// Mouse reports count columns and rows from 1, so 35;14 is column 34 of row 13, the first cell of
// Retry, and 41 is its last. In the ignored case the clicks hit the gap at column 41, the row
// above, and the button with code 2 instead of 0; the Enter after them then picks the first
// button. The cancel key is split into two literals because "\x1bc" would read as one longer hex
// escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlertKeys,
    ::testing::Values(
        KeyCase{"EnterChoosesFirst", "\r", 1}, KeyCase{"SpaceChoosesSelected", "\t ", 2},
        KeyCase{"TabThenEnter", "\t\r", 2}, KeyCase{"RightWrapsRound", "\x1b[C\x1b[C\x1b[C\r", 1},
        KeyCase{"LeftWrapsToLast", "\x1b[D\r", 3}, KeyCase{"ShiftTabGoesBack", "\x1b[Z\x1b[Z\r", 2},
        KeyCase{"LetterChooses", "r", 2}, KeyCase{"UpperCaseLetterChooses", "D", 3},
        KeyCase{"OtherKeysIgnored", "xz5\x1bOP\r", 1}, KeyCase{"EscGivesZero", "\x1b", 0},
        KeyCase{"ClickOnButton", "\x1b[<0;35;14M", 2},
        KeyCase{"ClickOnButtonEnd", "\x1b[<0;41;14M", 2},
        KeyCase{"ClickBesideButtonsIgnored", "\x1b[<0;42;14M\x1b[<0;35;13M\x1b[<2;35;14M\r", 1},
        KeyCase{"CancelKey",
                "\x1b"
                "c",
                kAlertCancelled},
        KeyCase{"InputEnds", "\t", kAlertInputEnded}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(AlertInput, ScreenCursorAndShapeAreRestored) {
  start({"\t", "\r"}, /*terminal=*/true);
  Screen& s = console::screen();
  for (int r = 0; r < s.rows(); ++r) s.write(std::string(80, static_cast<char>('a' + r % 26)));
  s.setCursor(3, 7);
  // The copy is the reference because the fill itself scrolls: its last rows run past the bottom
  // right cell, so the letters do not stay on the rows they were written to.
  Screen before = s;
  console::present();
  // Presenting first and clearing afterwards keeps the output of the fill out of the searches
  // below.
  io.out.clear();
  EXPECT_EQ(ALERT(kOpenError, kQRD), 2);
  for (int r = 0; r < s.rows(); ++r) EXPECT_EQ(s.rowText(r), before.rowText(r)) << "row " << r;
  // This cell lies inside the box, and comparing it whole covers the colour, which the row texts
  // leave out.
  EXPECT_EQ(s.at(10, 20), before.at(10, 20));
  EXPECT_EQ(s.row(), 3);
  EXPECT_EQ(s.col(), 7);
  EXPECT_EQ(s.shape(), console::CursorShape::Normal);
  // Mouse reporting was on only while the box waited; the cursor was hidden.
  size_t on = io.out.find("\x1b[?1000h\x1b[?1006h");
  size_t off = io.out.find("\x1b[?1006l\x1b[?1000l");
  ASSERT_NE(on, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  EXPECT_LT(on, off);
  // If the hide sequence were missing, find would return npos, the largest value, and this check
  // would fail as well.
  EXPECT_LT(io.out.find("\x1b[?25l"), on);
  EXPECT_NE(io.out.find("\x1b[?25h", off), std::string::npos);
}

TEST_F(AlertInput, PlainBackendWritesLinesAndButtonRow) {
  // The empty chunk keeps Esc a key of its own; followed directly by "q" it could be taken as the
  // start of a sequence. The first ALERT takes the Esc and the second the letter.
  start({"\x1b", "", "q"});
  EXPECT_EQ(ALERT(kOpenError, kQRD), 0);
  EXPECT_EQ(ALERT(kOpenError, kQRD), 1);
  const std::string box =
      "\r\nError DBFNTX/1001  Open error: stopword.dbf\r\n(DOS Error 2)\r\n Quit    Retry    "
      "Default ";
  // Neither answer is echoed, so the output is the same text twice, with the semicolon written as
  // a line end.
  EXPECT_EQ(io.out, box + box);
}

}  // namespace
}  // namespace tallix::error
