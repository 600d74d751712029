// FaultEnv: counted, fault-injecting files over the raw Linux environment.
#include "prim/fault_env.h"

#include <memory>

namespace tallix::prim {

namespace {

// A raw file whose calls FaultEnv counts and may fail.
class FaultFile final : public PosFile {
 public:
  FaultFile(std::unique_ptr<PosFile> f, FaultEnv& env) : f_(std::move(f)), env_(env) {}

  const std::string& name() const override { return f_->name(); }

  size_t readAt(void* buf, size_t count, uint64_t offset) override {
    // The check comes first, so an injected failure is counted but never reaches the wrapped file,
    // and `buf` is left alone.
    if (int code = env_.check(FaultEnv::Op::Read)) return err_ = code, 0;
    size_t n = f_->readAt(buf, count, offset);
    env_.mutableCounts().bytesRead += n;
    return after(n, count, false);
  }

  size_t writeAt(const void* buf, size_t count, uint64_t offset) override {
    if (int code = env_.check(FaultEnv::Op::Write)) return err_ = code, 0;
    int full = 0;
    // The allowance is taken before the write. With 4096 bytes left, a write of 3000 passes and
    // leaves 1096; a second one of 3000 puts 1096 and reports the disk-full code; a third puts
    // nothing and does not call the wrapped file.
    size_t allowed = env_.writeAllowance(count, &full);
    size_t n = allowed ? f_->writeAt(buf, allowed, offset) : 0;
    env_.mutableCounts().bytesWritten += n;
    // The injected code applies only when the wrapped file took all it was allowed. If it fell
    // short of that, its own error is the one to report, through after().
    if (n < count && full && n == allowed) return err_ = full, n;
    return after(n, count, true);
  }

  uint64_t size() override {
    // Counted directly, not through check(), because Op has no kind for it and so no fault can be
    // set on it.
    ++env_.mutableCounts().sizes;
    return f_->size();
  }

  bool truncAt(uint64_t offset) override {
    if (int code = env_.check(FaultEnv::Op::Truncate)) return err_ = code, false;
    // The code is copied because lastError() answers from err_, where injected and real failures
    // share one place.
    if (!f_->truncAt(offset)) return err_ = f_->lastError(), false;
    return true;
  }

  bool commit() override {
    if (int code = env_.check(FaultEnv::Op::Commit)) return err_ = code, false;
    if (!f_->commit()) return err_ = f_->lastError(), false;
    return true;
  }

  bool identity(FileIdentity* out) override { return f_->identity(out); }
  void close() override { f_->close(); }
  int lastError() const override { return err_; }

 private:
  size_t after(size_t n, size_t count, bool write) {
    // A short read with no error behind it is the end of the file and leaves err_ alone; a short
    // write always counts as a failure. A full transfer does not clear an earlier code.
    if (n < count && (write || f_->lastError())) err_ = f_->lastError();
    return n;
  }

  std::unique_ptr<PosFile> f_;
  FaultEnv& env_;
  int err_ = 0;
};

}  // namespace

FaultEnv::FaultEnv(bool blockCache) : cache_(blockCache) {}

// Gives the one counter that both check() and failAt() use for a kind, so that fault positions and
// counts agree. Commit leaves the switch for the final return, which gives the function a value on
// every path.
uint64_t& FaultEnv::counter(Op op) {
  switch (op) {
    case Op::Open:
      return counts_.opens;
    case Op::Create:
      return counts_.creates;
    case Op::Temp:
      return counts_.temps;
    case Op::Remove:
      return counts_.removes;
    case Op::Read:
      return counts_.reads;
    case Op::Write:
      return counts_.writes;
    case Op::Truncate:
      return counts_.truncates;
    case Op::Commit:
      break;
  }
  return counts_.commits;
}

void FaultEnv::failAt(Op op, uint64_t n, int oscode, bool persistent) {
  // The position is stored as an absolute call number: after 7 writes, n = 3 gives 10, the third
  // write from now. An n of 0 is taken as 1.
  faults_[op] = Fault{counter(op) + (n ? n : 1), oscode, persistent};
}

void FaultEnv::diskFullAfter(uint64_t bytes, int oscode) {
  // A second call replaces the bytes left; it does not add to them.
  diskLimited_ = true;
  diskLeft_ = bytes;
  diskCode_ = oscode;
}

void FaultEnv::clearFaults() {
  faults_.clear();
  diskLimited_ = false;
}

int FaultEnv::check(Op op) {
  // The count goes up before the fault is looked up, so failed calls are numbered too. With `at`
  // 10, call 10 fails, and call 11 as well if the fault is persistent.
  uint64_t n = ++counter(op);
  auto it = faults_.find(op);
  if (it == faults_.end()) return 0;
  const Fault& f = it->second;
  if (n == f.at || (f.persistent && n > f.at)) {
    ++injected_;
    return f.oscode;
  }
  return 0;
}

size_t FaultEnv::writeAllowance(size_t count, int* oscode) {
  *oscode = 0;
  if (!diskLimited_) return count;
  // A write that fits exactly is no failure; it leaves 0, and the next write of any bytes is the
  // one to fail. An empty write still passes on a full disk.
  if (count <= diskLeft_) {
    diskLeft_ -= count;
    return count;
  }
  // The cast loses nothing, as diskLeft_ is below `count` here.
  size_t allowed = size_t(diskLeft_);
  diskLeft_ = 0;
  *oscode = diskCode_;
  ++injected_;
  return allowed;
}

OpenResult FaultEnv::extOpen(const std::string& name, const std::string& defext, Access access,
                             Share share, CreateMode mode) {
  // The mode alone picks the kind: a truncating open answers to Create faults, every other mode to
  // Open faults.
  if (int code = check(mode == CreateMode::Truncate ? Op::Create : Op::Open)) {
    OpenResult r;
    // The failed result still carries the name with its extension, but no directory is searched
    // for another spelling.
    r.name = completeName(name, defext);
    r.oscode = code;
    return r;
  }
  OpenResult r = rawPosixFileEnv().extOpen(name, defext, access, share, mode);
  if (r.file) {
    r.file = std::make_unique<FaultFile>(std::move(r.file), *this);
    // The cache goes outside the FaultFile, so the counts show the calls the cache passes down,
    // not those its user makes.
    if (cache_) r.file = withBlockCache(std::move(r.file));
  }
  return r;
}

bool FaultEnv::remove(const std::string& name, int* oscode) {
  if (int code = check(Op::Remove)) {
    // `oscode` may be null when the caller does not want the code.
    if (oscode) *oscode = code;
    return false;
  }
  return rawPosixFileEnv().remove(name, oscode);
}

OpenResult FaultEnv::createTemp() {
  if (int code = check(Op::Temp)) {
    OpenResult r;
    r.oscode = code;
    return r;
  }
  OpenResult r = rawPosixFileEnv().createTemp();
  if (r.file) {
    r.file = std::make_unique<FaultFile>(std::move(r.file), *this);
    if (cache_) r.file = withBlockCache(std::move(r.file));
  }
  return r;
}

bool FaultEnv::fileExists(const std::string& pattern) {
  // Goes straight to the raw environment: it is neither counted nor open to faults.
  return rawPosixFileEnv().fileExists(pattern);
}

// The current environment is saved in the initializer, before the body replaces it. Nested objects
// must go in reverse order, or an older environment is put back too early.
FaultEnv::Installed::Installed(FileEnv& env) : previous_(&fileEnv()) {
  setFileEnv(&env);
}
FaultEnv::Installed::~Installed() {
  setFileEnv(previous_);
}

}  // namespace tallix::prim
