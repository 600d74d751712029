// The program: sets the console up, installs the default error handler and the
// SDF transfer driver, runs TALLIX once, and ends the run the one way every
// end takes: every table closed, the console shut down, the error level as
// exit status.
#include <new>

#include "app/tallix.h"
#include "console/cancel.h"
#include "console/console.h"
#include "error/error.h"
#include "sdf/sdf.h"
#include "table/workarea.h"

int main() {
  using namespace tallix;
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
  if (guarded([] { app::TALLIX(); })) code = error::ERRORLEVEL();
  guarded([] { table::closeAllAtExit(); });
  console::shutdown();
  return code;
}
