// The SDF statement forms: COPY TO ... SDF and APPEND FROM ... SDF.
#pragma once

#include "table/transfer.h"

namespace tallix::sdf {

// Registers the driver "SDF" as a transfer driver (default extension ".txt").
void registerDriver();

namespace stmt {
// __DBSDF: export true runs __DBCOPY with the driver "SDF", false __DBAPP.
bool DBSDF(bool exportTo, const Value& file, const table::FieldList& fields,
           const table::WalkScope& scope = {});
}  // namespace stmt

}  // namespace tallix::sdf
