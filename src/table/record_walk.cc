#include "table/record_walk.h"

#include "table/workarea.h"

namespace tallix::table {

namespace {

bool truth(const Value& v) {
  if (v.isLogical()) return v.asLogical();
  if (v.isNumber()) return v.asDouble() != 0;
  return false;
}

bool holds(const Block& cond, int area) {
  return truth(withArea(area, cond));
}

}  // namespace

bool walkRecords(RecordWalk& side, const WalkScope& scope, int area) {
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
      const bool go = holds(*scope.whileCond, area);
      if (side.stopped() || !go) break;
    }
    bool run = true;
    if (scope.forCond) {
      run = holds(*scope.forCond, area);
      if (side.stopped()) break;
    }
    if (run) {
      if (!side.visit()) return false;
      if (side.stopped()) break;
    }
    if (scope.record) break;
    if (scope.next && --left <= 0) break;
    side.skip();
  }
  return true;
}

}  // namespace tallix::table
