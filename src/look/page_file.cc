#include "look/page_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "look/bad_file.h"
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
  // Creates it exclusively in the directory of `target`; -1 with errno kept
  // in error() when none can be.
  explicit NewFile(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    for (int n = 0; n < kTempTries && fd_ < 0; ++n) {
      path_ = dir + ".tallix-look-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) error_ = errno;
    made_ = fd_ >= 0;
  }
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (made_ && !kept_) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  bool made() const { return made_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

  // Writes the bytes; false with error() on failure.
  bool write(std::string_view part) {
    while (!part.empty()) {
      const ssize_t n = ::write(fd_, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(n < 0 ? errno : ENOSPC);
      part.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Commits and closes; false with error() on failure.
  bool commit() {
    if (::fsync(fd_) != 0) return failed(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return failed(errno);
    return true;
  }
  void keep() { kept_ = true; }

 private:
  bool failed(int err) {
    error_ = err;
    return false;
  }

  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool made_ = false;  // path_ names the file this made (else another's, or none)
  bool kept_ = false;
};

// Moves `from` to `to` where nothing stands at `to`; EEXIST when something
// does by now.
int moveToFreeName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a new link fails as well
  // when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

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
  struct stat st {};
  const bool existed = ::lstat(target.c_str(), &st) == 0;
  if (!existed && errno != ENOENT)
    throw refuse("cannot be looked at" + osText(os::osCodeAt(errno, target)));
  if (existed) {
    if (S_ISLNK(st.st_mode)) throw refuse("is a symbolic link");
    if (S_ISDIR(st.st_mode)) throw refuse("is a directory");
    if (!S_ISREG(st.st_mode)) throw refuse("is not a regular file");
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw refuse("cannot be read" + osText(os::osCode(errno, os::IoDir::Read)));
    std::string head(kPageMark.size(), '\0');
    ssize_t n = 0;
    do n = ::pread(fd, head.data(), head.size(), 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != static_cast<ssize_t>(head.size()) || head != kPageMark)
      throw refuse("is not a page of tallix-look (it does not begin with its mark)");
  }

  // The new file is made when the page's first bytes come; the signals are
  // held from then on (`out` goes before `held`).
  std::optional<SignalsHeld> held;
  std::optional<NewFile> out;
  auto writeError = [&] {
    return BadFile{file,
                   "write error" + osText(os::osCode(out->error())) + "; nothing was changed"};
  };
  auto sink = [&](std::string_view bytes) {
    if (!out) {
      held.emplace();
      out.emplace(target);
      if (!out->made()) {
        const int code = os::osCodeAt(out->error(), out->path());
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
    struct stat now {};
    if (::lstat(target.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      throw BadFile{file, "replaced by another program meanwhile; nothing was written"};
    if (::rename(out->path().c_str(), target.c_str()) != 0)
      throw BadFile{file,
                    "cannot be replaced" + osText(os::osCode(errno)) + "; nothing was changed"};
  } else if (const int err = moveToFreeName(out->path(), target); err != 0) {
    throw err == EEXIST ? BadFile{file, "made by another program meanwhile; nothing was written"}
                        : BadFile{file, "cannot be made" + osText(os::osCodeAt(err, target)) +
                                            "; nothing was written"};
  }
  out->keep();
  // The new name on disk as well (where the directory can say so).
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace tallix::look
