// BadFile: what ends a look into a run whose files are missing, damaged or
// not from the same run. It names the file; the program prints it as one line
// on standard error and exits with status 2.
#pragma once

#include <string>

namespace tallix::look {

struct BadFile {
  std::string file;
  std::string why;
  std::string message() const { return file + ": " + why; }
};

}  // namespace tallix::look
