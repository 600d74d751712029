// tallix-look: reads the command line, looks into the run in the current
// directory, writes what it found, and exits with the command's status.
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "look/look_command.h"

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallix::look;
  const LookCommand c =
      parseLookCommand(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  size_t width = 0;
  winsize ws{};
  if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) width = ws.ws_col;
  const LookOutput o = runLook(c, terminal, width);
  writeAll(STDOUT_FILENO, o.out);
  writeAll(STDERR_FILENO, o.err);
  return o.status;
}
