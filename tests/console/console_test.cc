#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "console/cancel.h"
#include "console/io.h"
#include "console/progress.h"
#include "console/screen.h"
#include "support/console_fixture.h"

namespace tallix::console {
namespace {

using testing::ConsoleTest;
using testing::modelRows;
using testing::ProgressTest;
using testing::terminalShows;

TEST_F(ConsoleTest, FirstEmptyQoutAfterClearLeavesRowZeroEmpty) {
  start(false);
  clearScreen();
  // QOUT sends its line break before the value, so from row 0 this ends on row 1 and the banner
  // lands on row 2.
  QOUT("");
  EXPECT_EQ(screen().row(), 1);
  EXPECT_EQ(screen().col(), 0);
  QOUT("banner");
  EXPECT_EQ(screen().rowText(2).substr(0, 7), "banner ");
  EXPECT_EQ(screen().rowText(0), std::string(80, ' '));
}

TEST_F(ConsoleTest, QoutWithoutValueWritesOnlyCrLfAndQqoutWithoutValueNothing) {
  start(false);
  clearScreen();
  QQOUT("ab");
  QOUT();
  EXPECT_EQ(io.out, "ab\r\n");
  QQOUT();
  EXPECT_EQ(io.out, "ab\r\n");
  EXPECT_EQ(screen().row(), 1);
  EXPECT_EQ(screen().col(), 0);
}

TEST_F(ConsoleTest, LineLongerThanScreenContinuesOnNextRow) {
  start(false);
  clearScreen();
  // On 80 columns, QOUT first moves to row 1, the 80 characters up to index 79 fill it, and
  // indexes 80 to 82 wrap to row 2. The next QOUT then starts row 3.
  std::string line(83, 'x');
  line[80] = 'a';
  line[81] = 'b';
  line[82] = 'c';
  QOUT(line);
  QOUT("next");
  EXPECT_EQ(screen().rowText(2).substr(0, 4), "abc ");
  EXPECT_EQ(screen().rowText(3).substr(0, 4), "next");
}

TEST_F(ConsoleTest, SetposNeedsTwoNumbersAndReturnsFirstArgument) {
  start(false);
  SETPOS(Value::integer(3), Value::integer(4));
  Value r = SETPOS(Value::string("x"), Value::integer(9));
  EXPECT_TRUE(r.isString());
  EXPECT_EQ(screen().row(), 3);
  EXPECT_EQ(screen().col(), 4);
  // One argument that is no number cancels the whole move, not just its half: the 7 is returned,
  // yet the row stays 3.
  EXPECT_EQ(SETPOS(Value::integer(7), Value()).asInt(), 7);
  EXPECT_EQ(screen().row(), 3);
}

TEST_F(ConsoleTest, PlainBackendSendsWrittenBytesAndNothingForClearOrMoves) {
  start(false);
  SCROLL();
  // The move changes the model alone; the first bytes sent are the CR LF of the QOUT below. Bell
  // and backspace then pass through unchanged.
  SETPOS(Value::integer(5), Value::integer(5));
  EXPECT_EQ(io.out, "");
  QOUT("Hi\a");
  QQOUT("\b!");
  EXPECT_EQ(io.out, "\r\nHi\a\b!");
  EXPECT_EQ(io.out.find('\x1b'), std::string::npos);
}

TEST_F(ConsoleTest, DumbTerminalGetsThePlainBytes) {
  io.capable = false;  // TERM=dumb or no TERM
  start(true, 30, 90);
  SCROLL();
  SETPOS(Value::integer(5), Value::integer(5));
  QOUT("Hi");
  EXPECT_TRUE(plainOutput());
  EXPECT_EQ(io.out, "\r\nHi");
  // Only the sequences are given up: the screen still takes its size from the terminal, 90 columns
  // and not the default 80.
  EXPECT_EQ(screen().cols(), 90);
  shutdown();
  EXPECT_EQ(io.out.find('\x1b'), std::string::npos);
}

TEST_F(ConsoleTest, TerminalBackendSendsOnlyChangedCellsAndCursor) {
  start(true, 5, 10);
  clearScreen();  // the first update paints every cell
  // Positions in the sequences count from 1, so 1;1 is the model's row 0, column 0. The ten blanks
  // are one full row of this 5 by 10 screen.
  EXPECT_NE(io.out.find("\x1b[1;1H\x1b[0;37;40m          "), std::string::npos);
  io.out.clear();
  QOUT("Hi");
  EXPECT_EQ(io.out, "\x1b[2;1HHi");  // the terminal cursor already stands after it
  io.out.clear();
  // A bell changes no cell, so comparing cells would lose it; it has to be sent on its own.
  QQOUT("\a");
  EXPECT_EQ(io.out, "\a");
  io.out.clear();
  SETPOS(Value::integer(0), Value::integer(0));
  EXPECT_EQ(io.out, "\x1b[1;1H");
}

TEST_F(ConsoleTest, TerminalColoursComeFromTheAttributeByte) {
  start(true, 2, 4);
  SCROLL();
  io.out.clear();
  // Writing cells through at() sends nothing by itself, so present() has to follow.
  screen().at(0, 0) = Cell{'R', kAttrBox};
  screen().at(0, 1) = Cell{'B', kAttrSelected};
  // The low digit is the foreground and the high digit the background. The attribute byte keeps
  // blue in its lowest bit and the terminal's colour numbers keep red there, so 2 stays 2 and
  // gives 32, while 6 (binary 110) becomes 3 (011) and gives 43.
  screen().at(0, 2) = Cell{'G', 0x62};  // green on brown
  present();
  EXPECT_EQ(io.out, "\x1b[0;97;41mR\x1b[0;97;44mB\x1b[0;32;43mG\x1b[1;1H");
}

TEST_F(ConsoleTest, Cp437BytesGoOutAsUtf8OnlyInUtf8Locale) {
  io.isUtf8 = true;
  start(true, 2, 4);
  SCROLL();
  io.out.clear();
  // Byte 82 hex is an e with an acute accent in code page 437, which is C3 A9 in UTF-8.
  QQOUT("\x82");
  EXPECT_NE(io.out.find("\xC3\xA9"), std::string::npos);
  shutdown();

  io.isUtf8 = false;
  start(true, 2, 4);
  SCROLL();
  io.out.clear();
  // Outside UTF-8 the byte goes out as it is. The tab fills a cell and is sent as a question mark,
  // since a raw tab would move the terminal's cursor away from where the model has it.
  QQOUT("\x82\x09");
  EXPECT_NE(io.out.find("\x82?"), std::string::npos);
}

TEST_F(ConsoleTest, HiddenCursorIsSentOnceAndShutdownRestoresTerminal) {
  start(true, 3, 3);
  EXPECT_TRUE(io.raw);
  SCROLL();
  io.out.clear();
  screen().setShape(CursorShape::Hidden);
  present();
  // The second call finds the cursor shape already sent and adds nothing.
  present();
  EXPECT_EQ(io.out, "\x1b[?25l");
  shutdown();
  EXPECT_FALSE(io.raw);
  EXPECT_NE(io.out.find("\x1b[0m\x1b[?25h"), std::string::npos);
}

TEST_F(ConsoleTest, ErrorStreamComesAfterTerminalUpdateAndScreenFollowsIt) {
  start(true, 5, 20);
  SCROLL();
  SETPOS(Value::integer(0), Value::integer(0));
  // Writing to the screen directly skips the update, so OUTERR has to send these cells itself
  // before its own text.
  screen().write("pending");  // a change not yet on the terminal
  io.both.clear();
  OUTERR("\r\nerr text");
  // io.both holds the two streams in the order they were sent, which io.out and io.err apart
  // cannot show.
  size_t cells = io.both.find("pending");
  size_t err = io.both.find("\r\nerr text");
  ASSERT_NE(cells, std::string::npos);
  ASSERT_NE(err, std::string::npos);
  EXPECT_LT(cells, err);
  EXPECT_EQ(io.err, "\r\nerr text");
  // Later output continues after the error text on the terminal.
  EXPECT_EQ(screen().row(), 1);
  // The CR LF leads to row 1 and the eight characters of the error text end at column 8. That the
  // next output is a bare exclamation mark, without a cursor move, shows that model and terminal
  // agree.
  EXPECT_EQ(screen().col(), 8);
  io.out.clear();
  QQOUT("!");
  EXPECT_EQ(io.out, "!");
}

TEST_F(ConsoleTest, RedirectedErrorStreamLeavesScreenAlone) {
  io.errTerminal = false;
  io.outTerminal = true;
  io.rows = 5;
  io.cols = 20;
  startup(io);
  SCROLL();
  // Standard error is no terminal here, so its text never appears on the display and must not move
  // the model's cursor.
  OUTERR("\r\nsome error");
  EXPECT_EQ(io.err, "\r\nsome error");
  EXPECT_EQ(screen().row(), 0);
  EXPECT_EQ(screen().rowText(1), std::string(20, ' '));
}

TEST(ProgressText, WordsThenTheShareInWholePercent) {
  progress::step("Counting the words");
  EXPECT_EQ(progress::text(), "Counting the words");  // no share known yet
  progress::advance(42, 100);
  EXPECT_EQ(progress::text(), "Counting the words   42%");
  // 0.1 percent is cut to 0, not rounded up. The number is right-aligned in three places, so the
  // text keeps its width from 0% to 100%.
  progress::advance(7, 7000);
  EXPECT_EQ(progress::text(), "Counting the words    0%");
  progress::step("Ranking", 3);
  // One of the three units given to step: 33.3 is cut to 33.
  progress::tick();
  EXPECT_EQ(progress::text(), "Ranking   33%");
  progress::advance(5);  // beyond the total
  EXPECT_EQ(progress::text(), "Ranking  100%");
  progress::finish();
  EXPECT_EQ(progress::text(), "");
}

TEST_F(ProgressTest, StepsOfAPlanAreNumberedAndEndAtAHundredPercent) {
  // With a plan, the text gains a step number and the first letter of the words becomes small.
  progress::plan(3);
  progress::step("Copying the text", 200);
  EXPECT_EQ(progress::text(), "Step 1 of 3: copying the text    0%");
  progress::advance(50);
  EXPECT_EQ(progress::text(), "Step 1 of 3: copying the text   25%");
  std::string frame;
  EXPECT_FALSE(progress::takeEnded(&frame));

  // A step of two passes, each measured on its own.
  progress::step("Removing stop words", 0, 2);
  EXPECT_EQ(progress::text(), "Step 2 of 3: removing stop words");
  // Half of the first part is a quarter of the step. After nextPart, 3 of 4 gives (1 + 0.75) / 2 =
  // 87.5 percent, cut to 87.
  progress::advance(1, 2);
  EXPECT_EQ(progress::text(), "Step 2 of 3: removing stop words   25%");
  progress::nextPart();
  EXPECT_EQ(progress::text(), "Step 2 of 3: removing stop words   50%");
  progress::advance(3, 4);
  EXPECT_EQ(progress::text(), "Step 2 of 3: removing stop words   87%");

  // A step without a share ends without a frame; one with a share at 100 %.
  progress::step("Ranking the words");
  // Changes the total and keeps the current number, so step 3 of 3 becomes step 3 of 4.
  progress::replan(4);
  EXPECT_EQ(progress::text(), "Step 3 of 4: ranking the words");
  progress::step("Writing the report", 10);
  progress::step("Writing the report", 10);  // the same words, a step of its own
  // A step past the plan raises the total with it: the second report step was 5 of 5 and this one
  // is 6 of 6.
  progress::step("Beyond the plan");
  EXPECT_EQ(progress::text(), "Step 6 of 6: beyond the plan");
  progress::finish();
  std::vector<std::string> ended;
  while (progress::takeEnded(&frame)) ended.push_back(frame);
  // Frames wait in the order their steps ended, with the total that held at that time. Step 1 was
  // left at 25% but still ends at 100%; steps 3 and 6 never had a share and leave none.
  EXPECT_EQ(ended,
            (std::vector<std::string>{
                "Step 1 of 3: copying the text  100%", "Step 2 of 3: removing stop words  100%",
                "Step 4 of 4: writing the report  100%", "Step 5 of 5: writing the report  100%"}));
  EXPECT_EQ(progress::text(), "");

  // A new plan numbers from 1 again.
  progress::plan(2);
  progress::step("Copying the text");
  EXPECT_EQ(progress::text(), "Step 1 of 2: copying the text");
}

TEST_F(ProgressTest, EveryStepsLastFrameIsDrawnWhateverTheRate) {
  start(true, 6, 50);
  clearScreen();
  QOUT("first line");
  // Replays all output since the start, so io.out must not be cleared in this test.
  auto lastRow = [&] { return terminalShows(io.out, 6, 50)[5]; };
  progress::plan(3);
  progress::step("Indexing the words", 100);
  progress::advance(42);
  pollNow();
  EXPECT_EQ(lastRow(), "Step 1 of 3: indexing the words   42%             ");
  progress::advance(99);
  pollNow();  // too soon for a new share
  EXPECT_EQ(io.out.find("99%"), std::string::npos);
  // Two steps end before the next poll; the same words again are a new step.
  progress::step("Copying the words", 10);
  progress::step("Copying the words", 10);
  progress::advance(3);
  // One poll draws the frames of both ended steps and then the current share; the wait that held
  // back the 99% does not apply to them.
  pollNow();
  const size_t a = io.out.find("Step 1 of 3: indexing the words  100%");
  const size_t b = io.out.find("Step 2 of 3: copying the words  100%");
  const size_t c = io.out.find("Step 3 of 3: copying the words   30%");
  ASSERT_NE(a, std::string::npos) << io.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // npos is the largest size_t, so b < c would also pass if the third frame were missing.
  EXPECT_NE(c, std::string::npos);
  // The end of the run draws the last step's frame, then takes the line off.
  progress::finish();
  flushProgress();
  EXPECT_NE(io.out.find("Step 3 of 3: copying the words  100%"), std::string::npos);
  // The last row is blank again, as in the model, which never held the line.
  EXPECT_EQ(terminalShows(io.out, 6, 50), modelRows(0, 6, 50));
}

TEST_F(ProgressTest, OnStandardErrorWhenOnlyThatIsATerminal) {
  io.outTerminal = false;
  io.inTerminal = false;
  io.errTerminal = true;
  io.cols = 30;
  startup(io);
  progress::plan(2);
  progress::step("Indexing the words", 10);
  progress::advance(5);
  pollNow();
  // Cut before the last column.
  EXPECT_EQ(io.err, "\rStep 1 of 2: indexing the wor\x1b[K");
  EXPECT_EQ(io.out, "");
  // Error text takes the line off first; it comes back once a row has ended.
  io.err.clear();
  OUTERR("\r\nSome error");
  progress::step("Counting the words");
  // The cursor stands behind the error text inside a row. Drawing starts with a carriage return
  // and would write over that text, so this poll sends nothing.
  pollNow();
  EXPECT_EQ(io.err, "\r\x1b[K\r\nSome error");
  OUTERR("\r\n");
  pollNow();
  EXPECT_TRUE(io.err.ends_with("\r\n\rStep 2 of 2: counting the wor\x1b[K")) << io.err;
  // A message box hides it; the end of the run erases it.
  hideProgress(true);
  EXPECT_TRUE(io.err.ends_with("\r\x1b[K"));
  hideProgress(false);
  // Draws the line again, so that the erasing sequence checked below can come from shutdown alone.
  pollNow();
  io.err.clear();
  shutdown();
  EXPECT_EQ(io.err, "\r\x1b[K");
  EXPECT_EQ(io.out, "");

  // Never to a terminal that takes no sequences, nor beside a terminal output.
  for (bool outTerminal : {false, true}) {
    io = ScriptedIo();
    io.outTerminal = outTerminal;
    io.errTerminal = true;
    // The first round is a terminal on standard error that takes no sequences. In the second it
    // takes them, but standard output is a terminal too and standard error must stay clear of the
    // line.
    io.capable = outTerminal;
    startup(io);
    progress::step("Indexing the words", 10);
    pollNow();
    shutdown();
    EXPECT_EQ(io.err.find("Indexing"), std::string::npos) << outTerminal;
  }
}

TEST_F(ProgressTest, LineOverlaysTheLastRowAndLeavesTheModelAlone) {
  startWithText();
  progress::step("Indexing the words", 100);
  progress::advance(42);
  pollNow();
  std::vector<std::string> want = modelRows(0, 6, 30);
  want[5] = "Indexing the words   42%      ";
  EXPECT_EQ(shows(), want);
  EXPECT_EQ(screen().rowText(5), std::string(30, ' '));
  EXPECT_EQ(screen().row(), 2);
  // The cursor went back to where the screen has it.
  EXPECT_TRUE(io.out.ends_with("\x1b[3;12H")) << io.out;

  // A new share waits a moment; a new step shows at once.
  size_t sent = io.out.size();
  progress::advance(43);
  // The step is the same and just the share moved, so nothing is sent this soon after the last
  // drawing.
  pollNow();
  EXPECT_EQ(io.out.size(), sent);
  progress::step("Counting the words");
  pollNow();
  want[5] = "Counting the words            ";
  EXPECT_EQ(shows(), want);

  // Screen output goes on around it.
  QQOUT(" more");
  want[2] = modelRows(2, 1, 30)[0];
  EXPECT_EQ(shows(), want);

  // Erased at the end: the terminal shows the screen alone.
  shutdown();
  EXPECT_EQ(shows(), modelRows(0, 6, 30));
}

TEST_F(ProgressTest, ErasedEvenWhenTheScreenWasNeverWritten) {
  // No output call follows, so shutdown has to erase the line without relying on an earlier
  // painting of the screen.
  start(true, 6, 30);
  progress::step("Copying the text");
  pollNow();
  EXPECT_EQ(shows()[5].substr(0, 16), "Copying the text");
  shutdown();
  EXPECT_EQ(shows()[5], std::string(30, ' '));
}

TEST_F(ProgressTest, NeverSentByThePlainBackend) {
  for (bool dumb : {false, true}) {
    io = ScriptedIo();
    io.capable = !dumb;
    // Both ways to the plain backend: a pipe in the first round, and in the second a terminal that
    // takes no sequences.
    start(dumb, 6, 30);
    progress::step("Indexing the words", 10);
    progress::advance(5);
    pollNow();
    QOUT("text");
    pollNow();
    shutdown();
    EXPECT_EQ(io.out.find("Indexing"), std::string::npos) << "dumb " << dumb;
    EXPECT_EQ(io.out.find('\x1b'), std::string::npos);
  }
}

TEST_F(ProgressTest, ErrorTextIsNotMixedWithTheLine) {
  startWithText();
  progress::step("Indexing the words");
  pollNow();
  OUTERR("\r\nCancelled at: X (1)\r\n");
  std::vector<std::string> want = modelRows(0, 6, 30);
  // Replays both streams as one terminal would show them: the line is gone from the last row and
  // the message, led by CR LF from row 2, stands on row 3.
  EXPECT_EQ(terminalShows(io.both, 6, 30), want);
  EXPECT_EQ(want[3], "Cancelled at: X (1)           ");
}

TEST_F(ConsoleTest, ResizeRepaintsTheModelAtTheNewSize) {
  start(true, 10, 30);
  clearScreen();
  for (int i = 0; i < 8; ++i) QOUT("line " + std::to_string(i) + " of the screen");
  const int cursorRow = screen().row();  // 8
  // Smaller: the rows up to the cursor's, cut to the new width.
  io.rows = 4;
  io.cols = 12;
  // The new size is taken up by the next poll. Clearing io.out in between leaves just the repaint
  // to replay.
  noteResize();
  io.out.clear();
  pollNow();
  // With the cursor on row 8 and four rows to show, the terminal gets model rows 5 to 8.
  EXPECT_EQ(terminalShows(io.out, 4, 12), modelRows(cursorRow - 3, 4, 12));
  EXPECT_EQ(screen().rows(), 10);  // the model keeps its size
  // Output while small stays inside the terminal.
  QQOUT("abc");
  EXPECT_EQ(terminalShows(io.out, 4, 12), modelRows(cursorRow - 3, 4, 12));
  // Larger than the model: all of it, blank around it.
  io.rows = 12;
  io.cols = 40;
  noteResize();
  io.out.clear();
  pollNow();
  std::vector<std::string> want;
  // The model is 10 by 30: its rows get ten blanks on the right, and rows 10 and 11 are blank
  // throughout.
  for (int r = 0; r < 12; ++r)
    want.push_back(r < 10 ? screen().rowText(r) + std::string(10, ' ') : std::string(40, ' '));
  EXPECT_EQ(terminalShows(io.out, 12, 40), want);
}

// Continued after a stop, the terminal shows what the shell wrote and got
// the undo bytes: the screen, the cursor's shape, mouse reporting while a box
// waits and the progress line all go out again.
TEST_F(ProgressTest, ContinuedAfterAStopEverythingIsSentAgain) {
  startWithText();
  screen().setShape(CursorShape::Hidden);
  io.input = {"x"};
  readBoxEvent();  // mouse reporting stays on until endBoxInput()
  progress::step("Indexing the words", 10);
  pollNow();
  io.out.clear();
  pollNow();
  EXPECT_EQ(io.out, "");  // nothing to send
  io.continued = true;
  pollNow();
  EXPECT_NE(io.out.find("\x1b[?1000h\x1b[?1006h"), std::string::npos);
  EXPECT_NE(io.out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(io.out.find("\x1b[?25l"), std::string::npos);
  std::vector<std::string> want = modelRows(0, 6, 30);
  want[5] = "Indexing the words    0%      ";
  EXPECT_EQ(shows(), want);
  endBoxInput();

  // The line on standard error is drawn anew, though its text is the same.
  io = ScriptedIo();
  io.errTerminal = true;
  startup(io);
  pollNow();
  io.err.clear();
  pollNow();
  EXPECT_EQ(io.err, "");
  io.continued = true;
  pollNow();
  EXPECT_EQ(io.err, "\rIndexing the words    0%\x1b[K");
}

TEST_F(ConsoleTest, ShutdownEndsAnUnfinishedRowOnATerminalOnly) {
  struct Case {
    const char* name;
    bool outTerminal, capable, errTerminal;
    bool insideRow;  // the text written leaves the cursor inside a row
    bool outEnds;    // shutdown ends the row on standard output
    bool errEnds;    // ... on standard error
  } cases[] = {
      {"terminal, inside a row", true, true, true, true, true, false},
      {"terminal, at a row's start", true, true, true, false, false, false},
      {"terminal, error stream a file", true, true, false, true, true, false},
      {"dumb terminal, inside a row", true, false, true, true, true, false},
      {"dumb terminal, at a row's start", true, false, true, false, false, false},
      {"pipe, error stream a terminal", false, true, true, true, false, true},
      {"pipes", false, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    io = ScriptedIo();
    io.outTerminal = c.outTerminal;
    io.capable = c.capable;
    io.errTerminal = c.errTerminal;
    startup(io);
    clearScreen();
    QQOUT("prompt: ");
    // On a shared terminal this text moves the same cursor as the prompt, so its closing CR LF
    // also ends the prompt's row. With standard output a pipe, the row to end is on standard
    // error.
    OUTERR(c.insideRow ? "\r\nError text  " : "\r\nError text\r\n");
    const size_t out = io.out.size();
    const size_t err = io.err.size();
    shutdown();
    std::string addedOut = io.out.substr(out);
    EXPECT_EQ(addedOut.ends_with("\r\n"), c.outEnds) << c.name;
    // A capable terminal also gets restoring sequences at shutdown, so there just the ending is
    // compared; here the added bytes must match exactly.
    if (!c.outTerminal || !c.capable) {
      EXPECT_EQ(addedOut, c.outEnds ? "\r\n" : "") << c.name;
    }
    EXPECT_EQ(io.err.substr(err), c.errEnds ? "\r\n" : "") << c.name;
  }
}

TEST(ConsoleStartup, FailuresNameTheMissingSide) {
  struct Case {
    void (*setup)(ScriptedIo&);
    const char* message;
  } cases[] = {
      {[](ScriptedIo& io) { io.rawFails = true; }, "Can't allocate console (input)"},
      {[](ScriptedIo& io) { io.outOpen = false; }, "Can't allocate console (output)"},
      {[](ScriptedIo& io) {
         // A terminal that reports no rows gives no screen size, and the message then names
         // neither side.
         io.outTerminal = true;
         io.rows = 0;
       },
       "Can't allocate console"},
  };
  for (const auto& c : cases) {
    ScriptedIo io;
    c.setup(io);
    try {
      startup(io);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const StartupError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A failed startup must leave nothing started, or the next case would begin on a half-open
    // console.
    EXPECT_FALSE(started());
  }
}

// Closed standard streams get the null device on their own numbers, so that
// the next file opened lands above them.
TEST(ConsoleStartup, ClosedStandardStreamsGetTheNullDevice) {
  for (unsigned closing : {1u, 2u, 4u, 5u, 7u}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int fd = 0; fd <= 2; ++fd)
        if (closing & (1u << fd)) ::close(fd);
      if (openClosedStandardStreams() != closing) ::_exit(2);
      struct stat null {};
      ::stat("/dev/null", &null);
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) ::_exit(3);
        if ((closing & (1u << fd)) && st.st_rdev != null.st_rdev) ::_exit(4);
      }
      if (::open("/dev/null", O_RDONLY) < 3) ::_exit(5);
      if (openClosedStandardStreams() != 0) ::_exit(6);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << closing << ": " << status;
  }
}

TEST(ConsoleStartup, ScreenTakesTerminalSizeOr80x25) {
  ScriptedIo io;
  io.outTerminal = true;
  io.rows = 40;
  io.cols = 132;
  startup(io);
  EXPECT_EQ(screen().rows(), 40);
  EXPECT_EQ(screen().cols(), 132);
  shutdown();
  ScriptedIo pipe;
  // Ignored, because the size counts only when standard output is a terminal; the screen falls
  // back to 25 rows and 80 columns.
  pipe.rows = 40;
  startup(pipe);
  EXPECT_EQ(screen().rows(), 25);
  EXPECT_EQ(screen().cols(), 80);
  EXPECT_EQ(screen().row(), 0);
  shutdown();
}

}  // namespace
}  // namespace tallix::console
