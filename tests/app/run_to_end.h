// A procedure run to its end as main runs it: `body`, then every table closed
// as the program's end closes them; the exit status the run ends with.
#pragma once

#include <functional>

#include "error/error.h"
#include "table/workarea.h"

namespace tallix::app {

inline int runToEnd(const std::function<void()>& body) {
  int code = 0;
  try {
    body();
    code = error::ERRORLEVEL();
  } catch (const error::RunEnd& end) {
    code = end.code;
  }
  try {
    table::closeAllAtExit();
  } catch (const error::RunEnd& end) {
    code = end.code;
  }
  return code;
}

}  // namespace tallix::app
