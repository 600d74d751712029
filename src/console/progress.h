// Progress of a run: the step now working, its number out of the run's steps,
// in plain words, and how far it has come. The console shows it as one line
// a few times a second while a run works: on the terminal's last row when
// standard output is a terminal, or on standard error (a carriage return and
// the line) when only that is a terminal.
//
// The line is an overlay, not part of the screen model: it never changes a
// cell of the screen, hides while a message box shows, and is erased when the
// run ends. Nothing of it reaches a pipe or a file.
//
// A step that had a share (advance() or tick() against a total) ends at
// 100 %: when the next step begins, or at finish(), its last frame at 100 %
// is kept until the console has drawn it (takeEnded()), so that the rate at
// which the console draws never skips it.
//
// Cost: advance() and tick() store integers and nothing else, so hot loops
// may call them per record; the line is drawn from the console's poll, which
// the loops reach through error::checkCancel().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallix::console::progress {

namespace detail {
// How far the current part of the step has come: done of total units (0: no
// share known).
struct Counters {
  uint64_t done = 0;
  uint64_t total = 0;
};
extern Counters g_counters;
}  // namespace detail

// A run of `steps` numbered steps begins: the next step() is step 1 of
// `steps`. 0: steps are not numbered.
void plan(int steps);
// The run turns out to have `steps` steps in all; the numbering goes on.
void replan(int steps);

// A new step begins ("Indexing the words"): shown at the next poll, with no
// share until advance() or tick() gives one against `total`. A step made of
// `parts` passes, each measured on its own (advance() restarting from 0),
// moves on to the next with nextPart(); its share is that of all passes.
void step(std::string_view words, uint64_t total = 0, int parts = 1);
// The current step's next pass begins (see step()).
void nextPart();
// The step has done `done` of `total` units.
inline void advance(uint64_t done, uint64_t total) {
  detail::g_counters.done = done;
  detail::g_counters.total = total;
}
// The step has done `done` units of the total given last.
inline void advance(uint64_t done) {
  detail::g_counters.done = done;
}
// One more unit done, of the total given last; returns the units done, so that
// a loop can poll every so many: if ((progress::tick() & 4095) == 0) ...
inline uint64_t tick() {
  return ++detail::g_counters.done;
}
// No step runs any more: the last one has ended.
void finish();

// The line as it is to be shown: the step's number when the run has a plan,
// the words, then the share in whole percent ("Step 6 of 15: indexing the
// words   42%"; "Indexing the words   42%" without a plan); no share while
// none is known; "" when no step runs.
std::string text();
// The words of the current step ("" when none).
std::string_view words();
// Counts the steps begun since the program started, so that two steps of the
// same words tell apart.
uint64_t serial();
// The last frame (at 100 %) of the oldest ended step that had a share and
// has not been taken yet; false when there is none. Frames of at most a few
// ended steps are kept.
bool takeEnded(std::string* frame);
// Forgets the ended steps' frames (the line is not to show them).
void dropEnded();

}  // namespace tallix::console::progress
