#include "console/cancel.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "console/io.h"

namespace tallix::console {

constinit std::atomic<bool> detail::g_cancel{false};

namespace {

using detail::g_cancel;
std::atomic<bool> g_listed{false};
std::atomic<bool> g_ending{false};
std::atomic<CancelLister> g_lister{nullptr};
static_assert(std::atomic<CancelLister>::is_always_lock_free);

extern "C" void onBreakSignal(int) {
  // The second: the run may be stuck where it cannot look at the flag.
  if (g_cancel.exchange(true, std::memory_order_relaxed)) endAtOnce();
}

}  // namespace

void setCancelPending() {
  g_cancel.store(true, std::memory_order_relaxed);
}
void clearCancelPending() {
  g_cancel.store(false, std::memory_order_relaxed);
  g_listed.store(false, std::memory_order_relaxed);
}

void setCancelLister(CancelLister lister) {
  g_lister.store(lister);
}
void noteCancelListed() {
  g_listed.store(true);
}

// Async-signal-safe: only atomics, the lister, tcsetattr, write and _exit.
void endAtOnce() {
  // A third cancel while the second lists waits for it to end the process.
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  CancelLister lister = g_lister.load();
  if (lister && !g_listed.load()) lister();
  restoreTerminalNow();
  ::_exit(0);
}

void installBreakSignals() {
  struct sigaction sa {};
  sa.sa_handler = onBreakSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait for input wakes up at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails (EFBIG) rather than ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tallix::console
