// The key of an index as the build and the upkeep call it: a callable, and
// the one kind of callable whose keys the build can take straight from the
// records.
#pragma once

#include <functional>
#include <string>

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

}  // namespace tallix::index
