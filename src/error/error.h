// The error layer (src/error, on console): the error object and raising, the
// default handler and its message box (alert.h), call levels and their
// listings, internal errors and the ways a run ends (this header).
//
// Run-time errors: the error object, raising through the installed handler, call
// levels for PROCNAME/PROCLINE and the listings, and the ways a run ends.
//
// Invariants:
// - Every failure of the table store, index and SDF driver is raised as an
//   Error through raise(), and so are the argument errors of the string
//   primitives (through raiseSubstitute()); the raiser obeys the answer (retry
//   loops, default gives up cleanly). The procedures' file face (rt/fileio.h)
//   raises only for FOPEN with a name that is not a string: its other
//   failures show in its results and FERROR().
// - Ending the run (Quit, a cancel, the end of the main procedure) throws RunEnd,
//   caught only in main, which closes every table and shuts the console down.
// - While the run is ending no handler is called: raise() answers Stop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "console/cancel.h"

namespace tallix::error {

// Bits of Error::flags.
enum : unsigned { kCanRetry = 1, kCanSubstitute = 2, kCanDefault = 4 };

// The error object ("ERROR"), its twelve fields in order.
struct Error {
  Value cargo;
  std::vector<Value> args;
  unsigned flags = 0;
  std::string description;
  std::string filename;
  int gencode = 0;
  std::string operation;
  int oscode = 0;
  int severity = 2;
  int subcode = 0;
  std::string subsystem;
  int tries = 0;

  bool canRetry() const { return flags & kCanRetry; }
  bool canSubstitute() const { return flags & kCanSubstitute; }
  bool canDefault() const { return flags & kCanDefault; }
};

// General codes: the kind of a failure, each with its standard description
// (describe()).
enum Gen : int {
  kGenUnknown = 0,
  kGenArgument = 1,
  kGenBound = 2,
  kGenStringOverflow = 3,
  kGenNumericOverflow = 4,
  kGenZeroDivisor = 5,
  kGenNumeric = 6,
  kGenSyntax = 7,
  kGenTooComplex = 8,
  kGenMemoryLow = 11,
  kGenNoFunction = 12,
  kGenNoMethod = 13,
  kGenNoVariable = 14,
  kGenNoAlias = 15,
  kGenNoExportedVariable = 16,
  kGenAliasCharacters = 17,
  kGenAliasInUse = 18,
  kGenCreate = 20,
  kGenOpen = 21,
  kGenClose = 22,
  kGenRead = 23,
  kGenWrite = 24,
  kGenPrint = 25,
  kGenUnsupported = 30,
  kGenLimit = 31,
  kGenCorruption = 32,
  kGenDataType = 33,
  kGenDataWidth = 34,
  kGenNoTable = 35,
  kGenNotIndexed = 36,
  kGenExclusive = 37,
  kGenLockRequired = 38,
  kGenReadOnly = 39,
  kGenAppendLock = 40,
  kGenLockFailure = 41,
  kGenDestructor = 45,
  kGenArrayAccess = 46,
  kGenArrayAssign = 47,
  kGenArrayDimension = 48,
  kGenNotArray = 49,
  kGenConditional = 50,
};

// Subcodes of subsystem BASE: the run-time base (string primitives and
// operators, the file layer, aliases and variables, the staging copy).
enum BaseSubcode : int {
  kBaseNoAlias = 1002,     // DBSELECTAREA: no area holds the alias
  kBaseNoVariable = 1003,  // assignment to a name that is no field
  kBaseCreate = 1004,      // a file cannot be created
  kBaseRead = 1010,        // a file cannot be read
  kBaseWrite = 1011,       // a file cannot be written
  // Arguments of the wrong kind, one subcode an operation.
  kBaseArgExactEqual = 1070,  // ==
  kBaseArgEqual = 1071,       // =
  kBaseArgLess = 1073,        // <
  kBaseArgLessEqual = 1074,   // <=
  kBaseArgGreater = 1075,     // >
  kBaseArgPlus = 1081,        // +
  kBaseArgVal = 1098,
  kBaseArgStr = 1099,
  kBaseArgTrim = 1100,
  kBaseArgLtrim = 1101,
  kBaseArgUpper = 1102,
  kBaseArgSpace = 1105,
  kBaseArgAsc = 1107,
  kBaseArgAt = 1108,
  kBaseArgSubstr = 1110,
  kBaseArgLen = 1111,
  kBaseArgStrtran = 1126,
  kBaseStringOverflow = 1209,  // a result longer than a string can be
  kBaseArgFopen = 2021,        // FOPEN with a name that is not a string
};

// Codes of internalError(): faults no handler can be given.
enum InternalCode : int {
  kInternalRecovery = 9001,      // the handler's answer is not allowed
  kInternalNoHandler = 9002,     // no ERRORBLOCK() installed
  kInternalHandlerDepth = 9003,  // too many nested handler calls
  kInternalOutOfMemory = 9009,
  kInternalIndexCache = 9301,   // the index page cache contradicts itself
  kInternalIndexMemory = 9302,  // no memory for an index build
  kInternalStartup = 10001,     // the console cannot be set up
};

// The standard description of a general code ("" for a code without one).
const char* describe(int gencode);

// A new error object with the description of its general code and severity 2.
Error makeError(std::string_view subsystem, int gencode, int subcode, unsigned flags = 0,
                std::string_view filename = {}, std::string_view operation = {}, int oscode = 0);

enum class Answer { Retry, Default, Stop };

// Plain raise: calls the installed handler and returns its answer. A true result
// answers Retry (only with kCanRetry), false answers Default (only with
// kCanDefault); anything else is internal error 9001. Counts TRIES when retry is
// allowed. Answers Stop at once when the run is ending.
Answer raise(Error& e);
// Raise for substitution: the handler's result becomes the operation's result.
Value raiseSubstitute(Error& e);

using Handler = std::function<Value(Error&)>;
// Returns the installed handler; installs `h` when it is given.
Handler ERRORBLOCK(Handler h = nullptr);
// Installs the default handler (a callable passing the error to DEFERROR).
void ERRORSYS();
// The default handler: true (retry), false (default), 0 (substitution), or it
// does not return (Quit ends the run).
Value DEFERROR(Error& e);
// "Error DBFNTX/1001  Open error: stopword.dbf"
std::string ERRORMESSAGE(const Error& e);

// Sets the exit code the run ends with when n >= 0; returns the previous one.
int ERRORLEVEL(int n = -1);
// Sets the network-error flag when a value is given; returns the flag.
bool NETERR(std::optional<bool> flag = std::nullopt);

// Thrown to end the run; caught only in main. `code` is the exit status: the
// error level, or console::kCancelStatus for a cancel (`cancelled`), which
// main turns into the death by the cancel's signal when one came.
struct RunEnd {
  int code;
  bool cancelled = false;
};
// True from the moment the run began to end (quit, cancel).
bool terminating();
// Starts a fresh run in this process: no pending end or cancel, error level 0,
// network flag off, no handler running and none installed. For tests, which
// run many.
void resetRun();
// Ends the run with the error level as exit code (unwinds by RunEnd).
[[noreturn]] void QUIT();
// When a cancel key or signal is pending: writes the "Cancelled at: " listing
// and ends the run as a cancel. Called at every statement mark and from long
// loops.
void checkCancel();

namespace detail {
// Statement marks made so far; every kMarksPerPoll-th one looks at the input.
extern unsigned g_marks;
inline constexpr unsigned kMarksPerPoll = 16;
}  // namespace detail

// One call level: a procedure, an operation or a callable ("(b)TALLIX").
// Opened as an RAII object; `line` marks the statement being carried out and
// checks for a pending cancel. The level's line lives in the object itself,
// where the level stack reads it while the level is open.
class CallLevel {
 public:
  explicit CallLevel(std::string_view name, std::string_view module = {});
  // A name that is a string literal is kept by reference instead of copied.
  template <size_t N>
  explicit CallLevel(const char (&name)[N]) : CallLevel(Literal{name, N - 1}) {}
  ~CallLevel();
  CallLevel(const CallLevel&) = delete;
  CallLevel& operator=(const CallLevel&) = delete;
  void line(int n) {
    line_ = n;
    if (++detail::g_marks % detail::kMarksPerPoll != 0 && !console::cancelPending()) return;
    checkCancel();
  }

 private:
  struct Literal {
    const char* text;
    size_t size;
  };
  explicit CallLevel(Literal name);

  size_t depth_;
  int line_ = 0;
};

// The layout of a listing of the open call levels, innermost first: `head`
// once, then for each level `before`, its name, `open`, its line, ")", " in "
// and its module when `modules` and it has one, and `after`.
struct LevelFormat {
  std::string_view head;
  std::string_view before;
  std::string_view open;
  std::string_view after;
  bool modules;
};
// The cancel's listing on the error stream.
inline constexpr LevelFormat kCancelledAt{"\r\nCancelled at: ", "", " (", "\r\n", true};
// The default handler's, after the message on the error stream.
inline constexpr LevelFormat kCalledFromHandler{"", "\r\nCalled from ", "(", "  ", false};
// An internal error's, in the log (LF) and on the error stream (CR LF).
inline constexpr LevelFormat kCalledFromLog{"", "Called from ", "(", "\n", true};
inline constexpr LevelFormat kCalledFromStream{"", "Called from ", "(", "\r\n", true};

// Renders the levels from the n-th (0 = the innermost) outwards into
// buf[0, size), cut off where it is full; returns the bytes rendered.
// Async-signal-safe: no allocation, no lock.
size_t renderLevels(const LevelFormat& format, char* buf, size_t size, int from = 0);
// The same listing, whole, as a string.
std::string levelListing(const LevelFormat& format, int from = 0);

// Name and current line of the n-th calling level (0 = the innermost);
// "" and 0 beyond the outermost.
std::string PROCNAME(int n);
int PROCLINE(int n);
// Module of the n-th level ("" when unknown), and the number of levels.
std::string PROCMODULE(int n);
int procDepth();

// A fault that cannot be handed to a handler: writes the log "qv_out.log" and
// the error stream, shuts the console down and exits with status 1 at once.
// `levels`: the "Called from" lines (LF-ended) to list instead of the levels
// open now, for a fault found only after the levels were left.
[[noreturn]] void internalError(int code, std::string_view message,
                                std::optional<std::string_view> levels = std::nullopt);

// Installs a new-handler that takes down the levels open when an allocation
// fails, before the failure unwinds them, without allocating; the nothrow
// forms of new still return null after it. levelsAtOutOfMemory() is the last
// such listing, for internal error 9009.
void noteLevelsWhenOutOfMemory();
std::string_view levelsAtOutOfMemory();

}  // namespace tallix::error
