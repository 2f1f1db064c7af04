#include "util/pools.h"

#include <algorithm>
#include <system_error>

namespace sys {
namespace {

// The pool state the calling thread belongs to, if any.
thread_local const void* current_pool = nullptr;

// A thread that has just finished a job watches its queue this long before it sleeps. A page's
// call goes through a worker and then the blocking pool, and the next call usually follows
// within tens of microseconds: waking a sleeping thread costs about as much again, every hop.
// An idle app spins at most this long after its last job.
constexpr auto kSpin = std::chrono::microseconds(50);

// Waits (unlocked) until `queued` is non-zero or the spin time is over.
void spin_for_work(const std::atomic<std::size_t>& queued) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (queued.load(std::memory_order_relaxed) == 0) {
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : state_(std::make_shared<State>()) {
  threads = std::max<std::size_t>(threads, 2);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([s = state_] { loop(s); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  threads_.clear();
}

bool WorkerPool::spawn(Job job) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(job));
    state_->queued.fetch_add(1, std::memory_order_relaxed);
    // A spinning worker takes the job; it looks at the queue under the lock before it sleeps.
    if (state_->spinning > 0) return true;
  }
  state_->cv.notify_one();
  return true;
}

void WorkerPool::loop(const std::shared_ptr<State>& state) {
  current_pool = state.get();
  for (;;) {
    Job job;
    {
      std::unique_lock lk(state->mu);
      if (state->queue.empty() && !state->stopping) {
        ++state->spinning;
        lk.unlock();
        spin_for_work(state->queued);
        lk.lock();
        --state->spinning;
      }
      state->cv.wait(lk, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
      state->queued.fetch_sub(1, std::memory_order_relaxed);
    }
    try {
      job();
    } catch (...) {
      // A task's responder answers "io" when the task unwinds; the worker goes on.
    }
  }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->idle = idle;
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  const bool own_thread = current_pool == state_.get();
  std::unique_lock lk(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  state_->all_gone.wait(lk, [&] { return state_->threads == (own_thread ? 1u : 0u); });
}

bool BlockingPool::spawn(Job job) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.stopping) return false;
  if (s.idle_threads > s.queue.size()) {
    s.queue.push_back(std::move(job));
    s.queued.fetch_add(1, std::memory_order_relaxed);
    if (s.spinning <= s.queue.size() - 1) s.cv.notify_one();
    return true;
  }
  if (s.threads >= s.max_threads) return false;
  s.queue.push_back(std::move(job));
  s.queued.fetch_add(1, std::memory_order_relaxed);
  ++s.threads;
  try {
    std::thread([st = state_] { loop(st); }).detach();
  } catch (const std::system_error&) {
    --s.threads;
    Job dropped = std::move(s.queue.back());
    s.queue.pop_back();
    s.queued.fetch_sub(1, std::memory_order_relaxed);
    lk.unlock();
    return false;  // `dropped` goes here, after the lock: its responder answers the call
  }
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

void BlockingPool::loop(const std::shared_ptr<State>& state) {
  current_pool = state.get();
  State& s = *state;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (!s.queue.empty()) {
      Job job = std::move(s.queue.front());
      s.queue.pop_front();
      s.queued.fetch_sub(1, std::memory_order_relaxed);
      lk.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lk.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle_threads;
    ++s.spinning;
    lk.unlock();
    spin_for_work(s.queued);
    lk.lock();
    --s.spinning;
    bool woke = s.cv.wait_for(lk, s.idle, [&] { return s.stopping || !s.queue.empty(); });
    --s.idle_threads;
    if (!woke) break;
  }
  --s.threads;
  s.all_gone.notify_all();
}

}  // namespace sys
