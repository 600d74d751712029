/*
 * Checks the way of an error from its text, through the installed handler, to an answer or the end
 * of the run. Most tests build an error, raise it and compare what comes back with what the
 * scripted console collected: the box usually on its output, the listing of levels on its error
 * stream. An ending run arrives as a thrown RunEnd carrying the exit status, and the CallLevel
 * objects alive at the raise supply the listing. Handler, error level, network flag and levels are
 * shared by the whole process, so the fixture resets the run around each test.
 */
#include "error/error.h"

#include <gtest/gtest.h>

#include <string>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"

namespace tallix::error {
namespace {

// The text is built from severity word, subsystem/code, two spaces and description, then a colon
// with the file name or, without a file, the operation. The OS code 2 of the first case does not
// appear: the box and the listing add it themselves.
TEST(ErrorMessage, NamesSubsystemCodeDescriptionAndFileOrOperation) {
  struct Case {
    Error e;
    const char* text;
  } cases[] = {
      {makeError("DBFNTX", 21, 1001, kCanRetry | kCanDefault, "stopword.dbf", {}, 2),
       "Error DBFNTX/1001  Open error: stopword.dbf"},
      {makeError("DBCMD", 35, 2001, 0, {}, "DBGOTOP"),
       "Error DBCMD/2001  Workarea not in use: DBGOTOP"},
      {makeError("SDF", 24, 1011, 0, "wrdfrq.txt", "__DBSDF"),
       "Error SDF/1011  Write error: wrdfrq.txt"},
      {makeError("BASE", 9, 1234), "Error BASE/1234  "},  // a code without description
  };
  for (const auto& c : cases) EXPECT_EQ(ERRORMESSAGE(c.e), c.text);
  Error w = makeError("BASE", 5, 1340);
  w.severity = 1;
  EXPECT_EQ(ERRORMESSAGE(w), "Warning BASE/1340  Zero divisor");
  EXPECT_STREQ(describe(50), "conditional");
  // A code without a description gives an empty string, not null, which is why the BASE/1234 text
  // stops after its two spaces.
  EXPECT_STREQ(describe(19), "");
}

class ErrorRun : public ::testing::Test {
 protected:
  void SetUp() override { resetRun(); }
  // The console writes into io, so it is shut down here, while that member still exists.
  void TearDown() override {
    console::shutdown();
    resetRun();
  }
  // Output to the plain backend, keys from a pipe unless `terminalInput`.
  void startConsole(std::initializer_list<std::string> chunks, bool terminalInput = false) {
    io.inTerminal = terminalInput;
    io.input.assign(chunks.begin(), chunks.end());
    console::startup(io);
  }
  console::ScriptedIo io;
};

TEST_F(ErrorRun, HandlerAnswersBecomeRetryDefaultAndSubstitutes) {
  // Handing back the cargo lets the test choose the handler's answer: true becomes Retry, false
  // becomes Default.
  ERRORBLOCK([](Error& e) { return e.cargo; });
  Error e = makeError("DBFNTX", 21, 1001, kCanRetry | kCanDefault, "t.dbf");
  e.cargo = Value::logical(true);
  EXPECT_EQ(raise(e), Answer::Retry);
  EXPECT_EQ(raise(e), Answer::Retry);
  e.cargo = Value::logical(false);
  EXPECT_EQ(raise(e), Answer::Default);
  EXPECT_EQ(e.tries, 3);  // counted on every raise with retry allowed
  Error s = makeError("BASE", 1, 1110, kCanSubstitute, {}, "SUBSTR");
  s.cargo = Value::string("sub");
  // Here the handler's value itself is the result, instead of being turned into an Answer.
  EXPECT_EQ(raiseSubstitute(s).str(), "sub");
  EXPECT_EQ(s.tries, 0);
}

TEST_F(ErrorRun, ErrorblockReturnsPreviousHandler) {
  EXPECT_FALSE(ERRORBLOCK());
  ERRORBLOCK([](Error&) { return Value::integer(7); });
  Handler h = ERRORBLOCK();
  ASSERT_TRUE(h);
  Error e;
  EXPECT_EQ(h(e).asInt(), 7);
}

TEST_F(ErrorRun, ErrorlevelAndNeterrReportPreviousValue) {
  EXPECT_EQ(ERRORLEVEL(3), 0);
  EXPECT_EQ(ERRORLEVEL(), 3);
  EXPECT_FALSE(NETERR());
  // Unlike ERRORLEVEL(3), which gives back the old 0, this call returns the value just set: the
  // flag was false one line earlier.
  EXPECT_TRUE(NETERR(true));
  EXPECT_TRUE(NETERR());
}

TEST_F(ErrorRun, DeferrorSettlesSomeCasesSilently) {
  struct Case {
    int gencode;
    unsigned flags;
    int oscode;
    Value::Kind kind;
    bool result;  // the logical result
    bool neterr;
  } cases[] = {
      {41, kCanRetry, 0, Value::Kind::Logical, true, false},
      {21, kCanRetry | kCanDefault, 32, Value::Kind::Logical, false, true},
      {40, kCanDefault, 0, Value::Kind::Logical, false, true},
      {5, kCanSubstitute, 0, Value::Kind::Number, false, false},
  };
  for (const auto& c : cases) {
    // The flag set by the second case would otherwise still be up, failing the fourth and letting
    // the third pass without setting it.
    resetRun();
    Error e = makeError("DBFNTX", c.gencode, 1000, c.flags, "x.dbf", {}, c.oscode);
    Value r = DEFERROR(e);
    EXPECT_EQ(r.kind(), c.kind) << c.gencode;
    if (c.kind == Value::Kind::Logical) {
      EXPECT_EQ(r.asLogical(), c.result) << c.gencode;
    } else {
      EXPECT_EQ(r.asInt(), 0);
    }
    EXPECT_EQ(NETERR(), c.neterr) << c.gencode;
  }
  // Through the installed handler a shared-open failure is a quiet default.
  resetRun();
  ERRORSYS();
  Error held = makeError("DBFNTX", 21, 1001, kCanRetry | kCanDefault, "words.dbf", {}, 32);
  EXPECT_EQ(raise(held), Answer::Default);
  EXPECT_TRUE(NETERR());
}

TEST_F(ErrorRun, QuitWritesCallersFromTheFailingOperation) {
  startConsole({"q"});
  ERRORSYS();
  // Stays -1 unless a RunEnd is caught, so a raise that returns cannot pass for status 1.
  int code = -1;
  try {
    CallLevel tallix("TALLIX", "tallix");
    tallix.line(266);
    CallLevel stopword("STOPWORD", "tallix");
    stopword.line(294);
    CallLevel op("DBUSEAREA");
    Error e = makeError("DBFNTX", 21, 1001, kCanRetry | kCanDefault, "stopword.dbf", {}, 2);
    raise(e);
    ADD_FAILURE() << "raise returned";
  } catch (const RunEnd& end) {
    code = end.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(ERRORLEVEL(), 1);
  EXPECT_TRUE(terminating());
  // The listing starts at the failing operation and leaves out the handler's own levels. DBUSEAREA
  // shows 0 because no line was set on it.
  EXPECT_EQ(
      io.err,
      "\r\nError DBFNTX/1001  Open error: stopword.dbf (DOS Error 2)"
      "\r\nCalled from DBUSEAREA(0)  \r\nCalled from STOPWORD(294)  \r\nCalled from TALLIX(266)  ");
  // The throw destroyed the three CallLevel objects on its way out, which closed their levels.
  EXPECT_EQ(procDepth(), 0);
  // Once the run is ending no handler is asked.
  Error late = makeError("DBFNTX", 24, 1011, 0, "a.dbf");
  EXPECT_EQ(raise(late), Answer::Stop);
}

TEST_F(ErrorRun, EscShowsBoxAgainAndRetryOrDefaultReturn) {
  // The empty chunk is a wait in which nothing comes, so the escape byte counts as the Esc key and
  // not as the start of an Alt key.
  startConsole({"\x1b", "", "r", "d"});
  ERRORSYS();
  CallLevel op("DBUSEAREA");
  Error e = makeError("DBFNTX", 21, 1001, kCanRetry | kCanDefault, "stopword.dbf", {}, 2);
  EXPECT_EQ(raise(e), Answer::Retry);
  EXPECT_EQ(raise(e), Answer::Default);
  EXPECT_EQ(e.tries, 2);
  const std::string box =
      "\r\nError DBFNTX/1001  Open error: stopword.dbf\r\n(DOS Error 2)\r\n Quit    Retry    "
      "Default ";
  // Two boxes belong to the first raise (Esc, then r) and one to the second (d).
  EXPECT_EQ(io.out, box + box + box);  // Esc showed it a second time
  EXPECT_EQ(io.err, "");
}

TEST_F(ErrorRun, ErrorWithoutChoicesOffersOnlyQuit) {
  // Retry is not offered, so "r" is passed over without drawing the box again, and Enter takes
  // Quit.
  startConsole({"r\r"});
  ERRORSYS();
  int code = -1;
  try {
    CallLevel op("DBGOTOP");
    Error e = makeError("DBCMD", 35, 2001, 0, {}, "DBGOTOP");
    raise(e);
  } catch (const RunEnd& end) {
    code = end.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(io.out, "\r\nError DBCMD/2001  Workarea not in use: DBGOTOP\r\n Quit ");
  EXPECT_EQ(io.err,
            "\r\nError DBCMD/2001  Workarea not in use: DBGOTOP\r\nCalled from DBGOTOP(0)  ");
}

TEST_F(ErrorRun, CancelWhileBoxWaitsEndsRunAsCancel) {
  // One chunk, so the two bytes arrive together as Alt-C. The literal is split because the c would
  // otherwise be read as another hex digit of the escape.
  startConsole(
      {"\x1b"
       "c"});
  ERRORSYS();
  int code = -1;
  try {
    CallLevel tallix("TALLIX", "tallix");
    tallix.line(266);
    CallLevel op("DBUSEAREA");
    Error e = makeError("DBFNTX", 21, 1001, kCanRetry | kCanDefault, "stopword.dbf", {}, 2);
    raise(e);
  } catch (const RunEnd& end) {
    code = end.code;
  }
  EXPECT_EQ(code, console::kCancelStatus);
  // A cancel lists the levels open where it was seen, so DEFERROR and the handler block appear
  // above the operation that failed.
  EXPECT_EQ(io.err,
            "\r\nCancelled at: DEFERROR (0)\r\n(b)ERRORSYS (0)\r\nDBUSEAREA (0)\r\n"
            "TALLIX (266) in tallix\r\n");
}

TEST_F(ErrorRun, EndOfPipedInputInBoxChoosesQuit) {
  startConsole({});
  ERRORSYS();
  int code = -1;
  try {
    Error e = makeError("DBFNTX", 20, 1004, kCanRetry | kCanDefault, "wrdfrq.dbf", {}, 5);
    raise(e);
  } catch (const RunEnd& end) {
    code = end.code;
  }
  EXPECT_EQ(code, 1);
  // No CallLevel is open here, so no "Called from" line follows.
  EXPECT_EQ(io.err, "\r\nError DBFNTX/1004  Create error: wrdfrq.dbf (DOS Error 5)");
}

// Standard output a file: the box goes where the user sees it, or, with no
// terminal to show it while the keys come from one, the error quits as
// through a pipe; keys from a pipe still answer it.
TEST_F(ErrorRun, TheBoxShowsWhereTheUserSeesIt) {
  const std::string box =
      "\r\nError DBFNTX/1004  Create error: wrdfrq.dbf\r\n(DOS Error 5)\r\n"
      " Quit    Retry    Default ";
  const std::string quit = "\r\nError DBFNTX/1004  Create error: wrdfrq.dbf (DOS Error 5)";
  struct Case {
    const char* name;
    bool errTerminal, inTerminal;
    const char* key;
    std::string out, err;  // what each stream gets
    int code;              // -1: Retry answered
  } cases[] = {
      {"standard error a terminal", true, true, "q", "", box + quit, 1},
      {"no terminal shows it", false, true, "r", box, quit, 1},
      {"keys from a pipe", false, false, "r", box, "", -1},
  };
  for (const Case& c : cases) {
    resetRun();
    // A new object drops the output of the previous case, so each comparison sees its own bytes
    // only.
    io = console::ScriptedIo();
    io.errTerminal = c.errTerminal;
    startConsole({c.key}, c.inTerminal);
    ERRORSYS();
    int code = -1;
    try {
      Error e = makeError("DBFNTX", 20, 1004, kCanRetry | kCanDefault, "wrdfrq.dbf", {}, 5);
      // -2 marks a raise that returned something other than Retry, keeping it apart from the
      // expected -1.
      if (raise(e) != Answer::Retry) code = -2;
    } catch (const RunEnd& end) {
      code = end.code;
    }
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(io.out, c.out) << c.name;
    EXPECT_EQ(io.err, c.err) << c.name;
    console::shutdown();
  }
}

TEST_F(ErrorRun, ProcnameCountsFromInnermostLevel) {
  CallLevel outer("TALLIX", "tallix");
  outer.line(12);
  {
    CallLevel inner("(b)TALLIX", "tallix");
    inner.line(40);
    EXPECT_EQ(PROCNAME(0), "(b)TALLIX");
    EXPECT_EQ(PROCLINE(0), 40);
    EXPECT_EQ(PROCNAME(1), "TALLIX");
    EXPECT_EQ(PROCLINE(1), 12);
    EXPECT_EQ(PROCMODULE(1), "tallix");
    EXPECT_EQ(PROCNAME(2), "");
    EXPECT_EQ(PROCLINE(2), 0);
  }
  EXPECT_EQ(procDepth(), 1);
}

}  // namespace
}  // namespace tallix::error
