// The per-file block cache: one read window and one write-back run.
//
// Invariants:
// - The read window [rbase_, rbase_ + rlen_) holds the file's bytes as the
//   caller sees them: it is filled only from a range no buffered write
//   overlaps, and every write updates the bytes of it that it covers (or
//   drops the window when the write does not go through).
// - The run [wbase_, wbase_ + wlen_) holds bytes written but not yet handed
//   to the file below, contiguous, at most kWriteBackRun of them. A flush that comes
//   short keeps what did not go out, so a later flush writes it again.
// - A write that starts past the end of the run, with the gap inside the
//   read window, copies the gap from the window so the run stays contiguous.
// - A write of at least kStraightWrite bytes goes to the file below from the
//   caller's buffer (after the run), never through the run.
// - A read the window holds whole is served from it (every write keeps the
//   window's bytes current); any other read that overlaps the run flushes
//   the run first, and then reads from the file below.
// - The window reads ahead only for sequential reads (a read starting where
//   the previous one ended); random reads go straight to the file.
//
// Thread safety: none; a cached file is used by one thread at a time. A
// reader for another thread is a handle of its own (openReader()), which
// reads what the operating system holds after this one's run went out.
#include <algorithm>
#include <cstring>
#include <memory>

#include "os/file.h"
#include "os/oscode.h"

namespace tallix::os {

namespace {

bool overlaps(uint64_t a, size_t alen, uint64_t b, size_t blen) {
  return alen && blen && a < b + blen && b < a + alen;
}

// The name and leaveUncommitted() go to the file below as they are; every
// call that reads or changes the bytes is the cache's.
class CachedFile final : public PosFileWrapper {
 public:
  explicit CachedFile(std::unique_ptr<PosFile> f) : PosFileWrapper(std::move(f)) {}
  ~CachedFile() override { close(); }

  size_t readAt(void* buf, size_t count, uint64_t offset) override {
    if (closed_) return err_ = oscode::kBadHandle, 0;
    if (count == 0) return 0;
    char* out = static_cast<char*>(buf);
    if (rlen_ && offset >= rbase_ && offset + count <= rbase_ + rlen_) {
      std::memcpy(out, rbuf_.get() + (offset - rbase_), count);
      lastReadEnd_ = offset + count;
      return count;
    }
    if (overlaps(offset, count, wbase_, wlen_) && !flush()) return 0;
    // Buffered writes ahead of a read that ends short of them make the bytes
    // between the file's end and the run read as zeros: let them out first.
    auto shortOfRun = [&](size_t n, size_t asked) {
      return n < asked && wlen_ && wbase_ > offset && flush();
    };
    const bool sequential = offset == lastReadEnd_;
    if (count >= kReadAhead || !sequential) {
      size_t n = target().readAt(out, count, offset);
      if (shortOfRun(n, count)) n = target().readAt(out, count, offset);
      lastReadEnd_ = offset + n;
      return n;
    }
    // Read ahead, stopping short of buffered writes that lie ahead.
    size_t fill = kReadAhead;
    if (wlen_ && wbase_ > offset && wbase_ < offset + kReadAhead) fill = size_t(wbase_ - offset);
    if (!rbuf_) rbuf_ = std::make_unique<char[]>(kReadAhead);
    rlen_ = 0;
    size_t n = target().readAt(rbuf_.get(), fill, offset);
    if (shortOfRun(n, fill)) n = target().readAt(rbuf_.get(), kReadAhead, offset);
    rbase_ = offset;
    rlen_ = n;
    size_t got = std::min(n, count);
    std::memcpy(out, rbuf_.get(), got);
    lastReadEnd_ = offset + got;
    return got;
  }

  size_t writeAt(const void* buf, size_t count, uint64_t offset) override {
    if (closed_) return err_ = oscode::kBadHandle, 0;
    if (count == 0) return 0;
    const char* in = static_cast<const char*>(buf);
    if (count >= kStraightWrite) {
      // Large enough to go out as it is: buffered bytes first, so that they
      // go out in the order written.
      if (!flush()) return 0;
      size_t n = target().writeAt(in, count, offset);
      if (n < count)
        rlen_ = 0;
      else
        updateWindow(in, count, offset);
      return n;
    }
    if (wlen_ && offset > wbase_ + wlen_ && offset + count <= wbase_ + kWriteBackRun &&
        offset <= rbase_ + rlen_ && wbase_ + wlen_ >= rbase_) {
      // The gap up to this write is in the read window: bridge it with the
      // bytes the file holds there, so sparse changes on a walk share a run.
      const uint64_t end = wbase_ + wlen_;
      std::memcpy(wbuf_.get() + wlen_, rbuf_.get() + (end - rbase_), size_t(offset - end));
      wlen_ += size_t(offset - end);
    }
    if (wlen_ &&
        (offset < wbase_ || offset > wbase_ + wlen_ || offset + count > wbase_ + kWriteBackRun)) {
      if (!flush()) return 0;
    }
    if (!wbuf_) wbuf_ = std::make_unique<char[]>(kWriteBackRun);
    if (wlen_ == 0) wbase_ = offset;
    const size_t start = size_t(offset - wbase_);
    std::memcpy(wbuf_.get() + start, in, count);
    wlen_ = std::max(wlen_, start + count);
    updateWindow(in, count, offset);
    if (wlen_ == kWriteBackRun) {
      const uint64_t base = wbase_;
      if (!flush()) {
        // The bytes of this call that reached the file; never all of them, so
        // the caller sees the failure.
        size_t out = size_t(wbase_ - base);
        return out > start ? std::min(out - start, count - 1) : 0;
      }
    }
    return count;
  }

  uint64_t size() override {
    if (closed_) return err_ = oscode::kBadHandle, 0;
    flush();
    uint64_t s = target().size();
    return wlen_ ? std::max<uint64_t>(s, wbase_ + wlen_) : s;
  }

  bool truncAt(uint64_t offset) override {
    if (closed_) return err_ = oscode::kBadHandle, false;
    if (!flush()) return false;
    rlen_ = 0;
    return target().truncAt(offset);
  }

  bool commit() override {
    if (closed_) return err_ = oscode::kBadHandle, false;
    return flush() && target().commit();
  }

  bool flush() override {
    if (closed_) return err_ = oscode::kBadHandle, false;
    if (wlen_ == 0) return true;
    size_t n = target().writeAt(wbuf_.get(), wlen_, wbase_);
    if (n < wlen_) {
      std::memmove(wbuf_.get(), wbuf_.get() + n, wlen_ - n);
      wbase_ += n;
      wlen_ -= n;
      return false;
    }
    wlen_ = 0;
    return true;
  }

  bool identity(FileIdentity* out) override {
    return !closed_ && flush() && target().identity(out);
  }

  std::unique_ptr<PosFile> openReader() override {
    if (closed_ || !flush()) return nullptr;
    return target().openReader();
  }

  void close() override {
    if (closed_) return;
    flush();
    target().close();
    closed_ = true;
    wlen_ = rlen_ = 0;
    wbuf_.reset();
    rbuf_.reset();
  }

  int lastError() const override { return err_ ? err_ : target().lastError(); }

 private:
  // Copies the bytes of a write into the part of the read window it covers.
  void updateWindow(const char* in, size_t count, uint64_t offset) {
    if (!overlaps(offset, count, rbase_, rlen_)) return;
    uint64_t from = std::max(offset, rbase_);
    uint64_t to = std::min(offset + count, rbase_ + rlen_);
    std::memcpy(rbuf_.get() + (from - rbase_), in + (from - offset), size_t(to - from));
  }

  bool closed_ = false;
  int err_ = 0;  // a call after close (the file below keeps its own code)

  std::unique_ptr<char[]> rbuf_;
  uint64_t rbase_ = 0;
  size_t rlen_ = 0;
  uint64_t lastReadEnd_ = 0;  // reading on from here counts as sequential

  std::unique_ptr<char[]> wbuf_;
  uint64_t wbase_ = 0;
  size_t wlen_ = 0;
};

}  // namespace

std::unique_ptr<PosFile> withBlockCache(std::unique_ptr<PosFile> file) {
  return std::make_unique<CachedFile>(std::move(file));
}

}  // namespace tallix::os
