#include "shell/runtime.h"

#include <algorithm>
#include <system_error>

namespace shell {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 2);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::spawn(Job job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A task's responder answers "io" when the task unwinds; the worker goes on.
    }
  }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(max_threads), idle_(idle) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  all_gone_.wait(lk, [this] { return threads_ == 0; });
}

bool BlockingPool::spawn(Job job) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  if (idle_threads_ > queue_.size()) {
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return false;
  queue_.push_back(std::move(job));
  ++threads_;
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error&) {
    --threads_;
    queue_.pop_back();
    return false;
  }
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void BlockingPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_threads_;
    bool woke = cv_.wait_for(lk, idle_, [this] { return stopping_ || !queue_.empty(); });
    --idle_threads_;
    if (!woke) break;
  }
  if (--threads_ == 0) all_gone_.notify_all();
}

Runtime::Runtime() : workers_(std::max(2u, std::thread::hardware_concurrency())) {}

}  // namespace shell
