// Small builders of simulated-desktop scenes for the computer-use tests.
#pragma once

#include <optional>
#include <string>

#include "computer/sim/sim_desktop.h"

namespace testing_support {

inline computer::sim::SimApp sim_app(computer::sim::Pid pid, std::optional<std::string> id, std::string name) {
  computer::sim::SimApp a;
  a.pid = pid;
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

inline computer::sim::SimWindow sim_window(std::uint32_t number, computer::sim::Pid pid, computer::Rect bounds,
                                           computer::platform::WindowKind kind = computer::platform::WindowKind::Normal,
                                           std::string title = "w") {
  computer::sim::SimWindow w;
  w.number = number;
  w.pid = pid;
  w.bounds = bounds;
  w.kind = kind;
  w.title = std::move(title);
  return w;
}

inline computer::sim::SimElement sim_element(std::string name, computer::sim::Pid pid, std::uint32_t window,
                                             computer::platform::Role role, computer::Rect bounds,
                                             std::optional<std::string> title = std::nullopt) {
  computer::sim::SimElement e;
  e.name = std::move(name);
  e.pid = pid;
  e.window = window;
  e.role = role;
  e.bounds = bounds;
  e.title = std::move(title);
  return e;
}

}  // namespace testing_support
