#include "console/cancel.h"

#include <unistd.h>

#include <atomic>

namespace tallix::console {

namespace {
std::atomic<bool> g_cancel{false};
}

bool cancelPending() { return g_cancel.load(std::memory_order_relaxed); }
void setCancelPending() { g_cancel.store(true, std::memory_order_relaxed); }

void poll() {}

void writeError(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(2, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void shutdown() {}

}  // namespace tallix::console
