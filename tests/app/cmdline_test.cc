/*
 * Checks how an argument list becomes a command with a kind, an optional answer and an error line,
 * and how a name is made fit to show. The tests call parseCommandLine and shownName directly and
 * share no state, so their order does not matter. The flag given to parseCommandLine says whether
 * the argument bytes are taken as UTF-8.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallix::app {
namespace {

using Kind = Command::Kind;

TEST(CommandLineTest, ArgumentsGiveTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    const char* answer;  // nullptr: none
    const char* error;
  };
  // An empty argument still counts as a name: {""} gives the answer "", while no argument gives
  // none. After "--" even "--help" is a name, and "--" itself is left out of "2 given".
  const std::vector<Case> cases = {
      {{}, Kind::Run, nullptr, ""},
      {{"mybook"}, Kind::Run, "mybook", ""},
      {{"mybook.txt"}, Kind::Run, "mybook.txt", ""},
      {{""}, Kind::Run, "", ""},
      {{"--", "-odd"}, Kind::Run, "-odd", ""},
      {{"--", "--help"}, Kind::Run, "--help", ""},
      {{"--help"}, Kind::Help, nullptr, ""},
      {{"-h"}, Kind::Help, nullptr, ""},
      {{"--version"}, Kind::Version, nullptr, ""},
      {{"--frob"}, Kind::Bad, nullptr, "tallix: unknown option --frob"},
      {{"-"}, Kind::Bad, nullptr, "tallix: unknown option -"},
      {{"mybook", "--frob"}, Kind::Bad, nullptr, "tallix: unknown option --frob"},
      {{"a", "b"}, Kind::Bad, nullptr, "tallix: one NAME at most, 2 given"},
      {{"--", "a", "b"}, Kind::Bad, nullptr, "tallix: one NAME at most, 2 given"},
      {{"--help", "mybook"}, Kind::Bad, nullptr, "tallix: --help takes no other argument"},
      {{"--version", "-h"}, Kind::Bad, nullptr, "tallix: --version takes no other argument"},
  };
  for (const Case& c : cases) {
    const Command got = parseCommandLine(c.args, true);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.kind, c.kind) << what;
    EXPECT_EQ(got.answer.has_value(), c.answer != nullptr) << what;
    // EXPECT_EQ carries on after a mismatch, so both sides are tested before the optional is read.
    if (c.answer && got.answer) {
      EXPECT_EQ(*got.answer, c.answer) << what;
    }
    EXPECT_EQ(got.error, c.error) << what;
  }
}

TEST(CommandLineTest, ANameIsTakenIntoTheScreensCodePageAsTypedKeysAre) {
  // "café" in UTF-8 is the CP437 byte 0x82 at the prompt.
  EXPECT_EQ(parseCommandLine({"caf\xc3\xa9"}, true).answer, std::string("caf\x82"));
  // Outside a UTF-8 locale the bytes are the name.
  EXPECT_EQ(parseCommandLine({"caf\xe9"}, false).answer, std::string("caf\xe9"));
  // A character the code page lacks, and bytes that are no UTF-8.
  for (const char* name : {"\xe2\x82\xac", "caf\xe9", "\xc3"}) {
    // The euro sign is valid UTF-8 but not in CP437; "\xe9" and "\xc3" are lead bytes without
    // their continuation.
    const Command c = parseCommandLine({name}, true);
    EXPECT_EQ(c.kind, Kind::Bad) << name;
    EXPECT_EQ(c.error, std::string("tallix: ") + name +
                           ": a character of the name cannot be typed at the prompt");
  }
}

TEST(CommandLineTest, ControlBytesOfNamesAreShownEscaped) {
  struct Case {
    std::string name, shown;
  };
  // Bytes below 0x20 and 0x7f become \x and two lower-case hex digits. The NUL row gives its
  // length, 4, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"\tmybook", "\\x09mybook"},
      {"\x01nosuch", "\\x01nosuch"},
      {"\x1b[2Jmybook", "\\x1b[2Jmybook"},
      {"x\x1b]2;T\a", "x\\x1b]2;T\\x07"},
      {"line\r\nend\x7f", "line\\x0d\\x0aend\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"plain name ~", "plain name ~"},
      {"caf\x82", "caf\x82"},  // the screen's letters are no control bytes
  };
  for (const Case& c : cases) EXPECT_EQ(shownName(c.name), c.shown) << c.shown;
  // So are the names in the lines of bad arguments.
  EXPECT_EQ(parseCommandLine({"-\x1b[2J"}, true).error, "tallix: unknown option -\\x1b[2J");
  // Only the escape byte is rewritten; the euro sign's bytes, which cause the error, appear
  // unchanged.
  EXPECT_EQ(parseCommandLine({"\x1b]0;\xe2\x82\xac"}, true).error,
            "tallix: \\x1b]0;\xe2\x82\xac: a character of the name cannot be typed at the prompt");
}

}  // namespace
}  // namespace tallix::app
