// The cancel, and what every layer above the console may touch without
// knowing how the terminal is driven:
// - the break flag, set by the cancel keys and signals (cancelPending());
// - the cancel signal kept for the end (cancelSignal(), endBySignal());
// - the second cancel, which ends the process at once (endAtOnce(), with the
//   lister the error layer sets);
// - the installation of the break signals (installBreakSignals());
// - the input looked at from hot loops (poll());
// - the error stream (writeError()) and the console's shut-down (shutdown()).
//
// The cancel keys (Ctrl+C, Alt+C, Ctrl+\) and the signals SIGINT, SIGTERM and SIGHUP only
// set the flag; the run checks it at every statement mark and in long loops.
//
// A cancel is no success. After the listing, the closing of the tables and
// the shut-down of the console, a cancel by key ends the process with status
// kCancelStatus, and a cancel that came as a signal ends it by that signal's
// default action, so that a calling shell sees it killed by the signal (and a
// loop in a script stops on Ctrl+C).
#pragma once

#include <atomic>
#include <string_view>

namespace tallix::console {

namespace detail {
// The flag itself, read inline by the statement marks of hot loops.
extern std::atomic<bool> g_cancel;
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace detail

// Exit status of a run ended by a cancel key (or by the end of piped keys
// where a key was needed): the status a shell gives a program killed by
// SIGINT.
inline constexpr int kCancelStatus = 130;

// True once a cancel key or signal arrived; stays set until the run ends.
inline bool cancelPending() {
  return detail::g_cancel.load(std::memory_order_relaxed);
}
// A cancel by key.
void setCancelPending();
// The signal of the first cancel signal that arrived (SIGINT, SIGTERM or
// SIGHUP), also after a cancel key; 0 when none did.
int cancelSignal();
// Forgets a pending cancel and its signal: only for starting a new run in the
// same process (tests run many).
void clearCancelPending();
// SIGINT, SIGTERM and SIGHUP set the flag; SIGPIPE and SIGXFSZ are ignored so
// that a closed output or a file-size limit only fails the write. Done by
// startup().
void installBreakSignals();

// A second cancel signal within a run (SIGINT, SIGTERM or SIGHUP while a
// cancel is pending) does not wait for the step in hand, which may be stuck on a device:
// it ends the process at once by that signal. Unless the run has listed its
// cancel already (noteCancelListed()), the lister writes the "Cancelled at: "
// listing first; it may be called from a signal handler, so it must be
// async-signal-safe. Then the terminal's modes are restored. The files the run
// has open are left as they stand.
using CancelLister = void (*)();
void setCancelLister(CancelLister lister);
void noteCancelListed();
[[noreturn]] void endAtOnce(int sig);

// Ends the process by `sig` with its default action: the disposition reset,
// the signal unblocked and raised (status 128 + sig should it not end the
// process). Async-signal-safe; the terminal is to be restored before.
[[noreturn]] void endBySignal(int sig);

// Reads whatever input is pending without waiting: cancel keys set the flag,
// other keys go to the key queue. Cheap enough to call from hot loops; it only
// looks at the terminal every so many calls.
void poll();

// Writes bytes unchanged to the error stream (standard error), after bringing
// the terminal up to date.
void writeError(std::string_view bytes);

// Brings the terminal up to date one last time and restores its modes. Safe to
// call more than once and before start-up.
void shutdown();

}  // namespace tallix::console
