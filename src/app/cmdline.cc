// The command line (see cmdline.h).
#include "app/cmdline.h"

#include "os/codepage.h"

namespace tallix::app {

namespace {

constexpr std::string_view kUsage =
    "Usage: tallix [NAME]\n"
    "       tallix --help | --version\n"
    "\n"
    "Makes a word-frequency list of the plain text NAME.txt in the current\n"
    "directory and writes it to wrdfrq.txt: one line per distinct word, upper-cased,\n"
    "in falling order of count. Words listed in stopword.txt, when that file\n"
    "exists, are left out, and so are numbers.\n"
    "\n"
    "Without NAME tallix shows two screens and asks for the name; Enter alone\n"
    "means TEXT (TEXT.txt). With NAME (with or without .txt) it starts at once.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version and exit\n"
    "  --             what follows is NAME, even when it begins with -\n"
    "\n"
    "Files written in the current directory (earlier ones are replaced):\n"
    "  wrdfrq.txt (the report), t.txt (the staged text), words.dbf, wrdfrq.dbf,\n"
    "  temp.dbf, nr.ntx, word.ntx, wrdfrq.ntx, freq.ntx; with stopword.txt also\n"
    "  stopword.dbf and stopw.txt. records.dbf, tempstru.dbf and temp1.dbf exist\n"
    "  while a run works; temp2.dbf, wrdfrq.ndx and word.ndx are erased.\n"
    "\n"
    "Esc at the name prompt leaves before any file is touched. Ctrl+C, Ctrl+\\ or\n"
    "Alt+C cancels the run at any point.\n"
    "\n"
    "Exit status: 0 done, also after Esc at the name prompt; 1 quit after an\n"
    "error, or an answer that names a file the run writes; 2 bad arguments, a text\n"
    "that is missing or cannot be read, or no standard input for the dialogue;\n"
    "130 cancelled by a key. A cancel by SIGINT, SIGTERM or SIGHUP (also Ctrl+C\n"
    "while the run works) ends tallix by that signal, as a shell reports it (130,\n"
    "143, 129).\n";

constexpr std::string_view kVersion = "tallix 1.0\n";
constexpr std::string_view kHint = "Usage: tallix [NAME]; tallix --help tells more.\n";

// The bytes of `name` with each UTF-8 character above ASCII as its CP437 byte;
// nothing when a character has none or the bytes are no UTF-8.
std::optional<std::string> toScreenCodePage(std::string_view name) {
  // Each pass consumes one whole character, so i always stands on a lead byte or the end.
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The lead byte gives the length; 0 marks a stray continuation byte (0x80 to 0xBF), which is
    // refused below along with leads above 0xF4 and a sequence cut off by the end of the name.
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > name.size()) return std::nullopt;
    // The shift leaves just the lead's payload bits, 0x1F for two bytes and 0x07 for four. For C3
    // A9 that is 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
    char32_t cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(name[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = cp << 6 | (c & 0x3F);
    }
    const int high = os::unicodeToCp437High(cp);
    if (high < 0) return std::nullopt;
    out += static_cast<char>(high);
    i += len;
  }
  return out;
}

// The line carries no newline of its own, unlike the usage, version and hint texts.
Command bad(std::string line) {
  Command c;
  c.kind = Command::Kind::Bad;
  c.error = std::move(line);
  return c;
}

}  // namespace

// Options are judged as they are met, so the first bad one decides the error, and the names are
// counted only after the loop. A single name then becomes the answer, as if typed at the prompt,
// converted to CP437 when utf8 is set.
Command parseCommandLine(const std::vector<std::string>& args, bool utf8) {
  std::vector<std::string> names;
  bool optionsEnd = false;
  for (const std::string& a : args) {
    // After "--" even "--help" or a second "--" is a name. An empty argument counts as a name too,
    // while a lone "-" falls through to the unknown options.
    if (optionsEnd || a.empty() || a[0] != '-') {
      names.push_back(a);
    } else if (a == "--") {
      optionsEnd = true;
    } else if ((a == "-h" || a == "--help" || a == "--version") && args.size() == 1) {
      // Reached only when the option stands alone; together with anything else it is refused by
      // the next branch.
      return Command{a == "--version" ? Command::Kind::Version : Command::Kind::Help, {}, {}};
    } else if (a == "-h" || a == "--help" || a == "--version") {
      return bad("tallix: " + a + " takes no other argument");
    } else {
      return bad("tallix: unknown option " + shownName(a));
    }
  }
  if (names.size() > 1)
    return bad("tallix: one NAME at most, " + std::to_string(names.size()) + " given");
  Command c;
  // The answer stays unset here, which differs from the empty string that an empty NAME gives.
  if (names.empty()) return c;
  if (!utf8) {
    c.answer = names[0];
    return c;
  }
  c.answer = toScreenCodePage(names[0]);
  if (!c.answer)
    return bad("tallix: " + shownName(names[0]) +
               ": a character of the name cannot be typed at the prompt");
  return c;
}

// Keeps control bytes of an argument out of the messages: ESC (0x1B) comes out as the four
// characters \x1b. Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
std::string shownName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    // Unsigned, since where char is signed a byte above 0x7F would compare as negative and be
    // escaped.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7F) {
      out += ch;
      continue;
    }
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The view refers to a constant with static storage, so callers may keep it; the same holds for
// the two below.
std::string_view usageText() {
  return kUsage;
}
std::string_view versionLine() {
  return kVersion;
}
std::string_view usageHint() {
  return kHint;
}

}  // namespace tallix::app
