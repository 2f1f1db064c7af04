// Ranked locks: a mutex with its place in its module's lock order, and a value behind such a
// mutex. In debug and test builds every ranked lock a thread takes is checked against the order
// its module keeps, and a wrong order ends the process with a message naming both locks, so a
// test that takes a deadlock-prone path fails at once instead of hanging some later day.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

namespace lock_order {

// A module's locks and the order it keeps among them. `allows(held, next)`: whether a thread
// that holds the module's locks `held` (ranks in the order they were taken) may take `next`.
// Locks of different modules are never taken one inside the other, so each is checked only
// against its own module's.
struct Family {
  const char* module;  // in the message: "computer use", "folder bridge"
  bool (*allows)(std::span<const std::uint8_t> held, std::uint8_t next);
  const char* (*name)(std::uint8_t rank);
};

// A lock's place: its module and its rank there. No family: unranked, never checked.
struct Rank {
  const Family* family = nullptr;
  std::uint8_t value = 0;
};

// A module's ranks are an enum with `constexpr const Family& lock_family(E)` beside it.
template <class E>
concept RankEnum = std::is_enum_v<E> && requires(E e) {
  { lock_family(e) } -> std::same_as<const Family&>;
};

template <RankEnum E>
constexpr Rank rank_of(E e) {
  return Rank{&lock_family(e), static_cast<std::uint8_t>(e)};
}

#ifndef NDEBUG
void acquire(Rank rank);
void release(Rank rank);
#else
inline void acquire(Rank) {}
inline void release(Rank) {}
#endif

}  // namespace lock_order

namespace locking {

// A mutex with its rank (BasicLockable and Lockable: std::lock_guard, std::unique_lock with
// std::try_to_lock). A lock held across no data, or across data kept elsewhere, is one of these.
class RankedMutex {
 public:
  template <lock_order::RankEnum E>
  constexpr explicit RankedMutex(E rank) : rank_(lock_order::rank_of(rank)) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    lock_order::acquire(rank_);
    mu_.lock();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    lock_order::acquire(rank_);
    return true;
  }
  void unlock() {
    mu_.unlock();
    lock_order::release(rank_);
  }

 private:
  std::mutex mu_;
  lock_order::Rank rank_;
};

// A value behind its own mutex that remembers when a holder left by an exception, so that code
// which must not trust a half-done change can tell (the lock itself is always released). Ranked
// when made with a rank, else unranked.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <lock_order::RankEnum E>
  explicit Guarded(E rank) : rank_(lock_order::rank_of(rank)) {}
  template <lock_order::RankEnum E>
  Guarded(E rank, T value) : value_(std::move(value)), rank_(lock_order::rank_of(rank)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lk_(checked(g)), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) g_->poisoned_.store(true, std::memory_order_relaxed);
      lk_.unlock();
      if (g_->rank_.family) lock_order::release(g_->rank_);
    }
    T& operator*() const { return g_->value_; }
    T* operator->() const { return &g_->value_; }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return g_->poisoned_.load(std::memory_order_relaxed); }

   private:
    static std::unique_lock<std::mutex> checked(Guarded& g) {
      if (g.rank_.family) lock_order::acquire(g.rank_);
      return std::unique_lock<std::mutex>(g.mu_);
    }
    Guarded* g_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  T value_{};
  std::atomic<bool> poisoned_{false};
  lock_order::Rank rank_;
};

}  // namespace locking
