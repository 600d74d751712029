// The Linux file environment: open/pread/pwrite, flock for sharing, errno
// translated once into the system's OS codes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "prim/file.h"

namespace tallix::prim {

namespace {

// errno to the system's OS codes.
int osCode(int err) {
  // Several causes fold into one code: a missing file and a bad directory part both give 2, and
  // every refusal of rights gives 5. Codes not listed pass through as plain errno values.
  switch (err) {
    case ENOENT:
    case ENOTDIR: return 2;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return 5;
    case EWOULDBLOCK: return 32;
    default: return err;
  }
}

bool asciiEqualNoCase(const char* a, const char* b) {
  // Stops at the end of the shorter string. Subtracting 32 turns 'a' (97) into 'A' (65); bytes
  // outside a-z must match exactly.
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  // True only when both strings ended together, so "data" does not match "data.dbf".
  return *a == *b;
}

// Owns the descriptor from construction to close(). Reads and writes carry their own offsets, so
// the object keeps no file position.
class PosixFile final : public PosFile {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override { close(); }

  const std::string& name() const override { return name_; }

  size_t readAt(void* buf, size_t count, uint64_t offset) override {
    size_t done = 0;
    // pread may deliver less than asked, so the rest is asked for again: of 100 bytes, 60 may come
    // first, then 40 at offset + 60.
    while (done < count) {
      ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, count - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        // A signal arrived before anything was transferred; the same call is simply made again.
        if (errno == EINTR) continue;
        err_ = fd_ < 0 ? 6 : osCode(errno);
        break;
      }
      // End of file: the short count goes back and err_ stays as it was.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  size_t writeAt(const void* buf, size_t count, uint64_t offset) override {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::pwrite(fd_, static_cast<const char*>(buf) + done, count - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = fd_ < 0 ? 6 : osCode(errno);
        break;
      }
      // Taken as a full disk; looping on a zero count might never end.
      if (n == 0) {
        err_ = osCode(ENOSPC);
        break;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  uint64_t size() override {
    struct stat st;
    // A failure returns 0, just as an empty file does; only err_ tells them apart.
    if (::fstat(fd_, &st) != 0) {
      err_ = osCode(errno);
      return 0;
    }
    return static_cast<uint64_t>(st.st_size);
  }

  bool truncAt(uint64_t offset) override {
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
      err_ = osCode(errno);
      return false;
    }
    return true;
  }

  bool commit() override {
    if (::fsync(fd_) != 0) {
      err_ = osCode(errno);
      return false;
    }
    return true;
  }

  void close() override {
    // close() may run twice, once by the caller and once by the destructor. Setting fd_ to -1
    // keeps the second run from closing a number the system has since given to another file.
    if (fd_ >= 0) {
      ::close(fd_);  // releases the flock as well
      fd_ = -1;
    }
  }

  int lastError() const override { return err_; }

 private:
  int fd_;
  std::string name_;
  // Holds the code of the latest failure; a later success does not clear it.
  int err_ = 0;
};

class PosixEnv final : public FileEnv {
 public:
  OpenResult extOpen(const std::string& rawName, const std::string& defext, Access access,
                     Share share, CreateMode mode) override {
    OpenResult r;
    // Set before any attempt, so failed results carry the completed name too. It keeps the
    // caller's spelling, while `path` has the spelling found on disk.
    r.name = completeName(rawName, defext);
    std::string path = resolveName(r.name);
    int flags = O_CLOEXEC;
    switch (access) {
      case Access::Read: flags |= O_RDONLY; break;
      case Access::Write: flags |= O_WRONLY; break;
      case Access::ReadWrite: flags |= O_RDWR; break;
    }
    // O_TRUNC is left out on purpose: the file is emptied only after the lock is obtained below,
    // so a file someone else holds keeps its contents.
    if (mode == CreateMode::Truncate) flags |= O_CREAT;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
      r.oscode = osCode(errno);
      // An existing file that may not be opened is reported as a sharing violation; when creating,
      // the code stays 5.
      if (mode == CreateMode::Open && r.oscode == 5) r.oscode = 32;
      return r;
    }
    struct stat st;
    // Linux opens a directory for reading without complaint, so it is refused here, with the codes
    // a refused write open gives.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      r.oscode = mode == CreateMode::Open ? 32 : 5;
      return r;
    }
    // Exclusive needs the file to itself; the other share modes take the shared lock and can
    // coexist. LOCK_NB makes a conflict fail at once instead of waiting.
    int lock = share == Share::Exclusive ? LOCK_EX : LOCK_SH;
    if (::flock(fd, lock | LOCK_NB) != 0) {
      r.oscode = 32;
      ::close(fd);
      return r;
    }
    if (mode == CreateMode::Truncate && ::ftruncate(fd, 0) != 0) {
      r.oscode = osCode(errno);
      ::close(fd);
      return r;
    }
    // From here the PosixFile owns fd; every earlier return after the open has closed it by hand.
    r.file = std::make_unique<PosixFile>(fd, r.name);
    return r;
  }

  bool remove(const std::string& name, int* oscode) override {
    std::string path = resolveName(name);
    struct stat st;
    // lstat looks at a symbolic link itself, which is also what unlink removes.
    if (::lstat(path.c_str(), &st) != 0) {
      if (oscode) *oscode = osCode(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (oscode) *oscode = 5;
      return false;
    }
    // A file another handle holds cannot be erased.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // When the file cannot be opened, for instance for lack of read rights, the lock test is
    // skipped and unlink decides.
    if (fd >= 0) {
      // A flock belongs to one open of the file, so this also detects handles held by this same
      // process. A shared lock is enough to refuse the exclusive one.
      bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (held) {
        if (oscode) *oscode = 32;
        return false;
      }
    }
    if (::unlink(path.c_str()) != 0) {
      if (oscode) *oscode = osCode(errno);
      return false;
    }
    if (oscode) *oscode = 0;
    return true;
  }

  OpenResult createTemp() override {
    OpenResult r;
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tallix-sort-XXXXXX";
    // mkstemp overwrites the X's in `pattern`, so the name is copied to r.name only afterwards.
    int fd = ::mkstemp(pattern.data());
    r.name = pattern;
    if (fd < 0) {
      r.oscode = osCode(errno);
      return r;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::flock(fd, LOCK_EX | LOCK_NB);
    r.file = std::make_unique<PosixFile>(fd, r.name);
    return r;
  }
};

// Not owned: an environment set here must outlive its use. Null selects the Linux one.
FileEnv* g_env = nullptr;

}  // namespace

FileEnv& posixFileEnv() {
  static PosixEnv env;
  return env;
}

FileEnv& fileEnv() { return g_env ? *g_env : posixFileEnv(); }
void setFileEnv(FileEnv* env) { g_env = env; }

std::string completeName(const std::string& name, const std::string& defext) {
  if (defext.empty()) return name;
  size_t slash = name.rfind('/');
  // Only the last path part is searched for a dot: "dir.v2/data" with ".dbf" becomes
  // "dir.v2/data.dbf", while "data." already has its dot and stays.
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (name.find('.', base) != std::string::npos) return name;
  return name + defext;
}

std::string resolveName(const std::string& name) {
  if (name.empty()) return name;
  struct stat st;
  // An exact match wins, before any search of the directory.
  if (::lstat(name.c_str(), &st) == 0) return name;
  size_t slash = name.rfind('/');
  // For "/data" the slash is at 0, and one character is kept so that the directory is "/" and not
  // empty.
  std::string dir = slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  // Without a match the given name is returned, so a create uses the caller's spelling and an open
  // fails as missing.
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    // Only the last part is matched without case; the directories must be spelled exactly. Among
    // several candidates the first one readdir delivers is taken.
    if (asciiEqualNoCase(e->d_name, base.c_str())) {
      found = slash == std::string::npos ? std::string(e->d_name)
                                         : name.substr(0, slash + 1) + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace tallix::prim
