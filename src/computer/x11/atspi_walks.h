// The walk engine of the accessibility reads: an app's windows, the breadth-first search through
// an element's showing descendants (two round trips a level, each asked of the whole level at
// once), what a walk's outcome rests on (`Trace`) and the one round trip that tells it still holds,
// and what a walk passes over. The focus, menu and default-button reads are walks with a judge of
// their own. Internal to the X11 desktop.
#pragma once

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "computer/x11/atspi_caches.h"
#include "computer/x11/atspi_common.h"

namespace computer::x11::atspi {

// How many elements a search for the focused element or the default button looks at.
inline constexpr int kWalkBudget = 3000;
// The most children of one list, table or tree the search for a GTK 4 app's open menu looks at,
// and of a longer one, how many at each end.
inline constexpr std::size_t kMaxRowsLookedInto = 200;
inline constexpr std::size_t kEndsLookedInto = 8;

// What a walk made of an element's facts: it is the one looked for, it is not, it is not and
// neither is anything under it, or the facts that tell did not come.
enum class Seen { Yes, No, Closed, Unknown };

// What a walk's outcome rests on: every element it judged, with the role it had then. Those it
// looked into with the children each listed (the first the walk's start), the hidden ones it
// passed over, those it passed over for what they are (their role, or that they keep their rows
// themselves), and those that were gone. An element is told apart by its role as much as by its
// children: one that turns into another kind of element is judged again.
struct Trace {
  struct Looked {
    Ref ref;
    std::uint32_t role = ATSPI_ROLE_INVALID;
    std::vector<Ref> children{};
  };
  std::vector<Looked> open;
  std::vector<Looked> hidden;
  std::vector<Looked> closed;
  std::vector<Ref> gone;
  // The state that said an element shows (see `shown_state`).
  AtspiStateType shown = ATSPI_STATE_SHOWING;
  // What the walk's judge noted of it: the menu bar it found (none: it found none), the web
  // documents it passed over, whose own menus are looked for apart (`menus_in_documents`), and the
  // popovers that show (`is_popover`).
  Ref bar{};
  std::vector<Ref> documents{};
  std::vector<Ref> popovers{};
};

// An element's parent as a walk saw it.
struct Parent {
  std::uint32_t role = ATSPI_ROLE_INVALID;
};

// The outcome of a walk: what it found, and whether it saw every element it had to see. A walk
// that found nothing without seeing everything cannot say "not there".
struct Found {
  Ref ref{};
  bool whole = true;
};

// The app's windows, the active one first. `listed`: the app listed its windows; `all`: none was
// left out; `whole`: and each told whether it is active.
struct Windows {
  std::vector<Ref> list;
  // The states each answered, in the order of `list`.
  std::vector<bus::Facts> facts;
  bool first_active = false;
  bool listed = true;
  bool all = true;
  bool whole = true;
};

// An element its parent listed that is no longer there.
bool gone(const bus::Facts& f);
// The app says it has no such object, or the bus says no process has its name (the process that
// made it has ended).
inline bool gone(Fault f) { return f == Fault::Gone || f == Fault::NoOwner; }
// A table, tree table, tree or list: it may draw its rows itself (thousands of them).
bool draws_its_rows(std::uint32_t role);
// Those, and a list box (whose rows are widgets).
bool holds_rows(std::uint32_t role);
// Nothing under an element of these roles, or one that keeps its rows itself, is a menu bar or
// (but in GTK 4) a menu: a walk passes it over.
Seen where_no_menu_is(std::uint32_t role, const bus::Facts& f);
bool no_menu_bar_inside(std::uint32_t role);
// A popover that shows: a panel that says it is modal, as GTK 3 lists a popover it draws inside
// the window (a popover menu, its gear and main menus, the file chooser's "Copy Location"), with
// no window of its own and no grab. While it is up the toolkit takes every click and key of the
// window for it (a click outside only closes it), as an open menu does.
bool is_popover(std::uint32_t role, const bus::States& states, AtspiStateType shown);

// Every walk goes over the private connection of `bus::Connection`; a walk's deadline bounds every
// call it makes.
class Walks {
 public:
  Walks(bus::Connection& connection, KnownApps& known, ShownStates& states)
      : bus(connection), apps(known), shown_states(states) {}

  Windows windows_of(const Ref& app, Deadline d);
  // Whether what a menu-bar walk rested on still holds, in one round trip.
  bool still_holds(const Trace& t, Deadline d);

  // Breadth-first through showing elements (`shown_state`) under `start` for the first of which
  // `pred(ref, facts)` says Yes; below an element it says Closed for, nothing is looked at. `budget`
  // counts down across calls. Two round trips a level, each asking of the whole level at once (a
  // wide level in parts, each sent only while the deadline holds): the states and roles, then the
  // children of the elements to look into. Only those are asked for their children: listing a
  // table's thousands of cells is most of what a walk would cost the app (GTK makes an object of
  // every cell it lists), and a walk that passes the table over need not. An element that is gone
  // since its parent listed it (the app knows no such object, or says it is defunct) is passed over.
  // Found nothing, the walk is whole only when it saw every element it had to: an element whose
  // facts did not come, a list of children not read, the budget or the deadline reached all
  // leave it short. `trace`, when given, is told what the outcome rests on. A `pred` that takes a
  // third argument is given the element's `Parent` (none for `start`).
  // `ends`, when not zero: of a list, table or tree with more than `kMaxRowsLookedInto`
  // children, only that many at each end are looked at (a walk that keeps a trace gives none).
  template <class Pred>
  Found search(const Ref& start, int& budget, Deadline d, Pred pred, Trace* trace = nullptr, std::size_t ends = 0) {
    return search_from({start}, budget, d, pred, trace, ends);
  }
  // The same under several starts of one app at once (its windows): a level of each is asked in
  // the same round trips, so a walk of them all costs as many round trips as the deepest takes.
  template <class Pred>
  Found search_from(std::vector<Ref> starts, int& budget, Deadline d, Pred pred, Trace* trace = nullptr,
                    std::size_t ends = 0) {
    constexpr bool wants_parent = std::is_invocable_v<Pred, const Ref&, const bus::Facts&, Parent>;
    if (starts.empty()) return {Ref{}, true};
    // Starts of apps that say "showing" differently (an app may list another's objects) are read
    // the GTK 4 way: more read, nothing missed.
    AtspiStateType shown = shown_states.shown_state(starts.front(), d);
    for (const Ref& s : starts)
      if (s.name != starts.front().name && shown_states.shown_state(s, d) != shown) shown = ATSPI_STATE_VISIBLE;
    if (trace) trace->shown = shown;
    const auto is_start = [&starts](const Ref& r) {
      return std::find(starts.begin(), starts.end(), r) != starts.end();
    };
    std::vector<Ref> level = starts;
    std::vector<Parent> parents(level.size(), Parent{});
    bool whole = true;
    while (!level.empty()) {
      // A level larger than what is left of the budget is not looked at: the walk could not say
      // "not there", and its time is left to whoever asks another way.
      if (std::chrono::steady_clock::now() >= d || static_cast<int>(level.size()) > budget) return {Ref{}, false};
      budget -= static_cast<int>(level.size());
      const auto facts = bus.look(level, {.states = true, .role = true}, d);
      std::vector<Ref> open;
      std::vector<std::uint32_t> open_roles;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const bus::Facts& f = facts[i];
        if (gone(f)) {
          if (trace) trace->gone.push_back(level[i]);
          continue;
        }
        Seen seen;
        if constexpr (wants_parent)
          seen = pred(level[i], f, parents[i]);
        else
          seen = pred(level[i], f);
        if (seen == Seen::Yes) return {std::move(level[i]), true};
        if (seen == Seen::Unknown || !f.states) {
          whole = false;
          continue;
        }
        const std::uint32_t role = f.role.value_or(ATSPI_ROLE_INVALID);
        if (seen == Seen::Closed) {
          if (trace) trace->closed.push_back({level[i], role});
          continue;
        }
        // GTK 3 calls a scrolled list's viewport not showing whatever it shows: what it holds
        // says for itself.
        const bool viewport = f.role == std::uint32_t{ATSPI_ROLE_VIEWPORT};
        if (!is_start(level[i]) && !viewport && !f.states->has(shown)) {
          if (trace) trace->hidden.push_back({level[i], role});
          continue;
        }
        open.push_back(std::move(level[i]));
        open_roles.push_back(role);
      }
      std::vector<Ref> next;
      std::vector<Parent> next_parents;
      // A list, table or tree whose ends only are looked at is asked for those alone.
      std::vector<bool> at_ends(open.size(), false);
      std::vector<Ref> listed;
      for (std::size_t i = 0; i < open.size(); ++i) {
        at_ends[i] = ends > 0 && holds_rows(open_roles[i]);
        if (!at_ends[i]) listed.push_back(open[i]);
      }
      auto kids = bus.look(listed, {.children = true}, d);
      for (std::size_t i = 0, j = 0; i < open.size(); ++i) {
        bus::Got<bus::Connection::Ends> got = std::unexpected(Fault::Failed);
        if (at_ends[i]) {
          got = bus.child_ends(open[i], kMaxRowsLookedInto, ends, d);
        } else if (auto& c = kids[j++].children) {
          const std::size_t n = c->size();
          got = bus::Connection::Ends{std::move(*c), n};
        } else {
          got = std::unexpected(c.error());
        }
        if (!got) {
          if (!gone(got.error())) whole = false;
          continue;
        }
        for (const Ref& c : got->children) next.push_back(c);
        next_parents.resize(next.size(), Parent{open_roles[i]});
        if (trace) trace->open.push_back({std::move(open[i]), open_roles[i], std::move(got->children)});
      }
      level = std::move(next);
      parents = std::move(next_parents);
    }
    return {Ref{}, whole};
  }

  // The first element that `walk(window, budget)` finds under the app's windows; unknown when not
  // found without having seen every element of every window.
  template <class Walk>
  Read<Element> find_in_windows(Pid pid, const Ref& app, Deadline d, Walk walk) {
    const Windows wins = windows_of(app, d);
    if (!wins.listed) apps.forget_app(pid);
    bool whole = wins.listed && wins.all;
    int budget = kWalkBudget;
    for (const Ref& w : wins.list) {
      Found found = walk(w, budget);
      if (found.ref) return wrap(Handle::Kind::Node, std::move(found.ref), pid);
      whole = whole && found.whole;
    }
    if (!whole) return kUnanswered;
    return kUnset;
  }

 private:
  bus::Connection& bus;
  KnownApps& apps;
  ShownStates& shown_states;
};

}  // namespace computer::x11::atspi
