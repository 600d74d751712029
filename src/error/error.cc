#include "error/error.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "console/cancel.h"
#include "console/io.h"
#include "error/alert.h"

namespace tallix::error {

namespace {

// One slot of the call-level stack. Slots are never freed: a level opened
// at a depth reuses that depth's slot, its name and module copied into fixed
// storage or, for a pair too long for it, into a string whose room stays for
// the next level, so that opening and closing levels allocates nothing once
// the stack has been that deep. A literal name without module is not copied
// at all. The level's line is read from its CallLevel, which outlives its
// time in the slot.
class Level {
 public:
  void set(std::string_view name, std::string_view module, const int* line) {
    line_ = line;
    nameLen_ = static_cast<uint32_t>(name.size());
    moduleLen_ = static_cast<uint32_t>(module.size());
    char* at = fixed_;
    if (name.size() + module.size() > sizeof fixed_) {
      spill_.resize(name.size() + module.size());
      at = spill_.data();
    }
    where_ = at == fixed_ ? Where::Fixed : Where::Spill;
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    if (!module.empty()) std::memcpy(at + name.size(), module.data(), module.size());
  }
  // `name` has static storage.
  void setLiteral(const char* name, size_t size, const int* line) {
    line_ = line;
    literal_ = name;
    where_ = Where::Literal;
    nameLen_ = static_cast<uint32_t>(size);
    moduleLen_ = 0;
  }

  std::string_view name() const { return {text(), nameLen_}; }
  std::string_view module() const { return {text() + nameLen_, moduleLen_}; }
  int line() const { return *line_; }

 private:
  // Where the name and module are; not a pointer into the slot itself, which
  // moves when the stack grows.
  enum class Where : uint8_t { Fixed, Spill, Literal };
  const char* text() const {
    return where_ == Where::Fixed ? fixed_ : where_ == Where::Spill ? spill_.data() : literal_;
  }

  const int* line_ = nullptr;
  const char* literal_ = nullptr;
  Where where_ = Where::Fixed;
  uint32_t nameLen_ = 0;
  uint32_t moduleLen_ = 0;
  char fixed_[40];
  std::string spill_;
};

// The open call levels: slots[0 .. depth), the innermost last.
struct LevelStack {
  std::vector<Level> slots;
  size_t depth = 0;
  size_t room = 0;  // slots.size(), kept so that a push needs no division

  const Level* fromInnermost(int n) const {
    if (n < 0 || static_cast<size_t>(n) >= depth) return nullptr;
    return &slots[depth - 1 - static_cast<size_t>(n)];
  }
};

// The run's flags and counts, constant-initialised so that reaching them
// (NETERR(false) in every DBAPPEND, the end test of every cancel check) costs
// no guard check; the handler, which cannot be, is kept apart.
struct RunState {
  int depth = 0;  // handler calls under way
  int errorLevel = 0;
  bool netErr = false;
  bool ending = false;
};

constinit RunState g_run;

RunState& state() {
  return g_run;
}

Handler& handler() {
  static Handler h;
  return h;
}

// Outside state() so that a level costs no guard check; constant-initialised.
constinit LevelStack g_levels;

// More slots, out of line so that a level opened within them saves no
// registers for it.
[[gnu::noinline]] void growLevels() {
  LevelStack& lv = g_levels;
  lv.slots.resize(lv.room < 64 ? 64 : 2 * lv.room);
  lv.room = lv.slots.size();
}

// The slot for a level opened now.
Level& pushLevel() {
  LevelStack& lv = g_levels;
  if (lv.depth == lv.room) [[unlikely]]
    growLevels();
  return lv.slots[lv.depth++];
}

}  // namespace

// Statement marks look at the input only every so many marks (poll() itself
// waits a few milliseconds between looks); a pending cancel flag is seen at
// every mark. Constant-initialised, so that a mark costs no guard check.
constinit unsigned detail::g_marks = 0;

const char* describe(int gencode) {
  switch (gencode) {
    case kGenUnknown:
      return "Unknown error";
    case kGenArgument:
      return "Argument error";
    case kGenBound:
      return "Bound error";
    case kGenStringOverflow:
      return "String overflow";
    case kGenNumericOverflow:
      return "Numeric overflow";
    case kGenZeroDivisor:
      return "Zero divisor";
    case kGenNumeric:
      return "Numeric error";
    case kGenSyntax:
      return "Syntax error";
    case kGenTooComplex:
      return "Operation too complex";
    case kGenMemoryLow:
      return "Memory low";
    case kGenNoFunction:
      return "Undefined function";
    case kGenNoMethod:
      return "No exported method";
    case kGenNoVariable:
      return "Variable does not exist";
    case kGenNoAlias:
      return "Alias does not exist";
    case kGenNoExportedVariable:
      return "No exported variable";
    case kGenAliasCharacters:
      return "Illegal characters in alias";
    case kGenAliasInUse:
      return "Alias already in use";
    case kGenCreate:
      return "Create error";
    case kGenOpen:
      return "Open error";
    case kGenClose:
      return "Close error";
    case kGenRead:
      return "Read error";
    case kGenWrite:
      return "Write error";
    case kGenPrint:
      return "Print error";
    case kGenUnsupported:
      return "Operation not supported";
    case kGenLimit:
      return "Limit exceeded";
    case kGenCorruption:
      return "Corruption detected";
    case kGenDataType:
      return "Data type error";
    case kGenDataWidth:
      return "Data width error";
    case kGenNoTable:
      return "Workarea not in use";
    case kGenNotIndexed:
      return "Workarea not indexed";
    case kGenExclusive:
      return "Exclusive required";
    case kGenLockRequired:
      return "Lock required";
    case kGenReadOnly:
      return "Write not allowed";
    case kGenAppendLock:
      return "Append lock failed";
    case kGenLockFailure:
      return "Lock failure";
    case kGenDestructor:
      return "Object destructor failure";
    case kGenArrayAccess:
      return "array access";
    case kGenArrayAssign:
      return "array assign";
    case kGenArrayDimension:
      return "array dimension";
    case kGenNotArray:
      return "not an array";
    case kGenConditional:
      return "conditional";
    default:
      return "";
  }
}

Error makeError(std::string_view subsystem, int gencode, int subcode, unsigned flags,
                std::string_view filename, std::string_view operation, int oscode) {
  Error e;
  e.subsystem = subsystem;
  e.gencode = gencode;
  e.description = describe(gencode);
  e.subcode = subcode;
  e.flags = flags;
  e.filename = filename;
  e.operation = operation;
  e.oscode = oscode;
  return e;
}

namespace {

// Calls the handler with the nesting rules; nullopt when the run is ending.
std::optional<Value> callHandler(Error& e) {
  RunState& s = state();
  if (s.ending) return std::nullopt;
  if (!handler()) internalError(kInternalNoHandler, "No ERRORBLOCK() for error");
  if (s.depth >= 8) internalError(kInternalHandlerDepth, "Too many recursive error handler calls");
  ++s.depth;
  if (e.canRetry()) ++e.tries;
  struct Unnest {
    int& d;
    ~Unnest() { --d; }
  } unnest{s.depth};
  Value r = handler()(e);
  if (s.ending) return std::nullopt;
  return r;
}

}  // namespace

Answer raise(Error& e) {
  std::optional<Value> r = callHandler(e);
  if (!r) return Answer::Stop;
  if (r->isLogical()) {
    if (r->asLogical() && e.canRetry()) return Answer::Retry;
    if (!r->asLogical() && e.canDefault()) return Answer::Default;
  }
  internalError(kInternalRecovery, "Error recovery failure");
}

Value raiseSubstitute(Error& e) {
  std::optional<Value> r = callHandler(e);
  return r ? *r : Value();
}

Handler ERRORBLOCK(Handler h) {
  Handler old = handler();
  if (h) handler() = std::move(h);
  return old;
}

namespace {
void listCancelAtOnce();
}  // namespace

void ERRORSYS() {
  console::setCancelLister(listCancelAtOnce);
  ERRORBLOCK([](Error& e) {
    CallLevel level("(b)ERRORSYS");
    return DEFERROR(e);
  });
}

Value DEFERROR(Error& e) {
  CallLevel level("DEFERROR");
  if (e.gencode == kGenZeroDivisor && e.canSubstitute()) return Value::integer(0);
  if (e.gencode == kGenLockFailure && e.canRetry()) return Value::logical(true);
  if ((e.gencode == kGenOpen && e.oscode == 32 && e.canDefault()) ||
      (e.gencode == kGenAppendLock && e.canDefault())) {
    NETERR(true);
    return Value::logical(false);
  }

  std::string message = ERRORMESSAGE(e);
  std::string dos;
  if (e.oscode != 0) dos = "(DOS Error " + std::to_string(e.oscode) + ")";
  std::vector<std::string> choices{"Quit"};
  if (e.canRetry()) choices.push_back("Retry");
  if (e.canDefault()) choices.push_back("Default");

  int choice;
  do {
    choice = ALERT(dos.empty() ? message : message + ";" + dos, choices);
    if (choice == kAlertCancelled) {
      checkCancel();
      QUIT();
    }
    if (choice == kAlertInputEnded) choice = 1;
  } while (choice == kAlertEsc);

  const std::string& chosen = choices[static_cast<size_t>(choice - 1)];
  if (chosen == "Retry") return Value::logical(true);
  if (chosen == "Default") return Value::logical(false);

  if (!dos.empty()) message += " " + dos;
  // Levels 0 and 1 are this handler and the callable that called it.
  console::writeError("\r\n" + message + levelListing(kCalledFromHandler, 2));
  ERRORLEVEL(1);
  QUIT();
}

std::string ERRORMESSAGE(const Error& e) {
  std::string m = e.severity > 1 ? "Error" : "Warning";
  m += ' ';
  m += e.subsystem;
  m += '/';
  m += std::to_string(e.subcode);
  m += "  ";
  m += e.description;
  if (!e.filename.empty()) {
    m += ": ";
    m += e.filename;
  } else if (!e.operation.empty()) {
    m += ": ";
    m += e.operation;
  }
  return m;
}

int ERRORLEVEL(int n) {
  int old = state().errorLevel;
  if (n >= 0) state().errorLevel = n;
  return old;
}

bool NETERR(std::optional<bool> flag) {
  if (flag) state().netErr = *flag;
  return state().netErr;
}

bool terminating() {
  return state().ending;
}

void resetRun() {
  RunState& s = state();
  s.depth = 0;
  s.errorLevel = 0;
  s.netErr = false;
  s.ending = false;
  handler() = nullptr;
  console::clearCancelPending();
}

void QUIT() {
  state().ending = true;
  throw RunEnd{state().errorLevel};
}

void checkCancel() {
  console::poll();
  if (!console::cancelPending() || state().ending) return;
  console::writeError(levelListing(kCancelledAt));
  console::noteCancelListed();
  state().ending = true;
  throw RunEnd{console::kCancelStatus, true};
}

namespace {
// The "Cancelled at: " listing of a second cancel, which may come from a
// signal handler: rendered into fixed storage and written without allocating.
void listCancelAtOnce() {
  static char buf[4096];
  console::writeFully(2, std::string_view(buf, renderLevels(kCancelledAt, buf, sizeof buf)));
}

// Puts the listing of the levels from the `from`-th outwards, laid out as
// `f` says, through `put(std::string_view)`; allocates nothing itself.
template <class Put>
void renderTo(const LevelFormat& f, int from, Put&& put) {
  put(f.head);
  for (int n = from < 0 ? 0 : from; n < procDepth(); ++n) {
    const Level* l = g_levels.fromInnermost(n);
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, l->line());
    put(f.before);
    put(l->name());
    put(f.open);
    put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
    put(")");
    if (f.modules && !l->module().empty()) {
      put(" in ");
      put(l->module());
    }
    put(f.after);
  }
}
}  // namespace

size_t renderLevels(const LevelFormat& format, char* buf, size_t size, int from) {
  size_t at = 0;
  renderTo(format, from, [&](std::string_view s) {
    size_t n = std::min(s.size(), size - at);
    if (n) std::memcpy(buf + at, s.data(), n);
    at += n;
  });
  return at;
}

std::string levelListing(const LevelFormat& format, int from) {
  std::string out;
  renderTo(format, from, [&](std::string_view s) { out += s; });
  return out;
}

CallLevel::CallLevel(std::string_view name, std::string_view module) {
  pushLevel().set(name, module, &line_);
  depth_ = g_levels.depth;
}

CallLevel::CallLevel(Literal name) {
  pushLevel().setLiteral(name.text, name.size, &line_);
  depth_ = g_levels.depth;
}

CallLevel::~CallLevel() {
  LevelStack& lv = g_levels;
  if (lv.depth >= depth_) lv.depth = depth_ - 1;
}

std::string PROCNAME(int n) {
  const Level* l = g_levels.fromInnermost(n);
  return l ? std::string(l->name()) : std::string();
}

int PROCLINE(int n) {
  const Level* l = g_levels.fromInnermost(n);
  return l ? l->line() : 0;
}

std::string PROCMODULE(int n) {
  const Level* l = g_levels.fromInnermost(n);
  return l ? std::string(l->module()) : std::string();
}

int procDepth() {
  return static_cast<int>(g_levels.depth);
}

namespace {
// The levels open when memory ran out, as "Called from" lines (LF-ended),
// kept in fixed storage: taking them allocates nothing.
char g_oomLevels[4096];
size_t g_oomSize = 0;

void noteOutOfMemory() {
  g_oomSize = renderLevels(kCalledFromLog, g_oomLevels, sizeof g_oomLevels);
}

}  // namespace

void noteLevelsWhenOutOfMemory() {
  std::set_new_handler([] {
    noteOutOfMemory();
    throw std::bad_alloc();
  });
}

std::string_view levelsAtOutOfMemory() {
  return {g_oomLevels, g_oomSize};
}

}  // namespace tallix::error
