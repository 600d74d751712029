// The scope of a record walk and the one loop that walks it, shared by DBEVAL
// and the record transfers (__DBCOPY, __DBAPP and through them __DBSDF).
//
// Where a walk starts: at `record` when given; else at the current record when
// `next`, `whileCond` or `rest` is given; else at the top. It goes forward in
// the walked side's order and ends at the end of that side, at the first
// record that fails `whileCond`, after `next` records (none when `next` <= 0)
// or after the one record `record`. Of the records it passes, those that pass
// `forCond` are visited. A condition is true when its value is the logical
// true or a number other than zero; anything else is false.
//
// Conditions run with the walk's area current; the area that was current
// before is current again after each of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/value.h"

namespace tallix::table {

// A callable passed to DBEVAL (action or condition).
using Block = std::function<Value()>;

// The scope clauses of a record walk; a clause that is not given is null,
// nullopt or false. A given condition must be callable (DBEVAL raises for an
// empty one).
struct WalkScope {
  const Block* forCond = nullptr;                 // FOR: which records are visited
  const Block* whileCond = nullptr;               // WHILE: the walk goes on while it holds
  std::optional<long> next = std::nullopt;        // NEXT: at most this many records
  std::optional<uint32_t> record = std::nullopt;  // RECORD: that record alone
  bool rest = false;                              // REST: from the current record, not the top
};

// The side a walk moves over, as the walk sees it. The walk calls nothing
// else, so each side keeps its own positioning, cancel checks and progress.
class RecordWalk {
 public:
  // Positions at record `record` (the RECORD clause).
  virtual void goTo(uint32_t record) = 0;
  // Positions at the first record in the side's order.
  virtual void goTop() = 0;
  // Arrives at the record the side stands on: false at the end, which ends
  // the walk.
  virtual bool reach() = 0;
  // The record in scope passed the for condition; false ends the walk as
  // failed.
  virtual bool visit() = 0;
  // Asked after every condition and visit: true ends the walk there (the
  // side's table was closed, the run is ending).
  virtual bool stopped() { return false; }
  // Moves to the next record in the side's order.
  virtual void skip() = 0;
  // Runs a condition of the scope with the walk's area current; the area
  // that was current before is current again after it.
  virtual Value condition(const Block& cond) = 0;

 protected:
  ~RecordWalk() = default;
};

// Walks `side` over `scope`. False when a visit failed; true when the walk
// ended otherwise.
bool walkRecords(RecordWalk& side, const WalkScope& scope);

}  // namespace tallix::table
