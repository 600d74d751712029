/*
 * Runs a modal message box on the text screen and turns keys and clicks into a 1-based button
 * number, or a code of zero or below. ALERT has layoutAlert compute the positions once, and both
 * the drawing and the click test read that layout, so they agree on where a button is. SavedScreen
 * must copy the cells before drawAlert overwrites them, and its destructor puts them back on every
 * way out of the event loop.
 */
#include "error/alert.h"

#include <algorithm>
#include <cctype>

#include "console/console.h"
#include "console/keys.h"
#include "console/screen.h"

namespace tallix::error {

namespace {

using console::Cell;
using console::Screen;

// Breaks one ";"-free line to the usable width.
void breakLine(std::string_view line, int usable, std::vector<std::string>& out) {
  const size_t u = static_cast<size_t>(std::max(usable, 1));
  // With u = 76, q is 57: a space is sought from index 57 down to 1, then from 58 up to 76, where
  // a space at 76 still leaves a full line. Index 0 is never taken, so each pass consumes text and
  // the loop ends.
  const size_t q = u * 3 / 4;
  while (line.size() > u) {
    size_t cut = std::string_view::npos;
    for (size_t p = std::min(q, line.size() - 1); p > 0; --p)
      if (line[p] == ' ') {
        cut = p;
        break;
      }
    if (cut == std::string_view::npos)
      for (size_t p = q + 1; p <= u && p < line.size(); ++p)
        if (line[p] == ' ') {
          cut = p;
          break;
        }
    if (cut == std::string_view::npos) {
      out.emplace_back(line.substr(0, u));
      line.remove_prefix(u);
    } else {
      out.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut + 1);
    }
  }
  // Runs for an empty line too, so an empty message or two semicolons in a row give a blank row.
  out.emplace_back(line);
}

// Screen::at() checks no bounds, so cells outside the grid are skipped here.
void putText(Screen& sc, int row, int col, std::string_view text, uint8_t attr) {
  if (row < 0 || row >= sc.rows()) return;
  for (size_t i = 0; i < text.size(); ++i) {
    int c = col + static_cast<int>(i);
    if (c >= 0 && c < sc.cols()) sc.at(row, c) = Cell{static_cast<uint8_t>(text[i]), attr};
  }
}

// The two spaces make a button two cells wider than its word; layoutAlert() and the click test in
// ALERT() count on that 2.
std::string buttonText(const std::string& choice) {
  return " " + choice + " ";
}

void drawButtons(Screen& sc, const AlertLayout& lay, size_t selected) {
  for (size_t i = 0; i < lay.buttons.size(); ++i)
    putText(sc, lay.buttonRow, lay.buttonCol[i], buttonText(lay.buttons[i]),
            i == selected ? console::kAttrSelected : console::kAttrBox);
}

// The cells under the box, the cursor and its shape, put back on close; the
// progress line stays hidden while the box shows.
struct SavedScreen {
  SavedScreen(Screen& screen, const AlertLayout& lay) : sc(screen) {
    console::hideProgress(true);
    top = std::max(lay.top, 0);
    left = std::max(lay.left, 0);
    bottom = std::min(lay.top + lay.height, sc.rows());
    right = std::min(lay.left + lay.width, sc.cols());
    for (int r = top; r < bottom; ++r)
      for (int c = left; c < right; ++c) cells.push_back(sc.at(r, c));
    row = sc.row();
    col = sc.col();
    shape = sc.shape();
  }
  // Cells go back in the row-by-row order they were saved in, and before present(), which must
  // find the screen without the box.
  ~SavedScreen() {
    size_t i = 0;
    for (int r = top; r < bottom; ++r)
      for (int c = left; c < right; ++c) sc.at(r, c) = cells[i++];
    sc.setCursor(row, col);
    sc.setShape(shape);
    console::endBoxInput();
    console::present();
    console::hideProgress(false);
  }
  Screen& sc;
  int top, left, bottom, right;
  std::vector<Cell> cells;
  int row, col;
  console::CursorShape shape;
};

}  // namespace

AlertLayout layoutAlert(std::string_view message, const std::vector<std::string>& choices, int rows,
                        int cols) {
  AlertLayout lay;
  const int usable = std::max(cols - 4, 1);
  for (size_t start = 0;;) {
    size_t semi = message.find(';', start);
    breakLine(message.substr(start, semi == std::string_view::npos ? semi : semi - start), usable,
              lay.lines);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  int textWidth = 0;
  for (const auto& l : lay.lines) textWidth = std::max(textWidth, static_cast<int>(l.size()));
  const int threeQuarters = usable * 3 / 4;
  // A short single line gets up to 4 more columns: on an 80-column screen the limit is 57, so 10
  // becomes 14 and 55 becomes 57.
  if (lay.lines.size() == 1 && textWidth < threeQuarters)
    textWidth = std::min(textWidth + 4, threeQuarters);

  lay.buttons = choices;
  int rowWidth = 0;
  for (const auto& c : choices) rowWidth += static_cast<int>(c.size()) + 2;
  if (!choices.empty()) rowWidth += 2 * static_cast<int>(choices.size() - 1);

  lay.width = std::max(textWidth, std::min(rowWidth, usable)) + 4;
  // Four rows besides the text: a blank one above it, one below it, the buttons and a blank bottom
  // row.
  lay.height = std::min(static_cast<int>(lay.lines.size()) + 4, rows);
  lay.top = (rows - lay.height) / 2;
  lay.left = (cols - lay.width) / 2;
  lay.buttonRow = lay.top + lay.height - 2;
  // Quit, Retry and Default take 6 + 7 + 9 cells and two gaps of 2, so 26; in a box 38 wide at
  // column 21 they start at columns 27, 35 and 44.
  int col = lay.left + (lay.width - rowWidth) / 2;
  for (const auto& c : choices) {
    lay.buttonCol.push_back(col);
    col += static_cast<int>(c.size()) + 4;
  }
  return lay;
}

void drawAlert(Screen& sc, const AlertLayout& lay, size_t selected) {
  for (int r = lay.top; r < lay.top + lay.height; ++r)
    putText(sc, r, lay.left, std::string(static_cast<size_t>(lay.width), ' '), console::kAttrBox);
  for (size_t i = 0; i < lay.lines.size(); ++i) {
    int row = lay.top + 1 + static_cast<int>(i);
    // When the height was cut to the screen's rows, lines that would reach the button row are left
    // out.
    if (row >= lay.buttonRow) break;
    const std::string& l = lay.lines[i];
    putText(sc, row, lay.left + (lay.width - static_cast<int>(l.size())) / 2, l, console::kAttrBox);
  }
  drawButtons(sc, lay, selected);
}

int ALERT(std::string_view message, const std::vector<std::string>& givenChoices) {
  std::vector<std::string> choices = givenChoices;
  // At least one button keeps the modulo by n below defined.
  if (choices.empty()) choices.push_back("Ok");
  Screen& sc = console::screen();
  AlertLayout lay = layoutAlert(message, choices, sc.rows(), sc.cols());

  SavedScreen saved(sc, lay);
  size_t selected = 0;
  drawAlert(sc, lay, selected);
  sc.setShape(console::CursorShape::Hidden);
  console::present();
  if (console::plainOutput()) {
    std::string text;
    for (const auto& l : lay.lines) text += "\r\n" + l;
    text += "\r\n";
    for (size_t i = 0; i < choices.size(); ++i) {
      if (i) text += "  ";
      text += buttonText(choices[i]);
    }
    console::writePlainBox(text);
  }

  const size_t n = choices.size();
  for (;;) {
    console::BoxEvent ev = console::readBoxEvent();
    switch (ev.kind) {
      case console::BoxEvent::Kind::Cancel:
        return kAlertCancelled;
      case console::BoxEvent::Kind::End:
        return kAlertInputEnded;
      case console::BoxEvent::Kind::Click:
        // A click in the gap between buttons or on another row matches nothing, and the wait goes
        // on.
        if (ev.row == lay.buttonRow)
          for (size_t i = 0; i < n; ++i)
            if (ev.col >= lay.buttonCol[i] &&
                ev.col < lay.buttonCol[i] + static_cast<int>(choices[i].size()) + 2)
              return static_cast<int>(i) + 1;
        continue;
      case console::BoxEvent::Kind::Key:
        break;
    }
    const int k = ev.code;
    if (k == console::kKeyEnter || k == console::kKeySpace) return static_cast<int>(selected) + 1;
    if (k == console::kKeyEsc) return kAlertEsc;
    size_t before = selected;
    if (k == console::kKeyRight || k == console::kKeyTab) {
      selected = (selected + 1) % n;
    } else if (k == console::kKeyLeft || k == console::kKeyShiftTab) {
      // Adding n first keeps the unsigned value from wrapping at button 0.
      selected = (selected + n - 1) % n;
    } else if (k > 32 && k <= 255) {
      // The range check above keeps the argument within what tolower() accepts.
      int lower = std::tolower(static_cast<unsigned char>(k));
      for (size_t i = 0; i < n; ++i)
        if (!choices[i].empty() && std::tolower(static_cast<unsigned char>(choices[i][0])) == lower)
          return static_cast<int>(i) + 1;
    }
    if (selected != before) {
      drawButtons(sc, lay, selected);
      console::present();
    }
  }
}

}  // namespace tallix::error
