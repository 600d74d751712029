#include "index/builder/merge_pipe.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "console/progress.h"
#include "error/error.h"
#include "index/ntx_format.h"

namespace tallix::index {

namespace {
// How often the main thread looks for a cancel while the worker merges.
constexpr auto kCancelLook = std::chrono::milliseconds(20);
}  // namespace

const uint8_t* MergePipe::fetch(uint32_t i, uint32_t* count) {
  std::unique_lock<std::mutex> lock(mu_);
  RunState& s = runs_[i];
  cv_.wait(lock, [&] { return s.ready || stop_; });
  if (stop_) throw Stopped{};
  std::swap(s.cur, s.ahead);
  *count = s.aheadCount;
  s.ready = s.left == 0;
  s.aheadCount = 0;
  if (!s.ready) {
    if (inline_) {
      lock.unlock();
      fill(i);
      error::checkCancel();  // this is the main thread
    } else {
      queue_.push_back(i);
      cv_.notify_all();
    }
  }
  return s.cur;
}

uint32_t MergePipe::take() {
  if (next_ > kMaxPageOffset) throw TooFar{taken_};
  ++taken_;
  next_ += kPageSize;
  return static_cast<uint32_t>(next_ - kPageSize);
}

uint8_t* MergePipe::write(uint8_t* pages, uint32_t start, uint32_t count) {
  if (inline_) {
    writeBatch(Batch{pages, start, count});
  } else {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !batch_.count || stop_; });
    if (stop_) throw Stopped{};
    batch_ = Batch{pages, start, count};
    cv_.notify_all();
  }
  taken_ -= count;
  return pages == batches_[0].get() ? batches_[1].get() : batches_[0].get();
}

void MergePipe::work(const std::function<void()>& part) {
  struct Done {
    MergePipe& pipe;
    ~Done() {
      std::lock_guard<std::mutex> lock(pipe.mu_);
      pipe.done_ = true;
      pipe.cv_.notify_all();
    }
  } done{*this};
  try {
    part();
  } catch (const Stopped&) {
  }
}

void MergePipe::writeLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return batch_.count || done_ || stop_; });
    if (stop_ || !batch_.count) break;
    const Batch b = batch_;
    lock.unlock();
    const bool ok = writeBatch(b, /*quietly=*/true);
    lock.lock();
    batch_.count = 0;
    if (!ok) {
      writeFailed_ = stop_ = true;
      break;
    }
    cv_.notify_all();
  }
  written_ = true;
  cv_.notify_all();
}

void MergePipe::serve() {
  std::unique_lock<std::mutex> lock(mu_);
  auto over = [this] { return apart_ ? written_ : done_; };
  for (;;) {
    // A cancel is looked for while the worker merges; it unwinds from here,
    // and the caller's stop() releases the worker and the writer.
    while (!cv_.wait_for(lock, kCancelLook,
                         [&] { return !queue_.empty() || (batch_.count && !apart_) || over(); })) {
      lock.unlock();
      error::checkCancel();
      lock.lock();
    }
    // A busy merge keeps the waits short: the cancel is looked for after
    // every chunk and batch as well.
    if (!queue_.empty() && !writeFailed_) {
      const uint32_t i = queue_.front();
      queue_.pop_front();
      lock.unlock();
      fill(i);
      error::checkCancel();
      lock.lock();
    } else if (batch_.count && !apart_) {
      const Batch b = batch_;
      lock.unlock();
      writeBatch(b);
      error::checkCancel();
      lock.lock();
      batch_.count = 0;
      cv_.notify_all();
    } else if (over()) {
      break;
    }
  }
  if (writeFailed_) {
    lock.unlock();
    writer_.raiseFailure();
  }
}

void MergePipe::finish(os::TaskGroup& threads) {
  try {
    threads.wait();
  } catch (const TooFar& t) {
    for (uint32_t i = 0; i < t.pending; ++i) pager_.takeAppendOffset();
    failNtx(error::kGenLimit, kSubLimit, pager_.fileName());
  }
}

void MergePipe::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

void MergePipe::fill(size_t i) {
  RunState& s = runs_[i];
  uint8_t* dst;
  uint32_t cnt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dst = s.ahead;
    cnt = std::min(s.left, chunk_);
    s.left -= cnt;
  }
  // The packed bytes from the mark at or before the chunk's first entry to
  // the mark at or after its end, the entries before the first passed over.
  const Run& run = *s.run;
  const uint32_t first = s.next;
  s.next += cnt;
  const uint32_t fromMark = first / kMarkEvery;
  const uint32_t toMark = (s.next + kMarkEvery - 1) / kMarkEvery;
  const uint64_t from = run.marks[fromMark];
  const uint64_t to = toMark < run.marks.size() ? run.marks[toMark] : run.bytes;
  temp_.read(packed_.data(), to - from, run.offset + from);
  const size_t skip = packedBytes(packed_.data(), first - fromMark * kMarkEvery);
  unpackEntries(packed_.data() + skip, cnt, static_cast<uint32_t>(e_ - 4), dst);
  fetched_ += cnt;
  console::progress::advance(total_ + fetched_, 2 * total_);
  std::lock_guard<std::mutex> lock(mu_);
  s.aheadCount = cnt;
  s.ready = true;
  cv_.notify_all();
}

bool MergePipe::writeBatch(const Batch& b, bool quietly) {
  if (writer_.write(b.start, b.pages, b.count)) return true;
  if (!quietly) writer_.raiseFailure();
  return false;
}

}  // namespace tallix::index
