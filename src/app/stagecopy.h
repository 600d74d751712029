// STAGECOPY: the staging copy of a text file before it is read line by line.
//
// The source is copied in chunks of 512 bytes; in each chunk every LF becomes
// CR LF and then each pair of CRs found from the left becomes one CR. The
// last chunk (the read that returns fewer than 512 bytes) loses its trailing
// spaces. A target line (the bytes between two CR LF) never grows beyond 1360
// bytes: it is broken after the last space or tab of its first 1360 bytes, or
// after exactly 1360 bytes when it holds none, and the rest goes on as a new
// line under the same rule. Memory stays bounded by one chunk and one piece of
// a line. A missing source gives an empty target; nothing is raised.
#pragma once

#include <string>

#include "error/error.h"

namespace tallix::app {

// The longest line the staging copy writes.
inline constexpr size_t kStageLineMax = 1360;

// Copies `vinp` to `vout`, marking its statements on `level` from `firstLine`
// (FOPEN +0, FERASE +1, FCREATE +2, the loop +4 to +14, the two FCLOSE +16, +17).
void STAGECOPY(const std::string& vinp, const std::string& vout, error::CallLevel& level,
               int firstLine);

}  // namespace tallix::app
