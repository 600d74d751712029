// KeySorter: builds the key tree of a freshly cut index file from every record
// of its table, composing the steps in index/builder/ in this order:
//
//   sizing      P entries a run, a pool of 2P entries (the 4P probe first)
//   collecting  one entry (key, record number) per record, in record order
//               (key_collect); an entry is W key bytes followed by the record
//               number (4 bytes LE)
//   sorting     each full run stably by key (run_sort), in two sort slots by
//               turns (spiller), so that two runs are sorted while the next
//               is collected
//   spilling    a sorted run appended, packed, to the temporary file
//               (run_file), which has no name from its create on, so nothing
//               of it stays whatever ends the build or the process
//   merging     a loser tree over the runs by (key, run number) (merger), fed
//               by the merge pipe (merge_pipe)
//   assembling  bottom-up into full pages (assembler), written in batches of
//               up to 2048 consecutive pages
//   evening     the right edge balanced with its left siblings
//
// Invariants: the merged sequence is in ascending key order with equal keys in
// ascending record number (within a run by the stable sort, across runs by run
// number); the pages and their offsets depend on that sequence alone, never on
// how many threads did the work.
//
// Memory beyond the pool: one run buffer, and per sort slot the sort items and
// a packed run, while collecting (the pool's second half serves as the third
// run buffer), and a block of records per copy slice; while merging, as much
// again as the pool for the second run buffers, one packed chunk, and two page
// batches.
//
// Threads (all through os::TaskGroup, whose header gives the rules; every
// one lives only inside build() and is joined on every way out):
// - keys that are a field's bytes are copied out of the records in four
//   slices side by side, by the calling thread and up to three workers, each
//   slice through a reader of its own; a read that comes short is made again
//   on the calling thread;
// - each sort slot sorts on a worker of its own and splits its run into eight
//   key ranges sorted and packed side by side by that worker and up to seven
//   helpers;
// - the merge and the page assembly run on a worker, while the calling thread
//   reads every run's next chunk ahead; a writer of their own puts the page
//   batches into the index file through the pager's PageWriter
//   (page_writer.h; in a rebuild it reads the pages there to compare them,
//   and may write the header), raising nothing: a failed write stops the
//   merge and its error is raised on the calling thread; without a thread
//   for the writer the calling thread writes them.
// Worker counts follow the usable cores (os::workersFor), at least one.
// Every raise, every cancel check, the progress line, reading the runs and
// every other file call happen on the calling thread; workers hand their
// failures back through their task group, and a cancel stops the merge
// through the pipe's own flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "index/build_memo.h"
#include "index/builder/key_source.h"
#include "index/key_tree.h"

namespace tallix::index {

// The run size P the sizing rules give for n records of key width w, before
// the memory probe (which may halve it).
uint32_t runSizeFor(uint32_t n, uint32_t w);

// The most keys a build of a non-unique index of key width w orders without
// raising "Limit exceeded" at its sizing step (the page offsets of the tree
// it lays out stay 32-bit), for a tree that starts where a build starts it.
uint32_t mostKeysFor(uint32_t w);

class KeySorter {
 public:
  KeySorter(KeyTree& tree, KeySource& source);
  // Builds the tree; the caller writes the changed pages and the header
  // afterwards. Throws IndexFailure after a raised error.
  void build();

  uint32_t runSize() const { return p_; }
  // The fingerprint of what the build read (see build_memo.h).
  const KeyFingerprint& inputs() const { return inputs_; }
  uint32_t runsWritten() const { return runsWritten_; }

 private:
  KeyTree& tree_;
  Pager& pager_;  // the tree's: the builder's steps take it, never the tree
  KeySource& src_;
  uint32_t p_ = 0;
  uint32_t runsWritten_ = 0;
  KeyFingerprint inputs_;
};

// The fingerprint a build into `tree` from `source` would take, from one read
// of the table with every key evaluated as the build evaluates it (errors,
// cancel checks and the progress line included); no page is touched. Keys
// copied from a field are not read: their fingerprint names the field (see
// BuildInputs::tableToken).
KeyFingerprint fingerprintKeys(const KeyTree& tree, KeySource& source);

}  // namespace tallix::index
