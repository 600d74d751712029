// Error subcodes owned by the table layer: those the table store raises with
// subsystem DBFNTX, and those of the table and index commands (subsystem
// DBCMD). The index's own DBFNTX subcodes are index::NtxSubcode.
#pragma once

#include <string_view>

#include "error/error.h"

namespace tallix::table {

// Subcodes of subsystem DBFNTX raised by the table store (TableFile).
enum DbfSubcode : int {
  kDbfOpen = 1001,     // 21: the table file cannot be opened
  kDbfCreate = 1004,   // 20: the table file cannot be created
  kDbfRead = 1010,     // 23: header, descriptors or records cannot be read
  kDbfWrite = 1011,    // 24: records, header or descriptors cannot be written
  kDbfCorrupt = 1012,  // 32: unrecognised version byte, bad descriptor
  // 20: a field type without descriptor letter at create;
  // 33: a value of the wrong kind for its field.
  kDbfType = 1020,
  // 20: too many fields, a record longer than 65535;
  // 34: a number that does not fit its field.
  kDbfWidth = 1021,
  kDbfLockRequired = 1022,  // 38: change of an unlocked record of a shared table
  kDbfExclusive = 1023,     // 37: compaction of a shared table
  kDbfReadOnly = 1025,      // 39: a change to a read-only table
};

// Subcodes of subsystem DBCMD: the commands on work areas, transfers and
// indexes refusing their arguments or their area.
enum CmdSubcode : int {
  // 1: no value to act on (DBSEEK with nil).
  kCmdArgValue = 1001,
  // 1: nothing to open: no file name (DBUSEAREA), no driver registered
  // under the name (APPEND FROM).
  kCmdArgOpen = 1005,
  // 1: neither file nor order name, or no key text (ORDCREATE).
  kCmdArgIndex = 1006,
  // 17: an alias that is not a valid name.
  kCmdAliasCharacters = 1010,
  // 18: an alias another area holds, or a reserved letter.
  kCmdAliasInUse = 1011,
  // 1: no usable structure (DBCREATE) or file name (COPY TO, APPEND FROM).
  kCmdArgTable = 1014,
  // 1: an unrecognised driver name.
  kCmdArgDriver = 1015,
  // 35: the current area holds no table.
  kCmdNoTable = 2001,
  // 1: DBEVAL's callables or scope of the wrong kind.
  kCmdArgEval = 2019,
};

// Raises the DBCMD error (gencode, subcode) of `operation`, allowing no answer.
void raiseCommand(error::Gen gencode, CmdSubcode subcode, std::string_view operation);

}  // namespace tallix::table
