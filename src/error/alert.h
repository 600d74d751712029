// The message box the default handler asks the user with: message lines and a
// row of buttons in a red box centred on the screen, chosen by keys or a left
// click. The cells under the box, the cursor position and its shape are put
// back when it closes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallix::console {
class Screen;
}

namespace tallix::error {

// Where the box and its parts stand on a screen of the given size. Rows and
// columns may lie outside the screen when it is narrower than the box.
struct AlertLayout {
  std::vector<std::string> lines;  // the message broken into lines
  int top = 0;
  int left = 0;
  int height = 0;
  int width = 0;
  int buttonRow = 0;
  std::vector<int> buttonCol;  // first cell of each " text " button
  std::vector<std::string> buttons;
};

// The message is split at ";"; a line wider than the usable width (screen
// width - 4) is broken at the last space within three quarters of it, else at
// the first space within it, else hard.
AlertLayout layoutAlert(std::string_view message, const std::vector<std::string>& choices, int rows,
                        int cols);

// Draws the box into the screen model with button `selected` (from 0) marked.
void drawAlert(console::Screen& sc, const AlertLayout& lay, size_t selected);

// ALERT results besides the 1-based choice.
inline constexpr int kAlertEsc = 0;
inline constexpr int kAlertCancelled = -1;   // a cancel is pending
inline constexpr int kAlertInputEnded = -2;  // the input has ended

// Shows the box and waits for a choice: Enter or Space choose the selected
// button, Right/Tab and Left/Shift+Tab move the selection round, a letter
// chooses the first button starting with it (any case), a left click chooses
// a button, Esc closes the box with 0.
int ALERT(std::string_view message, const std::vector<std::string>& choices);

}  // namespace tallix::error
