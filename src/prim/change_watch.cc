// ChangeWatch: one inotify instance for the process, its watches by their
// descriptor (see change_watch.h).
#include "prim/change_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "prim/file.h"

namespace tallix::prim {

namespace {

constexpr uint32_t kChangeEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

#ifndef F2FS_SUPER_MAGIC
#define F2FS_SUPER_MAGIC 0xF2F52010
#endif

// File systems whose every write passes through this system's file layer.
bool localFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The inotify descriptor and the live watches. Made once and never destroyed,
// so that watches held by other objects that outlive it at exit can still go.
struct WatchRegistry {
  std::mutex mu;
  int fd = -1;
  std::unordered_map<int, ChangeWatch*> watches;

  static WatchRegistry& get() {
    static WatchRegistry* r = new WatchRegistry;
    return *r;
  }

  // Reads every pending event and marks the watches they change.
  void drain() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: nothing more
      for (ssize_t at = 0; at < n;) {
        inotify_event e;
        std::memcpy(&e, buf + at, sizeof e);
        at += static_cast<ssize_t>(sizeof e + e.len);
        if (e.mask & IN_Q_OVERFLOW) {
          for (auto& [wd, w] : watches) w->changed_ = true;
          continue;
        }
        auto it = watches.find(e.wd);
        if (it == watches.end()) continue;  // a watch already removed
        ChangeWatch& w = *it->second;
        if (e.mask == IN_CLOSE_WRITE && w.ownClosePending_)
          w.ownClosePending_ = false;
        else
          w.changed_ = true;
      }
    }
  }
};

bool ChangeWatch::soleWriter(int fd) {
  // Another open while the lease is held breaks it and raises a signal on
  // this process: SIGURG, which nothing here handles and whose default is to
  // ignore it, in place of SIGIO, whose default ends the process.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

std::unique_ptr<ChangeWatch> ChangeWatch::onFile(int fd) {
  if (fd < 0 || !localFileSystem(fd)) return nullptr;
  WatchRegistry& r = WatchRegistry::get();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.fd < 0) r.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (r.fd < 0) return nullptr;
  // Events already pending belong to the watches there are.
  r.drain();
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int wd = ::inotify_add_watch(r.fd, path, kChangeEvents);
  if (wd < 0) return nullptr;
  // The same file watched already: that watch is another's (its mask is the
  // same one), and it is left as it is.
  if (r.watches.count(wd)) return nullptr;
  // Writers that came before the watch are seen only while they are open.
  if (!soleWriter(fd)) {
    ::inotify_rm_watch(r.fd, wd);
    return nullptr;
  }
  std::unique_ptr<ChangeWatch> w(new ChangeWatch(wd));
  r.watches.emplace(wd, w.get());
  return w;
}

ChangeWatch::~ChangeWatch() {
  WatchRegistry& r = WatchRegistry::get();
  std::lock_guard<std::mutex> lock(r.mu);
  r.watches.erase(wd_);
  ::inotify_rm_watch(r.fd, wd_);
}

void ChangeWatch::ownCloseDone() {
  WatchRegistry& r = WatchRegistry::get();
  std::lock_guard<std::mutex> lock(r.mu);
  r.drain();
  ownClosePending_ = false;
}

bool ChangeWatch::unchanged() {
  WatchRegistry& r = WatchRegistry::get();
  std::lock_guard<std::mutex> lock(r.mu);
  r.drain();
  return !changed_;
}

std::unique_ptr<ChangeWatch> PosFile::closeWatched() {
  return nullptr;
}

}  // namespace tallix::prim
