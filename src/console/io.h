// The console's seam to the process: standard input, output and error, and
// what they are connected to. The console reaches the operating system only
// through an Io; tests hand it a ScriptedIo to feed key bytes and collect the
// bytes sent.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace tallix::console {

class Io {
 public:
  virtual ~Io() = default;

  // What the three standard streams are connected to.
  virtual bool outputIsTerminal() = 0;
  virtual bool inputIsTerminal() = 0;
  virtual bool errorIsTerminal() = 0;
  // Standard output can be written at all (it is open).
  virtual bool outputOpen() { return true; }
  // The output terminal takes cursor and colour sequences: TERM names a
  // terminal other than "dumb".
  virtual bool terminalCapable() { return true; }
  // The locale's character set is UTF-8.
  virtual bool utf8() = 0;
  // Rows and columns of the output terminal; only asked when it is one.
  // {0, 0} when the size cannot be read.
  virtual std::pair<int, int> terminalSize() = 0;
  // The same of standard error's terminal; only asked when it is one.
  virtual std::pair<int, int> errorTerminalSize() { return {0, 0}; }

  // Sets the input terminal up for single keys (no echo, no line editing, no
  // signals from keys). Returns false when it cannot be done.
  virtual bool enterRawMode() { return true; }
  // Restores the modes enterRawMode changed; safe to call more than once.
  virtual void leaveRawMode() {}
  // The terminal's Ctrl+C raises SIGINT again (Ctrl+\ and Ctrl+Z stay keys),
  // so that a cancel reaches the break signal's handler even while the run is
  // stuck where it reads no keys. Nothing when the input is no raw terminal.
  virtual void breakKeyAsSignal() {}
  // True once after the process was stopped and continued (SIGTSTP and fg,
  // SIGSTOP and SIGCONT): the terminal is in raw mode again, but it shows
  // what others wrote meanwhile, and the undo bytes were sent for the stop.
  virtual bool resumed() { return false; }
  // Bytes that undo the console's output modes (colours, cursor, mouse
  // reporting), to be sent should the process end without shutting the
  // console down (a signal whose default action ends it, exit()), and for
  // the time of a stop (SIGTSTP, SIGTTIN, SIGTTOU). Empty: nothing to undo.
  virtual void setOutputRestore(std::string_view) {}
  // The same for standard error (the progress line shown there).
  virtual void setErrorRestore(std::string_view) {}

  // Writes all bytes, ignoring failures.
  virtual void writeOut(std::string_view bytes) = 0;
  virtual void writeErr(std::string_view bytes) = 0;

  enum class ReadStatus { Data, Timeout, End };
  // Waits at most timeoutMs (0: not at all, -1: no limit) for input and
  // appends what is available to `buf`. End once the input has ended.
  virtual ReadStatus read(std::string& buf, int timeoutMs) = 0;
};

// Puts the terminal's modes back and sends the bytes that undo the output
// modes, as a signal that ends the process does: async-signal-safe, and a
// no-op when nothing is to be undone.
//
// Once raw mode is on or undo bytes are set, every signal whose default
// action ends the process restores the terminal before that action (the
// break signals through the cancel, cancel.h); the stops of job control give
// the terminal back for the time of the stop and take it again once the
// process is continued in the foreground (resumed()).
void restoreTerminalNow();
// Writes every byte to descriptor `fd`, again after an interruption; gives up
// on an error. Async-signal-safe.
void writeFully(int fd, std::string_view bytes);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later lands on one (and gets keys read from
// it, or the screen or the error stream written into it). Called first thing
// in main. Returns the streams found closed, bit 1 << fd for each.
unsigned openClosedStandardStreams();

// The process's own streams: file descriptors 0, 1 and 2.
class PosixIo : public Io {
 public:
  ~PosixIo() override;
  bool outputIsTerminal() override;
  bool inputIsTerminal() override;
  bool errorIsTerminal() override;
  bool outputOpen() override;
  bool terminalCapable() override;
  bool utf8() override;
  std::pair<int, int> terminalSize() override;
  std::pair<int, int> errorTerminalSize() override;
  bool enterRawMode() override;
  void leaveRawMode() override;
  void breakKeyAsSignal() override;
  bool resumed() override;
  void setOutputRestore(std::string_view bytes) override;
  void setErrorRestore(std::string_view bytes) override;
  void writeOut(std::string_view bytes) override;
  void writeErr(std::string_view bytes) override;
  ReadStatus read(std::string& buf, int timeoutMs) override;
};

// Scripted streams for tests. Each read hands out the next chunk of `input`;
// an empty chunk stands for a wait in which nothing arrived. When the chunks
// run out the input has ended.
class ScriptedIo : public Io {
 public:
  bool outTerminal = false;
  bool capable = true;  // TERM is not "dumb"
  bool inTerminal = false;
  bool errTerminal = false;
  bool isUtf8 = true;
  int rows = 25;
  int cols = 80;
  bool rawFails = false;
  bool outOpen = true;
  bool raw = false;  // raw mode is on
  std::deque<std::string> input;
  std::string out;         // bytes sent to standard output
  std::string err;         // bytes sent to standard error
  std::string both;        // both, interleaved in the order written
  int breakKeysArmed = 0;  // calls of breakKeyAsSignal
  bool continued = false;  // resumed() answers true once

  bool outputIsTerminal() override { return outTerminal; }
  bool inputIsTerminal() override { return inTerminal; }
  bool errorIsTerminal() override { return errTerminal; }
  bool outputOpen() override { return outOpen; }
  bool terminalCapable() override { return capable; }
  bool utf8() override { return isUtf8; }
  std::pair<int, int> terminalSize() override { return {rows, cols}; }
  std::pair<int, int> errorTerminalSize() override { return {rows, cols}; }
  bool enterRawMode() override {
    if (rawFails) return false;
    raw = true;
    return true;
  }
  void leaveRawMode() override { raw = false; }
  void breakKeyAsSignal() override { ++breakKeysArmed; }
  bool resumed() override { return std::exchange(continued, false); }
  void writeOut(std::string_view bytes) override {
    out += bytes;
    both += bytes;
  }
  void writeErr(std::string_view bytes) override {
    err += bytes;
    both += bytes;
  }
  ReadStatus read(std::string& buf, int) override {
    if (input.empty()) return ReadStatus::End;
    std::string chunk = std::move(input.front());
    input.pop_front();
    if (chunk.empty()) return ReadStatus::Timeout;
    buf += chunk;
    return ReadStatus::Data;
  }
};

}  // namespace tallix::console
