#include "console/keys.h"

#include "os/codepage.h"

namespace tallix::console {

namespace {

// Input bytes and sequences, and the key each stands for.
//   0x0D CR                 Enter 13
//   0x0A LF                 Ctrl+Enter 10 (terminal); Enter 13 (pipe, file)
//   0x09 TAB                Tab 9
//   0x7F DEL                Backspace 8
//   0x08 BS                 Ctrl+Backspace 127
//   0x03 ETX (Ctrl+C)       break 256
//   0x1C FS (Ctrl+\)        break 256
//   other 0x01..0x1F        the byte (Ctrl+letter)
//   0x20..0x7E              the character
//   UTF-8 character         its CP437 byte 0x80..0xFF where it has one
//   ESC alone (~50 ms)      Esc 27
//   ESC 0x7F                Alt+Backspace 270
//   ESC c, ESC C            Alt+C 302
//   ESC [ <final> / ESC O <final>, ESC [ <n> ~, ESC [ [ <A..E>: table below
//   ESC [ < b ; x ; y M     mouse press (xterm SGR reporting), left button a click
//   ESC [ M b x y           mouse press (xterm X10 reporting)
constexpr char kEsc = 0x1B;

struct FinalKey {
  char final;
  int key;
};
// ESC [ <final> and ESC O <final>.
constexpr FinalKey kFinalKeys[] = {
    {'D', kKeyLeft}, {'C', kKeyRight}, {'A', kKeyUp},       {'B', kKeyDown},
    {'H', kKeyHome}, {'F', kKeyEnd},   {'Z', kKeyShiftTab},
};
// ESC O <final> only.
constexpr FinalKey kSs3Keys[] = {
    {'P', kKeyF1}, {'Q', kKeyF2}, {'R', -2}, {'S', -3}, {'M', kKeyEnter},
};
// ESC [ [ <final> (Linux console function keys).
constexpr FinalKey kLinuxFnKeys[] = {
    {'A', kKeyF1}, {'B', kKeyF2}, {'C', -2}, {'D', -3}, {'E', -4},
};
struct TildeKey {
  int number;
  int key;
};
// ESC [ <number> ~.
constexpr TildeKey kTildeKeys[] = {
    {1, kKeyHome}, {7, kKeyHome}, {2, kKeyIns}, {3, kKeyDel}, {4, kKeyEnd}, {8, kKeyEnd},
    {5, kKeyPgUp}, {6, kKeyPgDn}, {11, kKeyF1}, {12, -1},     {13, -2},     {14, -3},
    {15, -4},      {17, -5},      {18, -6},     {19, -7},     {20, -8},     {21, kKeyF10},
};

InputEvent key(int code) {
  return InputEvent{InputEvent::Kind::Key, code, 0, 0};
}

template <size_t N>
std::optional<InputEvent> lookup(const FinalKey (&table)[N], char final) {
  for (const auto& k : table)
    if (k.final == final) return key(k.key);
  return std::nullopt;
}

}  // namespace

bool KeyDecoder::holdsBreak() const {
  for (size_t i = 0; i < pending_.size(); ++i) {
    const char b = pending_[i];
    if (b == 0x03 || b == 0x1C) return true;
    if (b == kEsc && i + 1 < pending_.size() && (pending_[i + 1] == 'c' || pending_[i + 1] == 'C'))
      return true;
  }
  return false;
}

std::optional<InputEvent> KeyDecoder::next() {
  return step(false);
}
std::optional<InputEvent> KeyDecoder::flush() {
  return step(true);
}

std::optional<InputEvent> KeyDecoder::step(bool final) {
  while (!pending_.empty()) {
    if (skipLf_) {
      skipLf_ = false;
      if (pending_[0] == '\n') {
        pending_.erase(0, 1);
        continue;
      }
    }
    Step s = decode(final);
    if (s.used == 0) return std::nullopt;
    pending_.erase(0, s.used);
    if (s.event) return s.event;
  }
  return std::nullopt;
}

KeyDecoder::Step KeyDecoder::decode(bool final) {
  auto b = static_cast<uint8_t>(pending_[0]);
  switch (b) {
    case 0x1B:
      return decodeEscape(final);
    case 0x0D:
      if (!terminal_) skipLf_ = true;
      return {1, key(kKeyEnter)};
    case 0x0A:
      return {1, key(terminal_ ? kKeyCtrlEnter : kKeyEnter)};
    case 0x7F:
      return {1, key(kKeyBackspace)};
    case 0x08:
      return {1, key(kKeyCtrlBackspace)};
    case 0x03:
    case 0x1C:
      return {1, key(kKeyBreak)};
    case 0x00:
      return {1, std::nullopt};
    default:
      break;
  }
  if (b < 0x80) return {1, key(b)};
  if (!utf8_) return {1, key(b)};
  return decodeUtf8(final);
}

KeyDecoder::Step KeyDecoder::decodeEscape(bool final) const {
  const std::string& p = pending_;
  if (p.size() < 2) return final ? Step{1, key(kKeyEsc)} : Step{};
  char c = p[1];
  if (c == 0x7F) return {2, key(kKeyAltBackspace)};
  if (c == 'c' || c == 'C') return {2, key(kKeyAltC)};
  if (c == kEsc) return {1, key(kKeyEsc)};
  if (c == 'O') {
    if (p.size() < 3) return final ? Step{p.size(), std::nullopt} : Step{};
    auto k = lookup(kSs3Keys, p[2]);
    if (!k) k = lookup(kFinalKeys, p[2]);
    return {3, k};
  }
  if (c != '[') return {2, std::nullopt};

  // CSI: ESC [ then parameter bytes 0x30..0x3F, intermediates 0x20..0x2F, a final 0x40..0x7E.
  if (p.size() < 3) return final ? Step{p.size(), std::nullopt} : Step{};
  if (p[2] == '[') {
    if (p.size() < 4) return final ? Step{p.size(), std::nullopt} : Step{};
    return {4, lookup(kLinuxFnKeys, p[3])};
  }
  if (p[2] == 'M') {  // X10 mouse: three more bytes, each value + 32
    if (p.size() < 6) return final ? Step{p.size(), std::nullopt} : Step{};
    int button = static_cast<uint8_t>(p[3]) - 32;
    if ((button & 3) == 0 && (button & 0x60) == 0)
      return {6, InputEvent{InputEvent::Kind::Click, 0, static_cast<uint8_t>(p[5]) - 33,
                            static_cast<uint8_t>(p[4]) - 33}};
    return {6, std::nullopt};
  }
  size_t i = 2;
  while (i < p.size() && p[i] >= 0x20 && p[i] <= 0x3F) ++i;
  if (i >= p.size()) return final ? Step{p.size(), std::nullopt} : Step{};
  char fin = p[i];
  size_t used = i + 1;
  if (fin < 0x40 || fin > 0x7E) return {i, std::nullopt};  // broken sequence: drop what came
  std::string params = p.substr(2, i - 2);
  if (!params.empty() &&
      params[0] == '<') {  // SGR mouse: < button ; col ; row (M press, m release)
    int v[3] = {0, 0, 0};
    int n = 0;
    for (size_t j = 1; j < params.size() && n < 3; ++j) {
      if (params[j] == ';')
        ++n;
      else if (params[j] >= '0' && params[j] <= '9')
        v[n] = v[n] * 10 + (params[j] - '0');
    }
    if (fin == 'M' && n == 2 && (v[0] & 3) == 0 && (v[0] & 0x60) == 0)
      return {used, InputEvent{InputEvent::Kind::Click, 0, v[2] - 1, v[1] - 1}};
    return {used, std::nullopt};
  }
  if (params.empty()) return {used, lookup(kFinalKeys, fin)};
  if (fin == '~' && params.find_first_not_of("0123456789") == std::string::npos &&
      params.size() <= 3) {
    int number = std::stoi(params);
    for (const auto& k : kTildeKeys)
      if (k.number == number) return {used, key(k.key)};
  }
  return {used, std::nullopt};  // keys with modifiers and the rest mean nothing here
}

KeyDecoder::Step KeyDecoder::decodeUtf8(bool final) const {
  const std::string& p = pending_;
  auto lead = static_cast<uint8_t>(p[0]);
  size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
               : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                              : 0;
  if (len == 0) return {1, std::nullopt};
  char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < len; ++i) {
    if (i >= p.size()) return final ? Step{p.size(), std::nullopt} : Step{};
    auto c = static_cast<uint8_t>(p[i]);
    if ((c & 0xC0) != 0x80) return {i, std::nullopt};
    cp = (cp << 6) | (c & 0x3F);
  }
  int b = os::unicodeToCp437High(cp);
  if (b < 0) return {len, std::nullopt};
  return {len, key(b)};
}

bool KeyQueue::push(int key) {
  size_t next = (tail_ + 1) % kSlots;
  if (next == head_) return false;
  ring_[tail_] = key;
  tail_ = next;
  return true;
}

std::optional<int> KeyQueue::pop() {
  if (empty()) return std::nullopt;
  int k = ring_[head_];
  head_ = (head_ + 1) % kSlots;
  return k;
}

}  // namespace tallix::console
