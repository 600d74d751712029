// Progress of a run: the step now working, in plain words, and how far it has
// come. The console shows it as one line on the terminal's last row while a
// run works (terminal backend only), a few times a second.
//
// The line is an overlay, not part of the screen model: it never changes a
// cell of the screen, hides while a message box shows, and is erased when the
// run ends. Nothing of it reaches a pipe or a file.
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
// How far the current step has come: done of total units (0: no share known).
struct Counters {
  uint64_t done = 0;
  uint64_t total = 0;
};
extern Counters g_counters;
}  // namespace detail

// A new step begins ("Indexing the words"): shown at the next poll, with no
// share until advance() or tick() gives one against `total`.
void step(std::string_view words, uint64_t total = 0);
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
// No step runs any more.
void finish();

// The line as it is to be shown: the words, then the share in whole percent
// ("Indexing the words   42%"); the words alone while no share is known; ""
// when no step runs.
std::string text();
// The words of the current step ("" when none).
std::string_view words();

}  // namespace tallix::console::progress
