// The record transfer frame behind COPY TO (__DBCOPY) and APPEND FROM (__DBAPP):
// field pairs, the other side opened through a driver, the walk over the source
// with the scope rules of a record walk, raw or field-by-field copy.
//
// The other side of a transfer is a TransferSide: the table driver (DBFNTX)
// adapts a TableFile to it, and the SDF driver implements it over a text file.
// Transfer drivers register by name at start-up ("SDF"); the frame looks the
// name up in upper case.
//
// Thread safety: the driver registry is filled at start-up and read by the
// thread that runs the procedures, which alone runs transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "table/table_file.h"
#include "table/workarea.h"

namespace tallix::table {

// One side of a transfer, source or destination. Field numbers are 0-based in
// the side's own field list.
class TransferSide {
 public:
  virtual ~TransferSide() = default;
  // Source side.
  virtual bool goTop() = 0;
  virtual bool skip1() = 0;
  virtual bool eof() = 0;
  virtual bool deleted() = 0;
  virtual Value getValue(int field) = 0;
  // Deletion-flag byte followed by the record's field bytes.
  virtual const uint8_t* rawRecord() = 0;
  // Destination side.
  virtual bool append() = 0;
  virtual bool putValue(int field, const Value& v) = 0;
  virtual bool putRawRecord(const uint8_t* rec) = 0;
  // The hot path of a field-by-field copy, without building values: a field's
  // bytes as the record holds them (the view lives until the side moves), and
  // putting such bytes into a field. The defaults go through values; a side
  // that stores the bytes as they stand says so with takesFieldBytes().
  virtual std::optional<std::string_view> fieldBytes(int) { return std::nullopt; }
  // C field: as a string value with these bytes would be put (cut or
  // space-filled). Other fields only when takesFieldBytes(): the bytes as they
  // stand.
  virtual bool putFieldBytes(int field, std::string_view bytes) {
    return putValue(field, Value::string(bytes));
  }
  virtual bool takesFieldBytes() const { return false; }
  // Marks the current destination record deleted (SDF: discards the pending line).
  virtual bool markDeleted() = 0;
  // True when whole records can be handed out / taken unchanged.
  virtual bool canTakeRaw() const = 0;
  // Writes what is pending and closes; false on failure.
  virtual bool close() = 0;
};

class TransferDriver {
 public:
  virtual ~TransferDriver() = default;
  virtual std::string defaultExtension() const = 0;  // ".txt" for SDF
  // Import side: opens an existing file read-only, shared, with this structure.
  virtual std::unique_ptr<TransferSide> open(const std::string& file,
                                             const std::vector<FieldSpec>& fields) = 0;
  // Export side: creates the file anew, exclusive, with this structure.
  virtual std::unique_ptr<TransferSide> create(const std::string& file,
                                               const std::vector<FieldSpec>& fields) = 0;
};

// Registers a transfer driver under `name` (upper case); not owned.
void registerTransferDriver(const std::string& name, TransferDriver* driver);
TransferDriver* findTransferDriver(const std::string& name);

// A field list as the procedures pass it: names, possibly with an alias,
// "FIELD->" or "_FIELD->" prefix. Empty means all fields.
using FieldList = std::vector<std::string>;

// The field pairs of one transfer call, built from the fields of the table
// the call works on (the source of COPY TO, the destination of APPEND FROM).
// Invariants: `structure[k]` is the other side's field k and pairs[k].table
// is the table field it pairs with; no table field is listed twice.
struct TransferPlan {
  // How a pair's value moves when records are not copied whole: C fields of
  // the same spec as bytes; N fields of the same spec, no decimals, as bytes
  // when the text is already what the destination would write; else values.
  enum class Copy : uint8_t { Value, Char, WholeNumber };
  struct Pair {
    int table;  // field number in the table
    int other;  // field number on the other side (index into structure)
    Copy how = Copy::Value;
  };
  std::vector<Pair> pairs;
  std::vector<FieldSpec> structure;  // name, type, length, decimals of each pair
  // Every table field at its own position: a whole record can move as one block.
  bool sameLayout = false;
  // Same layout and both sides hand out / take whole records.
  bool raw = false;
};

// Builds the pairs for `list` (empty: every field in order). A name is looked
// up after skipping leading blanks, upper-cased, trailing blanks removed, with
// an optional prefix "<alias>->", "FIELD->" or "_FIELD->" (any case); names
// the table lacks are skipped.
TransferPlan planFields(const std::vector<FieldSpec>& tableFields, const FieldList& list,
                        std::string_view alias);

namespace stmt {
// __DBCOPY: the records of `scope` in the current area (see record_walk.h) to
// a new file.
bool DBCOPY(const Value& file, const FieldList& fields, const WalkScope& scope = {},
            const Value& driver = Value());
// __DBAPP: the records of `scope` in the file, walked in the file's own
// order, appended to the current area.
bool DBAPP(const Value& file, const FieldList& fields, const WalkScope& scope = {},
           const Value& driver = Value());
}  // namespace stmt

}  // namespace tallix::table
