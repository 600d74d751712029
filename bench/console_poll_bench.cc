// The cost of console::poll() as hot loops call it, against an empty loop of
// the same length, with the console on scripted streams that never deliver.
#include <chrono>
#include <cstdio>

#include "console/cancel.h"
#include "console/console.h"
#include "console/io.h"

namespace {

// Streams whose input is always empty but never ends.
class IdleIo : public tallix::console::ScriptedIo {
 public:
  ReadStatus read(std::string&, int) override { return ReadStatus::Timeout; }
};

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  constexpr long kCalls = 50'000'000;
  IdleIo io;
  io.inTerminal = true;
  tallix::console::startup(io);

  volatile long sink = 0;
  auto t0 = Clock::now();
  for (long i = 0; i < kCalls; ++i) sink = sink + i;
  auto t1 = Clock::now();
  for (long i = 0; i < kCalls; ++i) {
    sink = sink + i;
    tallix::console::poll();
  }
  auto t2 = Clock::now();
  tallix::console::shutdown();

  double base = std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
  double with = std::chrono::duration<double, std::nano>(t2 - t1).count() / kCalls;
  std::printf("calls: %ld\n", kCalls);
  std::printf("empty loop: %.2f ns/iteration\n", base);
  std::printf("with poll(): %.2f ns/iteration\n", with);
  std::printf("poll() cost: %.2f ns/call\n", with - base);
  return 0;
}
