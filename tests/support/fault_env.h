// FaultEnv: the file environment for tests. It wraps the Linux environment,
// forwards every call to it, counts the calls and makes chosen ones fail.
//
// Where the faulty layer sits is chosen at construction:
// - BelowCache (the default): under the block cache, at the system calls; the
//   cache is put on top exactly as the real environment does, so a write-back
//   failure reaches the caller the way a real one would.
// - NoCache: the faulty files are handed out themselves, every call one
//   system call.
// - AboveCache: over the real environment's cached files, at the calls the
//   layers above make (a record write, a line of text).
// The files it hands out forward every PosFile call, identity() and flush()
// included, to the files they wrap; the readers openReader()
// gives are faulty files of the same environment (calls from other threads
// are counted too). Files opened for appending (the logs) and the standard
// streams are faulty files without a cache in every layer, as the real
// environment hands them out uncached; a directory's lock is counted and may
// fail, and the lock it gives is the real one.
//
// The environment must outlive the files it hands out.
//
// Thread safety: the file calls may come from any thread (the readers that
// openReader() gives are used on workers), and so may every setter and
// reader of the counts below; each takes mu_. counts() and injected() are
// copies taken at the call.
//
// Calls are counted from construction (or resetCounts()); a fault names the
// n-th call of its kind (1 = the next one) and fails that call only
// (transient) or that call and every later one (persistent). A failed call
// reports `oscode` and, unless it is a short write, does nothing: an open,
// create or append-open returns no file, a read or write returns 0, truncate
// and commit return false, remove returns false, a lock returns no lock, a
// rename or removeName() returns the code. A
// short write puts the first half of its bytes (rounded down) and returns
// that count. A file that failed keeps the code in lastError().
//
//   FaultEnv env;                                 // counts, no faults yet
//   FaultEnv::Installed on(env);                  // setFileEnv(&env) for a scope
//   env.failAt(FaultEnv::Op::Write, 3, 29);       // the 3rd write fails (EIO: 29)
//   env.failAt(FaultEnv::Op::Read, 1, 30, true);  // every read from the next on
//   env.shortWriteAt(2, 112, true);               // short writes from the 2nd on
//   env.diskFullAfter(4096);                      // 4096 more bytes, then short
//   env.blockAt(FaultEnv::Op::Commit, 1);         // the next commit hangs until release()
//   env.runAt(FaultEnv::Op::Write, 2, writer);    // another writer comes in before the 2nd write
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os/file.h"

namespace tallix::os {

class FaultEnv final : public FileEnvWrapper {
 public:
  // Append: an open for appending (openForAppend, the logs); Lock: taking a
  // directory's lock; New: an exclusive create (createNew); Rename: a move
  // over a name or to a free one. Remove counts removeName() too.
  enum class Op {
    Open,
    Create,
    Temp,
    Remove,
    Read,
    Write,
    Truncate,
    Commit,
    Append,
    Lock,
    New,
    Rename
  };
  enum class Layer { BelowCache, NoCache, AboveCache };

  // Calls seen by the faulty layer, by kind. Opens are plain opens, creates
  // truncating ones; size() calls are counted in `sizes` and never fail.
  struct Counts {
    uint64_t opens = 0, creates = 0, temps = 0, removes = 0;
    uint64_t reads = 0, writes = 0, truncates = 0, commits = 0, sizes = 0;
    uint64_t appends = 0, locks = 0, news = 0, renames = 0;
    uint64_t bytesRead = 0, bytesWritten = 0;
  };

  explicit FaultEnv(Layer layer = Layer::BelowCache);

  // Fails the n-th next call of `op` (n >= 1) with the OS code `oscode` (5,
  // access denied, by default; EIO is 29 on a write and 30 on a read);
  // persistent: that call and every later one. One fault per kind; a new one
  // replaces the old.
  void failAt(Op op, uint64_t n, int oscode = 5, bool persistent = false);
  // As failAt(Op::Write, ...), the failing writes short rather than empty.
  void shortWriteAt(uint64_t n, int oscode = 112, bool persistent = false);
  // From now on writes may put `bytes` more bytes in total; the write that
  // crosses the limit is short and reports `oscode` (disk full), as are all
  // later ones; 0 leaves the short count without a code.
  void diskFullAfter(uint64_t bytes, int oscode = 112);
  // The n-th next call of `op` waits, before it goes ahead, until release():
  // a device that does not answer. One such call at a time.
  void blockAt(Op op, uint64_t n);
  void release();
  // At the n-th next call of `op` (n >= 1) runs `action` once, on the
  // calling thread: before the call goes ahead, or, with `after`, right
  // after it returned (an open's or create's once its file is handed out).
  // For someone else's work at a chosen moment (another process writing the
  // file); the action may use the file system freely. One at a time.
  void runAt(Op op, uint64_t n, std::function<void()> action, bool after = false);
  // From now on identity() reports every time as 0, as on a file system
  // whose timestamps never move: only device, inode and size tell files apart.
  void freezeTimes();
  // Removes every fault (the counts stay).
  void clearFaults();
  Counts counts() const;
  void resetCounts();
  // How many calls have failed by injection.
  uint64_t injected() const;

  OpenResult extOpen(const std::string& name, const std::string& defext, Access access, Share share,
                     CreateMode mode) override;
  bool remove(const std::string& name, int* oscode) override;
  OpenResult createTemp() override;
  OpenResult openForAppend(const std::string& path, const AppendRules& rules) override;
  std::unique_ptr<PosFile> standardStream(int fd) override;
  LockResult lockDirectory(const std::string& dir) override;
  OpenResult createNew(const std::string& path) override;
  int renameOver(const std::string& from, const std::string& to) override;
  int moveToFreeName(const std::string& from, const std::string& to) override;
  int removeName(const std::string& path) override;

  // Installs an environment for the lifetime of this object and restores the
  // one before it.
  class Installed {
   public:
    explicit Installed(FileEnv& env);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    FileEnv* previous_;
  };

 private:
  class File;

  struct Fault {
    uint64_t at = 0;  // the call number that fails, counted per kind
    int oscode = 0;
    bool persistent = false;
    bool halfWrite = false;  // a failing write puts half its bytes
  };
  // What a call that fails does.
  struct Verdict {
    int oscode = 0;  // 0: the call goes ahead
    bool halfWrite = false;
    bool hookAfter = false;  // the action of runAt() runs when the call returns
  };

  // The count of `op`'s calls; mu_ held.
  uint64_t& counter(Op op);
  // Sets the fault of `op`; mu_ held.
  void setFault(Op op, uint64_t n, int oscode, bool persistent, bool halfWrite);
  void addBytes(uint64_t Counts::*field, uint64_t n);
  // Counts the call and says whether and how it fails.
  Verdict check(Op op);
  // Held through a call: runs the action of runAt() when it goes, if
  // check() found it `due` right after that call.
  struct AfterCall {
    FaultEnv& env;
    bool due;
    ~AfterCall();
  };
  // Bytes a write of `count` may put before the disk is full, and the code.
  size_t writeAllowance(size_t count, int* oscode);
  // `r` with its file, if any, behind the faulty layer; `cached`: with the
  // block cache on top below it, as the real environment puts it.
  OpenResult wrap(OpenResult r, bool cached = true);

  const Layer layer_;

  // Calls come from reader threads too: everything below mu_ is guarded by
  // it, but released_, which blockMutex_ guards.
  mutable std::mutex mu_;
  Counts counts_;
  std::map<Op, Fault> faults_;
  bool diskLimited_ = false;
  uint64_t diskLeft_ = 0;
  int diskCode_ = 112;
  uint64_t injected_ = 0;
  Op blockOp_ = Op::Open;
  uint64_t blockAt_ = 0;  // 0: no call blocks
  bool frozenTimes_ = false;
  // runAt(): the action, its call and moment.
  struct Hook {
    Op op = Op::Open;
    uint64_t at = 0;  // 0: none
    bool after = false;
    std::function<void()> action;
  } hook_;

  // The call blockAt() names waits on unblocked_ until release() sets
  // released_; taken after mu_ where both are held.
  std::mutex blockMutex_;
  std::condition_variable unblocked_;
  bool released_ = false;  // guarded by blockMutex_
};

}  // namespace tallix::os
