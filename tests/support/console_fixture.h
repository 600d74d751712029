// Fixtures of the console's tests and of the tests above it that look at
// the terminal: a console started on a ScriptedIo of a chosen size, and what
// a terminal shows after the bytes sent to it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "console/progress.h"
#include "console/screen.h"

namespace tallix::console::testing {

class ConsoleTest : public ::testing::Test {
 protected:
  void start(bool terminal, int rows = 25, int cols = 80) {
    io.outTerminal = terminal;
    io.inTerminal = terminal;
    io.errTerminal = terminal;
    io.rows = rows;
    io.cols = cols;
    startup(io);
    io.out.clear();
    io.both.clear();
  }
  void TearDown() override {
    shutdown();
    clearCancelPending();
  }
  void clearScreen() {
    SCROLL();
    SETPOS(Value::integer(0), Value::integer(0));
  }
  ScriptedIo io;
};

// What a terminal of the given size shows after the bytes sent to it: enough
// of VT100 for what the console sends (cursor moves, colours ignored, clear
// all, clear to the end of the row, CR, LF, one cell per ASCII byte).
inline std::vector<std::string> terminalShows(std::string_view bytes, int rows, int cols) {
  std::vector<std::string> grid(rows, std::string(cols, ' '));
  int r = 0, c = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char b = bytes[i];
    if (b == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
      std::string params(bytes.substr(i + 2, j - i - 2));
      char fin = bytes[j];
      if (fin == 'H') {
        size_t semi = params.find(';');
        r = std::stoi(params.substr(0, semi)) - 1;
        c = std::stoi(params.substr(semi + 1)) - 1;
        if (r >= rows || c >= cols) {
          grid.push_back("a move outside the terminal");
          return grid;
        }
      } else if (fin == 'J') {
        for (auto& row : grid) row.assign(cols, ' ');
      } else if (fin == 'K') {
        for (int k = c; k < cols; ++k) grid[r][k] = ' ';
      }
      i = j;
    } else if (b == '\r') {
      c = 0;
    } else if (b == '\n') {
      if (++r == rows) {
        grid.erase(grid.begin());
        grid.emplace_back(cols, ' ');
        r = rows - 1;
      }
    } else if (static_cast<unsigned char>(b) >= 0x20) {
      if (c < cols) grid[r][c++] = b;
    }
  }
  return grid;
}

// The model's rows from `top` on, cut to `cols`, as a terminal would show them.
inline std::vector<std::string> modelRows(int top, int rows, int cols) {
  std::vector<std::string> out;
  for (int r = top; r < top + rows; ++r) out.push_back(screen().rowText(r).substr(0, cols));
  return out;
}

class ProgressTest : public ConsoleTest {
 protected:
  // A terminal of 6 x 30 showing a few lines, the cursor after the last.
  void startWithText() {
    start(true, 6, 30);
    io.out.clear();
    clearScreen();
    QOUT("first line");
    QOUT("second line");
  }
  // No step, plan or ended step's frame left from elsewhere, nor for elsewhere.
  void SetUp() override { resetProgress(); }
  void TearDown() override {
    resetProgress();
    ConsoleTest::TearDown();
  }
  static void resetProgress() {
    progress::finish();
    progress::dropEnded();
    progress::plan(0);
  }
  std::vector<std::string> shows() { return terminalShows(io.out, 6, 30); }
};

}  // namespace tallix::console::testing
