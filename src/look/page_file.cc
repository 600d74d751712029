#include "look/page_file.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "look/bad_file.h"
#include "os/file.h"
#include "os/name_match.h"
#include "os/oscode.h"
#include "rt/strings.h"

namespace tallix::look {

namespace {

constexpr int kTempTries = 100;

std::string osText(int code) {
  return " (OS code " + std::to_string(code) + ")";
}

bool isPageName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = rt::upper(slash == std::string::npos ? path : path.substr(slash + 1));
  auto endsWith = [&](std::string_view ext) {
    return base.size() > ext.size() &&
           std::string_view(base).substr(base.size() - ext.size()) == ext;
  };
  return endsWith(".HTML") || endsWith(".HTM");
}

// The signals that end a program wait while the new file exists (and
// SIGXFSZ is ignored, so a write past a size limit fails as a write): the
// new file is renamed or removed before any of them takes effect.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigemptyset(&held_);
    for (int s : kHeld) sigaddset(&held_, s);
    ::sigprocmask(SIG_BLOCK, &held_, &old_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &oldXfsz_);
  }
  ~SignalsHeld() {
    ::sigaction(SIGXFSZ, &oldXfsz_, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  // True when a held signal waits that will take effect once let through;
  // one the program ignores is taken and dropped.
  bool pending() const {
    sigset_t now;
    if (::sigpending(&now) != 0) return false;
    for (int s : kHeld) {
      if (sigismember(&old_, s) || !sigismember(&now, s)) continue;
      struct sigaction act {};
      ::sigaction(s, nullptr, &act);
      if (act.sa_handler != SIG_IGN) return true;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, s);
      const timespec none{};
      ::sigtimedwait(&one, nullptr, &none);
    }
    return false;
  }

 private:
  static constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  sigset_t held_;
  sigset_t old_;
  struct sigaction oldXfsz_ {};
};

// A held signal came while the page was being made.
struct Interrupted {};

// The new file beside the target: removed when it goes, unless renamed.
class NewFile {
 public:
  // Creates it exclusively in the directory of `target`; the OS code kept in
  // error() when none can be.
  explicit NewFile(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    for (int n = 0; n < kTempTries && !file_; ++n) {
      path_ = dir + ".tallix-look-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
      os::OpenResult r = os::fileEnv().createNew(path_);
      file_ = std::move(r.file);
      error_ = r.oscode;
      if (!file_ && error_ != os::oscode::kExists) break;
    }
    made_ = file_ != nullptr;
  }
  ~NewFile() {
    file_.reset();
    if (made_ && !kept_) os::fileEnv().removeName(path_);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  bool made() const { return made_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

  // Writes the bytes; false with error() on failure.
  bool write(std::string_view part) {
    const size_t n = file_->writeAt(part.data(), part.size(), written_);
    written_ += n;
    return n == part.size() || failed();
  }
  // Commits and closes; false with error() on failure.
  bool commit() {
    if (!file_->commit()) return failed();
    file_->close();
    if (file_->lastError() != 0) return failed();
    return true;
  }
  void keep() { kept_ = true; }

 private:
  bool failed() {
    error_ = file_->lastError() != 0 ? file_->lastError() : os::oscode::kDiskFull;
    return false;
  }

  std::string path_;
  std::unique_ptr<os::PosFile> file_;
  uint64_t written_ = 0;  // the bytes written, where the next go
  int error_ = 0;
  bool made_ = false;  // path_ names the file this made (else another's, or none)
  bool kept_ = false;
};

}  // namespace

PageOut& PageOut::num(uint64_t v) {
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return *this << std::string_view(b, static_cast<size_t>(r.ptr - b));
}

void PageOut::flush() {
  if (buf_.empty()) return;
  sink_(buf_);
  buf_.clear();
}

void writePage(const std::string& file, const std::function<void(PageOut&)>& page) {
  auto refuse = [&](const std::string& why) -> BadFile {
    return BadFile{file, why + "; nothing was written"};
  };
  if (!isPageName(file))
    throw refuse("the page goes only into a file whose name ends in .html or .htm");
  const std::string target = os::resolveName(file);
  const os::EntryFacts found = os::entryAt(target);
  const bool existed = found.kind != os::EntryFacts::Kind::None;
  if (!existed && found.oscode != 0) throw refuse("cannot be looked at" + osText(found.oscode));
  if (existed) {
    if (found.kind == os::EntryFacts::Kind::Link) throw refuse("is a symbolic link");
    if (found.kind == os::EntryFacts::Kind::Directory) throw refuse("is a directory");
    if (found.kind != os::EntryFacts::Kind::Regular) throw refuse("is not a regular file");
    os::OpenResult r = os::fileEnv().extOpen(target, "", os::Access::Read, os::Share::Unlocked,
                                             os::CreateMode::Open);
    if (!r.file)
      throw refuse("cannot be read" + osText(r.systemCode != 0 ? r.systemCode : r.oscode));
    std::string head(kPageMark.size(), '\0');
    const size_t n = r.file->readAt(head.data(), head.size(), 0);
    r.file->close();
    if (n != head.size() || head != kPageMark)
      throw refuse("is not a page of tallix-look (it does not begin with its mark)");
  }

  // The new file is made when the page's first bytes come; the signals are
  // held from then on (`out` goes before `held`).
  std::optional<SignalsHeld> held;
  std::optional<NewFile> out;
  auto writeError = [&] {
    return BadFile{file, "write error" + osText(out->error()) + "; nothing was changed"};
  };
  auto sink = [&](std::string_view bytes) {
    if (!out) {
      held.emplace();
      out.emplace(target);
      if (!out->made()) {
        const int code = out->error();
        throw refuse(code == os::oscode::kPathNotFound
                         ? "its directory does not exist"
                         : "no new file can be made in its directory" + osText(code));
      }
      if (!out->write(kPageMark)) throw writeError();
    }
    if (held->pending()) throw Interrupted{};
    if (!out->write(bytes)) throw writeError();
  };
  try {
    PageOut o(sink);
    page(o);
    o.flush();
    if (!out) sink({});
    if (held->pending()) throw Interrupted{};
  } catch (const Interrupted&) {
    out.reset();   // the new file goes,
    held.reset();  // and then the signal takes effect
    throw BadFile{file, "interrupted; nothing was written"};
  }
  if (!out->commit()) throw writeError();
  if (existed) {
    // The page found there must still be the one there.
    const os::EntryFacts now = os::entryAt(target);
    if (now.kind == os::EntryFacts::Kind::None || now.device != found.device ||
        now.inode != found.inode)
      throw BadFile{file, "replaced by another program meanwhile; nothing was written"};
    if (const int code = os::fileEnv().renameOver(out->path(), target); code != 0)
      throw BadFile{file, "cannot be replaced" + osText(code) + "; nothing was changed"};
  } else if (const int code = os::fileEnv().moveToFreeName(out->path(), target); code != 0) {
    throw code == os::oscode::kExists
        ? BadFile{file, "made by another program meanwhile; nothing was written"}
        : BadFile{file, "cannot be made" + osText(code) + "; nothing was written"};
  }
  out->keep();
  // The new name on disk as well (where the directory can say so).
  const size_t slash = target.rfind('/');
  os::fileEnv().syncDirectory(slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : target.substr(0, slash));
}

}  // namespace tallix::look
