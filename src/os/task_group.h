// TaskGroup: the one way this program runs work on other threads. A group
// owns up to a fixed number of worker threads, started as tasks need them and
// kept for the group's next tasks; every task it accepts starts at once on a
// worker of its own (a task never queues behind another).
//
// Thread model (every thread of the program follows it):
// - A group belongs to one owning thread, which alone calls start(),
//   runHere(), wait() and runParts(); tasks never call their own group. A
//   task may own a group of its own (a sort running on a worker splits its
//   work over a second group).
// - Failure: a task's exception is caught on its worker and kept; the first
//   one kept since the last wait() is rethrown by wait() on the owning thread
//   (runParts rethrows the first failure of its parts itself). That
//   std::exception_ptr is how every failure crosses threads; errors are
//   raised (error::raise) on the owning thread only.
// - Cancel: tasks do not look at the cancel flag. The owning thread checks it
//   and tells its long-running tasks to give up through flags of their own,
//   then waits for them as below.
// - Joining: wait() and runParts() return only when the tasks they wait for
//   have returned, on every way out; the destructor waits for every task
//   started and joins the workers, so nothing a task uses may go before the
//   group (declare the group after what its tasks touch).
// The one exception is startDetached(): a task whose end nobody waits for,
// for work that touches no memory of the program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tallix::os {

// The cores this process may run on: the machine's, narrowed by its affinity
// mask; at least 1.
unsigned usableCores();
// Workers for work that used `most` helper threads beside the calling one:
// one fewer than the usable cores, at most `most`, at least 1.
unsigned workersFor(unsigned most);

class TaskGroup {
 public:
  explicit TaskGroup(unsigned workers);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task started, then joins the workers; a failure not
  // taken by wait() is dropped.
  ~TaskGroup();

  unsigned workers() const { return max_; }

  // Starts `task` on an idle worker, or on a new one while there are fewer
  // than workers(); false when every worker is busy or no thread can be had
  // (the task is not run then: the caller does its work itself).
  bool start(std::function<void()> task);
  // Runs `task` on the calling thread, its failure kept as a worker's is.
  void runHere(const std::function<void()>& task);
  // Waits until every task started has returned; rethrows the first failure
  // kept since the last wait().
  void wait();
  // Whether every task started has returned (wait() would not block).
  bool idle();

  // Runs part(0) .. part(n - 1), each once: part(0) on the calling thread,
  // the others on the calling thread and up to n - 1 workers as they come
  // free. Returns once every part begun has returned, on every way out (the
  // caller's own part throwing included); after a failure no further part
  // begins, and the first failure is rethrown.
  void runParts(uint32_t n, const std::function<void(uint32_t)>& part);

  // Runs `task` on a thread nobody joins (the process may end before it).
  // For work that touches no memory of the program and may take a while,
  // as the last close of a large erased file does; runs it here when no
  // thread can be had.
  static void startDetached(void (*task)(int), int arg);

 private:
  void loop();
  void keep(std::exception_ptr failure);

  // Thread safety: the owning thread and the workers share the group; mu_
  // guards every field below it but threads_, which the owning thread alone
  // touches.
  const unsigned max_;
  std::mutex mu_;
  std::condition_variable work_;             // a task is queued, or the group ends
  std::condition_variable done_;             // the last running task returned
  std::deque<std::function<void()>> queue_;  // at most as many as idle workers
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;     // workers waiting for a task
  unsigned running_ = 0;  // tasks started and not yet returned
  std::exception_ptr failure_;
  bool quit_ = false;
};

}  // namespace tallix::os
