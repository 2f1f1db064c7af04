#include "computer/x11/atspi_walks.h"

namespace computer::x11::atspi {

namespace {

// The most windows of one app looked at.
constexpr std::size_t kMaxWindows = 200;

}  // namespace

Windows Walks::windows_of(const Ref& app, Deadline d) {
  Windows out;
  auto kids = bus.children(app, d);
  if (!kids) {
    out.listed = out.all = out.whole = false;
    return out;
  }
  std::vector<Ref>& list = *kids;
  if (list.size() > kMaxWindows) {
    list.resize(kMaxWindows);
    out.all = out.whole = false;
  }
  const auto facts = bus.look(list, {.states = true}, d);
  std::vector<Ref> rest;
  std::vector<bus::Facts> rest_facts;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!facts[i].states) out.whole = false;
    const bool active = facts[i].states && facts[i].states->has(ATSPI_STATE_ACTIVE);
    (active ? out.list : rest).push_back(std::move(list[i]));
    (active ? out.facts : rest_facts).push_back(facts[i]);
  }
  out.first_active = !out.list.empty();
  for (Ref& w : rest) out.list.push_back(std::move(w));
  for (bus::Facts& f : rest_facts) out.facts.push_back(std::move(f));
  return out;
}

// An element its parent listed that is no longer there.
bool gone(const bus::Facts& f) {
  if (f.states) return f.states->has(ATSPI_STATE_DEFUNCT);
  return gone(f.states.error());
}

// Whether what the menu-bar walk rested on still holds: every element it judged has the role
// it had; every one it looked into lists the same children and still shows; every hidden one
// it passed over is still hidden; every one it passed over for what it is still is that (the
// menu bar among them); every one that was gone is still gone. One round trip: only the
// elements looked into are asked for their children (a table passed over lists none), and an
// element that listed none is not asked its role (while it lists none, it holds no menu bar,
// menu or page).
bool Walks::still_holds(const Trace& t, Deadline d) {
  std::vector<Ref> refs;
  std::vector<bus::Ask> asks;
  const std::size_t judged = t.open.size() + t.hidden.size() + t.closed.size();
  refs.reserve(judged + t.gone.size());
  asks.reserve(judged + t.gone.size());
  for (const auto& l : t.open) {
    refs.push_back(l.ref);
    asks.push_back({.states = true, .role = !l.children.empty(), .children = true});
  }
  for (const auto* part : {&t.hidden, &t.closed})
    for (const auto& l : *part) {
      refs.push_back(l.ref);
      asks.push_back({.states = true, .role = true});
    }
  for (const Ref& r : t.gone) {
    refs.push_back(r);
    asks.push_back({.states = true});
  }
  const auto facts = bus.look_each(refs, asks, d);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const bus::Facts& f = facts[i];
    if (i >= judged) {
      if (!gone(f)) return false;
      continue;
    }
    if (!f.states || f.states->has(ATSPI_STATE_DEFUNCT)) return false;
    const std::size_t hidden = i - t.open.size(), closed = hidden - t.hidden.size();
    const Trace::Looked& was = i < t.open.size()          ? t.open[i]
                               : hidden < t.hidden.size() ? t.hidden[hidden]
                                                          : t.closed[closed];
    if (asks[i].role && (!f.role || *f.role != was.role)) return false;
    if (i < t.open.size()) {
      if (i > 0 && !f.states->has(t.shown)) return false;
      if (!f.children || *f.children != was.children) return false;
    } else if (hidden < t.hidden.size()) {
      if (f.states->has(t.shown)) return false;
    } else if (was.role != std::uint32_t{ATSPI_ROLE_MENU_BAR} && where_no_menu_is(was.role, f) != Seen::Closed) {
      return false;
    }
  }
  return true;
}

bool draws_its_rows(std::uint32_t role) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_LIST: return true;
    default: return false;
  }
}

bool holds_rows(std::uint32_t role) { return draws_its_rows(role) || role == std::uint32_t{ATSPI_ROLE_LIST_BOX}; }

// Nothing under an element of these roles, or one that keeps its rows itself, is a menu bar or
// (but in GTK 4) a menu: a walk passes it over.
Seen where_no_menu_is(std::uint32_t role, const bus::Facts& f) {
  if (no_menu_bar_inside(role) || (f.states && f.states->has(ATSPI_STATE_MANAGES_DESCENDANTS))) return Seen::Closed;
  return Seen::No;
}

bool is_popover(std::uint32_t role, const bus::States& states, AtspiStateType shown) {
  return role == std::uint32_t{ATSPI_ROLE_PANEL} && states.has(ATSPI_STATE_MODAL) && states.has(shown);
}

bool no_menu_bar_inside(std::uint32_t role) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TREE_ITEM:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_SCROLL_PANE: return true;
    default: return false;
  }
}

}  // namespace computer::x11::atspi
