#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

#include "console/cancel.h"
#include "console/io.h"
#include "console/screen.h"

namespace tallix::console {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void start(bool terminal, int rows = 25, int cols = 80) {
    io.outTerminal = terminal;
    io.inTerminal = terminal;
    io.errTerminal = terminal;
    io.rows = rows;
    io.cols = cols;
    startup(io);
    io.out.clear();
    io.both.clear();
  }
  void TearDown() override {
    shutdown();
    clearCancelPending();
  }
  void clearScreen() {
    SCROLL();
    SETPOS(Value::integer(0), Value::integer(0));
  }
  ScriptedIo io;
};

TEST_F(ConsoleTest, FirstEmptyQoutAfterClearLeavesRowZeroEmpty) {
  start(false);
  clearScreen();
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
  EXPECT_EQ(SETPOS(Value::integer(7), Value()).asInt(), 7);
  EXPECT_EQ(screen().row(), 3);
}

TEST_F(ConsoleTest, PlainBackendSendsWrittenBytesAndNothingForClearOrMoves) {
  start(false);
  SCROLL();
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
  EXPECT_EQ(screen().cols(), 90);
  shutdown();
  EXPECT_EQ(io.out.find('\x1b'), std::string::npos);
}

TEST_F(ConsoleTest, TerminalBackendSendsOnlyChangedCellsAndCursor) {
  start(true, 5, 10);
  clearScreen();  // the first update paints every cell
  EXPECT_NE(io.out.find("\x1b[1;1H\x1b[0;37;40m          "), std::string::npos);
  io.out.clear();
  QOUT("Hi");
  EXPECT_EQ(io.out, "\x1b[2;1HHi");  // the terminal cursor already stands after it
  io.out.clear();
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
  screen().at(0, 0) = Cell{'R', kAttrBox};
  screen().at(0, 1) = Cell{'B', kAttrSelected};
  screen().at(0, 2) = Cell{'G', 0x62};  // green on brown
  present();
  EXPECT_EQ(io.out, "\x1b[0;97;41mR\x1b[0;97;44mB\x1b[0;32;43mG\x1b[1;1H");
}

TEST_F(ConsoleTest, Cp437BytesGoOutAsUtf8OnlyInUtf8Locale) {
  io.isUtf8 = true;
  start(true, 2, 4);
  SCROLL();
  io.out.clear();
  QQOUT("\x82");
  EXPECT_NE(io.out.find("\xC3\xA9"), std::string::npos);
  shutdown();

  io.isUtf8 = false;
  start(true, 2, 4);
  SCROLL();
  io.out.clear();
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
  screen().write("pending");  // a change not yet on the terminal
  io.both.clear();
  OUTERR("\r\nerr text");
  size_t cells = io.both.find("pending");
  size_t err = io.both.find("\r\nerr text");
  ASSERT_NE(cells, std::string::npos);
  ASSERT_NE(err, std::string::npos);
  EXPECT_LT(cells, err);
  EXPECT_EQ(io.err, "\r\nerr text");
  // Later output continues after the error text on the terminal.
  EXPECT_EQ(screen().row(), 1);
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
  OUTERR("\r\nsome error");
  EXPECT_EQ(io.err, "\r\nsome error");
  EXPECT_EQ(screen().row(), 0);
  EXPECT_EQ(screen().rowText(1), std::string(20, ' '));
}

TEST(ConsoleStartup, FailuresNameTheMissingSide) {
  struct Case {
    void (*setup)(ScriptedIo&);
    const char* message;
  } cases[] = {
      {[](ScriptedIo& io) { io.rawFails = true; }, "Can't allocate console (input)"},
      {[](ScriptedIo& io) { io.outOpen = false; }, "Can't allocate console (output)"},
      {[](ScriptedIo& io) {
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
    EXPECT_FALSE(started());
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
  pipe.rows = 40;
  startup(pipe);
  EXPECT_EQ(screen().rows(), 25);
  EXPECT_EQ(screen().cols(), 80);
  EXPECT_EQ(screen().row(), 0);
  shutdown();
}

}  // namespace
}  // namespace tallix::console
