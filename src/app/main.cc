// The program: reads the command line (help, version and bad arguments end
// here, before anything else), sets the console up, installs the default
// error handler and the SDF transfer driver, runs TALLIX once, and ends the
// run the one way every end takes: every table closed, the console shut down,
// the error level as exit status (130 after a cancel by key). A cancel signal
// that came during the run then ends the process by that signal.
#include <unistd.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/cmdline.h"
#include "app/tallix.h"
#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"
#include "error/error.h"
#include "os/codepage.h"
#include "sdf/sdf.h"
#include "table/workarea.h"

int main(int argc, char** argv) {
  using namespace tallix;
  // Before anything else can take a descriptor from 0 to 2.
  const unsigned closedStreams = console::openClosedStandardStreams();
  const app::Command command = app::parseCommandLine(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), os::localeIsUtf8());
  switch (command.kind) {
    case app::Command::Kind::Help:
      console::writeFully(STDOUT_FILENO, app::usageText());
      return 0;
    case app::Command::Kind::Version:
      console::writeFully(STDOUT_FILENO, app::versionLine());
      return 0;
    case app::Command::Kind::Bad:
      console::writeFully(STDERR_FILENO, command.error + "\n");
      console::writeFully(STDERR_FILENO, app::usageHint());
      return app::kBadArguments;
    case app::Command::Kind::Run:
      break;
  }
  // The dialogue needs keys; with NAME none is needed, and a closed stream
  // reads or writes nothing (the null device stands in for it).
  if ((closedStreams & 1u) && !command.answer) {
    console::writeFully(STDERR_FILENO,
                        "tallix: standard input is closed, and the dialogue needs keys; "
                        "give the text's NAME to run without them\n");
    return app::kBadArguments;
  }
  try {
    console::startup();
  } catch (const console::StartupError& e) {
    error::internalError(error::kInternalStartup, e.what());
  }
  error::noteLevelsWhenOutOfMemory();
  error::ERRORSYS();
  sdf::registerDriver();

  int code = 0;
  // Runs one stretch of the run; a Quit or cancel inside it ends the run.
  auto guarded = [&code](auto&& stretch) {
    try {
      stretch();
    } catch (const error::RunEnd& end) {
      code = end.code;
      return false;
    } catch (const std::bad_alloc&) {
      // The levels are gone by now: list those the new-handler took down.
      error::internalError(error::kInternalOutOfMemory, "Out of memory",
                           error::levelsAtOutOfMemory());
    }
    return true;
  };
  if (guarded([&command] { app::TALLIX(command.answer); })) code = error::ERRORLEVEL();
  guarded([] { table::closeAllAtExit(); });
  console::shutdown();
  if (const int sig = console::cancelSignal()) console::endBySignal(sig);
  return code;
}
