// tallix-look: reads the command line, looks into the run in the current
// directory, writes what it found, and exits with the command's status.
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "console/io.h"
#include "look/look_command.h"

int main(int argc, char** argv) {
  using namespace tallix::look;
  constexpr size_t kBlock = 64 << 10;
  const LookCommand c =
      parseLookCommand(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  size_t width = 0;
  winsize ws{};
  if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) width = ws.ws_col;
  // Standard output goes out in blocks as it is made.
  std::string block;
  const LookOutput o = runLook(c, terminal, width, [&](std::string_view s) {
    block += s;
    if (block.size() >= kBlock) {
      tallix::console::writeFully(STDOUT_FILENO, block);
      block.clear();
    }
  });
  tallix::console::writeFully(STDOUT_FILENO, block);
  tallix::console::writeFully(STDERR_FILENO, o.err);
  return o.status;
}
