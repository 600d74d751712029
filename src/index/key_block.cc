/*
 * Yields a one-field index key through FIELDGET, inside its own call level.
 */
#include "index/key_block.h"

#include <utility>

#include "error/error.h"

namespace tallix::index {

FieldKey::FieldKey(std::string level, std::string module, std::string field)
    : level_(std::move(level)), module_(std::move(module)), name_(std::move(field)), ref_(name_) {}

// Binds ref_ to this copy's name_; a memberwise copy would still view the other object's string,
// dangling once that is destroyed.
FieldKey::FieldKey(const FieldKey& other)
    : level_(other.level_), module_(other.module_), name_(other.name_), ref_(name_) {}

Value FieldKey::operator()() {
  error::CallLevel level(level_, module_);
  return table::FIELDGET(ref_);
}

}  // namespace tallix::index
