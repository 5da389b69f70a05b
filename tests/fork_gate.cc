/*
 * A single process-wide shared_timed_mutex is the fork gate: server work holds its shared side,
 * and a fork holds its exclusive side. GateServerForForks replaces httplib's task queue with
 * GatedPool, whose threads hold the shared side only while they queue or run a job, never while
 * they wait, so an idle server does not hold off a fork. GatedWork holds the shared side for
 * server threads outside the pool. ForkGuard tries the exclusive side for two seconds and releases
 * it only if it got it.
 */
#include "tests/fork_gate.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

std::shared_timed_mutex& Gate() {
  static std::shared_timed_mutex gate;
  return gate;
}

// httplib's thread pool with every job, and every allocation of the queue,
// inside the gate's shared side.
class GatedPool : public httplib::TaskQueue {
 public:
  explicit GatedPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~GatedPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      // Queueing is gated too, because a push into the deque may allocate.
      std::shared_lock<std::shared_timed_mutex> gate(Gate());
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        // After shutdown, workers still drain the queued jobs before they return.
        if (jobs_.empty()) return;  // shut down, nothing left
      }
      // The gate is taken before the queue's lock, as in enqueue().
      std::shared_lock<std::shared_timed_mutex> gate(Gate());
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The queue lock was dropped so the gate could be taken first, and in that gap another
        // worker may have taken the job.
        if (jobs_.empty()) continue;  // another thread took it
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      // The job is destroyed while the gate is still held, since freeing what it captures also
      // touches the allocator.
      job = nullptr;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void GateServerForForks(httplib::Server& server, size_t threads) {
  // Zero means eight threads, or the hardware thread count if that is larger.
  if (threads == 0) threads = std::max(8u, std::thread::hardware_concurrency());
  server.new_task_queue = [threads] { return new GatedPool(threads); };
}

GatedWork::GatedWork() { Gate().lock_shared(); }

GatedWork::~GatedWork() { Gate().unlock_shared(); }

// held_ records whether the exclusive side came within the two seconds.
ForkGuard::ForkGuard() : held_(Gate().try_lock_for(std::chrono::seconds(2))) {}

ForkGuard::~ForkGuard() {
  if (held_) Gate().unlock();
}

}  // namespace testing_support
