#include "computer/x11/atspi_focus.h"

#include <atspi/atspi.h>

#include "computer/x11/atspi_state.h"
#include "errors.h"

namespace computer::x11::atspi {

namespace {

// An element the app named as the focused one, as the walk would take it: it still says it has
// the focus, is not gone, and is no tab (Qt marks its current tab focused whatever has the
// keyboard). Read with its states and role.
bool holds_focus(const bus::Facts& f) {
  return f.states && f.role && f.states->has(ATSPI_STATE_FOCUSED) && !f.states->has(ATSPI_STATE_DEFUNCT) &&
         *f.role != std::uint32_t{ATSPI_ROLE_PAGE_TAB};
}

// An editable text of a GTK 4 app that cannot take the focus itself: a field of the app's own
// making that hands its text to a GtkText inside it (GtkEditable's delegate), as gnome-text-
// editor's search bar does. GTK 4 keeps that GtkText off the bus, and the field never says it
// has the focus: while its text has it, nothing of the window does.
bool hands_focus_inside(const bus::Facts& f) {
  if (!f.states || !f.role) return false;
  const auto role = static_cast<AtspiRole>(*f.role);
  return (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY) && f.states->has(ATSPI_STATE_EDITABLE) &&
         f.states->has(ATSPI_STATE_SENSITIVE) && !f.states->has(ATSPI_STATE_FOCUSABLE);
}

}  // namespace

// The focused element under a window. Qt marks its tab bar's current tab focused whatever has
// the keyboard, so a tab is taken only when nothing else under the window says it is focused
// (as when the tab strip itself has the focus), and not when the walk was cut short. A table,
// tree or list that draws its rows itself (thousands of them) gives the focus to one of them
// only while it has the focus itself, and is then the focus: its rows are not walked (a list
// box's rows are widgets, each with a focus of its own: those are). A walk cut short by a
// window too large to walk in time asks the app for the focused element where it searches its
// own tree (GTK 3's bridge does). In a GTK 4 app's active window where nothing says it is
// focused, a field that hands its focus to a part kept off the bus (`hands_focus_inside`) has
// it when it is the only such field shown; with several, which one is unknown.
Found Focus::focus_in(const Ref& window, int& budget, Deadline d) {
  Ref tab;
  const bool gtk4 = shown_states.shown_state(window, d) == ATSPI_STATE_VISIBLE;
  std::vector<Ref> candidates;
  Found found = walks.search(window, budget, d, [&](const Ref& r, const bus::Facts& f) {
    if (!f.states) return Seen::Unknown;
    if (!f.states->has(ATSPI_STATE_FOCUSED)) {
      if (gtk4 && hands_focus_inside(f) && f.states->has(ATSPI_STATE_VISIBLE)) candidates.push_back(r);
      if (!f.states->has(ATSPI_STATE_MANAGES_DESCENDANTS)) return Seen::No;
      if (!f.role) return Seen::Unknown;
      return draws_its_rows(*f.role) ? Seen::Closed : Seen::No;
    }
    if (!f.role) return Seen::Unknown;
    if (*f.role != std::uint32_t{ATSPI_ROLE_PAGE_TAB}) return Seen::Yes;
    if (!tab) tab = r;
    return Seen::No;
  });
  if (found.ref) return found;
  if (!found.whole) {
    if (auto asked = focused_under(window, d)) {
      if (!*asked) return {tab, true};
      return {std::move(*asked), true};
    }
    return found;
  }
  if (tab || candidates.empty()) return {tab, true};
  // Only the active window's field has the keys, and only one that is drawn: GTK 4 keeps the
  // place of a widget it does not draw (a search bar not revealed) empty.
  std::vector<Ref> asked{window};
  std::vector<bus::Ask> asks{{.states = true}};
  for (const Ref& r : candidates) {
    asked.push_back(r);
    asks.push_back({.window_extents = true});
  }
  const auto facts = bus.look_each(asked, asks, d);
  if (!facts[0].states) return {Ref{}, false};
  if (!facts[0].states->has(ATSPI_STATE_ACTIVE)) return {Ref{}, true};
  Ref drawn;
  for (std::size_t i = 1; i < facts.size(); ++i) {
    const auto& e = facts[i].window_extents;
    if (!e) return {Ref{}, false};
    if (e->width <= 0 || e->height <= 0) continue;
    if (drawn) return {Ref{}, false};
    drawn = candidates[i - 1];
  }
  // The only such field of the window is remembered: while it stays drawn in the active window
  // and nothing announces a focus of its own, the keys stay in it (the next reads ask it alone).
  if (drawn && candidates.size() == 1) {
    std::lock_guard lock(fields_mu);
    if (fields.size() >= 64) fields.clear();
    fields[drawn.name] = Field{drawn, window};
  }
  return {std::move(drawn), true};
}

// The field a walk last found the focus in, when it still is one (an editable text that cannot
// take the focus itself, drawn) and its window is still the active one (one round trip). Asked
// only while the app has announced no focus of its own since: a control that takes the focus from
// the field says so (and says so again when it loses it). None: the walk finds the focus.
std::optional<Ref> Focus::field_still_focused(const Ref& app, Deadline d) {
  Field known;
  {
    std::lock_guard lock(fields_mu);
    const auto it = fields.find(app.name);
    if (it == fields.end()) return std::nullopt;
    known = it->second;
  }
  const auto facts = bus.look_each({known.field, known.window},
                                   {{.states = true, .role = true, .window_extents = true}, {.states = true}}, d);
  const auto& e = facts[0].window_extents;
  const bool holds = hands_focus_inside(facts[0]) && !facts[0].states->has(ATSPI_STATE_DEFUNCT) &&
                     facts[0].states->has(ATSPI_STATE_VISIBLE) && e && e->width > 0 && e->height > 0 &&
                     facts[1].states && facts[1].states->has(ATSPI_STATE_ACTIVE);
  if (holds) return known.field;
  std::lock_guard lock(fields_mu);
  fields.erase(app.name);
  return std::nullopt;
}

// The first element under `r` (in the app's order, ancestors first) that says it has the focus,
// as the app finds it in its own tree: none when it finds none; no answer where the app does not
// offer that search or did not answer it. Another app's element is no answer of this one's, nor
// is a tab (Qt marks its current tab focused whatever has the keyboard).
std::optional<Ref> Focus::focused_under(const Ref& r, Deadline d) {
  auto got = bus.matches(r, {.states = {std::uint64_t{1} << ATSPI_STATE_FOCUSED}}, 1, d);
  // More than were asked for is no answer to the question.
  if (!got || got->size() > 1) return std::nullopt;
  if (got->empty()) return Ref{};
  Ref m = std::move(got->front());
  if (m.name != r.name) return std::nullopt;
  const auto facts = bus.look({m}, {.states = true, .role = true}, d);
  if (!holds_focus(facts[0])) return std::nullopt;
  return m;
}

// The process in front, whose focus is asked about: none, no answer, or this program's own
// (whose windows are never read: nothing of them is missing, as of an app not on the bus).
Read<Pid> Focus::front(Deadline d) {
  if (!bus.ready(d)) return kInvalid;
  if (!ctx.frontmost) return kUnset;
  TV_TRY(pid, ctx.frontmost(d));
  if (pid == own) return kInaccessible;
  return pid;
}

Read<Element> Focus::focused_element(Pid pid, Deadline d) {
  const auto app = apps.app_of(pid, d);
  if (!app) return kUnanswered;
  // A process that is not on the bus at all has nothing there to read, which is not the same
  // as one that did not answer.
  if (!*app) return kInaccessible;
  bool heard = false;
  auto told = announced_focus(*app, d, heard);
  if (heard) {
    // Another element took the focus since a walk found it in a field.
    std::lock_guard lock(fields_mu);
    fields.erase(app->name);
  }
  if (told) return wrap(Handle::Kind::Node, std::move(*told), pid);
  if (!heard)
    if (auto field = field_still_focused(*app, d)) return wrap(Handle::Kind::Node, std::move(*field), pid);
  return walks.find_in_windows(pid, *app, d, [&](const Ref& w, int& budget) { return focus_in(w, budget, d); });
}

// The element the app last announced gaining the focus, when it still says it has it and shows
// (two round trips): a big app's tree need not be walked to find it (GTK 4 offers no search of
// its own, and a walk of thousands of elements outlasts a read). An app's word only about
// itself, held to what the walk would take: a tab is no answer (Qt marks its current tab
// focused whatever has the keyboard), and a row of a table, tree or list that draws its rows
// and has the focus itself is the table's (the walk stops at the table). None: the walk finds
// it. An element's "focused" holds only while its window is the active one (GTK and Qt take the
// state away when the window loses the keyboard, and say so), so one that still says it is in
// the window the keys go to.
std::optional<Ref> Focus::announced_focus(const Ref& app, Deadline d, bool& heard) {
  auto told = bus.announced_focus(app.name, d);
  heard = told.has_value();
  if (!told || told->name != app.name) return std::nullopt;
  const AtspiStateType shown = shown_states.shown_state(app, d);
  const auto facts = bus.look({*told}, {.states = true, .role = true, .parent = true}, d);
  const bus::Facts& f = facts[0];
  if (!holds_focus(f) || !f.parent || !f.states->has(shown)) return std::nullopt;
  if (!*f.parent || f.parent->name != app.name) return told;
  const auto up = bus.look({*f.parent}, {.states = true, .role = true}, d);
  if (!up[0].states || !up[0].role) return std::nullopt;
  if (up[0].states->has(ATSPI_STATE_FOCUSED) && draws_its_rows(*up[0].role)) return *f.parent;
  return told;
}

Read<Element> Focus::focused_window(const Handle& h, Deadline d) {
  Windows wins = walks.windows_of(h.ref, d);
  if (wins.first_active) return wrap(Handle::Kind::Node, std::move(wins.list.front()), h.pid);
  if (!wins.listed) apps.forget_app(h.pid);
  // A window that did not say whether it is active may be the active one.
  if (!wins.whole) return kUnanswered;
  return kUnset;
}

}  // namespace computer::x11::atspi

// ---- the interface -------------------------------------------------------------------------------

namespace computer::x11 {

Read<Element> Accessibility::focused_app(platform::Millis timeout) {
  const Deadline d = deadline_after(timeout);
  TV_TRY(pid, state_->focus.front(d));
  auto app = state_->apps.app_of(pid, d);
  if (!app) return kUnanswered;
  if (!*app) return kInaccessible;
  return wrap(Handle::Kind::App, std::move(*app), pid);
}

Read<Element> Accessibility::focused_element(platform::Millis timeout) {
  const Deadline d = deadline_after(timeout);
  TV_TRY(pid, state_->focus.front(d));
  return state_->focus.focused_element(pid, d);
}

Read<TypingFocus> Accessibility::typing_focus(Pid pid, platform::Millis timeout) {
  if (pid <= 0 || pid == state_->own) return kUnset;
  const Deadline d = deadline_after(timeout);
  if (!state_->bus.ready(d)) return kUnanswered;
  TV_TRY(focus, state_->focus.focused_element(pid, d));
  TV_TRY(h, asked(focus, Handle::Kind::Node));
  const auto facts = state_->bus.look({h->ref}, {.states = true, .role = true, .screen_extents = true}, d);
  const bus::Facts& f = facts[0];
  if (!f.states || !f.role) return kUnanswered;
  if (!f.states->has(ATSPI_STATE_FOCUSED) || f.states->has(ATSPI_STATE_DEFUNCT)) return kUnset;
  const Role role = map_role(*f.role, {.editable = f.states->has(ATSPI_STATE_EDITABLE),
                                       .multi_line = f.states->has(ATSPI_STATE_MULTI_LINE)})
                        .role;
  const bool text = f.states->has(ATSPI_STATE_EDITABLE) &&
                    (role == Role::TextField || role == Role::TextArea || role == Role::ComboBox);
  if (!text && !atspi::draws_its_rows(*f.role)) return kUnset;
  if (!f.screen_extents) return kUnanswered;
  const bus::Extents& e = *f.screen_extents;
  return TypingFocus{Rect{static_cast<double>(e.x), static_cast<double>(e.y), static_cast<double>(e.width),
                          static_cast<double>(e.height)},
                     text};
}

Read<Element> Accessibility::focused_window(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = deadline_after(timeout);
  const Element app = state_->apps.looked_up(asked_of, d);
  TV_TRY(h, asked(app, Handle::Kind::App));
  return state_->focus.focused_window(*h, d);
}

}  // namespace computer::x11
