/*
 * Turns full run buffers into packed runs in the temporary file, sorting up to two in the
 * background while the caller fills another. handOff() waits for and writes a slot's previous run
 * before reusing the slot, and finish() drains both slots before handling the last run. Since the
 * slots alternate, the one next in turn holds the older run, which keeps the file in hand-off
 * order.
 */
#include "index/builder/spiller.h"

#include <cstring>
#include <utility>

namespace tallix::index {

void Spiller::handOff(uint32_t count) {
  temp_.create();
  Slot& s = slots_[next_];
  writePending(s);  // its run is older than the other slot's
  prepare(s, true);
  uint8_t* in = fill_;
  // Three buffers rotate: the first hand-off moves filling to spare_, the second to out_, and the
  // third back to the first buffer, whose sort writePending() has waited for.
  if (s.in) {
    fill_ = s.in;
  } else if (!spare_) {
    spare_.reset(new uint8_t[static_cast<size_t>(p_) * e_]);
    fill_ = spare_.get();
  } else {
    fill_ = out_;  // free until the last run, which then goes to the file
  }
  s.in = in;
  s.pending = count;
  auto sort = [this, &s] { sortAndPack(s, s.in, s.pending); };
  if (!s.worker.start(sort)) sort();
  next_ ^= 1;
}

void Spiller::finish(uint32_t count) {
  writePending(slots_[next_]);
  writePending(slots_[next_ ^ 1]);
  Slot& s = slots_[0];
  if (count > 0) {
    prepare(s, !runs_.empty());
    if (runs_.empty()) {
      // With no earlier run, the entries go straight to out_; ranges cover disjoint places, so
      // they can be copied concurrently.
      sortRun(fill_, count, w_, s.order.data(), s.spread.data(), s.helpers,
              [&](uint32_t, const SortItem* items, uint32_t first, uint32_t n) {
                for (uint32_t i = 0; i < n; ++i)
                  std::memcpy(out_ + (first + i) * e_, fill_ + items[i].at * e_, e_);
              });
    } else {
      sortAndPack(s, fill_, count);
      write(s);
    }
  }
  // fill_ may point into spare_, so no run can be collected after this.
  spare_.reset();
  for (Slot& t : slots_) {
    t.packed.reset();
    t.order = {};
    t.spread = {};
  }
}

void Spiller::prepare(Slot& s, bool packed) {
  s.order.resize(p_);
  s.spread.resize(p_);
  if (packed && !s.packed) s.packed.reset(new uint8_t[static_cast<size_t>(p_) * packedMax(w_)]);
}

void Spiller::writePending(Slot& s) {
  s.worker.wait();
  if (s.pending > 0) write(s);
}

void Spiller::sortAndPack(Slot& s, const uint8_t* in, uint32_t count) {
  std::array<size_t, kSortParts> bytes{};
  std::array<uint32_t, kSortParts> firsts{};
  uint8_t* const out = s.packed.get();
  for (auto& m : s.marks) m.clear();  // a range left out (the run sorted whole) has none
  sortRun(in, count, w_, s.order.data(), s.spread.data(), s.helpers,
          [&](uint32_t j, const SortItem* items, uint32_t first, uint32_t n) {
            firsts[j] = first;
            // With w_ = 10 an entry packs to at most 17 bytes, so a range whose first is 100
            // starts at byte 1700, clear of the ranges before it.
            bytes[j] = packRun(in, items, n, w_, first, out + first * packedMax(w_), s.marks[j]);
          });
  s.run = Run{0, count, 0, {}};
  s.run.marks.reserve(count / kMarkEvery + 1);
  size_t at = 0;
  for (uint32_t j = 0; j < kSortParts; ++j) {
    // Ascending order matters: at never passes a range's start, so moving down overwrites no range
    // still to be moved.
    std::memmove(out + at, out + firsts[j] * packedMax(w_), bytes[j]);
    for (uint32_t m : s.marks[j]) s.run.marks.push_back(static_cast<uint32_t>(at + m));
    at += bytes[j];
  }
  s.run.bytes = at;
}

void Spiller::write(Slot& s) {
  s.run.offset = temp_.size();
  s.pending = 0;
  temp_.append(s.packed.get(), s.run.bytes);
  runs_.push_back(std::move(s.run));
}

}  // namespace tallix::index
