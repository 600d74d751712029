/*
 * Builds a DBCMD error from its code pair and raises it, ignoring the answer.
 */
#include "table/subcodes.h"

namespace tallix::table {

void raiseCommand(error::Gen gencode, CmdSubcode subcode, std::string_view operation) {
  error::Error e = error::makeError("DBCMD", gencode, subcode, 0, {}, operation);
  error::raise(e);
}

}  // namespace tallix::table
