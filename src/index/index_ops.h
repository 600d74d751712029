// Index operations of a work area: creating an index as the controlling order,
// seeking a key. Movement in key order, record-change upkeep and the rebuild
// after a pack reach the table side through table::OrderSide.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "table/workarea.h"

namespace tallix::index {

// A key callable: evaluated with the index's own area current.
using KeyBlock = std::function<Value()>;

// The key callable that gives one field of the current record: it opens a
// call level `level` of module `module` and returns FIELDGET of the field, as
// a callable written for that would. A build that finds this key in its
// KeyBlock, on a character field, copies the field's bytes out of the
// records instead of calling anything: the keys are the same.
class FieldKey {
 public:
  FieldKey(std::string level, std::string module, std::string field);
  FieldKey(const FieldKey& other);
  FieldKey& operator=(const FieldKey&) = delete;
  Value operator()();
  const std::string& fieldName() const { return name_; }

 private:
  std::string level_;
  std::string module_;
  std::string name_;
  table::FieldRef ref_;  // views name_
};

// DBCREATEINDEX forwards to ORDCREATE(file, nil, keyText, key, unique).
void DBCREATEINDEX(const Value& file, const Value& keyText, const KeyBlock& key,
                   const Value& unique = Value());
void ORDCREATE(const Value& file, const Value& order, const Value& keyText, const KeyBlock& key,
               const Value& unique = Value());
// Returns the new FOUND (nil after an argument error).
Value DBSEEK(const Value& value, const Value& soft = Value(), const Value& last = Value());

}  // namespace tallix::index
