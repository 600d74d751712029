#include "console/cancel.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "console/io.h"

namespace tallix::console {

constinit std::atomic<bool> detail::g_cancel{false};

namespace {

using detail::g_cancel;
std::atomic<int> g_signal{0};  // of the first cancel signal
std::atomic<bool> g_listed{false};
std::atomic<bool> g_ending{false};
std::atomic<CancelLister> g_lister{nullptr};
static_assert(std::atomic<CancelLister>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onBreakSignal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  // The second: the run may be stuck where it cannot look at the flag.
  if (g_cancel.exchange(true, std::memory_order_relaxed)) endAtOnce(sig);
}

}  // namespace

void setCancelPending() {
  g_cancel.store(true, std::memory_order_relaxed);
}
void clearCancelPending() {
  g_cancel.store(false, std::memory_order_relaxed);
  g_signal.store(0);
  g_listed.store(false, std::memory_order_relaxed);
}

int cancelSignal() {
  return g_signal.load();
}

void setCancelLister(CancelLister lister) {
  g_lister.store(lister);
}
void noteCancelListed() {
  g_listed.store(true);
}

// Async-signal-safe: only atomics, the lister, tcsetattr, write and the
// signal calls of endBySignal.
void endAtOnce(int sig) {
  // A third cancel while the second lists waits for it to end the process.
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  CancelLister lister = g_lister.load();
  if (lister && !g_listed.load()) lister();
  restoreTerminalNow();
  endBySignal(sig);
}

void endBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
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
