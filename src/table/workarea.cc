#include "table/workarea.h"

#include <algorithm>
#include <cstring>

#include "console/progress.h"
#include "error/error.h"
#include "rt/strings.h"
#include "table/area_open.h"
#include "table/subcodes.h"

namespace tallix::table {

using namespace detail;

namespace {

constexpr int kMaxArea = 65534;
constexpr size_t kGrowStep = 256;

// The area table, indexed by area number (slot 0 unused), grown in steps of
// 256 entries. Areas are created empty on demand and never freed, so
// references to them stay valid for the run.
struct AreaTable {
  std::vector<std::unique_ptr<WorkArea>> slots;
  int current = 1;
  // The current area once it exists (reached or selected as an existing
  // area); null until then.
  WorkArea* currentArea = nullptr;
};

// Constant-initialised, so that reaching it costs no guard check.
constinit AreaTable g_areas;

AreaTable& areas() {
  return g_areas;
}

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

void raiseArgument(CmdSubcode subcode, std::string_view op) {
  raiseCommand(error::kGenArgument, subcode, op);
}

// A name: a letter or "_" first, then letters, digits and "_"; blanks only at
// the end.
bool isName(std::string_view s) {
  s = rt::trim(s);
  if (s.empty() || !(isLetter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

// The alias DBUSEAREA forms from a file name: the last component after the
// last "/" and ":", without extension, upper case, trailing blanks removed, at
// most 63 characters.
std::string aliasFromFile(std::string_view file) {
  size_t cut = file.find_last_of("/:");
  if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
  size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  file = file.substr(0, 63);
  return rt::upper(rt::trim(file));
}

void goTopIn(WorkArea& a) {
  a.table->leaveRecord();
  if (a.orders && a.orders->hasControlling()) {
    a.orders->goTop();
    a.found = false;
    return;
  }
  a.table->goTo(1);
  setFlagsAfterTop(a);
}

void skipIn(WorkArea& a, long n) {
  TableFile& t = *a.table;
  t.leaveRecord();
  a.found = false;
  if (a.orders && a.orders->hasControlling()) {
    a.orders->skip(n);
    return;
  }
  const int64_t cur = t.recNo();
  const int64_t count = t.recordCount();
  if (n == 0) {
    t.goTo(static_cast<uint32_t>(cur));
    a.eof = !t.positioned();
    return;
  }
  if (n > 0) {
    int64_t target = std::min<int64_t>(cur + n, count + 1);
    t.goTo(static_cast<uint32_t>(target));
    a.bof = false;
    a.eof = !t.positioned();
    return;
  }
  int64_t target = cur + n;
  if (target < 1) {
    t.goTo(1);
    a.bof = true;
  } else {
    t.goTo(static_cast<uint32_t>(target));
    a.bof = false;
  }
  a.eof = !t.positioned();
}

}  // namespace

namespace detail {

bool knownTableDriver(const Value& driver) {
  if (!driver.isString() || driver.str().empty()) return true;
  std::string d = rt::upper(rt::trim(driver.str()));
  return d == "DBF" || d == "DBFFPT" || d == "DBFNTX";
}

// Closes the table of `a` as DBCLOSEAREA does: the record is left (the hooks
// fire), the table closed, then the index side closed and the alias released.
void closeArea(WorkArea& a) {
  if (!a.table) return;
  // The record is left while the table still stands in its area: the index
  // side reaches the record it updates through the area.
  a.table->leaveRecord();
  // Declared before the table so that, should closing end the run, the table
  // is closed (quietly) while its hooks still exist.
  std::unique_ptr<OrderSide> orders = std::move(a.orders);
  std::unique_ptr<TableFile> table = std::move(a.table);
  a.alias.clear();
  a.bof = a.found = false;
  a.eof = true;
  table->close();
  if (orders) orders->clear();
}

void setFlagsAfterTop(WorkArea& a) {
  a.eof = !a.table->positioned();
  a.bof = a.eof;
  a.found = false;
}

bool adoptAlias(WorkArea& a, const Value& alias, std::string_view file) {
  std::string name;
  if (alias.isString()) {
    name = alias.str();
  } else if (alias.isNil()) {
    name = aliasFromFile(file);
  }
  if (name.empty()) return true;
  int gencode = 0;
  std::string up = rt::upper(rt::trim(name));
  if (!isName(name)) {
    gencode = error::kGenAliasCharacters;
  } else if (up.size() == 1 && ((up[0] >= 'A' && up[0] <= 'K') || up[0] == 'M')) {
    gencode = error::kGenAliasInUse;
  } else {
    for (const auto& other : areas().slots)
      if (other && other.get() != &a && other->table && other->alias == up)
        gencode = error::kGenAliasInUse;
  }
  if (gencode != 0) {
    error::Error e = error::makeError(
        "DBCMD", gencode,
        gencode == error::kGenAliasCharacters ? kCmdAliasCharacters : kCmdAliasInUse,
        error::kCanDefault, {}, name);
    error::raise(e);
    closeArea(a);
    return false;
  }
  a.alias = up;
  return true;
}

}  // namespace detail

WorkArea& areaAt(int number) {
  AreaTable& t = areas();
  if (number >= 1 && static_cast<size_t>(number) < t.slots.size() && t.slots[number])
    return *t.slots[number];
  static WorkArea outside;  // stands for numbers outside 1..65534; never holds a table
  if (number < 1 || number > kMaxArea) {
    outside = WorkArea();
    return outside;
  }
  size_t n = static_cast<size_t>(number);
  if (n >= t.slots.size()) t.slots.resize((n / kGrowStep + 1) * kGrowStep);
  if (!t.slots[n]) {
    t.slots[n] = std::make_unique<WorkArea>();
    t.slots[n]->number = number;
  }
  return *t.slots[n];
}

WorkArea& currentArea() {
  AreaTable& t = areas();
  if (t.currentArea) return *t.currentArea;
  WorkArea& a = areaAt(t.current);
  // The stand-in for numbers outside the range is not kept: it is made
  // empty again at every reach.
  if (t.current >= 1 && t.current <= kMaxArea) t.currentArea = &a;
  return a;
}

WorkArea* areaInUse(std::string_view op) {
  WorkArea& a = currentArea();
  if (a.table) return &a;
  raiseCommand(error::kGenNoTable, kCmdNoTable, op);
  return nullptr;
}
int currentAreaNumber() {
  return areas().current;
}

int lowestEmptyArea() {
  const AreaTable& t = areas();
  for (int n = 1; n <= kMaxArea; ++n) {
    size_t i = static_cast<size_t>(n);
    if (i >= t.slots.size() || !t.slots[i] || !t.slots[i]->table) return n;
  }
  return 0;
}

void selectArea(int number) {
  AreaTable& t = areas();
  if (number != t.current) {
    const size_t n = static_cast<size_t>(number);
    t.currentArea = number >= 1 && n < t.slots.size() ? t.slots[n].get() : nullptr;
  }
  t.current = number;
}

Value withArea(int number, const std::function<Value()>& fn) {
  struct Restore {
    int previous;
    ~Restore() { selectArea(previous); }
  } restore{currentAreaNumber()};
  selectArea(number);
  return fn();
}

namespace {

// DBSELECTAREA of an alias (upper-cased, trailing blanks removed): the area
// that holds a table under it, else "Alias does not exist", retried while the
// handler asks. The only path of the selection that can raise, so the only
// one that opens the operation's level.
[[gnu::noinline]] void selectAlias(std::string_view s) {
  error::CallLevel level("DBSELECTAREA");
  std::string alias = rt::upper(rt::trim(s));
  error::Error e = error::makeError("BASE", error::kGenNoAlias, error::kBaseNoAlias,
                                    error::kCanRetry, {}, alias);
  for (;;) {
    const AreaTable& t = areas();
    for (const auto& a : t.slots) {
      if (a && a->table && !alias.empty() && a->alias == alias) {
        selectArea(a->number);
        return;
      }
    }
    if (error::raise(e) != error::Answer::Retry) return;
  }
}

}  // namespace

void DBSELECTAREA(int64_t number) {
  selectArea(number >= 1 && number <= kMaxArea ? static_cast<int>(number) : lowestEmptyArea());
}

void DBSELECTAREA(const Value& area) {
  if (area.isNumber()) {
    DBSELECTAREA(area.asInt());
    return;
  }
  if (!area.isString()) return;
  std::string_view s = area.str();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  s.remove_prefix(i);
  if (!s.empty() && isDigit(s[0])) {
    int64_t n = 0;
    for (size_t k = 0; k < s.size() && isDigit(s[k]); ++k) {
      n = n * 10 + (s[k] - '0');
      if (n > kMaxArea) n = kMaxArea + 1;  // out of range either way
    }
    DBSELECTAREA(n);
    return;
  }
  if (!s.empty() && isLetter(s[0]) && (s.size() == 1 || s[1] == ' ')) {
    char c = static_cast<char>(s[0] & ~0x20);
    if (c >= 'A' && c <= 'K') {
      selectArea(c - 'A' + 1);
      return;
    }
  }
  selectAlias(s);
}

bool DBUSEAREA(bool newArea, const Value& driver, const Value& file, const Value& alias,
               const Value& shared, bool readOnly) {
  error::CallLevel level("DBUSEAREA");
  if (newArea) {
    selectArea(lowestEmptyArea());
  } else {
    closeArea(currentArea());
  }
  error::NETERR(false);
  if (!knownTableDriver(driver)) {
    raiseArgument(kCmdArgDriver, "DBUSEAREA");
    return false;
  }
  if (!file.isString() || file.str().empty()) {
    raiseArgument(kCmdArgOpen, "DBUSEAREA");
    return false;
  }
  bool isShared = shared.isLogical() ? shared.asLogical() : false;
  WorkArea& a = currentArea();
  std::unique_ptr<TableFile> t = TableFile::open(file.str(), isShared, readOnly);
  if (!t) return false;
  a.table = std::move(t);
  setFlagsAfterTop(a);

  return adoptAlias(a, alias, file.str());
}

void DBCLOSEAREA() {
  error::CallLevel level("DBCLOSEAREA");
  closeArea(currentArea());
}

void DBCLOSEALL() {
  error::CallLevel level("DBCLOSEALL");
  // By index: closing may create areas and so grow the table.
  for (size_t i = 0; i < areas().slots.size(); ++i)
    if (areas().slots[i] && areas().slots[i]->table) closeArea(*areas().slots[i]);
  selectArea(1);
}

void closeAllAtExit() {
  std::optional<error::RunEnd> ended;
  for (size_t i = 0; i < areas().slots.size(); ++i) {
    WorkArea* a = areas().slots[i].get();
    if (!a || !a->table) continue;
    try {
      closeArea(*a);
    } catch (const error::RunEnd& e) {
      // Quit chosen while closing: the other tables are closed all the same.
      if (!ended) ended = e;
    }
  }
  selectArea(1);
  if (ended) throw *ended;
}

bool DBAPPEND() {
  error::CallLevel level("DBAPPEND");
  error::NETERR(false);
  WorkArea* a = areaInUse("DBAPPEND");
  if (!a || !a->table->append()) return false;
  a->bof = a->eof = a->found = false;
  return true;
}

void DBDELETE() {
  error::CallLevel level("DBDELETE");
  if (WorkArea* a = areaInUse("DBDELETE")) a->table->markDeleted();
}

void DBGOTOP() {
  error::CallLevel level("DBGOTOP");
  if (WorkArea* a = areaInUse("DBGOTOP")) goTopIn(*a);
}

void DBSKIP(long n) {
  error::CallLevel level("DBSKIP");
  if (WorkArea* a = areaInUse("DBSKIP")) skipIn(*a, n);
}

bool DBEOF() {
  const WorkArea& a = currentArea();
  return !a.table || a.eof;
}

bool DBBOF() {
  const WorkArea& a = currentArea();
  return !a.table || a.bof;
}

bool FOUND() {
  const WorkArea& a = currentArea();
  return a.table && a.found;
}

uint32_t RECNO() {
  const WorkArea& a = currentArea();
  return a.table ? a.table->recNo() : 0;
}

namespace {

// DBEVAL's walk: the current area in its order, moved as DBGOTOP and DBSKIP
// move it, with the action run with the area current.
class EvalWalk final : public RecordWalk {
 public:
  EvalWalk(WorkArea& a, int number, const Block& action)
      : a_(a), number_(number), action_(action) {}
  void goTo(uint32_t record) override {
    a_.table->goTo(record);
    a_.eof = !a_.table->positioned();
    a_.bof = a_.found = false;
  }
  void goTop() override { goTopIn(a_); }
  bool reach() override {
    error::checkCancel();
    if (!a_.table || a_.eof) return false;
    // In record order the record number tells how far the walk has come; in
    // an index's order it jumps about, so the records reached count instead.
    const uint32_t count = a_.table->recordCount();
    ++reached_;
    const bool ordered = a_.orders && a_.orders->hasControlling();
    console::progress::advance(ordered ? std::min(reached_, count) : a_.table->recNo(), count);
    return true;
  }
  bool visit() override {
    withArea(number_, action_);
    return true;
  }
  bool stopped() override { return !a_.table || error::terminating(); }
  void skip() override { skipIn(a_, 1); }
  Value condition(const Block& cond) override { return withArea(number_, cond); }

 private:
  WorkArea& a_;
  int number_;
  const Block& action_;
  uint32_t reached_ = 0;
};

}  // namespace

void DBEVAL(const Block& action, const WalkScope& scope) {
  error::CallLevel level("DBEVAL");
  if (!action || (scope.forCond && !*scope.forCond) || (scope.whileCond && !*scope.whileCond)) {
    raiseArgument(kCmdArgEval, "DBEVAL");
    return;
  }
  const int number = currentAreaNumber();
  if (WorkArea* a = areaInUse("DBEVAL")) {
    EvalWalk walk(*a, number, action);
    walkRecords(walk, scope);
  }
}

Value FIELDGET(std::string_view name) {
  WorkArea& a = currentArea();
  if (!a.table) return Value();
  int i = a.table->fieldIndex(name);
  if (i < 0) return Value();
  return a.table->getValue(i);
}

namespace {

// The error path of fieldForPut, out of line so that the lookup that finds
// its field does not set up an error object.
[[gnu::noinline]] int fieldForPutRaising(FieldRef& f) {
  // Retries raise the same object, so that its count of tries goes on.
  error::Error e = error::makeError("BASE", error::kGenNoVariable, error::kBaseNoVariable,
                                    error::kCanRetry, {}, rt::upper(rt::trim(f.name())));
  for (;;) {
    if (error::raise(e) != error::Answer::Retry) return -1;
    WorkArea& a = currentArea();
    int i = a.table ? f.in(*a.table) : -1;
    if (i >= 0) return i;
  }
}

// The field number of `f` in the current table for an assignment: a name
// that is no field raises "Variable does not exist", and retries look again.
// -1 when not retried to success.
int fieldForPut(FieldRef& f) {
  WorkArea& a = currentArea();
  int i = a.table ? f.in(*a.table) : -1;
  return i >= 0 ? i : fieldForPutRaising(f);
}

}  // namespace

void FIELDPUT(std::string_view name, const Value& v) {
  FieldRef f(name);
  FIELDPUT(f, v);
}

Value FIELDGET(FieldRef& f) {
  WorkArea& a = currentArea();
  if (!a.table) return Value();
  int i = f.in(*a.table);
  if (i < 0) return Value();
  return a.table->getValue(i);
}

namespace {

// Field i of the current record takes the string `bytes`: copied straight
// into the record for a positioned C field, else through putValue with the
// value itself (`v`, or one built from the bytes).
void putString(TableFile& t, int i, std::string_view bytes, const Value* v) {
  const FieldSpec& spec = t.fields()[static_cast<size_t>(i)];
  if (spec.type != 'C' || !t.positioned()) {
    t.putValue(i, v ? *v : Value::string(bytes));
    return;
  }
  t.putString(i, bytes);
}

}  // namespace

void FIELDPUT(FieldRef& f, const Value& v) {
  int i = fieldForPut(f);
  if (i < 0) return;
  TableFile& t = *currentArea().table;
  if (v.isString())
    putString(t, i, v.str(), &v);
  else
    t.putValue(i, v);
}

void FIELDPUT(FieldRef& f, std::string_view bytes) {
  int i = fieldForPut(f);
  if (i >= 0) putString(*currentArea().table, i, bytes, nullptr);
}

namespace {

// The table of the current area and the number of its C field `f`; a null
// table when there is none.
std::pair<TableFile*, int> charField(FieldRef& f) {
  WorkArea& a = currentArea();
  if (!a.table) return {nullptr, -1};
  int i = f.in(*a.table);
  if (i < 0 || a.table->fields()[static_cast<size_t>(i)].type != 'C') return {nullptr, -1};
  return {a.table.get(), i};
}

}  // namespace

std::optional<std::string_view> FIELDBYTES(FieldRef& f) {
  auto [t, i] = charField(f);
  if (!t) return std::nullopt;
  return t->fieldBytes(i);
}

std::optional<std::string_view> FIELDUSED(FieldRef& f) {
  auto [t, i] = charField(f);
  if (!t) return std::nullopt;
  return t->fieldUsed(i);
}

uint8_t* FIELDEDIT(FieldRef& f, size_t within) {
  int i = fieldForPut(f);
  return i < 0 ? nullptr : currentArea().table->changeField(i, within);
}

namespace stmt {

void DBPACK() {
  error::CallLevel level("__DBPACK");
  WorkArea* a = areaInUse("__DBPACK");
  if (!a) return;
  a->table->leaveRecord();
  a->table->compact();
  if (a->orders) {
    a->orders->rebuild();
  } else {
    a->table->goTo(1);
  }
  setFlagsAfterTop(*a);
}

}  // namespace stmt

}  // namespace tallix::table
