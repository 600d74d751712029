/*
 * Each pass asks fileEnv() for the file and on failure raises the caller's error object; `first`
 * separates the initial attempt from the retries, and any answer but Retry hands back the failed
 * result.
 */
#include "rt/open_retry.h"

namespace tallix::rt {

os::OpenResult extOpenRetrying(error::Error& e, const std::string& name, const std::string& defext,
                               os::Access access, os::Share share, os::CreateMode mode,
                               ShownName shown, std::string_view unnamed) {
  for (bool first = true;; first = false) {
    os::OpenResult r = os::fileEnv().extOpen(name, defext, access, share, mode);
    if (r.file) return r;
    if (first || shown == ShownName::EachFailure) {
      if (r.name.empty())
        e.filename = unnamed;
      else
        e.filename = r.name;
    }
    e.oscode = r.oscode;
    if (error::raise(e) != error::Answer::Retry) return r;
  }
}

}  // namespace tallix::rt
