// ChangeWatch: tells whether anyone changed a file after a point in time,
// without reading it.
//
// A watch is set on an open file descriptor (through /proc/self/fd, so it
// is on that very file, whatever its name is now) in the one inotify
// instance of the process, and reports the file changed once any of these
// has happened to it since: a write or truncation (IN_MODIFY), an attribute
// or link count change, which includes a hard link made or removed and the
// file renamed over or removed (IN_ATTRIB), a close of a handle opened for
// writing (IN_CLOSE_WRITE), a rename of it (IN_MOVE_SELF), its removal
// (IN_DELETE_SELF), the watch dropped by the system (IN_IGNORED, IN_UNMOUNT)
// or any event lost (IN_Q_OVERFLOW: every watch counts as changed).
// Opening and reading the file, and any event on other files, are no change.
//
// The handle the watch was set on is closed after it (see
// PosFile::closeWatched); its own close is taken as the process's own when it
// has come before ownCloseDone() returns, and only then.
//
// inotify sees only what passes through this system's file layer, so a watch
// is set only on local file systems (ext2/3/4, XFS, Btrfs, F2FS, tmpfs):
// elsewhere another machine may write the file unseen, and no watch is
// given. Stores through a shared writable mapping raise no event either, and
// a mapping keeps its file open: so a watch is set only while no other open
// file has the file open for writing (soleWriter), and whoever asks it asks
// that again; a writer that came and went in between closed its file, which
// the watch saw.
//
// No thread: pending events are read when a watch is asked. The inotify
// descriptor is made on the first watch and kept until the process ends; a
// watch is removed from it when the object goes.
#pragma once

#include <memory>

namespace tallix::prim {

class ChangeWatch {
 public:
  // A watch on the file open as `fd`; nullptr when none can be set (no
  // inotify, its limits reached, no /proc, a file system not listed above,
  // the file watched already by another ChangeWatch).
  static std::unique_ptr<ChangeWatch> onFile(int fd);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Called right after the handle it was set on is closed: the close that
  // has reached the watch by now is this process's own.
  void ownCloseDone();
  // True while nothing changed the file since the watch was set.
  bool unchanged();
  // True when no open file but the one of `fd` (any of its duplicates, a
  // mapping of it) has the file open for writing, nor one for reading only
  // unless `fd` is that: a write lease can be had on it for a moment.
  static bool soleWriter(int fd);

 private:
  explicit ChangeWatch(int wd) : wd_(wd) {}
  friend struct WatchRegistry;
  int wd_;
  bool changed_ = false;
  bool ownClosePending_ = true;  // the close of the watched handle is still to come
};

}  // namespace tallix::prim
