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
  const LookCommand c =
      parseLookCommand(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  size_t width = 0;
  winsize ws{};
  if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) width = ws.ws_col;
  const LookOutput o = runLook(c, terminal, width);
  tallix::console::writeFully(STDOUT_FILENO, o.out);
  tallix::console::writeFully(STDERR_FILENO, o.err);
  return o.status;
}
