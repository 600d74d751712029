/*
 * Applies a stream of bytes to the grid of cells. write() gathers printable bytes into runs and
 * handles the control bytes itself; putRun() stores a run in the current colour, and settleRow()
 * scrolls when the cursor has gone below the last row. The pending run is flushed before each
 * control byte, because the cursor moves only when a run is stored.
 */
#include "console/screen.h"

#include <algorithm>

namespace tallix::console {

namespace {

constexpr uint8_t kBel = 0x07;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;

}  // namespace

Screen::Screen(int rows, int cols)
    : rows_(std::max(rows, 1)),
      cols_(std::max(cols, 1)),
      cells_(static_cast<size_t>(rows_) * cols_, Cell{' ', kAttrNormal}) {}

void Screen::clear() {
  std::fill(cells_.begin(), cells_.end(), Cell{' ', colour_});
}

void Screen::scrollUp(int n) {
  if (n <= 0) return;
  // Capped so that the shift stays within the cells; n equal to rows_ blanks the whole screen.
  n = std::min(n, rows_);
  auto shift = static_cast<std::ptrdiff_t>(n) * cols_;
  std::move(cells_.begin() + shift, cells_.end(), cells_.begin());
  std::fill(cells_.end() - shift, cells_.end(), Cell{' ', colour_});
}

// A cursor past the last row scrolls the screen by the rows it went past.
void Screen::settleRow() {
  if (row_ >= rows_) {
    scrollUp(row_ - (rows_ - 1));
    row_ = rows_ - 1;
    col_ = 0;
  }
}

// Puts printable bytes from the cursor on; the run never passes the row's end.
void Screen::putRun(std::string_view run) {
  for (char c : run) at(row_, col_++) = Cell{static_cast<uint8_t>(c), colour_};
  // The wrap comes as soon as the last column is filled, so a full row followed by CR LF leaves an
  // empty row after it.
  if (col_ >= cols_) {
    col_ = 0;
    ++row_;
    settleRow();
  }
}

int Screen::write(std::string_view bytes) {
  row_ = std::clamp(row_, 0, rows_ - 1);
  col_ = std::clamp(col_, 0, cols_ - 1);
  int bells = 0;
  size_t runStart = 0;
  size_t runLen = 0;
  auto flush = [&] {
    if (runLen) putRun(bytes.substr(runStart, runLen));
    runLen = 0;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    switch (b) {
      case kBel:
        flush();
        ++bells;
        break;
      case kBs:
        flush();
        if (col_ > 0) {
          --col_;
        } else if (row_ > 0) {
          --row_;
          col_ = cols_ - 1;
        } else {
          // Leaves the switch: in the top left corner there is no cell to step back to, and
          // nothing is erased.
          break;
        }
        at(row_, col_) = Cell{' ', colour_};
        break;
      case kCr:
        flush();
        col_ = 0;
        if (i + 1 < bytes.size() && static_cast<uint8_t>(bytes[i + 1]) == kLf) {
          // The result is the same as for a LF met on its own, so a pair split between two calls
          // comes out alike.
          ++i;
          ++row_;
          settleRow();
        }
        break;
      case kLf:
        flush();
        col_ = 0;
        ++row_;
        settleRow();
        break;
      default:
        if (runLen == 0) runStart = i;
        ++runLen;
        // col_ still stands where the run starts, so the sum is the column after it. With 80
        // columns and col_ at 78, the second byte makes 80 and flushes, which keeps putRun()
        // within the row.
        if (col_ + static_cast<int>(runLen) >= cols_ || runLen == kMaxRun) flush();
        break;
    }
  }
  flush();
  return bells;
}

std::string Screen::rowText(int row) const {
  std::string s;
  s.reserve(cols_);
  for (int c = 0; c < cols_; ++c) s += static_cast<char>(at(row, c).ch);
  return s;
}

}  // namespace tallix::console
