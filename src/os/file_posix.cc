// The Linux file environment: open/pread/pwrite, flock for sharing, errno
// translated into OS codes (oscode.h). Names are looked up as name_match.cc
// finds them; the files handed out sit behind the block cache of
// block_cache.cc.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/oscode.h"
#include "os/task_group.h"

namespace tallix::os {

namespace {

bool writable(const struct stat& st) {
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

// Whether the mode bits of the class of users this process falls in (owner,
// group, or other) let it write the file: the file's own say, which holds
// for root too, whom the system lets write anything.
bool modeLetsUsWrite(const struct stat& st) {
  if (::geteuid() == st.st_uid) return (st.st_mode & S_IWUSR) != 0;
  bool inGroup = ::getegid() == st.st_gid;
  if (!inGroup) {
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    const int got = n > 0 ? ::getgroups(n, groups.data()) : 0;
    for (int i = 0; i < got && !inGroup; ++i) inGroup = groups[static_cast<size_t>(i)] == st.st_gid;
  }
  return (st.st_mode & (inGroup ? S_IWGRP : S_IWOTH)) != 0;
}

// Bytes written to a file that will be committed, past which their write-back
// to disk is started at once, so that the commit at close finds little left.
constexpr uint64_t kWriteBackStart = 8 * 1024 * 1024;
// Thread safety: the two settings and g_env (below) are set by tests on the
// main thread while no file call runs elsewhere, and only read otherwise.
uint64_t g_writeBackStart = kWriteBackStart;  // see setWriteBackStart
int (*g_dataSync)(int) = ::fdatasync;         // see setEarlyDataSync

// The data sync of a file started early, on a worker of its own, so that the
// disk takes in what was written while the program goes on rather than all at
// once in the commit. At most one is in flight per file; the file descriptor
// stays open until finish() has waited for it. What a failed sync reported
// is kept for the commit: the system reports a write-back failure once.
// Thread safety: the file's thread alone calls it; the sync task touches
// only the descriptor, and its failure comes back through the task group.
class EarlySync {
 public:
  // Starts a data sync of `fd` unless the last one still runs.
  void start(int fd) {
    if (!worker_.idle()) return;
    take();
    // No worker to be had: the commit does it all.
    worker_.start([fd, sync = g_dataSync] {
      if (sync(fd) != 0) throw std::system_error(errno, std::generic_category());
    });
  }

  // Waits for the sync in flight; the first errno a sync met since the last
  // finish() (0: none).
  int finish() {
    take();
    return std::exchange(err_, 0);
  }

 private:
  // Waits for the sync in flight and keeps what it failed with.
  void take() {
    try {
      worker_.wait();
    } catch (const std::system_error& e) {
      if (err_ == 0) err_ = e.code().value();
    }
  }

  int err_ = 0;
  TaskGroup worker_{1};  // last: waited for before the rest goes
};

// One open file descriptor; every call is one system call or a loop of them.
// Thread safety: used by one thread at a time; openReader() gives a
// descriptor of its own for another thread.
class RawFile final : public PosFile {
 public:
  // `writeBack`: start writing to disk early what is written (files that are
  // committed at close; not the sort runs, which are never committed).
  RawFile(int fd, std::string name, bool writeBack = false, uint64_t size = 0)
      : fd_(fd), name_(std::move(name)), writeBack_(writeBack), written_(size), started_(size) {}
  // A descriptor opened with O_APPEND: writes go to its end (write(), not
  // pwrite(), whose offset an appending descriptor would ignore).
  static std::unique_ptr<RawFile> appending(int fd, std::string name) {
    auto f = std::make_unique<RawFile>(fd, std::move(name));
    f->append_ = true;
    return f;
  }
  // A new file of createNew(): a failed close is reported in lastError().
  static std::unique_ptr<RawFile> made(int fd, std::string name) {
    auto f = std::make_unique<RawFile>(fd, std::move(name));
    f->reportClose_ = true;
    return f;
  }
  ~RawFile() override { close(); }

  const std::string& name() const override { return name_; }

  size_t readAt(void* buf, size_t count, uint64_t offset) override {
    if (fd_ < 0) return fail(EBADF), 0;
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, count - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, IoDir::Read);
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  size_t writeAt(const void* buf, size_t count, uint64_t offset) override {
    if (fd_ < 0) return fail(EBADF), 0;
    size_t done = 0;
    while (done < count) {
      const char* from = static_cast<const char*>(buf) + done;
      ssize_t n = append_ ? ::write(fd_, from, count - done)
                          : ::pwrite(fd_, from, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno);
        break;
      }
      if (n == 0) {
        fail(ENOSPC);
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (writeBack_ && done) noteWritten(offset, done);
    return done;
  }

  uint64_t size() override {
    struct stat st;
    if (fd_ < 0) return fail(EBADF), 0;
    if (::fstat(fd_, &st) != 0) return fail(errno), 0;
    return static_cast<uint64_t>(st.st_size);
  }

  bool truncAt(uint64_t offset) override {
    if (fd_ < 0) return fail(EBADF), false;
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) return fail(errno), false;
    written_ = std::min(written_, offset);
    started_ = std::min(started_, offset);
    return true;
  }

  bool commit() override {
    if (fd_ < 0) return fail(EBADF), false;
    // An early sync takes in what its failure reported: the commit reports it.
    int early = early_.finish();
    if (::fsync(fd_) != 0) return fail(errno), false;
    if (early != 0) return fail(early), false;
    return true;
  }

  bool identity(FileIdentity* out) override {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<uint64_t>(st.st_size);
    out->modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    out->changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return true;
  }

  void leaveUncommitted() override { writeBack_ = false; }

  bool makeReadOnly() override {
    if (fd_ < 0) return fail(EBADF), false;
    if (::fchmod(fd_, 0444) != 0) return fail(errno), false;
    return true;
  }

  std::unique_ptr<PosFile> openReader() override {
    if (fd_ < 0) return nullptr;
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<RawFile>(fd, name_);
  }

  void close() override {
    if (fd_ >= 0) {
      early_.finish();
      if (::close(fd_) != 0 && reportClose_) fail(errno);  // releases the flock as well
      fd_ = -1;
    }
  }

  int lastError() const override { return err_; }

 private:
  // Starts writing to disk (asynchronously) the bytes that extended the file
  // since the last start, once kWriteBackStart of them have come together,
  // and a data sync of the file unless the last one still runs.
  // Rewrites of bytes written before are left to the commit: a table
  // rewritten pass after pass would otherwise go to disk once a pass.
  void noteWritten(uint64_t offset, size_t count) {
    if (offset < written_) return;
    written_ = offset + count;
    if (written_ - started_ < g_writeBackStart) return;
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
    early_.start(fd_);
  }

  void fail(int err, IoDir dir = IoDir::Write) {
    // A descriptor opened without the access asked for reads as access denied.
    err_ = osCodeOnFd(err, fd_, dir);
  }

  int fd_;
  std::string name_;
  int err_ = 0;
  bool writeBack_;
  bool append_ = false;       // see appending()
  bool reportClose_ = false;  // see made()
  uint64_t written_;          // end of the file as written so far
  uint64_t started_;          // write-back has been started for the bytes before this
  EarlySync early_;
};

// Standard input, output or error: each read or write one loop of read() or
// write() where the stream stands. The stream is the process's; close()
// leaves it open.
class StreamFile final : public PosFile {
 public:
  explicit StreamFile(int fd) : fd_(fd) {}

  const std::string& name() const override {
    static const std::string kNames[] = {"standard input", "standard output", "standard error"};
    return kNames[fd_];
  }

  size_t readAt(void* buf, size_t count, uint64_t /*offset*/) override {
    if (closed_) return err_ = oscode::kBadHandle, 0;
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::read(fd_, static_cast<char*>(buf) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = osCodeOnFd(errno, fd_, IoDir::Read);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // A write the stream takes none of (0) ends the loop without a code.
  size_t writeAt(const void* buf, size_t count, uint64_t /*offset*/) override {
    if (closed_) return err_ = oscode::kBadHandle, 0;
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::write(fd_, static_cast<const char*>(buf) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = osCodeOnFd(errno, fd_);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  uint64_t size() override {
    struct stat st;
    if (closed_) return err_ = oscode::kBadHandle, 0;
    if (::fstat(fd_, &st) != 0) return err_ = osCode(errno), 0;
    return static_cast<uint64_t>(st.st_size);
  }

  // A stream is not cut.
  bool truncAt(uint64_t /*offset*/) override {
    err_ = closed_ ? oscode::kBadHandle : osCode(EINVAL);
    return false;
  }

  bool commit() override {
    if (closed_) return err_ = oscode::kBadHandle, false;
    if (::fsync(fd_) != 0) return err_ = osCodeOnFd(errno, fd_), false;
    return true;
  }

  void close() override { closed_ = true; }
  int lastError() const override { return err_; }

 private:
  int fd_;  // 0, 1 or 2
  bool closed_ = false;
  int err_ = 0;
};

// The exclusive lock of a directory, held by its open descriptor.
class DirectoryFd final : public HeldLock {
 public:
  explicit DirectoryFd(int fd) : fd_(fd) {}
  ~DirectoryFd() override { ::close(fd_); }  // drops the lock
  DirectoryFd(const DirectoryFd&) = delete;
  DirectoryFd& operator=(const DirectoryFd&) = delete;

 private:
  int fd_;
};

// Files from this size on are let go by a thread of their own when erased.
constexpr off_t kLargeErase = 8 * 1024 * 1024;

// The last close of an erased file's descriptor is where the system frees
// its pages and blocks, which takes a while for a large file (about 0.4 s for
// 465 MB here). The erase takes the name away at once and leaves that close
// to a detached task (see TaskGroup::startDetached), the one thread of the
// program nobody joins: it touches nothing but the descriptor, and the end
// of the process is not to wait for the system to free the blocks of a file
// that has no name left; when the process ends first, the system closes the
// descriptor as the process goes.
void closeErased(int fd) {
  TaskGroup::startDetached([](int d) { ::close(d); }, fd);
}

class RawEnv final : public FileEnv {
 public:
  OpenResult extOpen(const std::string& rawName, const std::string& defext, Access access,
                     Share share, CreateMode mode) override {
    OpenResult r;
    r.name = completeName(rawName, defext);
    if (share == Share::Unlocked && (access != Access::Read || mode != CreateMode::Open)) {
      r.oscode = r.systemCode = oscode::kAccessDenied;  // an unlocked open only reads
      return r;
    }
    std::string path = resolveName(r.name);
    // Access denied on a plain open reads as a sharing violation.
    auto failWith = [&](int code) {
      r.oscode =
          mode == CreateMode::Open && code == oscode::kAccessDenied ? oscode::kSharing : code;
      r.systemCode = code;
      return std::move(r);
    };
    int flags = O_CLOEXEC | O_NONBLOCK;  // never block on a FIFO
    switch (access) {
      case Access::Read:
        flags |= O_RDONLY;
        break;
      case Access::Write:
        flags |= O_WRONLY;
        break;
      case Access::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    if (mode == CreateMode::Truncate) flags |= O_CREAT;
    // Only reading follows a symbolic link, or writes a file that has other
    // names besides this one. A create replaces a symbolic link or such a
    // name by a new regular file, and the other names keep their bytes; any
    // other open for writing refuses them.
    const bool writes = access != Access::Read || mode == CreateMode::Truncate;
    if (writes) flags |= O_NOFOLLOW;
    struct stat lst;
    if (mode == CreateMode::Truncate && ::lstat(path.c_str(), &lst) == 0 &&
        (S_ISLNK(lst.st_mode) || (S_ISREG(lst.st_mode) && lst.st_nlink > 1)) &&
        ::unlink(path.c_str()) != 0)
      return failWith(osCode(errno));
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && errno == ELOOP && (flags & O_NOFOLLOW)) {
      r.oscode = r.systemCode = oscode::kAccessDenied;
      return r;
    }
    if (fd < 0) return failWith(osCodeAt(errno, path));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return failWith(oscode::kAccessDenied);
    }
    if (writes && st.st_nlink > 1) {
      ::close(fd);
      r.oscode = r.systemCode = oscode::kAccessDenied;
      return r;
    }
    // A file without write permission is read-only for everyone, root included.
    if ((access != Access::Read || mode == CreateMode::Truncate) && !writable(st)) {
      ::close(fd);
      return failWith(oscode::kAccessDenied);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int lock = share == Share::Exclusive ? LOCK_EX : LOCK_SH;
    if (share != Share::Unlocked && ::flock(fd, lock | LOCK_NB) != 0) {
      ::close(fd);
      return failWith(oscode::kSharing);
    }
    if (mode == CreateMode::Truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
      int code = osCode(errno);
      ::close(fd);
      return failWith(code);
    }
    const uint64_t size = mode == CreateMode::Truncate ? 0 : static_cast<uint64_t>(st.st_size);
    r.file = std::make_unique<RawFile>(fd, r.name, access != Access::Read, size);
    return r;
  }

  bool remove(const std::string& name, int* oscode) override {
    int dummy;
    if (!oscode) oscode = &dummy;
    std::string path = resolveName(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return *oscode = osCodeAt(errno, path), false;
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !writable(st)))
      return *oscode = oscode::kAccessDenied, false;
    // A file another handle holds cannot be erased. The lock is held until
    // the name is gone.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return *oscode = oscode::kSharing, false;
    }
    if (::unlink(path.c_str()) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return *oscode = osCode(err), false;
    }
    if (fd >= 0) {
      if (S_ISREG(st.st_mode) && st.st_size >= kLargeErase)
        closeErased(fd);
      else
        ::close(fd);
    }
    *oscode = 0;
    return true;
  }

  OpenResult createTemp() override {
    OpenResult r;
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tallix-sort-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    r.name = pattern;
    if (fd < 0) {
      r.oscode = osCodeAt(errno, pattern);
      return r;
    }
    // The name goes at once: nothing is left behind whatever ends the process.
    ::unlink(pattern.c_str());
    ::flock(fd, LOCK_EX | LOCK_NB);
    r.file = std::make_unique<RawFile>(fd, r.name);
    return r;
  }

  OpenResult openForAppend(const std::string& path, const AppendRules& rules) override {
    OpenResult r;
    r.name = path;
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    if (!rules.ownFileOnly) {
      const int fd = ::open(path.c_str(), flags | O_CREAT, rules.createMode);
      if (fd < 0) return failed(r, errno, path);
      r.file = RawFile::appending(fd, path);
      return r;
    }
    // A file made here is written as made; the checks of an existing one look
    // at the file opened, not at the name, and a FIFO or a device, which the
    // open must not wait for, is opened without blocking and left alone.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CREAT | O_EXCL, rules.createMode);
    if (fd < 0 && errno != EEXIST) return failed(r, errno, path);
    if (fd < 0) {
      fd = ::open(path.c_str(), flags | O_NONBLOCK);
      if (fd < 0) return failed(r, errno, path);
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
          !modeLetsUsWrite(st)) {
        ::close(fd);
        r.oscode = r.systemCode = oscode::kAccessDenied;
        return r;
      }
    }
    r.file = RawFile::appending(fd, path);
    return r;
  }

  std::unique_ptr<PosFile> standardStream(int fd) override {
    if (fd < 0 || fd > 2) return nullptr;
    return std::make_unique<StreamFile>(fd);
  }

  LockResult lockDirectory(const std::string& dir) override {
    LockResult r;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      r.oscode = osCode(errno);
      return r;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      r.oscode = osCode(errno);  // 32: another holds it
      ::close(fd);
      return r;
    }
    r.lock = std::make_unique<DirectoryFd>(fd);
    return r;
  }

  OpenResult createNew(const std::string& path) override {
    OpenResult r;
    r.name = path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return failed(r, errno, path);
    r.file = RawFile::made(fd, path);
    return r;
  }

  int renameOver(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : osCode(errno);
  }

  int moveToFreeName(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return osCodeAt(errno, to);
    // A file system without the no-replace rename: a new link fails as well
    // when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return osCodeAt(errno, to);
    ::unlink(from.c_str());
    return 0;
  }

  int removeName(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : osCodeAt(errno, path);
  }

  int syncDirectory(const std::string& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return osCodeAt(errno, dir);
    const int code = ::fsync(fd) == 0 ? 0 : osCode(errno);
    ::close(fd);
    return code;
  }

 private:
  // `r` failed with errno `err` on `path` (a symbolic link there: ELOOP, 5).
  static OpenResult failed(OpenResult& r, int err, const std::string& path) {
    r.oscode = r.systemCode = osCodeAt(err, path);
    return std::move(r);
  }
};

// The Linux environment as the layers above use it: raw files behind the cache.
class PosixEnv final : public FileEnvWrapper {
 public:
  explicit PosixEnv(FileEnv& raw) : FileEnvWrapper(raw) {}
  OpenResult extOpen(const std::string& name, const std::string& defext, Access access, Share share,
                     CreateMode mode) override {
    return cached(target().extOpen(name, defext, access, share, mode));
  }
  OpenResult createTemp() override { return cached(target().createTemp()); }

 private:
  static OpenResult cached(OpenResult r) {
    if (r.file) r.file = withBlockCache(std::move(r.file));
    return r;
  }
};

FileEnv* g_env = nullptr;

}  // namespace

bool FileEnv::fileExists(const std::string& pattern) {
  return plainFileMatches(pattern);
}

void setEarlyDataSync(int (*sync)(int fd)) {
  g_dataSync = sync ? sync : ::fdatasync;
}

void setWriteBackStart(uint64_t bytes) {
  g_writeBackStart = bytes ? bytes : kWriteBackStart;
}

FileEnv& rawPosixFileEnv() {
  static RawEnv env;
  return env;
}

FileEnv& posixFileEnv() {
  static PosixEnv env(rawPosixFileEnv());
  return env;
}

FileEnv& fileEnv() {
  return g_env ? *g_env : posixFileEnv();
}
void setFileEnv(FileEnv* env) {
  g_env = env;
}

NameFacts probeName(const std::string& given, bool follow) {
  NameFacts f;
  const std::string path = resolveName(given);
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    // A missing directory on the path, or one that is no directory, is 3;
    // anything else that finds no entry is 2.
    f.oscode = osCodeAt(errno, path);
    if (f.oscode != oscode::kPathNotFound) f.oscode = oscode::kNoFile;
    f.dangling = follow && ::lstat(path.c_str(), &st) == 0;
    return f;
  }
  f.kind = S_ISREG(st.st_mode)   ? NameFacts::Kind::Regular
           : S_ISDIR(st.st_mode) ? NameFacts::Kind::Directory
                                 : NameFacts::Kind::Other;
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

EntryFacts entryAt(const std::string& path) {
  EntryFacts f;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) f.oscode = osCodeAt(errno, path);
    return f;
  }
  f.kind = S_ISLNK(st.st_mode)   ? EntryFacts::Kind::Link
           : S_ISREG(st.st_mode) ? EntryFacts::Kind::Regular
           : S_ISDIR(st.st_mode) ? EntryFacts::Kind::Directory
                                 : EntryFacts::Kind::Other;
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

bool heldExclusively(const FileIdentity& id) {
  // A line of a lock held: "1: FLOCK  ADVISORY  WRITE 1234 fe:01:56789 0 EOF"
  // (major and minor in hex, the inode in decimal); a waiter's has "->"
  // after the number.
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (!f) return false;
  const unsigned wantMajor = major(static_cast<dev_t>(id.device));
  const unsigned wantMinor = minor(static_cast<dev_t>(id.device));
  char line[256];
  bool held = false;
  while (!held && std::fgets(line, sizeof line, f)) {
    char kind[16], mode[16], access[16];
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    long pid = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &maj,
                    &min, &ino) == 7)
      held = std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
             maj == wantMajor && min == wantMinor && ino == id.inode;
  }
  std::fclose(f);
  return held;
}

bool directoryHeldExclusively(const std::string& dir) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return heldExclusively(id);
}

}  // namespace tallix::os
