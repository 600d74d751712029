// The merge pipe: the merge and assembly of the spilled runs on a worker,
// while the calling thread reads the runs ahead and a writer writes the pages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "index/builder/assembler.h"
#include "index/builder/run_file.h"
#include "index/page_writer.h"
#include "index/pager.h"
#include "os/task_group.h"

namespace tallix::index {

// Merging and assembling on a worker while the main thread does the file
// work. Each run has two buffers of 2P / r entries (the pool and as much
// again): the worker merges from one while the main thread reads the run's
// next chunk into the other. Full page batches are handed over to the writer
// (or, without one, to the main thread) while the worker fills a second batch
// buffer. Page offsets are worked out ahead on the worker and taken from the
// pager (through its PageWriter) as their batch is written. The main thread
// raises every error; stop() makes a waiting worker give up. Inline, the same
// work runs on the main thread alone.
//
// Thread safety: three threads at most — the main thread (serve(), fill(),
// finish()), the worker (fetch(), take(), write(), work()) and the writer
// (writeLoop()). Everything they share is guarded by mu_ (marked below);
// the rest belongs to one of them, as marked, or is set before the threads
// start and only read afterwards. Buffers change hands under mu_: a run's
// `ahead` chunk is the main thread's until it sets `ready`, and its `cur`
// chunk the worker's; a page batch is only read from its hand-over in batch_
// until batch_.count is 0 again (by the writer, or the main thread, and by
// the worker for the open leaf after its pages), and is the worker's
// otherwise.
class MergePipe final : public PageSink {
 public:
  // Entries of key width `w`; the pages go into the file of `pager`.
  MergePipe(Pager& pager, uint32_t w, RunFile& temp, const std::vector<Run>& runs, uint8_t* pool,
            uint32_t p)
      : pager_(pager),
        writer_(pager.pageWriter()),
        temp_(temp),
        e_(w + 4),
        chunk_(std::max<uint32_t>(1, 2 * p / static_cast<uint32_t>(runs.size()))),
        next_(pager.nextPage()),
        batches_{std::make_unique<uint8_t[]>((kBatchPages + 1) * kPageSize),
                 std::make_unique<uint8_t[]>((kBatchPages + 1) * kPageSize)} {
    const size_t r = runs.size();
    for (const Run& run : runs) total_ += run.entries;
    const size_t bytes = r * chunk_ * e_;
    if (2 * p / r == 0) own_.reset(new uint8_t[bytes]);
    second_.reset(new uint8_t[bytes]);
    packed_.resize((chunk_ + 2 * kMarkEvery) * packedMax(w));
    uint8_t* first = own_ ? own_.get() : pool;
    runs_.resize(r);
    for (size_t i = 0; i < r; ++i) {
      RunState& s = runs_[i];
      s.run = &runs[i];
      s.left = runs[i].entries;
      s.ahead = first + i * chunk_ * e_;
      s.cur = second_.get() + i * chunk_ * e_;
      fill(i);
    }
  }

  // The worker's part runs on the main thread itself.
  void runInline() { inline_ = true; }
  // Batches are written by writeLoop() on a thread of their own, not by serve().
  void writeApart() { apart_ = true; }

  // Worker side.
  const uint8_t* fetch(uint32_t i, uint32_t* count);
  uint8_t* buffer() override { return batches_[0].get(); }
  uint32_t take() override;
  uint8_t* write(uint8_t* pages, uint32_t start, uint32_t count) override;
  void tooDeep() override { throw TooFar{taken_}; }
  // Runs the worker's part; its end goes to the main thread, its failure to
  // the task group that runs it.
  void work(const std::function<void()>& part);

  // Writer side (writeApart): writes the batches as the worker hands them
  // over until the worker is done and the last batch is written, or until a
  // write fails (the worker is stopped then, and serve() raises the error).
  void writeLoop();

  // Main side: reads chunks (and writes batches, unless a writer does) until
  // the worker and the writer are done, then raises what they failed with.
  void serve();
  // Main side, after serve(): waits for the worker and the writer in
  // `threads` and raises what the worker failed with.
  void finish(os::TaskGroup& threads);
  void stop();

 private:
  struct Stopped {};
  struct TooFar {
    uint32_t pending;  // pages taken and not yet handed over
  };
  struct Batch {
    const uint8_t* pages = nullptr;
    uint32_t start = 0;
    uint32_t count = 0;  // set while a batch waits to be written
  };
  struct RunState {
    const Run* run;
    uint32_t next = 0;        // main thread: the entry its next chunk starts with
    uint32_t left;            // guarded by mu_: entries not yet read
    uint8_t* cur;             // guarded by mu_: the chunk the worker merges from
    uint8_t* ahead;           // guarded by mu_: the chunk read next
    uint32_t aheadCount = 0;  // guarded by mu_
    bool ready = false;       // guarded by mu_: `ahead` holds the next chunk, or the run is used up
  };

  // Reads run i's next chunk into its ahead buffer (main thread, or inline).
  void fill(size_t i);

  // Takes the batch's page offsets and writes its pages; `quietly` (the
  // writer thread) raises nothing and is false when a write failed.
  bool writeBatch(const Batch& b, bool quietly = false);

  Pager& pager_;  // main thread only
  // The writer thread's (the main thread's without one): all it touches of
  // the index; raiseFailure() on the main thread once the writer is done.
  PageWriter writer_;
  RunFile& temp_;  // main thread only
  const size_t e_;
  const uint32_t chunk_;      // entries of a run buffer
  uint64_t total_ = 0;        // entries of all runs
  uint64_t fetched_ = 0;      // main thread: entries read back so far
  bool inline_ = false;       // set before the worker's part starts
  bool apart_ = false;        // main thread only
  bool written_ = false;      // guarded by mu_: the writer is done
  bool writeFailed_ = false;  // guarded by mu_: the writer's write failed
  uint64_t next_;             // worker: the offset the next page takes
  uint32_t taken_ = 0;        // worker: pages taken since the last hand-over
  std::unique_ptr<uint8_t[]> batches_[2];
  std::unique_ptr<uint8_t[]> own_;  // the first run buffers when the pool has no room
  std::unique_ptr<uint8_t[]> second_;
  std::vector<uint8_t> packed_;  // main thread: the packed bytes of a chunk as read
  std::vector<RunState> runs_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled on every change of the state mu_ guards
  std::deque<uint32_t> queue_;  // guarded by mu_: runs whose next chunk is to be read
  Batch batch_;                 // guarded by mu_: the batch handed over to be written
  bool done_ = false;           // guarded by mu_: the worker is done
  bool stop_ = false;           // guarded by mu_: give up waiting
};

}  // namespace tallix::index
