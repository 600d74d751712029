// What the index build reads its keys from, and the knobs its tests turn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/value.h"
#include "table/table_file.h"

namespace tallix::index {

// The table as the build reads it: records in blocks, each made current in
// turn so that the key can be evaluated on it.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual uint32_t recordCount() = 0;
  virtual uint32_t recordLength() = 0;
  // Reads `count` whole records from record `first` on; fewer on failure
  // (the source has raised its error then).
  virtual uint32_t readRecords(uint32_t first, uint32_t count, uint8_t* dst) = 0;
  // Makes record `recno`, whose bytes are at `rec`, the current record.
  virtual void makeCurrent(uint32_t recno, const uint8_t* rec) = 0;
  // The key value of the current record.
  virtual Value evaluate() = 0;
  // The encoded key (W bytes) of the current record, right after evaluate();
  // with `rec` the record's bytes when the key was copied out of them (see
  // keyField), nothing having been made current.
  virtual void keyEncoded(const uint8_t* /*key*/, const uint8_t* /*rec*/ = nullptr) {}
  // When every key is the bytes of one character field of the record, that
  // field: the build then copies its bytes, cut or padded with spaces to W,
  // and neither makes a record current nor evaluates anything. Only for a
  // table with a content number (see TableFile::contentStamp).
  struct KeyField {
    uint32_t offset;  // inside the record, deletion flag first
    uint32_t length;
  };
  virtual std::optional<KeyField> keyField() { return std::nullopt; }
  // With keyField: a reader of the records for another thread, when the
  // build may copy the keys there (keyEncoded needs to see none of them);
  // nullptr otherwise.
  virtual std::unique_ptr<table::RecordReader> recordReader() { return nullptr; }
};

// Knobs for tests: a forced run size, and the offset the build's first page
// takes (0: as the format says). Thread safety: set on the main thread between
// builds, read by the build on the main thread only.
struct BuildTuning {
  uint32_t forcedRunSize = 0;
  uint64_t firstPageOffset = 0;
};
BuildTuning& buildTuning();

}  // namespace tallix::index
