// Structure tables: creating a table from a structure array (DBCREATE) or from
// the rows of a structure table (CREATE [FROM]), and copying a table's layout
// out (DBSTRUCT, COPY STRUCTURE EXTENDED).
//
// A structure table has the fields FIELD_NAME C 10, FIELD_TYPE C 1,
// FIELD_LEN N 3, FIELD_DEC N 3, one row per field. A C field longer than 255
// is described by length mod 256 in FIELD_LEN and length / 256 in FIELD_DEC.
#include <algorithm>

#include "error/error.h"
#include "rt/strings.h"
#include "table/area_open.h"
#include "table/subcodes.h"
#include "table/workarea.h"

namespace tallix::table {

using namespace detail;

namespace {

const char* const kStructFields[4] = {"FIELD_NAME", "FIELD_TYPE", "FIELD_LEN", "FIELD_DEC"};

Structure structureTableLayout() {
  auto row = [](const char* name, const char* type, int len) {
    return StructRow{Value::string(name), Value::string(type), Value::integer(len),
                     Value::integer(0)};
  };
  return {row("FIELD_NAME", "C", 10), row("FIELD_TYPE", "C", 1), row("FIELD_LEN", "N", 3),
          row("FIELD_DEC", "N", 3)};
}

// The file name or the structure is not of the required form.
void raiseBadStructure() {
  raiseCommand(error::kGenArgument, kCmdArgTable, "DBCREATE");
}

// Fixed lengths of the other field types a structure may name.
uint32_t fixedLength(char type, uint32_t given) {
  switch (type) {
    case 'L':
      return 1;
    case 'D':
      return 8;
    case 'M':
      return 10;
    case 'I':
    case '+':
      return 4;
    case 'B':
    case 'T':
    case '@':
    case '=':
    case '^':
    case 'Y':
    case '8':
      return 8;
    default:
      return given;
  }
}

// The name part of a file name: no directory, no extension, case unchanged.
std::string namePart(std::string_view file) {
  size_t slash = file.find_last_of("/:");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file);
}

// The field one structure row describes: its name trimmed, in upper case and
// cut to 63 bytes, its type the first letter of FIELD_TYPE, its length and
// decimals as the type takes them. False, after raising, for a type it does
// not know or a numeric field longer than 255.
bool fieldOfRow(const StructRow& r, FieldSpec& f) {
  std::string_view name = r.name.str();
  name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
  f.name = rt::upper(rt::trim(name)).substr(0, 63);
  f.type = r.type.str().empty() ? ' ' : rt::upper(r.type.str().substr(0, 1))[0];
  int64_t len = std::max<int64_t>(0, r.length.asInt());
  int64_t dec = std::max<int64_t>(0, r.decimals.asInt());
  switch (f.type) {
    case 'C':
      f.length = static_cast<uint32_t>(std::min<int64_t>(len, 0xFFFFFFFF));
      f.decimals = 0;
      break;
    case 'N':
    case 'F':
      if (len > 255) {
        raiseBadStructure();
        return false;
      }
      f.length = static_cast<uint32_t>(len);
      f.decimals = static_cast<uint32_t>(std::min<int64_t>(dec, 255));
      break;
    case 'L':
    case 'D':
    case 'M':
    case 'I':
    case 'B':
    case 'T':
    case '@':
    case '=':
    case '^':
    case '+':
    case 'Y':
    case 'Z':
    case 'Q':
    case 'V':
    case 'P':
    case 'W':
    case 'G':
    case '2':
    case '4':
    case '8':
      f.length = fixedLength(f.type, static_cast<uint32_t>(std::min<int64_t>(len, 255)));
      f.decimals = static_cast<uint32_t>(std::min<int64_t>(dec, 255));
      break;
    default:
      raiseBadStructure();
      return false;
  }
  return true;
}

// Every row's parts of the kinds a structure needs, and a file name.
bool wellFormed(const Value& file, const Structure& structure) {
  bool formOk = file.isString();
  for (const StructRow& r : structure)
    formOk = formOk && r.name.isString() && r.type.isString() && r.length.isNumber() &&
             r.decimals.isNumber();
  return formOk;
}

}  // namespace

bool DBCREATE(const Value& file, const Structure& structure, const Value& driver,
              std::optional<bool> keepOpen, const Value& alias) {
  error::CallLevel level("DBCREATE");
  if (!wellFormed(file, structure)) {
    raiseBadStructure();
    return false;
  }
  const int remembered = currentAreaNumber();
  int chosen;
  if (keepOpen && !*keepOpen) {
    chosen = remembered;
    closeArea(currentArea());
  } else {
    chosen = lowestEmptyArea();
  }
  if (!knownTableDriver(driver)) {
    raiseCommand(error::kGenArgument, kCmdArgDriver, "DBCREATE");
    return false;
  }
  std::vector<FieldSpec> fields;
  bool emptyName = false;
  for (const StructRow& r : structure) {
    FieldSpec f;
    if (!fieldOfRow(r, f)) return false;
    if (f.name.empty()) emptyName = true;
    fields.push_back(std::move(f));
  }
  if (emptyName) {
    selectArea(remembered);
    return false;
  }
  std::unique_ptr<TableFile> t = TableFile::create(file.str(), fields);
  if (!t) {
    selectArea(remembered);
    return false;
  }
  if (!keepOpen) {
    t->close();
    selectArea(remembered);
    return true;
  }
  WorkArea& a = areaAt(chosen);
  a.table = std::move(t);
  setFlagsAfterTop(a);
  selectArea(chosen);
  if (!adoptAlias(a, alias, file.str())) {
    selectArea(remembered);
    return false;
  }
  return true;
}

Structure DBSTRUCT() {
  error::CallLevel level("DBSTRUCT");
  Structure s;
  const WorkArea& a = currentArea();
  if (!a.table) return s;
  for (const FieldSpec& f : a.table->fields())
    s.push_back(StructRow{Value::string(f.name), Value::string(std::string(1, f.type)),
                          Value::integer(f.length), Value::integer(f.decimals)});
  return s;
}

namespace stmt {

bool DBCREATE(const Value& file, const Value& from, const Value& driver, const Value& newArea,
              const Value& alias) {
  error::CallLevel level("__DBCREATE");
  const int remembered = currentAreaNumber();
  const bool inNewArea = newArea.isLogical() && newArea.asLogical();
  Value useAlias = alias;
  if (alias.isNil() && file.isString()) useAlias = Value::string(namePart(file.str()));
  try {
    if (currentArea().table && !inNewArea) closeArea(currentArea());
    if (from.isNil() || (from.isString() && from.str().empty())) {
      table::DBCREATE(file, structureTableLayout(), driver, false, useAlias);
      return currentArea().table != nullptr;
    }
    if (!DBUSEAREA(inNewArea, Value(), from, Value::string(""), Value(), false)) {
      if (inNewArea) selectArea(remembered);
      return currentArea().table != nullptr;
    }
    Structure rows;
    {
      TableFile& t = *currentArea().table;
      int idx[4];
      for (int i = 0; i < 4; ++i) idx[i] = t.fieldIndex(kStructFields[i]);
      for (uint32_t n = 1; n <= t.recordCount(); ++n) {
        t.goTo(n);
        StructRow r;
        Value* cols[4] = {&r.name, &r.type, &r.length, &r.decimals};
        for (int i = 0; i < 4; ++i)
          if (idx[i] >= 0) *cols[i] = t.getValue(idx[i]);
        rows.push_back(std::move(r));
      }
    }
    closeArea(currentArea());
    if (inNewArea) selectArea(remembered);
    for (StructRow& r : rows) {
      bool isC = r.type.isString() && !r.type.str().empty() &&
                 (r.type.str()[0] == 'C' || r.type.str()[0] == 'c');
      if (isC && r.length.isNumber() && r.decimals.isNumber() && r.decimals.asInt() != 0) {
        r.length = Value::integer(r.length.asInt() + r.decimals.asInt() * 256);
        r.decimals = Value::integer(0);
      }
    }
    table::DBCREATE(file, rows, driver, inNewArea, useAlias);
    return currentArea().table != nullptr;
  } catch (...) {
    // Abandoned from inside (the run ends): the current area is closed.
    closeArea(currentArea());
    throw;
  }
}

bool DBCOPYXSTRUCT(const Value& file) {
  error::CallLevel level("__DBCOPYXSTRUCT");
  Structure s = DBSTRUCT();
  if (s.empty()) return false;
  const int remembered = currentAreaNumber();
  selectArea(lowestEmptyArea());
  auto finish = [&]() {
    if (currentAreaNumber() != remembered) {
      closeArea(currentArea());
      selectArea(remembered);
    }
  };
  try {
    stmt::DBCREATE(file, Value(), Value(), Value::logical(false), Value());
    if (currentArea().table) {
      for (const StructRow& r : s) {
        int64_t len = r.length.asInt();
        int64_t dec = r.decimals.asInt();
        if (r.type.str() == "C" && len > 255) {
          dec = len / 256;
          len %= 256;
        }
        if (!DBAPPEND()) break;
        FIELDPUT("FIELD_NAME", r.name);
        FIELDPUT("FIELD_TYPE", r.type);
        FIELDPUT("FIELD_LEN", Value::integer(len));
        FIELDPUT("FIELD_DEC", Value::integer(dec));
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return true;
}

}  // namespace stmt

}  // namespace tallix::table
