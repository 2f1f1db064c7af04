// Thread pools: a fixed pool of workers for short tasks, and a blocking pool that grows on demand
// for work that waits (file work, dialogs, flushes).
//
// A pool's threads share its state, so the pool may be destroyed from one of its own threads
// (the last reference to the app can be dropped by a task): that thread is then left to finish
// its job and end, while every other thread is joined or waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sys {

using Job = std::move_only_function<void()>;

// Runs short command tasks. Tasks must not block for long: file work goes to the blocking pool.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is shutting down; the job is then dropped (and with it any responder it
  // owns, which answers the call).
  bool spawn(Job job);

  // Takes no more jobs, runs those queued and joins every thread (but the calling one, when it is
  // one of them). Again: nothing more to do.
  void stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> queue;
    bool stopping = false;
    std::size_t spinning = 0;            // under mu
    std::atomic<std::size_t> queued{0};  // the queue's size, read while spinning
  };
  static void loop(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// Every job gets a thread at once: an idle one, or a new one up to `max_threads`. A folder
// dialog holds its thread for as long as it is open, so a fixed pool would stall every other
// command once enough dialogs were open. Idle threads end after `idle`.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds idle = std::chrono::seconds(10));
  // stop()
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when no thread could take the job (shutting down, or the system refused a thread).
  bool spawn(Job job);

  // Takes no more jobs and waits until every thread has run what was queued and ended, except one
  // running on the calling thread. Again: waits the same.
  void stop();

  std::size_t threads() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable all_gone;
    std::deque<Job> queue;
    std::size_t max_threads = 0;
    std::chrono::milliseconds idle{0};
    std::size_t threads = 0;
    std::size_t idle_threads = 0;  // spinning ones included
    std::size_t spinning = 0;
    std::atomic<std::size_t> queued{0};
    bool stopping = false;
  };
  static void loop(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace sys
