// The os layer: the ground floor beside base, the program's one seam to
// Linux. It holds the file seam (this header: FileEnv, PosFile and their
// forwarding bases), the block cache (block_cache.cc), the OS codes and the
// one translation of errno into them (oscode.h), name lookup without regard
// to letter case and the wildcards of FILE() (name_match.h) with its code
// page (codepage.h), the task group that runs every thread (task_group.h)
// and little-endian byte helpers (bytes.h). It needs only base.
//
// The positioned file face: the one seam between the layers above and the
// files of Linux. The table store, the index, the sort runs, the SDF driver,
// the procedures' handles (the standard ones too), the logs, a run's hold
// of its directory and tallix-look's page all go through fileEnv(). Outside it stay, by design, the
// terminal's own I/O and the signal-safe writes of the console and error
// layers.
//
// - Names are byte strings in the current directory, "/" separating
//   directories. A name is looked up as given; when no entry of exactly that
//   name exists, the first entry equal to it without regard to ASCII letter case
//   is used (open, erase and existence tests alike). Creating a file when such
//   an entry exists empties that entry and keeps its spelling.
// - Sharing: Exclusive holds an exclusive whole-file lock while open, DenyNone
//   a shared one; a conflict fails the open with OS code 32 before anything is
//   truncated or written. Unlocked, for reading an existing file only, takes
//   no lock: it meets none and no open meets it (a reader that checks what it
//   reads, which heldExclusively() tells of a writer's lock).
// - OS codes follow the system's numbering, translated once (oscode.h): 2 no such
//   file, 3 path not found, 4 too many open files, 5 access denied, 6 bad
//   handle, 8 out of memory, 29 write fault and 30 read fault (EIO), 32 sharing
//   violation, 80 file exists, 112 disk full (also quota, file too large), 206
//   name too long, 31 anything else. A missing name is 2 when its directory
//   exists and 3 when that is missing too. Codes 29 and 112 come only from
//   writing: a read that reports one failed to hand buffered writes over
//   before it, and is a failed write.
// - Links: only reading follows a symbolic link or writes a file that has
//   more names than this one; a create replaces such a name by a new file.
// - Every call on a PosFile records the OS code of its last failure in
//   lastError(); a short count is the caller's sign of an error.
// - The files the environment opens keep a small coherent block cache: reads
//   see every byte written before them, and the bytes on disk after close()
//   are exactly those written. Buffered writes go out when a run is full (the
//   writeAt call whose run fails to go out returns a short count), before a
//   read that overlaps them, and at flush(), size(), truncAt(), commit() and
//   close(). Bytes that failed to go out stay buffered and are tried again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "os/name_match.h"
#include "os/oscode.h"

namespace tallix::os {

enum class Access { Read, Write, ReadWrite };
enum class Share { Exclusive, DenyWrite, DenyRead, DenyNone, Unlocked };
enum class CreateMode { Open, Truncate };

// What tells one state of a file on disk from any other: the file itself
// (device, inode) and its size and last data and status change times. Any
// write, cut or attribute change by anyone moves the status change time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

class PosFile {
 public:
  virtual ~PosFile() = default;
  // The completed name the file was opened under.
  virtual const std::string& name() const = 0;
  // Bytes read; fewer than asked at the end of the file or on failure.
  virtual size_t readAt(void* buf, size_t count, uint64_t offset) = 0;
  // Bytes written; fewer than asked on failure (a full disk, EIO).
  virtual size_t writeAt(const void* buf, size_t count, uint64_t offset) = 0;
  virtual uint64_t size() = 0;
  // Makes offset the end of the file, shortening or lengthening it.
  virtual bool truncAt(uint64_t offset) = 0;
  // Flushes the file's data to disk.
  virtual bool commit() = 0;
  // Hands buffered writes to the operating system (not to disk); false, with
  // lastError(), when that fails.
  virtual bool flush() { return true; }
  // The file's identity as it stands on disk, after handing buffered writes
  // to the operating system; false when it cannot be told (then nothing may
  // be taken for unchanged).
  virtual bool identity(FileIdentity* /*out*/) { return false; }
  // A handle of its own that reads the file's bytes as the operating system
  // holds them, this handle's buffered writes handed over first: it may read
  // on another thread while this handle goes on (writes through this handle
  // after it was made are not seen). It must be closed before this handle
  // is, or the file's lock stays held. nullptr when the file gives none.
  virtual std::unique_ptr<PosFile> openReader() { return nullptr; }
  // Says that the file will be closed without a commit: nothing is sent to
  // disk ahead of one (no early data sync, whose failure would go untold).
  // Called before the first write.
  virtual void leaveUncommitted() {}
  // Takes the write permission of the file away from everyone (mode 0444);
  // the handle itself may still write. False when that fails.
  virtual bool makeReadOnly() { return false; }
  // Releases the handle and its lock; further calls fail. Idempotent.
  virtual void close() = 0;
  // OS code of the last failed call, 0 when none failed.
  virtual int lastError() const = 0;
};

struct OpenResult {
  std::unique_ptr<PosFile> file;  // null on failure
  int oscode = 0;                 // OS code of the failure
  // The OS code before a plain open turned access denied (5) into 32; 0 when
  // it is oscode itself. The procedures' FOPEN reports this one.
  int systemCode = 0;
  std::string name;  // the completed name
};

// How FileEnv::openForAppend() meets what stands at its name.
struct AppendRules {
  // The mode bits of a file the open makes (less the umask).
  unsigned createMode = 0666;
  // The rules of a log the program keeps for its user: a file the open makes
  // is taken as made; an existing one only when it is a regular file with no
  // other name (a hard link would change the file under its other name) that
  // its mode bits let this process write, for the class of users (owner,
  // group, other) it falls in, root included. A FIFO or a device is opened
  // without waiting and refused. Without these rules any entry but a symbolic
  // link is opened as it stands (a FIFO waits for its reader).
  bool ownFileOnly = true;
};

// A lock held while the object lives.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

struct LockResult {
  std::unique_ptr<HeldLock> lock;  // null on failure
  // 32 (sharing violation) when another open holds the lock; any other code
  // when the directory could not be opened or the system keeps no lock on it.
  int oscode = 0;
};

// The file system as the layers above see it. Tests install a fault-injecting
// environment with setFileEnv().
class FileEnv {
 public:
  virtual ~FileEnv() = default;
  // ExtOpen: `defext` (".dbf", ".ntx", ".txt", or empty) is appended when the
  // last component of `name` has no extension. A plain open reports access
  // denied (5) as 32.
  virtual OpenResult extOpen(const std::string& name, const std::string& defext, Access access,
                             Share share, CreateMode mode) = 0;
  // Removes the file; false with the OS code on failure (also when another
  // handle of this process or another process holds it).
  virtual bool remove(const std::string& name, int* oscode) = 0;
  // A new, uniquely named file in $TMPDIR or /tmp, created exclusively, open
  // for reading and writing. Its name is removed right after the create (the
  // file lives while it is open); result.name tells where it was made.
  virtual OpenResult createTemp() = 0;
  // FILE: true when a plain file (no directory, no hidden file, whose name
  // begins with ".") matches `pattern`; its last component may hold the
  // wildcards "*" and "?" and matches without regard to ASCII letter case.
  virtual bool fileExists(const std::string& pattern);
  // Opens `path` for writing at its end, making the file when nothing is
  // there, by `rules`. The path is the system's as it stands (no lookup
  // without regard to letter case, no code page): the program's own logs
  // and the names its environment gives. A symbolic link at the path is
  // never followed; a file the rules refuse fails with 5, an open the system
  // refuses with its code. The file keeps no cache: each writeAt() goes to
  // the end of the file as one write loop, whatever its offset; reads fail.
  virtual OpenResult openForAppend(const std::string& path, const AppendRules& rules) = 0;
  // Standard input, output or error (`fd` 0, 1 or 2) as the process holds
  // it; nullptr for any other number. Reads and writes go where the stream
  // stands (the offset is not used), without a cache; close() leaves the
  // stream open.
  virtual std::unique_ptr<PosFile> standardStream(int fd) = 0;
  // Takes, without waiting, the exclusive lock of the directory `dir` ("" the
  // current one) that directoryHeldExclusively() tells of.
  virtual LockResult lockDirectory(const std::string& dir) = 0;

  // The calls below take names as the system's as they stand (no lookup
  // without regard to letter case) and return 0 or the OS code of the
  // failure: the moves and removal by which a file made beside another
  // takes its place.
  //
  // A new file at `path`, created exclusively (mode 0666 less the umask)
  // and open for writing: anything at the name, a symbolic link included,
  // fails it with 80 and is never followed. The file keeps no cache and
  // takes no lock; a close() that the system reports failed leaves its code
  // in lastError().
  virtual OpenResult createNew(const std::string& path) = 0;
  // Renames `from` to `to`, replacing what stands there.
  virtual int renameOver(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to` only while nothing stands at `to` (80 when
  // something does by now); on a file system without such a rename, by a
  // new link and the removal of the old name.
  virtual int moveToFreeName(const std::string& from, const std::string& to) = 0;
  // Removes the name `path` (of a file, a link or anything but a directory)
  // as it stands, whoever holds the file.
  virtual int removeName(const std::string& path) = 0;
  // Brings the names of the directory `dir` ("" the current one) to disk.
  virtual int syncDirectory(const std::string& dir) = 0;
};

// A file that forwards every call to the file it wraps (which it owns): a
// file that changes some calls derives from it and overrides only those, so a
// new PosFile method is forwarded here, once. A wrapper that keeps bytes of
// its own (a cache) must override every call that reads or changes the file.
class PosFileWrapper : public PosFile {
 public:
  explicit PosFileWrapper(std::unique_ptr<PosFile> target) : target_(std::move(target)) {}
  PosFile& target() const { return *target_; }

  const std::string& name() const override { return target_->name(); }
  size_t readAt(void* buf, size_t count, uint64_t offset) override {
    return target_->readAt(buf, count, offset);
  }
  size_t writeAt(const void* buf, size_t count, uint64_t offset) override {
    return target_->writeAt(buf, count, offset);
  }
  uint64_t size() override { return target_->size(); }
  bool truncAt(uint64_t offset) override { return target_->truncAt(offset); }
  bool commit() override { return target_->commit(); }
  bool flush() override { return target_->flush(); }
  bool identity(FileIdentity* out) override { return target_->identity(out); }
  std::unique_ptr<PosFile> openReader() override { return target_->openReader(); }
  void leaveUncommitted() override { target_->leaveUncommitted(); }
  bool makeReadOnly() override { return target_->makeReadOnly(); }
  void close() override { target_->close(); }
  int lastError() const override { return target_->lastError(); }

 private:
  std::unique_ptr<PosFile> target_;
};

// An environment that forwards every call to another (not owned, which must
// outlive it): the base of environments that change some calls, as
// PosFileWrapper is of files.
class FileEnvWrapper : public FileEnv {
 public:
  explicit FileEnvWrapper(FileEnv& target) : target_(target) {}
  FileEnv& target() const { return target_; }

  OpenResult extOpen(const std::string& name, const std::string& defext, Access access, Share share,
                     CreateMode mode) override {
    return target_.extOpen(name, defext, access, share, mode);
  }
  bool remove(const std::string& name, int* oscode) override {
    return target_.remove(name, oscode);
  }
  OpenResult createTemp() override { return target_.createTemp(); }
  bool fileExists(const std::string& pattern) override { return target_.fileExists(pattern); }
  OpenResult openForAppend(const std::string& path, const AppendRules& rules) override {
    return target_.openForAppend(path, rules);
  }
  std::unique_ptr<PosFile> standardStream(int fd) override { return target_.standardStream(fd); }
  LockResult lockDirectory(const std::string& dir) override { return target_.lockDirectory(dir); }
  OpenResult createNew(const std::string& path) override { return target_.createNew(path); }
  int renameOver(const std::string& from, const std::string& to) override {
    return target_.renameOver(from, to);
  }
  int moveToFreeName(const std::string& from, const std::string& to) override {
    return target_.moveToFreeName(from, to);
  }
  int removeName(const std::string& path) override { return target_.removeName(path); }
  int syncDirectory(const std::string& dir) override { return target_.syncDirectory(dir); }

 private:
  FileEnv& target_;
};

// The environment installed. Thread safety: fileEnv() may be called from any
// thread; setFileEnv(), setEarlyDataSync() and setWriteBackStart() only
// while no file call runs on another thread (tests, before and after).
// A PosFile is used by one thread at a time; openReader() gives another
// thread a handle of its own.
FileEnv& fileEnv();
// Installs `env` (not owned); nullptr restores the Linux environment.
void setFileEnv(FileEnv* env);
// The Linux environment itself, for test environments that wrap it.
FileEnv& posixFileEnv();
// The Linux environment without the block cache: every PosFile call is one
// system call (or a loop of them). Test environments wrap it to inject faults
// below the cache and put the cache on top with withBlockCache().
FileEnv& rawPosixFileEnv();
// True for the OS codes only a write can give (29, 112; see above).
inline bool isWriteFailure(int code) {
  return code == oscode::kWriteFault || code == oscode::kDiskFull;
}
// The data sync that files committed at close start early on a thread of
// their own (fdatasync) after each start of their write-back; tests put a
// failing or slow one in its place before opening. nullptr restores it.
void setEarlyDataSync(int (*sync)(int fd));
// For tests: the bytes a file to be committed gathers before each start of
// its write-back and early data sync (8 MiB); 0 restores that.
void setWriteBackStart(uint64_t bytes);
// `file` behind the coherent block cache described above.
std::unique_ptr<PosFile> withBlockCache(std::unique_ptr<PosFile> file);
// The cache's write-back run: buffered writes go out when this many
// contiguous bytes have gathered.
inline constexpr size_t kWriteBackRun = 1024 * 1024;
// A single write of at least this size goes straight to the file from the
// caller's bytes (what is buffered goes out first).
inline constexpr size_t kStraightWrite = 64 * 1024;
// The cache's read-ahead window for sequential reads; a read of at least this
// size goes straight to the file.
inline constexpr size_t kReadAhead = 64 * 1024;
// What stands at a name, looked up as names are (resolveName), without opening
// it. `follow` looks through symbolic links (as a reader of the name does);
// otherwise a link is an entry of its own (Other), as a create or an erase
// sees it.
struct NameFacts {
  enum class Kind { None, Regular, Directory, Other };
  Kind kind = Kind::None;
  // None: 2 when nothing is there, 3 when a directory of the path is missing
  // or is no directory; with `follow`, `dangling` tells a symbolic link to
  // nothing.
  int oscode = 0;
  bool dangling = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};
NameFacts probeName(const std::string& name, bool follow);
// What stands at the system's name `path` as it stands (no lookup without
// regard to letter case), a symbolic link not followed.
struct EntryFacts {
  enum class Kind { None, Regular, Directory, Link, Other };
  Kind kind = Kind::None;
  // None: 0 when no entry is there (whether or not its directory is), else
  // the OS code of the look that failed.
  int oscode = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};
EntryFacts entryAt(const std::string& path);
// True when an open file (of any process, this one included) holds the
// exclusive lock of an Exclusive open on the file `id` tells; read from the
// system's table of locks (/proc/locks) without taking a lock. False when
// none does or the table cannot be read.
bool heldExclusively(const FileIdentity& id);
// The same of the directory `dir` ("" the current one): a working tallix run
// holds its directory so from its first screen to its end.
bool directoryHeldExclusively(const std::string& dir);

}  // namespace tallix::os
