// The menu reads: an app's menu bar (the menu-bar walk of each window, kept while what it rests on
// holds), the menus a web page shows in its documents, and the pop-up read (whether an app shows a
// menu anywhere, which tells a GTK 4 tooltip from a menu). Internal to the X11 desktop.
#pragma once

#include <memory>
#include <vector>

#include "computer/x11/atspi_caches.h"
#include "computer/x11/atspi_common.h"
#include "computer/x11/atspi_walks.h"

namespace computer::x11::atspi {

class Menus {
 public:
  Menus(bus::Connection& connection, KnownApps& known, ShownStates& states, KnownBars& bars, Walks& walker)
      : bus(connection), apps(known), shown_states(states), known_bars(bars), walks(walker) {}

  // The app's menu bar (an app's element); notes on the element the web documents passed over.
  Read<Element> menu_bar(const Handle& h, Deadline d);
  // Whether the app shows a menu no window of its own says is one: a popover inside its window, or
  // a menu open in one of the web documents it shows.
  Read<bool> document_menu(const Handle& h, Deadline d);
  // Whether the process shows a menu among its windows' showing elements (see
  // `Accessibility::shows_menu`).
  Read<bool> shows_menu(Pid pid, Deadline d);

 private:
  // The menu-bar walks of every window of the app: the first menu bar found, the web documents
  // passed over, and whether every window was seen whole.
  struct Bars {
    Ref bar;
    std::vector<Ref> documents;
    bool popover = false;
    bool whole = true;
  };
  // The menu-bar walk of a window, or what was learnt of it while that still holds. `whole`: it
  // saw every element it had to see.
  struct BarWalk {
    std::shared_ptr<const Trace> trace;
    bool whole = true;
  };
  Bars bars_of(const Handle& h, Deadline d);
  BarWalk bar_walk(const Ref& w, int& budget, Deadline d);
  Read<bool> menus_in_documents(const std::vector<Ref>& documents, Deadline d);

  bus::Connection& bus;
  KnownApps& apps;
  ShownStates& shown_states;
  KnownBars& known_bars;
  Walks& walks;
};

}  // namespace computer::x11::atspi
