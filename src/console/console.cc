#include "console/console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "console/cancel.h"
#include "console/io.h"
#include "console/keys.h"
#include "console/progress.h"
#include "console/screen.h"
#include "os/codepage.h"

namespace tallix::console {

namespace {

// Terminal output sequences (VT100 / ANSI / xterm), the only ones the console sends:
//   ESC [ <row> ; <col> H                  cursor to a cell (1-based)
//   ESC [ 0 ; <fg> ; <bg> m                colours (fg 30..37 / 90..97, bg 40..47 / 100..107)
//   ESC [ 0 m                              default colours
//   ESC [ 2 J                              clear the whole terminal (repaint after a resize)
//   ESC [ K                                clear to the end of the row (the progress line)
//   ESC [ ? 25 h / ESC [ ? 25 l            cursor shown / hidden
//   ESC [ ? 1000 h ESC [ ? 1006 h          mouse button reporting on, SGR coordinates
//   ESC [ ? 1006 l ESC [ ? 1000 l          mouse reporting off
//   BEL                                    the bell
//   CR LF                                  at the end, when the cursor is not at a row's start
constexpr std::string_view kSeqCsi = "\x1b[";
constexpr std::string_view kSeqClearAll = "\x1b[2J";
constexpr std::string_view kSeqClearToEnd = "\x1b[K";
constexpr std::string_view kSeqCursorShow = "\x1b[?25h";
constexpr std::string_view kSeqCursorHide = "\x1b[?25l";
constexpr std::string_view kSeqMouseOn = "\x1b[?1000h\x1b[?1006h";
constexpr std::string_view kSeqMouseOff = "\x1b[?1006l\x1b[?1000l";
constexpr std::string_view kSeqColourReset = "\x1b[0m";
constexpr std::string_view kSeqBell = "\a";

// Attribute colour numbers (blue = 1, red = 4) to ANSI colour numbers (red = 1, blue = 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Unchanged cells resent rather than skipped with a cursor move.
constexpr int kMaxResend = 4;
// How long a lone ESC waits for the rest of a sequence.
constexpr int kEscWaitMs = 50;
// Input bytes read ahead of the key queue while it is full; more wait in the
// system's buffer.
constexpr size_t kHeldInputBytes = 4096;
// Longest single wait for input, so that a break signal is seen soon.
constexpr int kWaitSliceMs = 100;
// poll() looks at the input at most this often.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr unsigned kPollClockEvery = 16;
// The progress line changes its share at most this often; a new step shows at once.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;

struct State {
  std::unique_ptr<Io> owned;
  Io* io = nullptr;  // null before start-up and after shut-down
  bool plain = true;
  bool utf8 = true;
  bool outTerminal = false;
  bool errTerminal = false;
  bool inTerminal = false;
  // Plain backend with standard output no terminal and standard error one
  // that takes sequences: the progress line goes to standard error.
  bool errLine = false;
  // Plain backend with standard output no terminal: the message box goes to
  // standard error when that is a terminal (boxOnErr); with neither a
  // terminal while the keys come from one, no one sees it (boxUnseen).
  bool boxOnErr = false;
  bool boxUnseen = false;
  Screen screen;

  // What the terminal shows, so that only changes are sent. `shown` holds the
  // model's cells as last sent, in model coordinates; only the rows from
  // viewTop on that fit the terminal are on it.
  std::vector<Cell> shown;
  bool shownValid = false;
  int termRows = 0;  // the terminal's size now; the model keeps its own
  int termCols = 0;
  int viewTop = 0;   // model row on the terminal's first row (keeps the cursor in view)
  int termRow = -1;  // terminal cursor, in terminal rows and columns, -1 when unknown
  int termCol = -1;
  int termAttr = -1;
  int termShape = -1;
  int bells = 0;
  bool mouse = false;
  // Plain backend: the last byte sent to a terminal left its cursor at the
  // start of a row.
  bool plainAtRowStart = true;

  // The progress line on the terminal's last row (or on standard error): its
  // text ("" when not shown), the step it shows (0: an ended step's last
  // frame), the row it stands on, and whether a message box keeps it hidden.
  std::string overlay;
  uint64_t overlaySerial = 0;
  int overlayRow = -1;
  bool overlayHidden = false;
  Clock::time_point overlayAt{};

  KeyDecoder decoder;
  KeyQueue queue;
  std::deque<InputEvent> clicks;
  bool wantClicks = false;
  bool inputEnded = false;
  bool flushDue = false;  // decode an unfinished sequence as it stands
  Clock::time_point lastByte{};
  unsigned pollCalls = 0;
  Clock::time_point lastLook{};
};

State& st() {
  static State s;
  return s;
}

void appendNumber(std::string& out, int n) {
  out += std::to_string(n);
}

void appendMove(std::string& out, int row, int col) {
  out += kSeqCsi;
  appendNumber(out, row + 1);
  out += ';';
  appendNumber(out, col + 1);
  out += 'H';
}

void appendColour(std::string& out, uint8_t attr) {
  int fg = attr & 0x0F;
  int bg = (attr >> 4) & 0x0F;
  out += kSeqCsi;
  out += "0;";
  appendNumber(out, (fg & 8 ? 90 : 30) + kAnsiColour[fg & 7]);
  out += ';';
  appendNumber(out, (bg & 8 ? 100 : 40) + kAnsiColour[bg & 7]);
  out += 'm';
}

void appendGlyph(std::string& out, uint8_t ch, bool utf8) {
  if (utf8) {
    os::appendUtf8(out, os::cp437ToUnicode(ch));
  } else if (ch == 0) {
    out += ' ';
  } else if (ch < 0x20 || ch == 0x7F) {
    out += '?';
  } else {
    out += static_cast<char>(ch);
  }
}

std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onResize(int) {
  g_resized.store(true, std::memory_order_relaxed);
}

// The model row shown on the terminal's first row: 0 unless the terminal is
// shorter than the model, then as little scrolled as keeps the cursor in view.
int viewTopFor(const State& s) {
  const Screen& sc = s.screen;
  if (s.termRows >= sc.rows()) return 0;
  const int cursor = std::clamp(sc.row(), 0, sc.rows() - 1);
  int top = std::clamp(s.viewTop, 0, sc.rows() - s.termRows);
  if (cursor < top) top = cursor;
  if (cursor >= top + s.termRows) top = cursor - s.termRows + 1;
  return top;
}

// The terminal row and column the screen cursor stands on.
std::pair<int, int> cursorCell(const State& s) {
  const Screen& sc = s.screen;
  return {std::clamp(sc.row(), 0, sc.rows() - 1) - s.viewTop,
          std::clamp(sc.col(), 0, std::min(sc.cols(), s.termCols) - 1)};
}

void placeCursor(State& s, std::string& out) {
  auto [row, col] = cursorCell(s);
  if (row != s.termRow || col != s.termCol) {
    appendMove(out, row, col);
    s.termRow = row;
    s.termCol = col;
  }
}

void appendCell(State& s, std::string& out, const Cell& cell) {
  if (cell.attr != s.termAttr) {
    appendColour(out, cell.attr);
    s.termAttr = cell.attr;
  }
  appendGlyph(out, cell.ch, s.utf8);
}

// Sends the changed cells, the bells, the cursor position and shape as one
// batch. Only the part of the model that fits the terminal goes out, and
// nothing of the row the progress line holds.
void presentTerminal(State& s) {
  const Screen& sc = s.screen;
  size_t total = static_cast<size_t>(sc.rows()) * sc.cols();
  if (s.shown.size() != total) {
    s.shown.assign(total, Cell{});
    s.shownValid = false;
  }
  const int top = viewTopFor(s);
  if (top != s.viewTop) {
    s.viewTop = top;
    s.shownValid = false;
  }
  const int visRows = std::min(sc.rows() - s.viewTop, s.termRows);
  const int visCols = std::min(sc.cols(), s.termCols);
  std::string out;
  for (int tr = 0; tr < visRows; ++tr) {
    if (!s.overlay.empty() && tr == s.overlayRow) continue;
    const int r = s.viewTop + tr;
    for (int c = 0; c < visCols; ++c) {
      size_t i = static_cast<size_t>(r) * sc.cols() + c;
      const Cell& cell = sc.at(r, c);
      if (s.shownValid && s.shown[i] == cell) continue;
      if (tr == s.termRow && s.termCol >= 0 && c > s.termCol && c - s.termCol <= kMaxResend) {
        // A few unchanged cells cost less than a cursor move.
        for (int k = s.termCol; k < c; ++k) appendCell(s, out, sc.at(r, k));
      } else if (tr != s.termRow || c != s.termCol) {
        appendMove(out, tr, c);
      }
      appendCell(s, out, cell);
      s.shown[i] = cell;
      s.termRow = tr;
      s.termCol = c + 1 < s.termCols ? c + 1 : -1;  // the last column leaves it unsure
    }
  }
  s.shownValid = true;
  for (; s.bells > 0; --s.bells) out += kSeqBell;
  placeCursor(s, out);
  int shape = static_cast<int>(sc.shape());
  if (shape != s.termShape) {
    out += sc.shape() == CursorShape::Hidden ? kSeqCursorHide : kSeqCursorShow;
    s.termShape = shape;
  }
  if (!out.empty()) s.io->writeOut(out);
}

// Clears the terminal and paints the model on it anew.
void paintAll(State& s) {
  std::string out;
  out += kSeqColourReset;
  out += kSeqClearAll;
  s.io->writeOut(out);
  s.termAttr = -1;
  s.termRow = s.termCol = -1;
  s.overlay.clear();
  s.shownValid = false;
  presentTerminal(s);
}

// A resize: the terminal's new size, and the model painted onto it.
void repaint(State& s) {
  auto [rows, cols] = s.io->terminalSize();
  if (rows <= 0 || cols <= 0) return;
  s.termRows = rows;
  s.termCols = cols;
  paintAll(s);
}

std::string outputRestoreBytes() {
  std::string b;
  b += kSeqMouseOff;
  b += kSeqColourReset;
  b += kSeqCursorShow;
  return b;
}

// Takes the progress line off the terminal: its row shows the model's cells
// again (blank beyond the model).
void eraseOverlay(State& s) {
  if (s.overlay.empty()) return;
  const Screen& sc = s.screen;
  const int tr = s.overlayRow;
  const int r = s.viewTop + tr;
  s.overlay.clear();
  std::string out;
  appendMove(out, tr, 0);
  int painted = 0;
  if (r < sc.rows()) {
    painted = std::min(sc.cols(), s.termCols);
    for (int c = 0; c < painted; ++c) {
      appendCell(s, out, sc.at(r, c));
      s.shown[static_cast<size_t>(r) * sc.cols() + c] = sc.at(r, c);
    }
  }
  if (painted < s.termCols) {
    out += kSeqColourReset;
    out += kSeqClearToEnd;
    s.termAttr = -1;
  }
  s.termRow = tr;
  s.termCol = painted < s.termCols ? painted : -1;
  placeCursor(s, out);
  s.io->writeOut(out);
  s.io->setOutputRestore(outputRestoreBytes());
}

// Shows the progress line on the terminal's last row, in the normal colour,
// and puts the cursor back. Should the process die, the restore bytes clear
// the row.
void drawOverlay(State& s, const std::string& text, uint64_t serial) {
  const int tr = s.termRows - 1;
  std::string out;
  appendMove(out, tr, 0);
  appendColour(out, kAttrNormal);
  s.termAttr = kAttrNormal;
  // Never the last column, whose writing leaves the terminal's cursor unsure.
  out.append(text, 0, std::min(text.size(), static_cast<size_t>(s.termCols - 1)));
  out += kSeqClearToEnd;
  s.termRow = s.termCol = -1;
  placeCursor(s, out);
  s.io->writeOut(out);
  if (s.overlay.empty()) {
    std::string restore = outputRestoreBytes();
    appendMove(restore, tr, 0);
    restore += kSeqClearToEnd;
    s.io->setOutputRestore(restore);
  }
  s.overlay = text;
  s.overlaySerial = serial;
  s.overlayRow = tr;
  s.overlayAt = Clock::now();
}

// The progress line on standard error: a carriage return, the line (never
// to the last column, where it could wrap), the rest of the row cleared.
constexpr std::string_view kSeqErrLineErase = "\r\x1b[K";

void eraseErrLine(State& s) {
  if (s.overlay.empty()) return;
  s.overlay.clear();
  s.io->writeErr(kSeqErrLineErase);
  s.io->setErrorRestore({});
}

void drawErrLine(State& s, const std::string& text, uint64_t serial) {
  int cols = s.io->errorTerminalSize().second;
  if (cols <= 0) cols = 80;
  std::string out = "\r";
  out.append(text, 0, std::min(text.size(), static_cast<size_t>(std::max(cols - 1, 0))));
  out += kSeqClearToEnd;
  s.io->writeErr(out);
  if (s.overlay.empty()) s.io->setErrorRestore(kSeqErrLineErase);
  s.overlay = text;
  s.overlaySerial = serial;
  s.overlayAt = Clock::now();
}

// Takes the progress line off wherever it shows.
void eraseLine(State& s) {
  if (s.errLine)
    eraseErrLine(s);
  else if (!s.plain)
    eraseOverlay(s);
}

void drawLine(State& s, const std::string& text, uint64_t serial) {
  if (s.errLine)
    drawErrLine(s, text, serial);
  else
    drawOverlay(s, text, serial);
}

// Brings the progress line up to date: the last frames of the steps that
// ended since, then the current step, a new one at once, a new share at most
// every kProgressInterval. It stays off while a message box shows; on the
// terminal also on one of one row and while the cursor stands on the last
// row; on standard error while the text there has not ended its row.
void updateProgress(State& s) {
  if (s.plain && !s.errLine) {
    progress::dropEnded();
    return;
  }
  const bool wanted =
      !s.overlayHidden &&
      (s.errLine ? s.plainAtRowStart : s.termRows >= 2 && cursorCell(s).first != s.termRows - 1);
  std::string ended;
  while (progress::takeEnded(&ended))
    if (wanted) drawLine(s, ended, 0);
  if (!wanted || progress::words().empty()) {
    eraseLine(s);
    return;
  }
  std::string text = progress::text();
  const bool sameStep = !s.overlay.empty() && s.overlaySerial == progress::serial();
  if (sameStep && text == s.overlay) return;
  if (sameStep && Clock::now() - s.overlayAt < kProgressInterval) return;
  drawLine(s, text, progress::serial());
}

// The process was stopped and continued: the terminal shows what the shell
// wrote meanwhile and got the undo bytes (cursor shown, mouse reporting off,
// the progress line erased). Everything is sent anew, as after a resize.
void takeTerminalBack(State& s) {
  if (s.errLine) {
    s.overlay.clear();
    return;
  }
  if (s.plain) return;
  s.termShape = -1;
  if (s.mouse) s.io->writeOut(kSeqMouseOn);
  repaint(s);
}

// What the terminal needs between keys and while the run works: a repaint
// after a resize or a stop, the progress line.
void serviceTerminal(State& s) {
  if (!s.io) return;
  if (s.io->resumed()) takeTerminalBack(s);
  if (s.plain && !s.errLine) return;
  if (!s.plain && g_resized.exchange(false, std::memory_order_relaxed)) repaint(s);
  if (!cancelPending()) updateProgress(s);
}

// Plain backend: notes where bytes sent to a terminal left its cursor.
void notePlainBytes(State& s, std::string_view bytes) {
  if (!bytes.empty()) s.plainAtRowStart = bytes.back() == '\n' || bytes.back() == '\r';
}

// Text through the writing rules, then the terminal brought up to date.
void emitText(std::string_view bytes) {
  State& s = st();
  int bells = s.screen.write(bytes);
  if (!s.io) return;
  if (s.plain) {
    s.io->writeOut(bytes);
    if (s.outTerminal) notePlainBytes(s, bytes);
    return;
  }
  s.bells += bells;
  presentTerminal(s);
}

int toCoordinate(const Value& v) {
  double d = v.asDouble();
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  d = std::clamp(d, static_cast<double>(std::numeric_limits<int>::min() / 2),
                 static_cast<double>(std::numeric_limits<int>::max() / 2));
  return static_cast<int>(d);
}

// Sets the cancel flag for a cancel key. The first also lets the terminal's
// Ctrl+C raise the break signal from now on: a second one then ends the
// process at once, even while the run is stuck where it reads no keys.
void cancelByKey(State& s) {
  if (cancelPending()) return;
  setCancelPending();
  if (s.io) s.io->breakKeyAsSignal();
}

// Routes one decoded event: cancel keys set the flag, other keys are queued,
// clicks are kept only while the message box wants them.
void route(State& s, const InputEvent& e) {
  if (e.kind == InputEvent::Kind::Click) {
    if (s.wantClicks && s.clicks.size() < KeyQueue::kSlots) s.clicks.push_back(e);
    return;
  }
  if (e.code == kKeyBreak || e.code == kKeyAltC) {
    cancelByKey(s);
    return;
  }
  s.queue.push(e.code);
}

// Reads input bytes into the decoder, waiting at most timeoutMs. When an
// unfinished sequence got no continuation in time, or the input ended, it is
// decoded as it stands.
void readMore(State& s, int timeoutMs) {
  if (!s.io || s.inputEnded) return;
  bool escWait = s.decoder.hasPending();  // only unfinished sequences remain
  if (escWait && timeoutMs != 0) timeoutMs = kEscWaitMs;
  std::string buf;
  switch (s.io->read(buf, timeoutMs)) {
    case Io::ReadStatus::Data:
      s.decoder.feed(buf);
      s.lastByte = Clock::now();
      break;
    case Io::ReadStatus::Timeout:
      if (escWait &&
          (timeoutMs != 0 || Clock::now() - s.lastByte >= std::chrono::milliseconds(kEscWaitMs)))
        s.flushDue = true;
      break;
    case Io::ReadStatus::End:
      s.inputEnded = true;
      s.flushDue = true;
      break;
  }
}

// The next event from the bytes read so far. Bytes are decoded only as the
// waits ask for keys, so that keys typed ahead are not lost to a full queue.
std::optional<InputEvent> nextEvent(State& s) {
  if (auto e = s.decoder.next()) return e;
  if (!s.flushDue) return std::nullopt;
  if (!s.inputEnded) s.flushDue = false;
  return s.decoder.flush();
}

// The common wait of WAIT and ACCEPT: the oldest key, or nullopt when a cancel
// is pending. The end of the input counts as the break.
std::optional<int> waitKey() {
  State& s = st();
  for (;;) {
    if (cancelPending()) return std::nullopt;
    if (auto k = s.queue.pop()) return k;
    if (auto e = nextEvent(s)) {
      route(s, *e);
      continue;
    }
    if (!s.io) return std::nullopt;
    if (s.inputEnded) {
      setCancelPending();
      return std::nullopt;
    }
    serviceTerminal(s);
    readMore(s, kWaitSliceMs);
  }
}

void setMouse(State& s, bool on) {
  // Reports go to the terminal's input: only useful when that is ours.
  if (s.mouse == on || !s.io || s.plain || !s.inTerminal) return;
  s.io->writeOut(on ? kSeqMouseOn : kSeqMouseOff);
  s.mouse = on;
}

void start(State& s, Io& io) {
  const bool outTerminal = io.outputIsTerminal();
  // A terminal that takes no cursor or colour sequences gets the plain bytes.
  bool plain = !outTerminal || !io.terminalCapable();
  int rows = 25;
  int cols = 80;
  if (outTerminal) {
    auto [r, c] = io.terminalSize();
    if (!plain && (r <= 0 || c <= 0)) throw StartupError("Can't allocate console");
    if (r > 0 && c > 0) {
      rows = r;
      cols = c;
    }
  }
  if (!io.outputOpen()) throw StartupError("Can't allocate console (output)");
  if (!io.enterRawMode()) throw StartupError("Can't allocate console (input)");
  s.io = &io;
  s.plain = plain;
  s.utf8 = io.utf8();
  s.outTerminal = outTerminal;
  s.errTerminal = io.errorIsTerminal();
  s.inTerminal = io.inputIsTerminal();
  s.errLine = plain && !outTerminal && s.errTerminal && io.terminalCapable();
  s.boxOnErr = !outTerminal && s.errTerminal;
  s.boxUnseen = !outTerminal && !s.errTerminal && s.inTerminal;
  s.screen = Screen(rows, cols);
  s.shown.assign(static_cast<size_t>(rows) * cols, Cell{});
  s.shownValid = false;
  s.termRows = rows;
  s.termCols = cols;
  s.viewTop = 0;
  s.termRow = s.termCol = s.termAttr = s.termShape = -1;
  s.bells = 0;
  s.mouse = false;
  s.plainAtRowStart = true;
  s.overlay.clear();
  s.overlayRow = -1;
  s.overlayHidden = false;
  s.decoder = KeyDecoder(io.inputIsTerminal(), s.utf8);
  s.queue.clear();
  s.clicks.clear();
  s.wantClicks = false;
  s.inputEnded = false;
  s.flushDue = false;
  s.pollCalls = 0;
  if (!plain) io.setOutputRestore(outputRestoreBytes());
}

}  // namespace

void startup() {
  State& s = st();
  shutdown();
  installBreakSignals();
  struct sigaction sa {};
  sa.sa_handler = onResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // a wait for input (poll) wakes up all the same
  ::sigaction(SIGWINCH, &sa, nullptr);
  s.owned = std::make_unique<PosixIo>();
  start(s, *s.owned);
}

void startup(Io& io) {
  shutdown();
  start(st(), io);
}

void shutdown() {
  State& s = st();
  if (!s.io) return;
  setMouse(s, false);
  // The shell's prompt is to start on a row of its own.
  constexpr std::string_view kRowEnd = "\r\n";
  if (!s.plain) {
    eraseOverlay(s);
    presentTerminal(s);
    std::string out;
    out += kSeqColourReset;
    out += kSeqCursorShow;
    if (s.termCol != 0) out += kRowEnd;
    s.io->writeOut(out);
    s.io->setOutputRestore({});
  } else {
    eraseLine(s);
    if (!s.plainAtRowStart) {
      if (s.outTerminal)
        s.io->writeOut(kRowEnd);
      else if (s.errTerminal)
        s.io->writeErr(kRowEnd);
    }
  }
  s.io->leaveRawMode();
  s.io = nullptr;
  s.owned.reset();
}

bool started() {
  return st().io != nullptr;
}

Screen& screen() {
  return st().screen;
}

void present() {
  State& s = st();
  if (s.io && !s.plain) presentTerminal(s);
}

bool plainOutput() {
  return st().io && st().plain;
}

void writePlainBox(std::string_view bytes) {
  State& s = st();
  if (!s.io || !s.plain) return;
  if (s.boxOnErr) {
    s.io->writeErr(bytes);
    notePlainBytes(s, bytes);
    return;
  }
  s.io->writeOut(bytes);
  if (s.outTerminal) notePlainBytes(s, bytes);
}

void writeError(std::string_view bytes) {
  State& s = st();
  if (!s.io) {
    PosixIo().writeErr(bytes);
    return;
  }
  bool mirrored = !s.plain && s.errTerminal;
  if (!s.plain) {
    eraseOverlay(s);
    presentTerminal(s);
    if (mirrored && s.termAttr != s.screen.colour()) {
      std::string c;
      appendColour(c, s.screen.colour());
      s.io->writeOut(c);
      s.termAttr = s.screen.colour();
    }
  } else if (s.errLine) {
    eraseErrLine(s);
  }
  s.io->writeErr(bytes);
  if (s.plain && s.errTerminal) notePlainBytes(s, bytes);
  if (mirrored) {
    // The terminal showed the text at its cursor: follow it in the screen so
    // that later output continues after it.
    s.screen.write(bytes);
    if (s.termRows != s.screen.rows() || s.termCols != s.screen.cols() || s.viewTop != 0) {
      // It wrapped and scrolled otherwise than the model did.
      paintAll(s);
      return;
    }
    for (int r = 0; r < s.screen.rows(); ++r)
      for (int c = 0; c < s.screen.cols(); ++c)
        s.shown[static_cast<size_t>(r) * s.screen.cols() + c] = s.screen.at(r, c);
    s.termRow = s.screen.row();
    s.termCol = s.screen.col();
  }
}

void poll() {
  State& s = st();
  if (++s.pollCalls % kPollClockEvery != 0) return;
  auto now = Clock::now();
  if (now - s.lastLook < kPollInterval) return;
  s.lastLook = now;
  pollNow();
}

void pollNow() {
  State& s = st();
  if (!s.io) return;
  // Keys are taken only as far as the queue has room; the rest wait undecoded
  // (a bounded amount here, the rest in the system's buffer) for the waits
  // that consume them. A cancel key among them acts at once all the same.
  if (s.decoder.pendingBytes() < kHeldInputBytes) readMore(s, 0);
  while (s.queue.size() + 1 < KeyQueue::kSlots) {
    auto e = nextEvent(s);
    if (!e) break;
    route(s, *e);
  }
  if (s.decoder.holdsBreak()) cancelByKey(s);
  serviceTerminal(s);
}

void breakKeyRaisesSignal() {
  if (State& s = st(); s.io) s.io->breakKeyAsSignal();
}

void noteResize() {
  g_resized.store(true, std::memory_order_relaxed);
}

void hideProgress(bool hidden) {
  State& s = st();
  s.overlayHidden = hidden;
  if (hidden && s.io) eraseLine(s);
}

void flushProgress() {
  State& s = st();
  if (s.io && !cancelPending()) updateProgress(s);
}

void SCROLL() {
  State& s = st();
  s.screen.clear();
  present();
}

Value SETPOS(const Value& row, const Value& col) {
  if (row.isNumber() && col.isNumber()) {
    st().screen.setCursor(toCoordinate(row), toCoordinate(col));
    present();
  }
  return row;
}

void QOUT() {
  emitText("\r\n");
}

void QOUT(std::string_view text) {
  std::string t = "\r\n";
  t += text;
  emitText(t);
}

void QQOUT() {}

void QQOUT(std::string_view text) {
  if (!text.empty()) emitText(text);
}

void OUTERR(std::string_view text) {
  writeError(text);
}

BoxEvent readBoxEvent() {
  State& s = st();
  s.wantClicks = true;
  setMouse(s, true);
  struct Off {
    State& s;
    ~Off() { s.wantClicks = false; }
  } off{s};
  for (;;) {
    if (cancelPending()) return {BoxEvent::Kind::Cancel};
    if (s.boxUnseen) return {BoxEvent::Kind::End};
    if (auto k = s.queue.pop()) return {BoxEvent::Kind::Key, *k};
    if (!s.clicks.empty()) {
      InputEvent c = s.clicks.front();
      s.clicks.pop_front();
      return {BoxEvent::Kind::Click, 0, c.row + s.viewTop, c.col};
    }
    if (auto e = nextEvent(s)) {
      route(s, *e);
      continue;
    }
    if (!s.io || s.inputEnded) return {BoxEvent::Kind::End};
    serviceTerminal(s);
    readMore(s, kWaitSliceMs);
  }
}

void endBoxInput() {
  State& s = st();
  s.clicks.clear();
  setMouse(s, false);
}

namespace stmt {

std::string WAIT(std::optional<std::string_view> prompt) {
  QOUT(prompt ? *prompt : std::string_view("Press any key to continue..."));
  std::optional<int> k = waitKey();
  if (k && *k >= 32 && *k <= 255) {
    std::string ch(1, static_cast<char>(*k));
    QQOUT(ch);
    return ch;
  }
  return std::string(1, '\0');
}

std::optional<std::string> ACCEPT(std::optional<std::string_view> prompt, AcceptOptions options) {
  constexpr size_t kMaxAccept = 255;
  if (prompt) QOUT(*prompt);
  std::string text;
  for (;;) {
    if (cancelPending()) return text;
    std::optional<int> k = waitKey();
    if (!k) return text;
    int code = *k;
    if (code == kKeyBackspace || code == kKeyLeft) {
      if (!text.empty()) {
        text.pop_back();
        QQOUT("\b");
      }
    } else if (code == kKeyEnter) {
      return text;
    } else if (code == kKeyEsc && options.escapeLeaves) {
      return std::nullopt;
    } else if (code >= 32 && code <= 255 && text.size() < kMaxAccept) {
      text += static_cast<char>(code);
      QQOUT(std::string_view(&text.back(), 1));
    }
  }
}

}  // namespace stmt

}  // namespace tallix::console
