// The accessibility reads' state (`Accessibility::State`): the connection to the bus and the
// parts that read through it, each in files of its own in this folder:
//   atspi_caches.*  what is kept between calls (apps by process, shown states, menu bars learnt)
//   atspi_walks.*   the walk engine (an app's windows, the level-by-level search, traces)
//   atspi_menus.*   the menu bar, menus of web pages, and the pop-up read (`shows_menu`)
//   atspi_focus.*   the process in front, the focused element and the active window
//   atspi_points.*  the element at a screen point
// and the reads of one element (its role, texts, selection, parent, children, window, default
// button) in atspi.cpp with the pure mappings. Each part's `Accessibility` entries are defined
// beside it. Internal to the X11 desktop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "computer/x11/atspi.h"
#include "computer/x11/atspi_bus.h"
#include "computer/x11/atspi_caches.h"
#include "computer/x11/atspi_common.h"
#include "computer/x11/atspi_focus.h"
#include "computer/x11/atspi_menus.h"
#include "computer/x11/atspi_points.h"
#include "computer/x11/atspi_walks.h"

namespace computer::x11 {

// Every read goes over the private connection of `bus::Connection`, so reads need no lock of
// their own and may run side by side. A read's deadline bounds every call it makes, a whole walk
// included.
struct Accessibility::State {
  State(ScreenContext context, Pid own_pid) : ctx(std::move(context)), own(own_pid) {}

  ScreenContext ctx;
  const Pid own;
  bus::Connection bus;
  atspi::KnownApps apps{bus, own};
  atspi::ShownStates shown_states{bus};
  atspi::KnownBars bars;
  atspi::Walks walks{bus, apps, shown_states};
  atspi::Menus menus{bus, apps, shown_states, bars, walks};
  atspi::Focus focus{bus, apps, shown_states, walks, ctx, own};
  atspi::Points points{bus};

  // The reads of one element (atspi.cpp).
  Read<MappedRole> role_of(const atspi::Ref& r, atspi::Deadline d, std::optional<atspi::Ref>* parent_out = nullptr);
  Read<MappedRole> mapped_role(const atspi::Handle& h, atspi::Deadline d);
  Read<std::string> text_value(const atspi::Ref& r, atspi::Deadline d);
  Read<platform::TextRange> selection(const atspi::Ref& r, atspi::Deadline d);
  Read<platform::Element> parent(const atspi::Handle& h, atspi::Deadline d);
  Read<platform::Element> window_of(const atspi::Handle& h, atspi::Deadline d);
  Read<std::vector<platform::Element>> children(const atspi::Handle& h, atspi::Deadline d);
  Read<platform::Element> default_button(const atspi::Handle& h, atspi::Deadline d);
};

// The names every part's `Accessibility` entries use, in the interface's namespace.
using atspi::as_handle;
using atspi::asked;
using atspi::Deadline;
using atspi::deadline_after;
using atspi::Element;
using atspi::Handle;
using atspi::kInaccessible;
using atspi::kInvalid;
using atspi::kUnanswered;
using atspi::kUnset;
using atspi::Ref;

}  // namespace computer::x11
