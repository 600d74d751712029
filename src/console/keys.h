// Keys: the codes the system works with, the decoder that turns the bytes a
// terminal or a pipe sends into key codes and mouse clicks, and the key queue.
//
// Every key code and every input byte sequence is named here and in the table
// at the top of keys.cc; nothing else in the console knows input bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallix::console {

// Key codes. Characters are their CP437 byte (32..255); the rest as listed.
// Ctrl+C is the break key here, so the code 3 never arises.
enum Key : int {
  kKeyHome = 1,
  kKeyRight = 4,
  kKeyUp = 5,
  kKeyEnd = 6,
  kKeyDel = 7,
  kKeyBackspace = 8,
  kKeyTab = 9,
  kKeyCtrlEnter = 10,
  kKeyEnter = 13,
  kKeyPgUp = 18,
  kKeyLeft = 19,
  kKeyIns = 22,
  kKeyDown = 24,
  kKeyF1 = 28,
  kKeyPgDn = 30,
  kKeyEsc = 27,
  kKeySpace = 32,
  kKeyCtrlBackspace = 127,
  kKeyBreak = 256,
  kKeyAltBackspace = 270,
  kKeyShiftTab = 271,
  kKeyAltC = 302,
  kKeyF2 = -1,  // F2..F10 are -1..-9
  kKeyF10 = -9,
};

// One decoded input event: a key, or a left mouse button press at a cell.
struct InputEvent {
  enum class Kind { Key, Click };
  Kind kind = Kind::Key;
  int code = 0;  // the key code (Kind::Key)
  int row = 0;   // the cell of a click, from 0
  int col = 0;
};

// Turns input bytes into events. Bytes are fed as they arrive; a sequence
// that may still continue (a lone ESC, a half CSI, a half UTF-8 character)
// stays pending until more bytes come or the reader gives up waiting and
// calls flush().
class KeyDecoder {
 public:
  // terminal: the input is a terminal (LF is Ctrl+Enter) rather than a pipe or
  // file (LF, CR and CR LF are each one Enter). utf8: the input speaks UTF-8.
  KeyDecoder(bool terminal = true, bool utf8 = true) : terminal_(terminal), utf8_(utf8) {}
  void configure(bool terminal, bool utf8) {
    terminal_ = terminal;
    utf8_ = utf8;
  }

  void feed(std::string_view bytes) { pending_ += bytes; }
  // The next complete event, if any.
  std::optional<InputEvent> next();
  // Ends the wait for a sequence's continuation: its bytes are decoded as they
  // stand (a lone ESC becomes Esc).
  std::optional<InputEvent> flush();
  // True while bytes wait for their continuation (or, once the key queue is
  // full, for room in it).
  bool hasPending() const { return !pending_.empty(); }
  size_t pendingBytes() const { return pending_.size(); }
  // True when the bytes not decoded yet hold a cancel key (Ctrl+C, Ctrl+\ or
  // Alt+C), which must take effect even while earlier keys wait.
  bool holdsBreak() const;

 private:
  // Result of decoding at the front of pending_: an event of `used` bytes, a
  // sequence needing more bytes (used == 0), or bytes that mean nothing.
  struct Step {
    size_t used = 0;
    std::optional<InputEvent> event;
  };
  std::optional<InputEvent> step(bool final);
  Step decode(bool final);
  Step decodeEscape(bool final) const;
  Step decodeUtf8(bool final) const;

  bool terminal_;
  bool utf8_;
  bool skipLf_ = false;  // a CR from a pipe was just taken as Enter
  std::string pending_;
};

// The key queue: a ring of 50 slots holding at most 49 keys in arrival order;
// a key arriving when it is full is dropped.
class KeyQueue {
 public:
  static constexpr size_t kSlots = 50;
  // False when the key was dropped.
  bool push(int key);
  std::optional<int> pop();
  size_t size() const { return (tail_ + kSlots - head_) % kSlots; }
  bool empty() const { return head_ == tail_; }
  void clear() { head_ = tail_ = 0; }

 private:
  std::array<int, kSlots> ring_{};
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace tallix::console
