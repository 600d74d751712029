// Helpers of the table tests: whole files as bytes, and the fixtures, whose
// recorder ends the "run" the way Quit does (by error::RunEnd, which the test
// catches) when an error allows neither answer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/area_fixture.h"
#include "table/table_file.h"
#include "table/workarea.h"

namespace tallix::table::testing {

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Value S(const std::string& s) {
  return Value::string(s);
}

// Opens `name` in the current area the way the procedures do.
inline bool use(const char* name, const Value& alias = Value()) {
  return DBUSEAREA(false, Value(), S(name), alias, Value(), false);
}

// The layout of the word tables: NR, BLANK, WORD.
inline const std::vector<FieldSpec> kWords = {
    {"NR", 'N', 10, 0}, {"BLANK", 'C', 3, 0}, {"WORD", 'C', 150, 0}};

constexpr auto kEndRun = ::tallix::testing::RecordingHandler::Unanswerable::EndRun;

// Each test runs in a fresh directory of its own, its raised errors recorded.
using TableDirTest = ::tallix::testing::RecordedDirTest<kEndRun>;
// As TableDirTest, with every work area closed before and after and area 1
// current.
using AreaTest = ::tallix::testing::RecordedAreaTest<kEndRun>;

}  // namespace tallix::table::testing
