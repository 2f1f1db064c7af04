// The clock seam of computer use: every pause and every time stamp of the platform layer and the
// session goes through it, so tests run on virtual time and never sleep for real.
#pragma once

#include <chrono>
#include <cstdint>

namespace computer::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the Unix epoch (0 before it).
  virtual std::uint64_t now_ms() = 0;
  // A monotonic time for deadlines.
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  void sleep_ms(std::int64_t ms) { sleep(std::chrono::milliseconds(ms > 0 ? ms : 0)); }
};

// The real clocks of the system.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() override;
  std::chrono::steady_clock::time_point monotonic() override;
  void sleep(std::chrono::milliseconds duration) override;
};

// One clock for the whole process.
Clock& system_clock();

}  // namespace computer::platform
