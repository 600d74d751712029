// STAGECOPY: the staging copy of a text file before it is read line by line.
//
// The source is read in chunks of 512 bytes and its line ends are converted
// as if the whole text were one piece: every LF becomes CR LF and then each
// pair of CRs found from the left becomes one CR. A chunk's final CR that is
// left unpaired waits for the next chunk, so that a CR LF or a pair of CRs
// split by a chunk boundary is converted as in one piece. The last chunk (the
// read that returns fewer than 512 bytes) loses its trailing spaces. When long
// lines are broken (the text, not the stop-word list), a target line (the
// bytes between two CR LF) never grows beyond 1360 bytes: it is broken after
// the last space or tab of its first 1360 bytes, or after exactly 1360 bytes
// when it holds none, and the rest goes on as a new line under the same rule.
// Memory stays bounded by one chunk and one piece of a line.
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
#include <string_view>

#include "error/error.h"

namespace tallix::app {

// The longest line the staging copy writes when it breaks long lines.
inline constexpr size_t kStageLineMax = 1360;

enum class LongLines { Break, Keep };

// The line-end conversion of a text handed over piece by piece: the bytes
// out are those of converting the whole text at once, however it is split.
// Holds back at most one CR, whose fate (paired with a following CR, or
// content) depends on the next byte.
class LineEnds {
 public:
  // Appends the conversion of `bytes`, the text's next piece, to `out`;
  // `last` says that no piece follows (a CR held back then goes out).
  void convert(std::string_view bytes, bool last, std::string& out);

 private:
  bool heldCR_ = false;
};

// Breaks the lines of the converted text as it streams past: a line that would
// grow beyond kStageLineMax bytes gets a CR LF after the last space or tab of
// its first kStageLineMax bytes, or after exactly that many. Holds at most one
// line piece and one CR whose meaning (content, or the start of CR LF)
// depends on the next byte.
class LineBreaker {
 public:
  LineBreaker();
  // Appends the broken form of `bytes` to `out`.
  void feed(std::string_view bytes, std::string& out);
  // Appends what is still held at the end of the text.
  void finish(std::string& out);

 private:
  void breakFull(std::string& out);
  void content(char c, std::string& out);
  void contentRun(std::string_view run, std::string& out);

  std::string line_;
  bool pendingCR_ = false;
};

// The bytes STAGECOPY writes for a text, made from pieces of the text of any
// size: the same conversion and, with LongLines::Break, the same breaking of
// lines. Only the trailing spaces STAGECOPY trims from the text's last chunk
// are kept (they end no line and make no word).
class StageStream {
 public:
  explicit StageStream(LongLines longLines) : breakLines_(longLines == LongLines::Break) {}
  // Appends the staged form of the text's next piece to `out`.
  void feed(std::string_view bytes, std::string& out);
  // Appends what is still held at the end of the text.
  void finish(std::string& out);

 private:
  bool breakLines_;
  LineEnds ends_;
  LineBreaker breaker_;
  std::string converted_;
};

// Copies `vinp` to `vout`, marking its statements on `level` from `firstLine`
// (FOPEN +0, FERASE +1, FCREATE +2, the loop +4 to +14, the two FCLOSE +16, +17).
void STAGECOPY(const std::string& vinp, const std::string& vout, error::CallLevel& level,
               int firstLine, LongLines longLines = LongLines::Break);

}  // namespace tallix::app
