#include "os/task_group.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tallix::os {
namespace {

using namespace std::chrono_literals;

// Every part runs exactly once, whatever the workers and however many parts.
TEST(TaskGroup, RunPartsRunsEveryPartOnce) {
  for (unsigned workers : {1u, 2u, 7u}) {
    TaskGroup g(workers);
    for (uint32_t n : {0u, 1u, 3u, 8u, 100u}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << n << " parts");
      std::vector<std::atomic<int>> runs(n);
      g.runParts(n, [&](uint32_t j) { runs[j].fetch_add(1); });
      for (uint32_t j = 0; j < n; ++j) EXPECT_EQ(runs[j].load(), 1) << j;
    }
  }
}

// The caller's own part throwing while helpers still run: the failure reaches
// the caller only after every helper has left the parts, which write into
// the caller's frame.
TEST(TaskGroup, CallersFailingPartWaitsForEveryHelper) {
  TaskGroup g(3);
  std::atomic<int> inPart{0}, finished{0};
  auto step = [&] {
    std::array<int, 4> slot{};  // the frame the helpers write into
    g.runParts(4, [&](uint32_t j) {
      if (j == 0) {
        while (inPart.load() < 3) std::this_thread::yield();
        throw std::bad_alloc();
      }
      inPart.fetch_add(1);
      std::this_thread::sleep_for(30ms);
      slot[j] = 1;
      finished.fetch_add(1);
    });
  };
  EXPECT_THROW(step(), std::bad_alloc);
  EXPECT_EQ(finished.load(), 3);
}

// A helper's failure is the caller's: rethrown once, and no part begins
// after it.
TEST(TaskGroup, HelpersFailureIsRethrownAndStopsFurtherParts) {
  TaskGroup g(1);
  std::atomic<int> begun{0};
  EXPECT_THROW(g.runParts(1000,
                          [&](uint32_t j) {
                            begun.fetch_add(1);
                            if (j == 1) throw std::runtime_error("part 1");
                            std::this_thread::sleep_for(1ms);
                          }),
               std::runtime_error);
  EXPECT_LT(begun.load(), 1000);
  g.runParts(2, [](uint32_t) {});  // nothing of the failure is left over
}

// Long-running tasks: each starts at once on a worker of its own or is
// refused; wait() hands back the first failure once; the destructor waits
// for a task still running.
TEST(TaskGroup, StartedTasksRunAtOnceAndHandBackTheirFailure) {
  std::atomic<bool> release{false}, ranToEnd{false};
  {
    TaskGroup g(2);
    std::atomic<int> started{0};
    auto hold = [&] {
      started.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    };
    ASSERT_TRUE(g.start(hold));
    ASSERT_TRUE(g.start(hold));
    EXPECT_FALSE(g.start([] { ADD_FAILURE() << "a refused task ran"; }));
    while (started.load() < 2) std::this_thread::yield();  // both run side by side
    EXPECT_FALSE(g.idle());
    release = true;
    g.wait();
    EXPECT_TRUE(g.idle());

    ASSERT_TRUE(g.start([] { throw std::runtime_error("first"); }));
    while (!g.idle()) std::this_thread::yield();
    g.runHere([] { throw std::logic_error("second"); });
    EXPECT_THROW(g.wait(), std::runtime_error);
    EXPECT_NO_THROW(g.wait());

    ASSERT_TRUE(g.start([&] {
      std::this_thread::sleep_for(30ms);
      ranToEnd = true;
    }));
  }
  EXPECT_TRUE(ranToEnd.load());
}

// Worker counts follow the affinity mask: one usable core gives one worker.
TEST(TaskGroup, WorkerCountsFollowTheUsableCores) {
  EXPECT_GE(usableCores(), 1u);
  EXPECT_LE(workersFor(7), 7u);
  EXPECT_GE(workersFor(7), 1u);
  unsigned cores = 0, workers = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    cores = usableCores();
    workers = workersFor(7);
  });
  t.join();
  EXPECT_EQ(cores, 1u);
  EXPECT_EQ(workers, 1u);
}

}  // namespace
}  // namespace tallix::os
