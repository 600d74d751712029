// Opening and closing a table in a work area: the steps DBUSEAREA and
// DBCLOSEAREA take, shared with the structure tables' opens and closes
// (DBCREATE, CREATE FROM, COPY STRUCTURE EXTENDED). Implemented with the area
// table in workarea.cc; not an interface for other layers.
#pragma once

#include <string_view>

#include "base/value.h"
#include "table/workarea.h"

namespace tallix::table::detail {

// Closes the table of `a` as DBCLOSEAREA does (record left, table closed,
// index side cleared, alias released). Nothing for an empty area.
void closeArea(WorkArea& a);
// True for no driver (nil or empty) and the table drivers DBF, DBFFPT, DBFNTX.
bool knownTableDriver(const Value& driver);
// Gives the table just opened in `a` its alias: `alias` when a string (empty:
// none), formed from `file` when nil. A refused alias raises DBCMD 17/1010 or
// 18/1011, closes the table again and gives false.
bool adoptAlias(WorkArea& a, const Value& alias, std::string_view file);
// BOF, EOF and FOUND as after a move to the top in record order.
void setFlagsAfterTop(WorkArea& a);

}  // namespace tallix::table::detail
