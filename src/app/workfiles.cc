// The answer check against the text files a run writes (see workfiles.h).
#include "app/workfiles.h"

#include "console/console.h"
#include "error/error.h"
#include "prim/fileio.h"
#include "prim/strings.h"

namespace tallix::app {

std::string writtenFileNamed(const std::string& input) {
  const std::string name = prim::upper(input);
  for (const char* written : {"t.txt", "wrdfrq.txt"})
    if (name == prim::upper(written)) return written;
  if (name == "STOPW.TXT" && prim::FILE("stopword.txt")) return "stopw.txt";
  return {};
}

void refuseWrittenInput(const std::string& var1) {
  const std::string input = var1 + ".txt";
  if (writtenFileNamed(input).empty()) return;
  console::OUTERR("\r\nThe answer names " + input +
                  ", which the run writes; the text is left as it is.");
  error::ERRORLEVEL(1);
  error::QUIT();
}

}  // namespace tallix::app
