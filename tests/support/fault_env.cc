// FaultEnv: counted, fault-injecting files over the Linux environment.
#include "support/fault_env.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace tallix::os {

namespace {

// An open that the double fails with `oscode`, under the name it would have had.
OpenResult failedOpen(std::string name, int oscode) {
  // The file pointer stays null, which is how wrap and the callers tell a failed open.
  OpenResult r;
  r.name = std::move(name);
  r.oscode = oscode;
  return r;
}

}  // namespace

// A file whose calls FaultEnv counts and may fail; every call that goes ahead
// is the wrapped file's (name() and leaveUncommitted() go there as they are).
class FaultEnv::File final : public PosFileWrapper {
 public:
  // Keeps a reference to the environment, which therefore has to outlive its files. Errors are
  // kept in err_ rather than read from the wrapped file, which knows nothing of the injected ones.
  File(std::unique_ptr<PosFile> f, FaultEnv& env) : PosFileWrapper(std::move(f)), env_(env) {}

  size_t readAt(void* buf, size_t count, uint64_t offset) override {
    const Verdict v = env_.check(Op::Read);
    // Destroyed on return, after the read and its byte count, so an action set to run after the
    // call also runs when a fault ends it early.
    AfterCall done{env_, v.hookAfter};
    if (v.oscode) return err_ = v.oscode, 0;
    size_t n = target().readAt(buf, count, offset);
    env_.addBytes(&Counts::bytesRead, n);
    return after(n, count, false);
  }

  size_t writeAt(const void* buf, size_t count, uint64_t offset) override {
    const Verdict v = env_.check(Op::Write);
    AfterCall done{env_, v.hookAfter};
    if (v.oscode) {
      // A short write really stores the first half, say 50 of 101 bytes, and then reports the
      // error. A write of 1 byte stores nothing.
      size_t half = v.halfWrite ? count / 2 : 0;
      size_t n = half ? target().writeAt(buf, half, offset) : 0;
      env_.addBytes(&Counts::bytesWritten, n);
      return err_ = v.oscode, n;
    }
    int full = 0;
    size_t allowed = env_.writeAllowance(count, &full);
    size_t n = allowed ? target().writeAt(buf, allowed, offset) : 0;
    env_.addBytes(&Counts::bytesWritten, n);
    // The disk-full code applies only if the wrapped file wrote all it was allowed; if it stopped
    // sooner, its own error is taken instead.
    if (n < count && full && n == allowed) return err_ = full, n;
    return after(n, count, true);
  }

  uint64_t size() override {
    // Sizes are only counted: there is no Op for them, so they cannot be failed, blocked or
    // hooked.
    env_.addBytes(&Counts::sizes, 1);
    return target().size();
  }

  bool truncAt(uint64_t offset) override {
    const Verdict v = env_.check(Op::Truncate);
    AfterCall done{env_, v.hookAfter};
    if (v.oscode) return err_ = v.oscode, false;
    if (!target().truncAt(offset)) return err_ = target().lastError(), false;
    return true;
  }

  bool commit() override {
    const Verdict v = env_.check(Op::Commit);
    AfterCall done{env_, v.hookAfter};
    if (v.oscode) return err_ = v.oscode, false;
    if (!target().commit()) return err_ = target().lastError(), false;
    return true;
  }

  bool flush() override {
    // Passed on without check, so flushes are neither counted nor failed.
    if (!target().flush()) return err_ = target().lastError(), false;
    return true;
  }

  bool identity(FileIdentity* out) override {
    if (!target().identity(out)) return false;
    std::lock_guard<std::mutex> lock(env_.mu_);
    // With both times at 0, two identities of a file no longer differ by when it was changed.
    if (env_.frozenTimes_) out->modifiedNs = out->changedNs = 0;
    return true;
  }
  // A failed close the wrapped file reports (a new file's) is this one's too.
  void close() override {
    // Only a code that changes during the close is taken over, so an older one in the wrapped file
    // does not overwrite err_.
    const int before = target().lastError();
    target().close();
    if (target().lastError() != before) err_ = target().lastError();
  }
  // The reader sees the faults of this environment too.
  std::unique_ptr<PosFile> openReader() override {
    std::unique_ptr<PosFile> r = target().openReader();
    // Wrapped with the same environment, so reads through it share the counters and faults of the
    // other files.
    return r ? std::make_unique<File>(std::move(r), env_) : nullptr;
  }
  int lastError() const override { return err_; }

 private:
  size_t after(size_t n, size_t count, bool write) {
    // A short write is always an error, but a short read may just be the end of the file and
    // counts only if the wrapped file has an error code.
    if (n < count && (write || target().lastError())) err_ = target().lastError();
    return n;
  }

  FaultEnv& env_;
  int err_ = 0;
};

FaultEnv::FaultEnv(Layer layer)
    : FileEnvWrapper(layer == Layer::AboveCache ? posixFileEnv() : rawPosixFileEnv()),
      layer_(layer) {}

// The caller must hold mu_, since the reference leads straight into counts_.
uint64_t& FaultEnv::counter(Op op) {
  // In the order of Op.
  static constexpr uint64_t Counts::*kCounter[] = {
      &Counts::opens,   &Counts::creates, &Counts::temps,     &Counts::removes,
      &Counts::reads,   &Counts::writes,  &Counts::truncates, &Counts::commits,
      &Counts::appends, &Counts::locks,   &Counts::news,      &Counts::renames};
  // Catches an entry missing from the table, but not two in the wrong order.
  static_assert(std::size(kCounter) == static_cast<size_t>(Op::Rename) + 1);
  return counts_.*kCounter[static_cast<size_t>(op)];
}

void FaultEnv::setFault(Op op, uint64_t n, int oscode, bool persistent, bool halfWrite) {
  // n counts from now, with 0 taken as 1: after 5 calls, n = 2 marks call 7. There is one fault
  // per Op, so a new one replaces the last. The caller holds mu_.
  faults_[op] = Fault{counter(op) + (n ? n : 1), oscode, persistent, halfWrite};
}

void FaultEnv::failAt(Op op, uint64_t n, int oscode, bool persistent) {
  std::lock_guard<std::mutex> lock(mu_);
  setFault(op, n, oscode, persistent, false);
}

void FaultEnv::shortWriteAt(uint64_t n, int oscode, bool persistent) {
  std::lock_guard<std::mutex> lock(mu_);
  setFault(Op::Write, n, oscode, persistent, true);
}

void FaultEnv::diskFullAfter(uint64_t bytes, int oscode) {
  std::lock_guard<std::mutex> lock(mu_);
  // One allowance is shared by the writes of all files, and it stays in force until clearFaults.
  diskLimited_ = true;
  diskLeft_ = bytes;
  diskCode_ = oscode;
}

void FaultEnv::freezeTimes() {
  std::lock_guard<std::mutex> lock(mu_);
  frozenTimes_ = true;
}

void FaultEnv::clearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  // Frozen times, a pending hook or block, and the counts are left as they are.
  faults_.clear();
  diskLimited_ = false;
}

FaultEnv::Counts FaultEnv::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void FaultEnv::resetCounts() {
  std::lock_guard<std::mutex> lock(mu_);
  // Faults, hooks and blocks are stored as absolute call numbers, so reset the counts before
  // setting them, not after.
  counts_ = Counts{};
}

uint64_t FaultEnv::injected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return injected_;
}

void FaultEnv::blockAt(Op op, uint64_t n) {
  // mu_ is taken before blockMutex_. The waiting call in check gives up mu_ before it takes
  // blockMutex_, so the two cannot deadlock.
  std::lock_guard<std::mutex> counting(mu_);
  std::lock_guard<std::mutex> lock(blockMutex_);
  blockOp_ = op;
  blockAt_ = counter(op) + n;
  released_ = false;
}

void FaultEnv::release() {
  std::lock_guard<std::mutex> lock(blockMutex_);
  // The flag stays set, so a release that comes before the blocked call lets that call straight
  // through.
  released_ = true;
  unblocked_.notify_all();
}

void FaultEnv::addBytes(uint64_t Counts::*field, uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.*field += n;
}

FaultEnv::Verdict FaultEnv::check(Op op) {
  std::unique_lock<std::mutex> lock(mu_);
  // The call keeps its own number in n, so calls counted while it waits or runs a hook do not
  // change which fault it meets.
  uint64_t n = ++counter(op);
  if (blockAt_ != 0 && op == blockOp_ && n == blockAt_) {
    // Other calls go on while this one waits.
    lock.unlock();
    {
      std::unique_lock<std::mutex> blocked(blockMutex_);
      // The predicate covers spurious wakeups and a release made before the wait began.
      unblocked_.wait(blocked, [this] { return released_; });
    }
    lock.lock();
  }
  Verdict v;
  if (hook_.at != 0 && op == hook_.op && n == hook_.at) {
    // Disarmed before it runs, so the hook fires once.
    hook_.at = 0;
    if (hook_.after) {
      // The action stays in hook_ for AfterCall to fetch once the real call is done.
      v.hookAfter = true;
    } else {
      const std::function<void()> action = std::move(hook_.action);
      // The action may itself use this environment, whose calls lock mu_, so it must run without
      // the lock.
      lock.unlock();
      action();
      lock.lock();
    }
  }
  // Looked up only after the block and the hook, so a fault set or cleared by either applies to
  // this very call.
  auto it = faults_.find(op);
  if (it == faults_.end()) return v;
  const Fault& f = it->second;
  if (n == f.at || (f.persistent && n > f.at)) {
    ++injected_;
    v.oscode = f.oscode;
    v.halfWrite = f.halfWrite;
  }
  return v;
}

void FaultEnv::runAt(Op op, uint64_t n, std::function<void()> action, bool after) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = Hook{op, counter(op) + (n ? n : 1), after, std::move(action)};
}

FaultEnv::AfterCall::~AfterCall() {
  // The action is moved out under the lock but run outside it, as it may call back into the
  // environment.
  if (!due) return;
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(env.mu_);
    action = std::move(env.hook_.action);
  }
  if (action) action();
}

size_t FaultEnv::writeAllowance(size_t count, int* oscode) {
  std::lock_guard<std::mutex> lock(mu_);
  *oscode = 0;
  if (!diskLimited_) return count;
  if (count <= diskLeft_) {
    diskLeft_ -= count;
    return count;
  }
  // With 100 bytes left, a write of 60 passes and leaves 40; the next 60 gets 40 and the error
  // code, and later writes get 0.
  size_t allowed = size_t(diskLeft_);
  diskLeft_ = 0;
  *oscode = diskCode_;
  ++injected_;
  return allowed;
}

OpenResult FaultEnv::wrap(OpenResult r, bool cached) {
  if (r.file) {
    r.file = std::make_unique<File>(std::move(r.file), *this);
    // The cache goes on top of the counting file, so below the cache only the calls that reach the
    // real file are counted.
    if (cached && layer_ == Layer::BelowCache) r.file = withBlockCache(std::move(r.file));
  }
  return r;
}

OpenResult FaultEnv::extOpen(const std::string& name, const std::string& defext, Access access,
                             Share share, CreateMode mode) {
  // Only a truncating open counts as a create; the other modes count as opens.
  const Verdict v = check(mode == CreateMode::Truncate ? Op::Create : Op::Open);
  AfterCall done{*this, v.hookAfter};
  if (v.oscode) {
    // The name is completed as the real open would do it, so the error shows the same file name.
    return failedOpen(completeName(name, defext), v.oscode);
  }
  return wrap(target().extOpen(name, defext, access, share, mode));
}

bool FaultEnv::remove(const std::string& name, int* oscode) {
  const Verdict v = check(Op::Remove);
  AfterCall done{*this, v.hookAfter};
  if (v.oscode) {
    if (oscode) *oscode = v.oscode;
    return false;
  }
  return target().remove(name, oscode);
}

OpenResult FaultEnv::createTemp() {
  const Verdict v = check(Op::Temp);
  AfterCall done{*this, v.hookAfter};
  if (v.oscode) {
    return failedOpen("", v.oscode);
  }
  return wrap(target().createTemp());
}

OpenResult FaultEnv::openForAppend(const std::string& path, const AppendRules& rules) {
  const Verdict v = check(Op::Append);
  AfterCall done{*this, v.hookAfter};
  if (v.oscode) {
    return failedOpen(path, v.oscode);
  }
  // An appended file keeps no cache in the real environment either.
  return wrap(target().openForAppend(path, rules), false);
}

std::unique_ptr<PosFile> FaultEnv::standardStream(int fd) {
  // Getting the stream is not counted as an open, but its reads and writes are counted and can
  // fail.
  std::unique_ptr<PosFile> f = target().standardStream(fd);
  return f ? std::make_unique<File>(std::move(f), *this) : nullptr;
}

LockResult FaultEnv::lockDirectory(const std::string& dir) {
  const Verdict v = check(Op::Lock);
  AfterCall done{*this, v.hookAfter};
  if (v.oscode) {
    LockResult r;
    r.oscode = v.oscode;
    return r;
  }
  return target().lockDirectory(dir);
}

OpenResult FaultEnv::createNew(const std::string& path) {
  const Verdict v = check(Op::New);
  AfterCall done{*this, v.hookAfter};
  if (v.oscode) {
    return failedOpen(path, v.oscode);
  }
  // A new file keeps no cache in the real environment either.
  return wrap(target().createNew(path), false);
}

int FaultEnv::renameOver(const std::string& from, const std::string& to) {
  const Verdict v = check(Op::Rename);
  AfterCall done{*this, v.hookAfter};
  return v.oscode ? v.oscode : target().renameOver(from, to);
}

int FaultEnv::moveToFreeName(const std::string& from, const std::string& to) {
  // Shares Op::Rename with renameOver, so the nth rename is counted over both; removeName and
  // remove share Op::Remove in the same way.
  const Verdict v = check(Op::Rename);
  AfterCall done{*this, v.hookAfter};
  return v.oscode ? v.oscode : target().moveToFreeName(from, to);
}

int FaultEnv::removeName(const std::string& path) {
  const Verdict v = check(Op::Remove);
  AfterCall done{*this, v.hookAfter};
  return v.oscode ? v.oscode : target().removeName(path);
}

// Remembers the environment in force and puts it back at the end, so nested installations must end
// in reverse order.
FaultEnv::Installed::Installed(FileEnv& env) : previous_(&fileEnv()) {
  setFileEnv(&env);
}
FaultEnv::Installed::~Installed() {
  setFileEnv(previous_);
}

}  // namespace tallix::os
