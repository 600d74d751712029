// The spiller: full runs handed off to be sorted and packed in two sort slots,
// and written to the temporary file in the order they were handed off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/builder/run_file.h"
#include "index/builder/run_sort.h"
#include "os/task_group.h"

namespace tallix::index {

// Sorting and spilling: a full run is handed off to a sort slot to be sorted
// and packed, and written when that slot takes its next run or at the end;
// meanwhile the main thread fills another run buffer.
//
// Thread safety: the Spiller is the main thread's. A slot's sort items,
// packed run, marks and `run` belong to its worker (and the worker's helpers,
// each on a range of its own) from handOff() until writePending() has waited
// for that worker; the main thread touches them only after that wait, and
// never the run buffer it handed off. The temporary file is the main
// thread's alone.
class Spiller {
 public:
  Spiller(uint32_t w, uint32_t p, uint8_t* fill, uint8_t* out)
      : w_(w), e_(w + 4), p_(p), fill_(fill), out_(out) {}

  // The buffer collecting the current run.
  uint8_t* fill() const { return fill_; }

  // Hands the full run in fill() off and starts a new one. Runs are sorted in
  // two slots by turns, so that two sort side by side; they are written in
  // the order they were handed off.
  void handOff(uint32_t count);

  // Sorts the last run: into memory when it is the only one, else it is
  // written after the others. Frees the buffers of the sorts.
  void finish(uint32_t count);

  const std::vector<Run>& runs() const { return runs_; }
  RunFile& temp() { return temp_; }

 private:
  // One sort at a time: its items, its packed run and where that goes, the
  // run's buffer while it is sorted, and the threads that sort it.
  struct Slot {
    std::vector<SortItem> order, spread;
    std::unique_ptr<uint8_t[]> packed;
    std::array<std::vector<uint32_t>, kSortParts> marks;  // of each range as packed
    Run run{0, 0, 0, {}};
    uint8_t* in = nullptr;  // the run buffer handed off last
    uint32_t pending = 0;   // entries of the run handed off and not yet written
    // Last: joined before the buffers they use go.
    os::TaskGroup helpers{os::workersFor(kSortParts - 1)};
    os::TaskGroup worker{1};
  };

  // The slot's sort items, and its packed run when `packed`, for runs of P.
  void prepare(Slot& s, bool packed);

  void writePending(Slot& s);
  // Sorts the run in `in` into s.packed (on the slot's worker): each range of
  // keys is packed where its worst case would begin, then moved down behind
  // the one before.
  void sortAndPack(Slot& s, const uint8_t* in, uint32_t count);
  // Writes the slot's packed run.
  void write(Slot& s);

  const uint32_t w_;
  const size_t e_;
  const uint32_t p_;
  uint8_t* fill_;
  uint8_t* const out_;
  std::unique_ptr<uint8_t[]> spare_;
  std::vector<Run> runs_;
  RunFile temp_;
  size_t next_ = 0;  // the slot the next run goes to
  // Last: joined before the buffers they use go.
  std::array<Slot, 2> slots_;
};

}  // namespace tallix::index
