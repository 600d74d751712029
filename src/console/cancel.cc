#include "console/cancel.h"

#include <atomic>
#include <csignal>

namespace tallix::console {

namespace {

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onBreakSignal(int) {
  g_cancel.store(true, std::memory_order_relaxed);
}

}  // namespace

bool cancelPending() {
  return g_cancel.load(std::memory_order_relaxed);
}
void setCancelPending() {
  g_cancel.store(true, std::memory_order_relaxed);
}
void clearCancelPending() {
  g_cancel.store(false, std::memory_order_relaxed);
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
