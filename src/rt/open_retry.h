// Opening a file again while the error handler answers Retry: the one retry
// loop of the table store, the index and the SDF driver.
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"
#include "os/file.h"

namespace tallix::rt {

// The file name the error of a retried open shows.
enum class ShownName {
  EachFailure,   // the completed name of every failed attempt
  FirstFailure,  // that of the first failed attempt, kept across the retries
};

// Opens as fileEnv().extOpen(name, defext, access, share, mode) does, again
// while the handler answers Retry. After each failed attempt `e` takes the
// attempt's OS code and its completed name (as `shown` says; `unnamed` when
// the attempt gave no name) and is raised: the same object every time, so
// that its TRIES counts the failed attempts. Returns the result of the
// attempt that opened the file, or that of the last failed one (no file) once
// the answer is not Retry. A Quit unwinds through it with nothing left open.
os::OpenResult extOpenRetrying(error::Error& e, const std::string& name, const std::string& defext,
                               os::Access access, os::Share share, os::CreateMode mode,
                               ShownName shown = ShownName::EachFailure,
                               std::string_view unnamed = {});

}  // namespace tallix::rt
