/*
 * Places the side once, then repeats reach, WHILE, FOR, visit and skip as the scope asks.
 * Conditions run through side.condition, and stopped() is asked before their result is used. Only
 * a failed visit gives false.
 */
#include "table/record_walk.h"

namespace tallix::table {

namespace {

bool truth(const Value& v) {
  if (v.isLogical()) return v.asLogical();
  if (v.isNumber()) return v.asDouble() != 0;
  return false;
}

bool holds(RecordWalk& side, const Block& cond) {
  return truth(side.condition(cond));
}

}  // namespace

bool walkRecords(RecordWalk& side, const WalkScope& scope) {
  long left = 0;
  if (scope.record) {
    side.goTo(*scope.record);
  } else if (scope.next) {
    if (*scope.next <= 0) return true;
    left = *scope.next;
  } else if (!scope.whileCond && !scope.rest) {
    side.goTop();
  }
  while (side.reach()) {
    if (scope.whileCond) {
      const bool go = holds(side, *scope.whileCond);
      if (side.stopped() || !go) break;
    }
    bool run = true;
    if (scope.forCond) {
      run = holds(side, *scope.forCond);
      if (side.stopped()) break;
    }
    if (run) {
      if (!side.visit()) return false;
      if (side.stopped()) break;
    }
    if (scope.record) break;
    // Records that fail FOR count too, and the side stays on the last one counted.
    if (scope.next && --left <= 0) break;
    side.skip();
  }
  return true;
}

}  // namespace tallix::table
