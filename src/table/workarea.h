// Work areas and the record operations of the procedures: the area table, the
// current-area rule, opening and closing tables in areas, aliases, navigation,
// editing, packing, DBEVAL and field access by name.
//
// Every operation works on the current area. The table side reaches the index
// side only through OrderSide, which index/ implements and installs per area;
// table/ never includes an index/ header.
//
// C++ names: EOF and FILE are taken by the C library, so the end-of-file test
// is DBEOF(). Operations behind statement forms live in namespace stmt without
// their leading underscores (stmt::DBPACK is "__DBPACK").
//
// Thread safety: the area table (every area and the current-area number) is
// process-wide state of the thread that runs the procedures; no other thread
// reaches it (the index build's workers read records through a RecordReader).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "table/record_walk.h"
#include "table/table_file.h"

namespace tallix::table {

// The index side of one work area (its open index files and the controlling
// order). Installed by the index side; owned by the area.
class OrderSide : public RecordHooks {
 public:
  // True when an order controls movement.
  virtual bool hasControlling() const = 0;
  // DBGOTOP / DBSKIP in the controlling order (the record is already left).
  virtual void goTop() = 0;
  virtual void skip(long n) = 0;
  // ORDLISTREBUILD, right after the table was compacted for __DBPACK.
  virtual void rebuild() = 0;
  // ORDLISTCLEAR: the table of the area was closed; close every index file.
  virtual void clear() = 0;
};

struct WorkArea {
  int number = 0;
  std::unique_ptr<TableFile> table;  // null: the area is empty
  std::string alias;                 // upper case, or empty
  bool bof = false;
  bool eof = true;
  bool found = false;
  std::unique_ptr<OrderSide> orders;  // null until an index is created
};

// Area table access for the other layers.
WorkArea& currentArea();
// The current area when it holds a table; otherwise "Workarea not in use"
// (DBCMD) is raised for `op` and the result is null.
WorkArea* areaInUse(std::string_view op);
int currentAreaNumber();
// The area of that number, created empty on demand (1..65534).
WorkArea& areaAt(int number);
int lowestEmptyArea();
// Makes area `number` current without any other effect.
void selectArea(int number);
// Runs `fn` with area `number` current and restores the previous current area.
Value withArea(int number, const std::function<Value()>& fn);

// A structure row as DBCREATE takes and DBSTRUCT gives it.
struct StructRow {
  Value name, type, length, decimals;  // string, string, number, number
};
using Structure = std::vector<StructRow>;

void DBSELECTAREA(const Value& area);
// DBSELECTAREA of an area number, as DBSELECTAREA(Value::integer(number)):
// for the constant areas of hot loops, with no value to take apart.
void DBSELECTAREA(int64_t number);
bool DBUSEAREA(bool newArea, const Value& driver, const Value& file, const Value& alias,
               const Value& shared, bool readOnly);
void DBCLOSEAREA();
void DBCLOSEALL();
bool DBAPPEND();
void DBDELETE();
void DBGOTOP();
void DBSKIP(long n = 1);
bool DBEOF();
bool DBBOF();
bool FOUND();
uint32_t RECNO();
// Runs `action` for the records of `scope` in the current area (see
// record_walk.h), with that area current.
void DBEVAL(const Block& action, const WalkScope& scope = {});

// Field read by name in the current area: the field's value, or nil when the
// area is empty or has no such field (the caller then falls back to a variable).
Value FIELDGET(std::string_view name);
// Field assignment by name; raises "Variable does not exist" for a name that is
// no field of the current table. No effect at the end-of-file position.
void FIELDPUT(std::string_view name, const Value& v);

// A field name found once and then reached by position: the field number is
// kept with the serial of the table it was looked up in and looked up again
// whenever the current area holds another table (another area's, a reopened
// one, none). The name is not copied: it must outlive the reference.
class FieldRef {
 public:
  explicit FieldRef(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }
  // The field number in `t`; -1 when `t` has no such field.
  int in(const TableFile& t) {
    if (serial_ == 0 || t.serial() != serial_) {
      index_ = t.fieldIndex(name_);
      serial_ = t.serial();
    }
    return index_;
  }

 private:
  std::string_view name_;
  uint64_t serial_ = 0;  // 0: not looked up yet (no open table has serial 0)
  int index_ = -1;
};

// FIELDGET and FIELDPUT by a kept field reference, with the same results and
// errors as by name.
Value FIELDGET(FieldRef& f);
void FIELDPUT(FieldRef& f, const Value& v);
// Assignment of a string with these bytes, without building a value for a C
// field.
void FIELDPUT(FieldRef& f, std::string_view bytes);
// The bytes of a C field in the current record, as the record holds them
// (valid until the area's table moves or changes the record); nullopt when
// the area is empty or has no such C field.
std::optional<std::string_view> FIELDBYTES(FieldRef& f);
// FIELDBYTES without the trailing spaces (TRIM of the field's value).
std::optional<std::string_view> FIELDUSED(FieldRef& f);
// The assignment of a new string to a C field done in place: the field's
// bytes in the current record after the change has begun as FIELDPUT begins it
// (the index side told, the record marked changed), for the caller to
// rewrite whole. A name that is no field raises "Variable does not exist" as
// FIELDPUT does. Null at the end-of-file position, for a field that is not
// C, and when the record cannot be changed.
// `within`: the caller changes none of the bytes from there on.
uint8_t* FIELDEDIT(FieldRef& f, size_t within = SIZE_MAX);

bool DBCREATE(const Value& file, const Structure& structure, const Value& driver,
              std::optional<bool> keepOpen, const Value& alias);
Structure DBSTRUCT();

namespace stmt {
void DBPACK();
bool DBCREATE(const Value& file, const Value& from, const Value& driver, const Value& newArea,
              const Value& alias);
bool DBCOPYXSTRUCT(const Value& file);
}  // namespace stmt

// Every table still open is closed as DBCLOSEALL does; used when the run ends.
void closeAllAtExit();

}  // namespace tallix::table
