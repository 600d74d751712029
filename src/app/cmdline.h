// The command line: no argument runs the dialogue; one NAME answers the
// file-name prompt; --help (-h) and --version print to standard output; any
// other use is a bad argument (exit status 2, nothing touched).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallix::app {

// Exit status of a bad command line or of a text that is missing or cannot be
// read.
inline constexpr int kBadArguments = 2;

struct Command {
  enum class Kind { Run, Help, Version, Bad };
  Kind kind = Kind::Run;
  // Run: the answer to the prompt, in the screen's code page; none for the
  // dialogue.
  std::optional<std::string> answer;
  // Bad: the line that says what is wrong (without a line end).
  std::string error;
};

// The command for the arguments after the program's name. `utf8` says the
// locale speaks UTF-8: a NAME is then turned into the screen's code page as
// typed keys are (a character it lacks, or bytes that are no UTF-8, make a
// bad argument).
Command parseCommandLine(const std::vector<std::string>& args, bool utf8);

// `name` as the lines on the error stream show it: every control byte (below
// 0x20, and 0x7F) as \xHH with two lower-case hex digits, so that no name
// moves the terminal's cursor, clears it or sets its title; every other byte
// as it is.
std::string shownName(std::string_view name);

// The text --help prints; the line --version prints; the hint after a bad
// argument. Each ends with a line end.
std::string_view usageText();
std::string_view versionLine();
std::string_view usageHint();

}  // namespace tallix::app
