// FaultEnv: a file environment for tests that counts the calls reaching the
// operating system and makes chosen ones fail.
//
// It wraps the raw Linux environment and, unless told otherwise, puts the
// block cache on top, exactly as the real environment does; the faults and
// counts therefore sit below the cache, where the system calls are, and a
// write-back failure reaches the caller the way a real one would.
//
// The environment must outlive the files it hands out.
//
// Calls are counted from construction (or resetCounts()); a fault names the
// n-th call of its kind (1 = the next one) and fails that call only
// (transient) or that call and every later one (persistent). A failed call
// does nothing and reports `oscode`: an open or create returns no file, a read
// or write returns 0, truncate and commit return false, remove returns false.
//
//   FaultEnv env;                               // counts, no faults yet
//   FaultEnv::Installed on(env);                // setFileEnv(&env) for a scope
//   env.failAt(FaultEnv::Op::Write, 3, 5);      // the 3rd write fails with EIO
//   env.diskFullAfter(4096);                    // 4096 more bytes, then short
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "prim/file.h"

namespace tallix::prim {

class FaultEnv final : public FileEnv {
 public:
  enum class Op { Open, Create, Temp, Remove, Read, Write, Truncate, Commit };

  // System calls seen, by kind. Opens are plain opens, creates truncating
  // ones; size() calls are counted in `sizes` and never fail.
  struct Counts {
    uint64_t opens = 0, creates = 0, temps = 0, removes = 0;
    uint64_t reads = 0, writes = 0, truncates = 0, commits = 0, sizes = 0;
    uint64_t bytesRead = 0, bytesWritten = 0;
  };

  // `blockCache`: put the block cache on top of the faulty files (as the real
  // environment does); false hands out the faulty files themselves.
  explicit FaultEnv(bool blockCache = true);

  // Fails the n-th next call of `op` (n >= 1) with `oscode` (5 is EIO and
  // access denied alike); persistent: that call and every later one. One
  // fault per kind; a new one replaces the old.
  void failAt(Op op, uint64_t n, int oscode = 5, bool persistent = false);
  // From now on writes may put `bytes` more bytes in total; the write that
  // crosses the limit is short and reports `oscode` (ENOSPC), as are all
  // later ones.
  void diskFullAfter(uint64_t bytes, int oscode = 28);
  // Removes every fault (the counts stay).
  void clearFaults();
  const Counts& counts() const { return counts_; }
  void resetCounts() { counts_ = Counts{}; }
  // How many calls have failed by injection.
  uint64_t injected() const { return injected_; }

  OpenResult extOpen(const std::string& name, const std::string& defext, Access access, Share share,
                     CreateMode mode) override;
  bool remove(const std::string& name, int* oscode) override;
  OpenResult createTemp() override;
  bool fileExists(const std::string& pattern) override;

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

  // Used by the files this environment hands out: counts the call and says
  // whether it fails (0 = go ahead, else the OS code to report).
  int check(Op op);
  // Bytes a write of `count` may put before the disk is full, and the code.
  size_t writeAllowance(size_t count, int* oscode);
  Counts& mutableCounts() { return counts_; }

 private:
  struct Fault {
    uint64_t at = 0;  // the call number that fails, counted per kind
    int oscode = 0;
    bool persistent = false;
  };
  uint64_t& counter(Op op);

  bool cache_;
  Counts counts_;
  std::map<Op, Fault> faults_;
  bool diskLimited_ = false;
  uint64_t diskLeft_ = 0;
  int diskCode_ = 28;
  uint64_t injected_ = 0;
};

}  // namespace tallix::prim
