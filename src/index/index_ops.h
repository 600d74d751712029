// Index operations of a work area: creating an index as the controlling order,
// seeking a key. Movement in key order, record-change upkeep and the rebuild
// after a pack reach the table side through table::OrderSide.
#pragma once

#include "base/value.h"
#include "index/key_block.h"

namespace tallix::index {

// DBCREATEINDEX forwards to ORDCREATE(file, nil, keyText, key, unique).
void DBCREATEINDEX(const Value& file, const Value& keyText, const KeyBlock& key,
                   const Value& unique = Value());
void ORDCREATE(const Value& file, const Value& order, const Value& keyText, const KeyBlock& key,
               const Value& unique = Value());
// Returns the new FOUND (nil after an argument error).
Value DBSEEK(const Value& value, const Value& soft = Value(), const Value& last = Value());

}  // namespace tallix::index
