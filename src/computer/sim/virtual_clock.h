// A clock that only moves when told to: sleeping advances it at once by the time asked for, so
// code that pauses runs at full speed in tests and every pause can be checked exactly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "computer/platform/clock.h"

namespace computer::sim {

class VirtualClock final : public platform::Clock {
 public:
  explicit VirtualClock(std::uint64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}

  std::uint64_t now_ms() override { return now_.load(); }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_.load()));
  }
  void sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) advance(duration);
  }
  void advance(std::chrono::milliseconds duration) { now_.fetch_add(static_cast<std::uint64_t>(duration.count())); }
  void set(std::uint64_t ms) { now_.store(ms); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace computer::sim
