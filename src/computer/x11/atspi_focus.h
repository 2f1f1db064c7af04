// The focus reads: the process in front, the element that has the keyboard focus (the one the app
// announced, verified, else a walk of its windows, else the app's own search) and an app's active
// window. Internal to the X11 desktop.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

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
  // `heard`: the app announced a focus that it has not announced losing since.
  std::optional<Ref> announced_focus(const Ref& app, Deadline d, bool& heard);
  std::optional<Ref> field_still_focused(const Ref& app, Deadline d);

  // The field that hands its focus inside (atspi_focus.cpp) a walk last found the focus in, and its
  // window, by app: a field the app was seen to have only one of. Bounded.
  struct Field {
    Ref field, window;
  };
  std::mutex fields_mu;  // a leaf
  std::map<std::string, Field, std::less<>> fields;

  bus::Connection& bus;
  KnownApps& apps;
  ShownStates& shown_states;
  Walks& walks;
  const ScreenContext& ctx;
  const Pid own;
};

}  // namespace computer::x11::atspi
