// STAGECOPY: the staging copy of a text file before it is read line by line.
//
// The source is copied in chunks of 512 bytes; in each chunk every LF becomes
// CR LF and then each pair of CRs found from the left becomes one CR. The
// last chunk (the read that returns fewer than 512 bytes) loses its trailing
// spaces. When long lines are broken (the text, not the stop-word list), a
// target line (the bytes between two CR LF) never grows beyond 1360 bytes: it
// is broken after the last space or tab of its first 1360 bytes, or after
// exactly 1360 bytes when it holds none, and the rest goes on as a new line
// under the same rule. Memory stays bounded by one chunk and one piece of a
// line.
//
// A missing or unreadable source gives an empty target and raises nothing.
// A failed create of the target, a failed read in the middle of the source
// and a failed write or close of the target raise the file error (BASE, 20
// Create error / 1004, 23 Read error / 1010, 24 Write error / 1011) with the
// file's name and the file layer's OS code, allowing Retry and Default.
// Retry re-does the failed step (the create, the rest of the chunk's read or
// write). Default gives up the copy and leaves the target empty, as for a
// missing source; a target that could not be created is left as it was. Quit
// ends the run with both handles closed and the target as far as it got.
#pragma once

#include <string>

#include "error/error.h"

namespace tallix::app {

// The longest line the staging copy writes when it breaks long lines.
inline constexpr size_t kStageLineMax = 1360;

enum class LongLines { Break, Keep };

// Copies `vinp` to `vout`, marking its statements on `level` from `firstLine`
// (FOPEN +0, FERASE +1, FCREATE +2, the loop +4 to +14, the two FCLOSE +16, +17).
void STAGECOPY(const std::string& vinp, const std::string& vout, error::CallLevel& level,
               int firstLine, LongLines longLines = LongLines::Break);

}  // namespace tallix::app
