// The focus reads: the process in front, the element that has the keyboard focus (the one the app
// announced, verified, else a walk of its windows, else the app's own search) and an app's active
// window. Internal to the X11 desktop.
#pragma once

#include <optional>

#include "computer/x11/atspi_caches.h"
#include "computer/x11/atspi_common.h"
#include "computer/x11/atspi_walks.h"

namespace computer::x11::atspi {

class Focus {
 public:
  Focus(bus::Connection& connection, KnownApps& known, ShownStates& states, Walks& walker, const ScreenContext& screen,
        Pid own_pid)
      : bus(connection), apps(known), shown_states(states), walks(walker), ctx(screen), own(own_pid) {}

  // The process in front: none, no answer, or this program's own (Inaccessible).
  Read<Pid> front(Deadline d);
  // The focused element of the process.
  Read<Element> focused_element(Pid pid, Deadline d);
  // The app's active window (an app's element).
  Read<Element> focused_window(const Handle& h, Deadline d);

 private:
  Found focus_in(const Ref& window, int& budget, Deadline d);
  std::optional<Ref> focused_under(const Ref& r, Deadline d);
  std::optional<Ref> announced_focus(const Ref& app, Deadline d);

  bus::Connection& bus;
  KnownApps& apps;
  ShownStates& shown_states;
  Walks& walks;
  const ScreenContext& ctx;
  const Pid own;
};

}  // namespace computer::x11::atspi
