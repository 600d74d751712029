// The transfer frame: driver registry, field pairs, the two sides, the walk and
// the copy of one record.
//
// The other side of a transfer (the created file of COPY TO, the opened file
// of APPEND FROM) is held by the call itself, not in a work area: the area
// table and the current area are untouched, so they are exactly as before the
// call whether it succeeds, fails or is unwound by the end of the run.
#include "table/transfer.h"

#include <map>

#include "console/progress.h"
#include "error/error.h"
#include "rt/strings.h"
#include "table/subcodes.h"

namespace tallix::table {

namespace {

std::map<std::string, TransferDriver*>& registry() {
  static std::map<std::string, TransferDriver*> drivers;
  return drivers;
}

std::string upperTrimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  s.remove_prefix(b);
  return rt::upper(rt::trim(s));
}

// A table file held by the frame itself (the created table of COPY TO, the
// source table of APPEND FROM), navigated in record-number order.
class TableSide final : public TransferSide {
 public:
  explicit TableSide(std::unique_ptr<TableFile> t) : t_(std::move(t)) {}
  bool goTop() override { return t_->goTo(1); }
  bool skip1() override { return t_->goTo(t_->recNo() + 1); }
  bool eof() override { return !t_->positioned(); }
  bool deleted() override { return t_->deleted(); }
  Value getValue(int field) override { return t_->getValue(field); }
  std::optional<std::string_view> fieldBytes(int field) override { return t_->fieldBytes(field); }
  const uint8_t* rawRecord() override { return t_->rawRecord(); }
  bool append() override { return t_->append(); }
  bool putValue(int field, const Value& v) override { return t_->putValue(field, v); }
  bool putRawRecord(const uint8_t* rec) override { return t_->putRawRecord(rec); }
  bool markDeleted() override { return t_->markDeleted(); }
  bool canTakeRaw() const override { return true; }
  bool close() override { return t_->close(); }

 private:
  std::unique_ptr<TableFile> t_;
};

// The table of the current work area, moved by the work-area operations so
// that the walk follows the controlling order and the area's flags and index
// side stay in step (the source of COPY TO, the destination of APPEND FROM).
class AreaSide final : public TransferSide {
 public:
  explicit AreaSide(WorkArea& a) : a_(a) {}
  bool goTop() override {
    DBGOTOP();
    return true;
  }
  bool skip1() override {
    DBSKIP(1);
    return true;
  }
  bool eof() override { return !a_.table || DBEOF(); }
  bool deleted() override { return a_.table->deleted(); }
  Value getValue(int field) override { return a_.table->getValue(field); }
  std::optional<std::string_view> fieldBytes(int field) override {
    return a_.table->fieldBytes(field);
  }
  const uint8_t* rawRecord() override { return a_.table->rawRecord(); }
  bool append() override { return a_.table && DBAPPEND(); }
  bool putValue(int field, const Value& v) override { return a_.table->putValue(field, v); }
  bool putRawRecord(const uint8_t* rec) override { return a_.table->putRawRecord(rec); }
  bool markDeleted() override { return a_.table->markDeleted(); }
  bool canTakeRaw() const override { return true; }
  bool close() override { return true; }

 private:
  WorkArea& a_;
};

// True when an N field's text (no decimals) is exactly what writing its value
// back would give: blanks, an optional "-", digits without a leading zero (or
// a lone "0"), right-aligned, at most 18 digits.
bool canonicalWholeNumber(std::string_view b) {
  size_t i = b.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  bool neg = b[i] == '-';
  if (neg) ++i;
  size_t digits = b.size() - i;
  if (digits == 0 || digits > 18) return false;
  if (b[i] == '0' && (digits > 1 || neg)) return false;
  for (; i < b.size(); ++i)
    if (b[i] < '0' || b[i] > '9') return false;
  return true;
}

// Moves one record from `src` to a new record of `dst`.
bool transferOne(TransferSide& src, TransferSide& dst, const TransferPlan& plan, bool srcIsTable) {
  const bool wasDeleted = src.deleted();
  if (!dst.append()) return false;
  if (plan.raw) {
    if (!dst.putRawRecord(src.rawRecord())) {
      dst.markDeleted();
      return false;
    }
  } else {
    for (const auto& p : plan.pairs) {
      int from = srcIsTable ? p.table : p.other;
      int to = srcIsTable ? p.other : p.table;
      bool put;
      std::optional<std::string_view> bytes;
      const bool byBytes = p.how == TransferPlan::Copy::Char ||
                           (p.how == TransferPlan::Copy::WholeNumber && dst.takesFieldBytes());
      if (byBytes && (bytes = src.fieldBytes(from)) &&
          (p.how == TransferPlan::Copy::Char || canonicalWholeNumber(*bytes))) {
        put = dst.putFieldBytes(to, *bytes);
      } else {
        put = dst.putValue(to, src.getValue(from));
      }
      if (!put) {
        dst.markDeleted();
        return false;
      }
    }
  }
  if (wasDeleted) dst.markDeleted();
  return true;
}

TransferPlan::Copy copyKind(const FieldSpec& a, const FieldSpec& b) {
  if (a.type != b.type || a.length != b.length || a.decimals != b.decimals)
    return TransferPlan::Copy::Value;
  if (a.type == 'C') return TransferPlan::Copy::Char;
  if (a.type == 'N' && a.decimals == 0) return TransferPlan::Copy::WholeNumber;
  return TransferPlan::Copy::Value;
}

// A usable file name, or false when none was given.
bool fileName(const Value& file, std::string& out) {
  if (!file.isString() || rt::trim(rt::ltrim(file.str())).empty()) return false;
  out = file.str();
  return true;
}

enum class DriverKind { Table, Transfer, Unknown, BadArgument };

DriverKind resolveDriver(const Value& driver, TransferDriver** found) {
  *found = nullptr;
  if (driver.isNil()) return DriverKind::Table;
  if (!driver.isString()) return DriverKind::BadArgument;
  std::string name = upperTrimmed(driver.str());
  if (name.empty() || name == "DBFNTX" || name == "DBF" || name == "DBFFPT")
    return DriverKind::Table;
  *found = findTransferDriver(name);
  return *found ? DriverKind::Transfer : DriverKind::Unknown;
}

// Makes `area` current again when the call ends, however it ends.
struct AreaRestore {
  int area;
  ~AreaRestore() { selectArea(area); }
};

// A transfer's walk over its source: the current area's table (COPY TO), moved
// by the work-area operations, or the file read in its own order (APPEND
// FROM). Each record visited moves to a new record of the destination.
class TransferWalk final : public RecordWalk {
 public:
  TransferWalk(WorkArea& area, int home, TransferSide& src, TransferSide& dst,
               const TransferPlan& plan, bool srcIsTable)
      : area_(area), home_(home), src_(src), dst_(dst), plan_(plan), srcIsTable_(srcIsTable) {}
  void goTo(uint32_t record) override {
    if (srcIsTable_) {
      area_.table->goTo(record);
      area_.eof = !area_.table->positioned();
      return;
    }
    src_.goTop();
    for (uint32_t i = 1; i < record && !src_.eof(); ++i) src_.skip1();
  }
  void goTop() override { src_.goTop(); }
  bool reach() override {
    if (src_.eof()) return false;
    error::checkCancel();
    return true;
  }
  // A table closed by a condition is noticed here: the visit fails.
  bool visit() override { return area_.table && transferOne(src_, dst_, plan_, srcIsTable_); }
  void skip() override {
    console::progress::tick();
    src_.skip1();
  }
  Value condition(const Block& cond) override { return withArea(home_, cond); }

 private:
  WorkArea& area_;
  int home_;  // the area the conditions run in
  TransferSide& src_;
  TransferSide& dst_;
  const TransferPlan& plan_;
  bool srcIsTable_;
};

// The opening both directions share: the call level, the current area made
// current again however the call ends, then the checks, in this order,
// raising as `operation`: a table in the current area, the field pairs
// (none: false, nothing raised), the file name, the driver (a value that is
// no name raising kCmdArgDriver, a name of no driver `unknownDriver`). On
// success `plan` and `name` are set, and `driver` is the transfer driver, or
// null for a table.
struct TransferCall {
  template <size_t N>
  explicit TransferCall(const char (&levelName)[N]) : level(levelName) {}

  bool prepare(const Value& file, const FieldList& fields, const Value& driverName,
               const char* operation, CmdSubcode unknownDriver) {
    if (!area.table) {
      raiseCommand(error::kGenNoTable, kCmdNoTable, operation);
      return false;
    }
    plan = planFields(area.table->fields(), fields, area.alias);
    if (plan.pairs.empty()) return false;
    if (!fileName(file, name)) {
      raiseCommand(error::kGenArgument, kCmdArgTable, operation);
      return false;
    }
    const DriverKind kind = resolveDriver(driverName, &driver);
    if (kind == DriverKind::BadArgument || kind == DriverKind::Unknown) {
      raiseCommand(error::kGenArgument,
                   kind == DriverKind::BadArgument ? kCmdArgDriver : unknownDriver, operation);
      return false;
    }
    return true;
  }

  error::CallLevel level;
  const int home = currentAreaNumber();
  AreaRestore restore{home};
  WorkArea& area = currentArea();
  TransferPlan plan;
  std::string name;
  TransferDriver* driver = nullptr;
};

}  // namespace

void registerTransferDriver(const std::string& name, TransferDriver* driver) {
  registry()[upperTrimmed(name)] = driver;
}

TransferDriver* findTransferDriver(const std::string& name) {
  auto it = registry().find(upperTrimmed(name));
  return it == registry().end() ? nullptr : it->second;
}

TransferPlan planFields(const std::vector<FieldSpec>& tableFields, const FieldList& list,
                        std::string_view alias) {
  TransferPlan plan;
  auto add = [&](int i) {
    for (const auto& p : plan.pairs)
      if (p.table == i) return;
    FieldSpec f = tableFields[static_cast<size_t>(i)];
    plan.pairs.push_back({i, static_cast<int>(plan.structure.size()), copyKind(f, f)});
    f.offset = 0;
    plan.structure.push_back(f);
  };
  if (list.empty()) {
    for (size_t i = 0; i < tableFields.size(); ++i) add(static_cast<int>(i));
  } else {
    const std::string upAlias = upperTrimmed(alias);
    for (const auto& entry : list) {
      std::string name = upperTrimmed(entry);
      size_t arrow = name.find("->");
      if (arrow != std::string::npos) {
        std::string prefix = upperTrimmed(std::string_view(name).substr(0, arrow));
        if (prefix != "FIELD" && prefix != "_FIELD" && (upAlias.empty() || prefix != upAlias))
          continue;
        name = upperTrimmed(std::string_view(name).substr(arrow + 2));
      }
      for (size_t i = 0; i < tableFields.size(); ++i) {
        if (tableFields[i].name == name) {
          add(static_cast<int>(i));
          break;
        }
      }
    }
  }
  plan.sameLayout = !plan.pairs.empty() && plan.pairs.size() == tableFields.size();
  for (size_t k = 0; plan.sameLayout && k < plan.pairs.size(); ++k)
    plan.sameLayout = plan.pairs[k].table == static_cast<int>(k);
  return plan;
}

namespace stmt {

bool DBCOPY(const Value& file, const FieldList& fields, const WalkScope& scope,
            const Value& driver) {
  TransferCall call("__DBCOPY");
  if (!call.prepare(file, fields, driver, "COPY TO", kCmdArgDriver)) return false;
  WorkArea& area = call.area;
  TransferPlan& plan = call.plan;
  const std::string& name = call.name;
  const int home = call.home;

  std::unique_ptr<TransferSide> dst;
  if (!call.driver) {
    std::unique_ptr<TableFile> t = TableFile::create(name, plan.structure);
    if (t) dst = std::make_unique<TableSide>(std::move(t));
  } else {
    dst = call.driver->create(name, plan.structure);
  }
  if (!dst) return false;

  AreaSide src(area);
  plan.raw = plan.sameLayout && dst->canTakeRaw();
  TransferWalk walk(area, home, src, *dst, plan, true);
  bool ok = walkRecords(walk, scope);
  bool closed = dst->close();
  return ok && closed;
}

bool DBAPP(const Value& file, const FieldList& fields, const WalkScope& scope,
           const Value& driver) {
  TransferCall call("__DBAPP");
  if (!call.prepare(file, fields, driver, "APPEND FROM", kCmdArgOpen)) return false;
  WorkArea& area = call.area;
  TransferPlan& plan = call.plan;
  const std::string& name = call.name;
  const int home = call.home;

  std::unique_ptr<TransferSide> src;
  if (!call.driver) {
    // Another table: its fields pair with the destination's by name.
    std::unique_ptr<TableFile> t = TableFile::open(name, true, true);
    if (!t) return false;
    const auto& theirs = t->fields();
    TransferPlan byName;
    for (const auto& p : plan.pairs) {
      int i = t->fieldIndex(plan.structure[static_cast<size_t>(p.other)].name);
      if (i >= 0)
        byName.pairs.push_back({p.table, i,
                                copyKind(plan.structure[static_cast<size_t>(p.other)],
                                         theirs[static_cast<size_t>(i)])});
    }
    if (byName.pairs.empty()) {
      t->close();
      return false;
    }
    const auto& ours = area.table->fields();
    byName.sameLayout = theirs.size() == ours.size() && byName.pairs.size() == ours.size();
    for (size_t k = 0; byName.sameLayout && k < byName.pairs.size(); ++k) {
      const auto& p = byName.pairs[k];
      const FieldSpec& a = ours[static_cast<size_t>(p.table)];
      const FieldSpec& b = theirs[static_cast<size_t>(p.other)];
      byName.sameLayout = p.table == static_cast<int>(k) && p.other == static_cast<int>(k) &&
                          a.type == b.type && a.length == b.length && a.decimals == b.decimals;
    }
    plan = std::move(byName);
    src = std::make_unique<TableSide>(std::move(t));
  } else {
    src = call.driver->open(name, plan.structure);
    if (!src) return false;
  }

  AreaSide dst(area);
  plan.raw = plan.sameLayout && src->canTakeRaw();
  TransferWalk walk(area, home, *src, dst, plan, false);
  bool ok = walkRecords(walk, scope);
  bool closed = src->close();
  return ok && closed;
}

}  // namespace stmt

}  // namespace tallix::table
