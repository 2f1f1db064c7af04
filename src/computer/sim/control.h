// The simulated desktop as the headless driver runs it, and its control lines:
//   {"desktop": {"scene": {...}}}    replaces the whole desktop
//   {"desktop": {"posted": true}}    the events posted since the last call, then forgets them
//   {"desktop": {"reads": true}}     the accessibility reads since the last call, then forgets them
//   {"desktop": {"user": {...} | [...]}}  the user's own input: applied to the desktop and queued
//                                    for the input watch of a session
//   {"desktop": {"advance": ms}}     moves the virtual clock on
//   {"desktop": {"view": {"x", "y"}?}}  what the platform operations see (for tests)
// The README describes every key.
#pragma once

#include <expected>
#include <string>

#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "util/json.h"

namespace computer::sim {

// A clock that runs on virtual time or on the system's, switched by the scene.
class SwitchClock final : public platform::Clock {
 public:
  std::uint64_t now_ms() override;
  std::chrono::steady_clock::time_point monotonic() override;
  void sleep(std::chrono::milliseconds duration) override;

  void use_virtual(bool on) { virtual_on_.store(on); }
  bool is_virtual() const { return virtual_on_.load(); }
  VirtualClock& virtual_clock() { return virtual_; }

 private:
  std::atomic<bool> virtual_on_{true};
  VirtualClock virtual_;
};

// The desktop of the headless driver: an empty scene on virtual time until a scene line comes.
struct DriverDesktop {
  SwitchClock clock;
  SimDesktop desktop{Scene{}, clock};
};

// Answers one control line's value (what "desktop" holds): the answer's fields, or a sentence
// saying what is wrong with the line. Nothing is changed by a line that is refused.
std::expected<jsonx::Json, std::string> desktop_control(DriverDesktop& driver, const jsonx::Json& value);

// The scene a "scene" value describes.
std::expected<Scene, std::string> scene_from_json(const jsonx::Json& value);
// One event of a "user" value.
std::expected<UserInput, std::string> event_from_json(const jsonx::Json& value);
jsonx::Json posted_json(const std::vector<PostedRecord>& posted);
jsonx::Json reads_json(const std::vector<ReadRecord>& reads);

}  // namespace computer::sim
