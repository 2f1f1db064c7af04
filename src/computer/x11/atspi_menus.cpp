#include "computer/x11/atspi_menus.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <mutex>

#include "computer/x11/atspi_state.h"
#include "errors.h"
#include "util/text.h"

namespace computer::x11::atspi {

namespace {

// How many elements of its web documents are walked in an app that cannot search them itself
// for an open menu, and how many showing menus of one document are asked of one that can.
constexpr int kDocumentBudget = 2000;
constexpr std::int32_t kMaxMenusMatched = 8;

// A menu that shows is open, but for a menu bar's own menu, which is listed while closed: that
// one once it says it is selected or expanded.
Seen open_menu(const bus::States& s, std::uint32_t parent_role, AtspiStateType shown) {
  // Nothing under a menu that does not show is open.
  if (!s.has(shown)) return Seen::Closed;
  if (parent_role != std::uint32_t{ATSPI_ROLE_MENU_BAR}) return Seen::Yes;
  return s.has(ATSPI_STATE_SELECTED) || s.has(ATSPI_STATE_EXPANDED) ? Seen::Yes : Seen::No;
}

}  // namespace

// ---- the menu bar --------------------------------------------------------------------------------

// A menu bar is looked for only where one can be: not in a list, table or tree, a document, a
// text, a terminal, a canvas or what a scroll area holds (an app without a menu bar would
// otherwise be read to its last table cell on every action). The walk goes on past the menu bar
// to note the web documents it passes over (where a page's own menus are looked for). What a
// window holds is learnt once and kept while what the answer rests on holds (one round trip to
// tell).
Read<Element> Menus::menu_bar(const Handle& h, Deadline d) {
  Bars bars = bars_of(h, d);
  {
    std::lock_guard lock(h.mu);
    h.documents = Handle::Documents{std::move(bars.documents), bars.popover, bars.whole};
  }
  if (bars.bar) return wrap(Handle::Kind::Node, std::move(bars.bar), h.pid);
  if (!bars.whole) return kUnanswered;
  return kUnset;
}

// The menu-bar walks of every window of the app: the first menu bar found, the web documents
// passed over, and whether every window was seen whole.
Menus::Bars Menus::bars_of(const Handle& h, Deadline d) {
  const Windows wins = walks.windows_of(h.ref, d);
  if (!wins.listed) apps.forget_app(h.pid);
  Bars out;
  out.whole = wins.listed && wins.all;
  int budget = kWalkBudget;
  for (const Ref& w : wins.list) {
    const BarWalk walked = bar_walk(w, budget, d);
    out.whole = out.whole && walked.whole;
    if (!out.bar) out.bar = walked.trace->bar;
    out.popover = out.popover || !walked.trace->popovers.empty();
    out.documents.insert(out.documents.end(), walked.trace->documents.begin(), walked.trace->documents.end());
  }
  return out;
}

// The menu-bar walk of a window, or what was learnt of it while that still holds. `whole`: it
// saw every element it had to see.
Menus::BarWalk Menus::bar_walk(const Ref& w, int& budget, Deadline d) {
  const std::uint64_t generation = bus.generation();
  if (auto known = known_bars.learnt_bar(w, generation); known && walks.still_holds(*known, d)) return {known, true};
  auto trace = std::make_shared<Trace>();
  const auto judge = [&t = *trace](const Ref& r, const bus::Facts& f) {
    if (!f.role) return Seen::Unknown;
    if (*f.role == std::uint32_t{ATSPI_ROLE_MENU_BAR}) {
      if (!t.bar) t.bar = r;
      return Seen::Closed;
    }
    if (*f.role == std::uint32_t{ATSPI_ROLE_DOCUMENT_WEB}) t.documents.push_back(r);
    // What a popover holds is its own (buttons and check boxes standing for menu items).
    if (*f.role == std::uint32_t{ATSPI_ROLE_PANEL}) {
      if (!f.states) return Seen::Unknown;
      if (is_popover(*f.role, *f.states, t.shown)) {
        t.popovers.push_back(r);
        return Seen::Closed;
      }
    }
    return where_no_menu_is(*f.role, f);
  };
  const Found found = walks.search(w, budget, d, judge, trace.get());
  // A window that was gone by the time it was walked is not kept as one without a menu bar, nor
  // one showing a popover: what tells it closed is its states, which the re-check does not ask.
  if (found.whole && !trace->open.empty() && trace->popovers.empty())
    known_bars.remember_bar(w, generation, trace);
  return {std::move(trace), found.whole};
}

// ---- menus of web pages --------------------------------------------------------------------------

// Whether the app shows a menu no window of its says is one: a popover the menu-bar walk of a
// window passed (never kept: it is walked again while one shows), or a web page's menu open in its
// document. The documents are those the menu-bar walk of each window passed over (kept with what
// it learnt), as the menu-bar read through the same element just found them, or walked for this.
Read<bool> Menus::document_menu(const Handle& h, Deadline d) {
  std::optional<Handle::Documents> seen;
  {
    std::lock_guard lock(h.mu);
    seen = h.documents;
  }
  if (!seen) {
    Bars bars = bars_of(h, d);
    seen = Handle::Documents{std::move(bars.documents), bars.popover, bars.whole};
  }
  if (seen->popover) return true;
  const Read<bool> shown = menus_in_documents(seen->refs, d);
  if (shown && *shown) return true;
  if (!shown || !seen->whole) return kUnanswered;
  return false;
}

// Whether one of these web documents shows a menu of its own: a page's `<select>` list, or a
// menu the page draws (a page is told "menu" by its author). The app searches each document in
// one call where it offers that (browsers and WebKit do); one that does not is walked, at most
// `kDocumentBudget` elements of all its documents, and a page too long for that cannot be told.
Read<bool> Menus::menus_in_documents(const std::vector<Ref>& documents, Deadline d) {
  bool whole = true;
  int budget = kDocumentBudget;
  for (const Ref& doc : documents) {
    const AtspiStateType shown = shown_states.shown_state(doc, d);
    const bus::Match showing_menu{.states = {std::uint64_t{1} << shown}, .roles = {ATSPI_ROLE_MENU}};
    auto got = bus.matches(doc, showing_menu, kMaxMenusMatched, d);
    if (!got && got.error() == Fault::Unsupported) {
      const Found found = walks.search(doc, budget, d, [shown](const Ref&, const bus::Facts& f, Parent parent) {
        if (!f.role || !f.states) return Seen::Unknown;
        if (*f.role != std::uint32_t{ATSPI_ROLE_MENU}) return Seen::No;
        return open_menu(*f.states, parent.role, shown);
      });
      if (found.ref) return true;
      whole = whole && found.whole;
      continue;
    }
    if (!got) {
      if (got.error() != Fault::Gone) whole = false;
      continue;
    }
    // An answer of more than was asked for, or naming another app's objects, is none.
    if (got->size() > static_cast<std::size_t>(kMaxMenusMatched) ||
        std::any_of(got->begin(), got->end(), [&](const Ref& m) { return m.name != doc.name; })) {
      whole = false;
      continue;
    }
    if (got->empty()) continue;
    // What the app matched is asked again, with its parents' roles: a closed menu of a page's
    // menu bar is listed as showing.
    const auto menus = bus.look(*got, {.states = true, .role = true, .parent = true}, d);
    std::vector<Ref> parents;
    std::vector<std::size_t> parent_at(menus.size(), 0);
    for (std::size_t i = 0; i < menus.size(); ++i)
      if (menus[i].parent && *menus[i].parent) {
        parent_at[i] = parents.size();
        parents.push_back(*menus[i].parent);
      }
    const auto above = bus.look(parents, {.role = true}, d);
    bool all_closed = true;
    for (std::size_t i = 0; i < menus.size(); ++i) {
      const bus::Facts& m = menus[i];
      if (gone(m)) continue;
      if (!m.states || !m.role || !m.parent) {
        whole = false;
        continue;
      }
      if (*m.role != std::uint32_t{ATSPI_ROLE_MENU}) continue;
      // A menu without a parent (the document's own root) is no menu bar's.
      std::uint32_t parent_role = ATSPI_ROLE_INVALID;
      if (*m.parent) {
        const bus::Facts& p = above[parent_at[i]];
        if (!p.role) {
          whole = false;
          continue;
        }
        parent_role = *p.role;
      }
      const Seen seen = open_menu(*m.states, parent_role, shown);
      if (seen == Seen::Yes) return true;
      all_closed = all_closed && seen != Seen::Unknown;
    }
    // As many as were asked for, none of them open: those beyond them are not seen.
    if (got->size() == static_cast<std::size_t>(kMaxMenusMatched) || !all_closed) whole = false;
  }
  if (!whole) return kUnanswered;
  return false;
}

// ---- the pop-up read -----------------------------------------------------------------------------

// An open menu is looked for as a menu bar is: not inside a list, table or tree, a document, a
// text, a terminal, a canvas or what a scroll area holds, nor in an element that keeps its rows
// itself, so a long list is never read through: GTK 3 and Qt give every menu a window of its own.
// GTK 4 does not: a menu it shows is a popover, listed under the widget it is attached to (a list,
// a row, a text), so its lists and texts are looked into too. Of a list too long to read in time
// (more than `kMaxRowsLookedInto` children) only the ends are looked at: a widget attached to the
// list comes before the rows added after it or after those added before it, so a menu attached to
// the list is seen; one attached to a row in the middle of a long list is not. A web document is
// searched for menus alone (a page's own menus live there). A pop-up is never the active window:
// the others are looked at first.
Read<bool> Menus::shows_menu(Pid pid, Deadline d) {
  const auto app = apps.app_of(pid, d);
  if (!app) return kUnanswered;
  if (!*app) return kUnset;
  Windows wins = walks.windows_of(*app, d);
  if (!wins.listed) apps.forget_app(pid);
  if (wins.first_active) {
    std::rotate(wins.list.begin(), wins.list.begin() + 1, wins.list.end());
    std::rotate(wins.facts.begin(), wins.facts.begin() + 1, wins.facts.end());
  }
  bool whole = wins.listed && wins.all;
  const AtspiStateType shown = shown_states.shown_state(*app, d);
  const bool popovers = shown == ATSPI_STATE_VISIBLE;
  // A web document is searched apart, for menus alone (`menus_in_documents`).
  std::vector<Ref> documents;
  const auto is_open_menu = [shown, popovers, &documents](const Ref& r, const bus::Facts& f, Parent parent) {
    if (!f.role) return Seen::Unknown;
    if (*f.role == std::uint32_t{ATSPI_ROLE_MENU}) {
      if (!f.states) return Seen::Unknown;
      return open_menu(*f.states, parent.role, shown);
    }
    if (popovers) return Seen::No;
    if (*f.role == std::uint32_t{ATSPI_ROLE_DOCUMENT_WEB}) documents.push_back(r);
    return where_no_menu_is(*f.role, f);
  };
  // The windows that show, walked together: as many round trips as the deepest needs.
  const std::vector<bus::Facts>& states = wins.facts;
  std::vector<Ref> showing;
  for (std::size_t i = 0; i < wins.list.size(); ++i) {
    if (gone(states[i])) continue;
    if (!states[i].states) {
      whole = false;
      continue;
    }
    if (!states[i].states->has(ATSPI_STATE_SHOWING) && !states[i].states->has(shown)) continue;
    showing.push_back(wins.list[i]);
  }
  int budget = kWalkBudget;
  const Found found =
      walks.search_from(std::move(showing), budget, d, is_open_menu, nullptr, popovers ? kEndsLookedInto : 0);
  if (found.ref) return true;
  whole = whole && found.whole;
  const Read<bool> in_documents = menus_in_documents(documents, d);
  if (in_documents && *in_documents) return true;
  if (!in_documents || !whole) return kUnanswered;
  return false;
}

}  // namespace computer::x11::atspi

// ---- the interface -------------------------------------------------------------------------------

namespace computer::x11 {

Read<Element> Accessibility::menu_bar(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = deadline_after(timeout);
  const Element app = state_->apps.looked_up(asked_of, d);
  // A process that is not on the bus at all has no accessible menu bar (its menus are still seen
  // as windows).
  if (const Handle* h = as_handle(app); h && h->kind == Handle::Kind::App && !h->ref && h->off_bus) return kUnset;
  TV_TRY(h, asked(app, Handle::Kind::App));
  return state_->menus.menu_bar(*h, d);
}

Read<bool> Accessibility::document_menu(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = deadline_after(timeout);
  const Element app = state_->apps.looked_up(asked_of, d);
  if (const Handle* h = as_handle(app); h && h->kind == Handle::Kind::App && !h->ref && h->off_bus) return kUnset;
  TV_TRY(h, asked(app, Handle::Kind::App));
  return state_->menus.document_menu(*h, d);
}

Read<bool> Accessibility::shows_menu(Pid pid, platform::Millis timeout) {
  if (pid <= 0 || pid == state_->own) return kUnset;
  const Deadline d = deadline_after(timeout);
  if (!state_->bus.ready(d)) return kUnanswered;
  return state_->menus.shows_menu(pid, d);
}

Read<bool> Accessibility::shows_only_tooltips(Pid pid, platform::Millis timeout) {
  if (pid <= 0 || pid == state_->own) return kUnset;
  const Deadline d = deadline_after(timeout);
  if (!state_->bus.ready(d)) return kUnanswered;
  const auto app = state_->apps.app_of(pid, d);
  if (!app) return kUnanswered;
  if (!*app) return kUnset;
  // Its toolkit's name and version, kept per bus name once both answered.
  const std::optional<bool> gtk4 = state_->shown_states.gtk4(*app, d);
  if (!gtk4) return kUnanswered;
  if (!*gtk4) return false;
  TV_TRY(menu, state_->menus.shows_menu(pid, d));
  return !menu;
}

}  // namespace computer::x11
