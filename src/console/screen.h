// The in-memory text screen: a grid of cells with a cursor, written by the
// console's writing rules. Knows nothing of terminals; the backends mirror it.
//
// Invariants:
// - rows() >= 1 and cols() >= 1; cells are stored row by row.
// - The cursor may stand outside the grid (SETPOS accepts any position); write()
//   moves it back to the last row or column before the first byte.
// - After write() the cursor is inside the grid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallix::console {

// One character cell: a CP437 byte and a colour attribute (low nibble the
// foreground, high nibble the background, bit 3 of each the bright variant).
struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

enum class CursorShape { Normal, Hidden };

// Attributes the system uses: "W/N", "W+/R", "W+/B".
inline constexpr uint8_t kAttrNormal = 0x07;
inline constexpr uint8_t kAttrBox = 0x4F;
inline constexpr uint8_t kAttrSelected = 0x1F;

class Screen {
 public:
  Screen(int rows = 25, int cols = 80);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  Cell& at(int row, int col) { return cells_[static_cast<size_t>(row) * cols_ + col]; }
  const Cell& at(int row, int col) const { return cells_[static_cast<size_t>(row) * cols_ + col]; }

  int row() const { return row_; }
  int col() const { return col_; }
  void setCursor(int row, int col) {
    row_ = row;
    col_ = col;
  }
  CursorShape shape() const { return shape_; }
  void setShape(CursorShape s) { shape_ = s; }

  // The colour text is written and cleared in.
  uint8_t colour() const { return colour_; }

  // Every cell becomes a space in the current colour; the cursor stays.
  void clear();
  // Writes text by the writing rules (BEL, BS, LF, CR, CR LF, wrap, scroll),
  // printable bytes in runs of at most kMaxRun. Returns the number of bells.
  int write(std::string_view bytes);
  // Moves every row up by n; the new bottom rows are blank.
  void scrollUp(int n);

  // The bytes of one row, for snapshots.
  std::string rowText(int row) const;

  static constexpr size_t kMaxRun = 512;

 private:
  void putRun(std::string_view run);
  void settleRow();

  int rows_;
  int cols_;
  std::vector<Cell> cells_;
  int row_ = 0;
  int col_ = 0;
  CursorShape shape_ = CursorShape::Normal;
  uint8_t colour_ = kAttrNormal;
};

}  // namespace tallix::console
