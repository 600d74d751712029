/*
 * Runs tasks on a bounded set of reusable threads and carries their exceptions back to the owning
 * thread. start() hands a task over through a queue only when a worker is free for it, and loop()
 * on each worker takes it, runs it and reports its end. The counts of idle workers and running
 * tasks change under one mutex together with the queue, and waiting and shutdown rest on them.
 * runParts() builds on start(): the caller and its helpers draw part numbers from a shared counter
 * until none is left.
 */
#include "os/task_group.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace tallix::os {

unsigned usableCores() {
  unsigned n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  // hardware_concurrency() may return 0 for unknown, in which case the mask alone decides; if the
  // mask cannot be read, the first figure stands.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int c = CPU_COUNT(&set);
    if (c > 0 && (n == 0 || static_cast<unsigned>(c) < n)) n = static_cast<unsigned>(c);
  }
  return std::max(1u, n);
}

unsigned workersFor(unsigned most) {
  // usableCores() is at least 1, so the subtraction cannot wrap. The inner max keeps the upper
  // bound from falling below the lower when `most` is 0, which std::clamp does not allow. With 8
  // cores and `most` 4 the result is 4; with 1 core it is 1.
  return std::clamp(usableCores() - 1, 1u, std::max(1u, most));
}

TaskGroup::TaskGroup(unsigned workers) : max_(std::max(1u, workers)) {}

TaskGroup::~TaskGroup() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // running_ counts queued tasks too, so at zero the queue is empty and quit_ can end the
    // workers. The joins come after the lock is released, because each worker needs mu_ to wake
    // and return.
    done_.wait(lock, [this] { return running_ == 0; });
    quit_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool TaskGroup::start(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  // Each queued task already has a claim on one idle worker. With one idle and one queued, the
  // next task needs a new thread or is refused.
  if (idle_ <= queue_.size()) {
    if (threads_.size() >= max_) return false;
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    // The new worker counts as idle before it has run at all; it blocks on mu_ until this call
    // lets go, then finds the task queued.
    ++idle_;
  }
  queue_.push_back(std::move(task));
  ++running_;
  lock.unlock();
  work_.notify_one();
  return true;
}

void TaskGroup::runHere(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    keep(std::current_exception());
  }
}

void TaskGroup::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [this] { return running_ == 0; });
  // The exchange empties failure_, so the group can be used again after the throw.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool TaskGroup::idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ == 0;
}

void TaskGroup::keep(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failure_) failure_ = std::move(failure);
}

void TaskGroup::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return !queue_.empty() || quit_; });
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // The worker leaves the idle count in the same locked step that takes the task off the queue,
    // so start() never sees one change without the other.
    --idle_;
    lock.unlock();
    runHere(task);
    task = nullptr;  // what it holds goes before its end is told
    lock.lock();
    ++idle_;
    if (--running_ == 0) done_.notify_all();
  }
}

void TaskGroup::runParts(uint32_t n, const std::function<void(uint32_t)>& part) {
  // What the parts share lives in this frame: every helper has returned
  // before it goes (see Join).
  struct Shared {
    std::atomic<uint32_t> next{1};    // the next part to begin
    std::atomic<bool> failed{false};  // no further part begins
    std::mutex mu;
    std::condition_variable cv;  // signalled as each helper returns
    uint32_t helpers = 0;        // guarded by mu: started and not yet returned
    std::exception_ptr failure;  // guarded by mu: the first one
  } s;
  auto one = [&](uint32_t j) {
    try {
      part(j);
    } catch (...) {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.failure) s.failure = std::current_exception();
      s.failed.store(true, std::memory_order_relaxed);
    }
  };
  auto rest = [&] {
    while (!s.failed.load(std::memory_order_relaxed)) {
      // Each number is handed out once, so no two threads run the same part. Relaxed order is
      // enough: what the parts wrote reaches the caller through s.mu, which each helper locks as
      // it ends.
      const uint32_t j = s.next.fetch_add(1, std::memory_order_relaxed);
      if (j >= n) return;
      one(j);
    }
  };
  struct Join {
    Shared& s;
    ~Join() {
      std::unique_lock<std::mutex> lock(s.mu);
      s.cv.wait(lock, [this] { return s.helpers == 0; });
    }
  };
  {
    Join join{s};
    for (uint32_t k = 1; k < n; ++k) {
      {
        std::lock_guard<std::mutex> lock(s.mu);
        // Counted before start(), since the helper may finish and count itself out before start()
        // returns; a refused start takes the count back below.
        ++s.helpers;
      }
      bool started = false;
      try {
        started = start([&] {
          rest();
          std::lock_guard<std::mutex> lock(s.mu);
          --s.helpers;
          // Signalled with the lock held: otherwise the caller could see zero, return and destroy
          // the condition variable while it is still being notified.
          s.cv.notify_all();
        });
      } catch (...) {  // no room to hand the helper over: the caller does its parts
      }
      if (!started) {
        std::lock_guard<std::mutex> lock(s.mu);
        --s.helpers;
        // No part is lost by stopping here, as the numbers are not tied to helpers: the caller's
        // own rest() takes what remains.
        break;
      }
    }
    if (n > 0) one(0);
    rest();
  }
  // Join has seen every helper out by now, so `failure` is read without the lock.
  if (s.failure) std::rethrow_exception(s.failure);
}

void TaskGroup::startDetached(void (*task)(int), int arg) {
  try {
    std::thread(task, arg).detach();
  } catch (const std::system_error&) {
    // Without a thread the caller itself waits for the task to finish.
    task(arg);
  }
}

}  // namespace tallix::os
