// What the accessibility reads keep between calls, each bounded and each told apart by the bus it
// was learnt on (a new bus gives its names again): the apps found on the bus by process, the
// state that says an element of an app shows, and what the menu-bar walk learnt of a window.
// Internal to the X11 desktop; the reasons are beside each in atspi_caches.cpp.
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "computer/x11/atspi_common.h"

namespace computer::x11::atspi {

struct Trace;

// Apps as last found on the bus, by process: their application objects.
class KnownApps {
 public:
  KnownApps(bus::Connection& connection, Pid own_pid) : bus(connection), own(own_pid) {}

  // The application object of a process: none when it is not on the bus (or it is this program),
  // a failure when the bus could not tell.
  bus::Got<Ref> app_of(Pid pid, Deadline d);
  // Forgets what was found of the process (a read through it failed).
  void forget_app(Pid pid);
  // An app's element as its lookup found it, and the app's element a read asks (a lookup cut short
  // by its time looked up again within the read's).
  Element app_element(Pid pid, Deadline d);
  Element looked_up(const Element& e, Deadline d);

 private:
  struct KnownApp {
    Ref ref;
    std::chrono::steady_clock::time_point found{};
    std::uint64_t generation = 0;
  };
  static constexpr auto kAppLife = std::chrono::seconds(1);

  bus::Connection& bus;
  const Pid own;
  std::mutex apps_mu;
  std::map<Pid, KnownApp> known_apps;
};

// The state that says an element of an app shows ("showing", or "visible" in GTK 4), by bus name.
// Learnt from the app's toolkit name and version, which it asks once per bus name.
class ShownStates {
 public:
  explicit ShownStates(bus::Connection& connection) : bus(connection) {}
  AtspiStateType shown_state(const Ref& any, Deadline d);
  // Whether the app's toolkit says it is GTK 4: its name and, of GTK, its version answered. None
  // when either did not answer (asked again then).
  std::optional<bool> gtk4(const Ref& any, Deadline d);

 private:
  struct Toolkit {
    AtspiStateType shown = ATSPI_STATE_SHOWING;
    std::optional<bool> gtk4{};
  };
  // `again`: a kept answer that tells nothing of GTK 4 is asked again.
  Toolkit toolkit_of(const Ref& any, Deadline d, bool again);

  bus::Connection& bus;
  std::mutex shown_mu;
  std::map<std::pair<std::uint64_t, std::string>, Toolkit> shown_states;
};

// What the menu-bar walk learnt of a window (its menu bar or that it has none, and its web
// documents), and what that rests on. Kept for the windows read last, on the bus they were read
// on.
class KnownBars {
 public:
  std::shared_ptr<const Trace> learnt_bar(const Ref& window, std::uint64_t generation);
  void remember_bar(const Ref& window, std::uint64_t generation, std::shared_ptr<const Trace> trace);

 private:
  struct KnownBar {
    std::uint64_t generation = 0;
    std::shared_ptr<const Trace> trace;
  };
  static constexpr std::size_t kMaxKnownBars = 64;
  std::mutex bars_mu;
  std::map<std::pair<std::string, std::string>, KnownBar> known_bars;
};

}  // namespace computer::x11::atspi
