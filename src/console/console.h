// The console layer (src/console, on os): the screen model and its terminal and
// plain backends (console.h, screen.h, io.h), key decoding and the key queue
// (keys.h), the cancel and the signals (cancel.h), the progress line and the
// phase log (progress.h, phase_log.h).
//
// The console: the in-memory screen mirrored onto the terminal, line output,
// the key queue, WAIT and ACCEPT, and the progress line (progress.h).
//
// The screen is a grid of cells (a CP437 byte and a colour attribute) with a
// cursor; text written to it follows the writing rules (BEL, BS, LF, CR, wrap
// at the right edge, scroll at the bottom). After each screen operation the
// changed cells go to the terminal in one batch (terminal backend) or the
// written bytes go out as they are (plain backend, when standard output is no
// terminal).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/value.h"

namespace tallix::console {

// A failure to set the console up; main reports it as internal error 10001
// with what() as the message ("Can't allocate console", ...).
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Io;
class Screen;

// Attaches to the terminal (or the plain backend), installs the break handling
// and raw input. Throws StartupError.
void startup();
// The same on the given streams (not owned; tests pass a ScriptedIo). Installs
// no signal handling.
void startup(Io& io);
// See cancel.h: shutdown() restores the terminal on every way out, erases the
// progress line, and ends the last row when the cursor is not at its start.
// True between start-up and shut-down.
bool started();

void SCROLL();
Value SETPOS(const Value& row, const Value& col);
void QOUT();
void QOUT(std::string_view text);
void QQOUT();
void QQOUT(std::string_view text);
void OUTERR(std::string_view text);

// Looks at the input at once (poll() does so only every few milliseconds),
// and brings the terminal up to date: a repaint after a resize, the progress
// line (progress.h).
void pollNow();
// From now on the terminal's Ctrl+C raises the break signal instead of
// arriving as a key: while the run works it may be stuck where it reads no
// keys, and a second cancel must end it at once all the same (cancel.h).
void breakKeyRaisesSignal();
// Brings the progress line up to date at once, without looking at the input:
// the last frames of the steps that ended, and the line erased when no step
// runs (progress::finish()).
void flushProgress();
// The terminal changed its size (SIGWINCH): the next poll or wait repaints
// the screen model onto it. The model keeps its start-up size; a terminal
// shorter than the model shows the rows around the cursor.
void noteResize();

// Below: what the message box needs beyond line output.

// The screen model itself. Changes take effect on the terminal at present().
Screen& screen();
// Brings the terminal up to date with the screen model (terminal backend).
void present();
// True when standard output is no terminal: the plain backend sends written
// text as it is and nothing of cell changes.
bool plainOutput();
// Under the plain backend, sends the message box's lines and button row
// where the user can see them: to standard output, or to standard error when
// only that is a terminal (standard output then goes to a file or a pipe,
// which gets nothing of the box). Nothing under the terminal backend.
void writePlainBox(std::string_view bytes);

// One answer of the message box's wait.
struct BoxEvent {
  enum class Kind { Key, Click, Cancel, End };
  Kind kind = Kind::Key;
  int code = 0;  // key code (Key)
  int row = 0;   // cell clicked with the left button (Click)
  int col = 0;
};
// Waits for a key or a left click, with mouse reporting on. Cancel when a
// cancel is pending, End when the input has ended, and End at once when the
// keys come from a terminal but no terminal shows the box (standard output
// and error both files or pipes): no one would know what to answer.
BoxEvent readBoxEvent();
// Turns mouse reporting off again and forgets unread clicks.
void endBoxInput();
// While a message box shows, the progress line is hidden: true erases it at
// once, false lets the next poll show it again.
void hideProgress(bool hidden);

namespace stmt {
// __WAIT: shows the prompt ("Press any key to continue..." when none) on a new
// line, reads one key; returns its character, or the byte 0.
std::string WAIT(std::optional<std::string_view> prompt = std::nullopt);

struct AcceptOptions {
  // Esc ends the input and ACCEPT returns nullopt (the file-name prompt uses
  // this so that the user can leave before any work file is touched).
  bool escapeLeaves = false;
};
// __ACCEPT: shows the prompt on a new line and returns the typed line (at most
// 255 bytes); nullopt only when escapeLeaves is set and Esc was pressed.
std::optional<std::string> ACCEPT(std::optional<std::string_view> prompt,
                                  AcceptOptions options = {});
}  // namespace stmt

}  // namespace tallix::console
