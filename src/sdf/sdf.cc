/*
 * Connects the fixed-width text format to the general table transfer. The driver object passes
 * opening and creating on to SdfFile, and DBSDF() picks the direction and names the driver by the
 * same "SDF" it is registered under.
 */
#include "sdf/sdf.h"

#include "error/error.h"
#include "sdf/sdf_file.h"

namespace tallix::sdf {

namespace {

// The transfer driver "SDF": text files of fixed-width lines.
class SdfDriver final : public table::TransferDriver {
 public:
  std::string defaultExtension() const override { return ".txt"; }
  std::unique_ptr<table::TransferSide> open(const std::string& file,
                                            const std::vector<table::FieldSpec>& fields) override {
    // No terminator or buffer size is passed, so SdfFile's defaults hold: CR LF and 256 KB.
    return SdfFile::open(file, fields);
  }
  std::unique_ptr<table::TransferSide> create(
      const std::string& file, const std::vector<table::FieldSpec>& fields) override {
    return SdfFile::create(file, fields);
  }
};

}  // namespace

void registerDriver() {
  // Static, since its address is handed out and must stay valid after this call.
  static SdfDriver driver;
  table::registerTransferDriver("SDF", &driver);
}

namespace stmt {

bool DBSDF(bool exportTo, const Value& file, const table::FieldList& fields,
           const table::WalkScope& scope) {
  error::CallLevel level("__DBSDF");
  const Value driver = Value::string("SDF");
  if (exportTo) return table::stmt::DBCOPY(file, fields, scope, driver);
  return table::stmt::DBAPP(file, fields, scope, driver);
}

}  // namespace stmt

}  // namespace tallix::sdf
