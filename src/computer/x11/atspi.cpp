#include "computer/x11/atspi.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <type_traits>

#include "computer/platform/utf16.h"
#include "computer/x11/atspi_bus.h"
#include "computer/x11/hit_search.h"
#include "errors.h"
#include "util/text.h"

namespace computer::x11 {

using platform::Element;
using platform::ReadFailure;
using platform::TextRange;

namespace {

using bus::Deadline;
using bus::Fault;
using bus::Ref;

// The longest text read from an element, in characters.
constexpr int kMaxTextChars = 4096;
// How many elements a search for the focused element or the default button looks at.
constexpr int kWalkBudget = 3000;
// The most children of one list, table or tree the search for a GTK 4 app's open menu looks at,
// and of a longer one, how many at each end.
constexpr std::size_t kMaxRowsLookedInto = 200;
constexpr std::size_t kEndsLookedInto = 8;
// How many elements of its web documents are walked in an app that cannot search them itself
// for an open menu, and how many showing menus of one document are asked of one that can.
constexpr int kDocumentBudget = 2000;
constexpr std::int32_t kMaxMenusMatched = 8;
// The most windows of one app looked at.
constexpr std::size_t kMaxWindows = 200;
// Extents or points farther out than this lie beyond any display: an app that answers them is
// taken as not saying where its element is.
constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 24;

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
  // What the walk's judge noted of it: the menu bar it found (none: it found none), and the web
  // documents it passed over, whose own menus are looked for apart (`menus_in_documents`).
  Ref bar{};
  std::vector<Ref> documents{};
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

// A coordinate that lies within the reach of any display, as an integer; none otherwise (NaN
// included).
std::optional<std::int64_t> coordinate(double v) {
  if (!(v > -static_cast<double>(kMaxCoordinate) && v < static_cast<double>(kMaxCoordinate))) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool within_reach(const bus::Extents& e) {
  const auto in = [](std::int64_t v) { return v > -kMaxCoordinate && v < kMaxCoordinate; };
  return in(e.x) && in(e.y) && in(e.width) && in(e.height) && e.width >= 0 && e.height >= 0;
}

struct Handle final : platform::Accessible {
  enum class Kind { App, Node };
  Handle(Kind k, Ref r, Pid p, std::optional<bus::States> s = std::nullopt)
      : kind(k), ref(std::move(r)), pid(p), states(s) {}
  Kind kind;
  Ref ref;  // none for an app not found on the bus
  Pid pid;
  // What came along with the read that made the element, for the reads that follow it: its
  // states when it was listed as a child (whether it is selected); its role and parent once its
  // role was read (its subrole is then known, and a walk up costs one call a level).
  const std::optional<bus::States> states;
  // An app's element: the process is not on the accessibility bus at all (it has no accessible
  // menu bar to read; its menus are still seen as windows).
  bool off_bus = false;
  mutable std::mutex mu;
  mutable std::optional<MappedRole> role;
  mutable std::optional<Ref> parent;
  // An app's element: the web documents the last menu-bar read through it passed over, and
  // whether it saw every window whole. The open-menu test asks for a page's menus right after the
  // menu bar, through the same element: the walk it rests on was just found to hold.
  struct Documents {
    std::vector<Ref> refs;
    bool whole = true;
  };
  mutable std::optional<Documents> documents;
};

const Handle* as_handle(const Element& e) { return dynamic_cast<const Handle*>(e.get()); }

// Any failure of the bus (a time-out, a vanished app) is Unanswered: never an empty answer the
// rules could take for "nothing there".
constexpr std::unexpected<ReadFailure> kUnanswered{ReadFailure::Unanswered};
constexpr std::unexpected<ReadFailure> kUnset{ReadFailure::Unset};
constexpr std::unexpected<ReadFailure> kUnsupported{ReadFailure::Unsupported};
constexpr std::unexpected<ReadFailure> kInvalid{ReadFailure::Invalid};
constexpr std::unexpected<ReadFailure> kInaccessible{ReadFailure::Inaccessible};

}  // namespace

// ---- pure mappings -------------------------------------------------------------------------------

MappedRole map_role(std::uint32_t atspi_role, RoleHints hints) {
  switch (static_cast<AtspiRole>(atspi_role)) {
    case ATSPI_ROLE_PASSWORD_TEXT: return {Role::SecureText, Role::SecureText};
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT: return {hints.multi_line ? Role::TextArea : Role::TextField};
    case ATSPI_ROLE_COMBO_BOX: return {hints.editable ? Role::ComboBox : Role::PopUpButton};
    case ATSPI_ROLE_PUSH_BUTTON: return {hints.has_popup ? Role::MenuButton : Role::Button};
    case ATSPI_ROLE_MENU_BAR: return {Role::MenuBar};
    case ATSPI_ROLE_MENU: return {hints.in_menu_bar ? Role::MenuBarItem : Role::Menu};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return {Role::MenuItem};
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return {Role::WebArea};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return {Role::Window};
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER: return {Role::Group};
    case ATSPI_ROLE_SCROLL_PANE: return {Role::ScrollArea};
    case ATSPI_ROLE_SPLIT_PANE: return {Role::SplitGroup};
    case ATSPI_ROLE_APPLICATION: return {Role::Application};
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return {Role::Image};
    case ATSPI_ROLE_TABLE_CELL: return {Role::Cell};
    // One item of a list, a tree or a table (a file manager's icon, a process list's row, a
    // character map's tile): what it is called tells what pressing it does, as for any element,
    // and it is no container to look past.
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM:
    case ATSPI_ROLE_TABLE_ROW: return {Role::Row};
    case ATSPI_ROLE_PAGE_TAB_LIST: return {Role::TabList};
    case ATSPI_ROLE_PAGE_TAB: return {Role::Tab};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return {Role::StaticText};
    default: return {Role::Unknown};
  }
}

Rect window_content(const Rect& frame, double width, double height) {
  const double side = std::max(0.0, (frame.width - width) / 2);
  const double top = std::max(0.0, frame.height - height - side);
  return Rect{frame.x + side, frame.y + top, width, height};
}

bool is_web_toolkit(std::string_view toolkit) {
  const std::string t = text::to_lower(toolkit);
  for (std::string_view web : {"chromium", "gecko", "electron", "webkit", "blink", "chrome"})
    if (t.find(web) != std::string::npos) return true;
  return false;
}

// ---- state ---------------------------------------------------------------------------------------

// Every read goes over the private connection of `bus::Connection`, so reads need no lock of
// their own and may run side by side. A read's deadline bounds every call it makes, a whole walk
// included.
struct Accessibility::State {
  ScreenContext ctx;
  Pid own = 0;
  bus::Connection bus;

  static Deadline deadline_after(platform::Millis timeout) {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(std::clamp<std::int64_t>(timeout.count(), 1, 5000));
  }

  Element wrap(Handle::Kind kind, Ref ref, Pid pid) { return std::make_shared<Handle>(kind, std::move(ref), pid); }

  // Apps as last found on the bus, by process. A bus never gives a name to another connection,
  // so an entry gone stale can only fail a read, never answer for another app; it is looked up
  // again after a second, at once after a read through it failed, and when the bus itself was
  // replaced (a new bus gives its names again).
  struct KnownApp {
    Ref ref;
    std::chrono::steady_clock::time_point found{};
    std::uint64_t generation = 0;
  };
  static constexpr auto kAppLife = std::chrono::seconds(1);
  std::mutex apps_mu;
  std::map<Pid, KnownApp> known_apps;

  void forget_app(Pid pid) {
    std::lock_guard lock(apps_mu);
    known_apps.erase(pid);
  }

  // The application object of a process: none when it is not on the bus, a failure when the bus
  // could not tell. Every entry of the registry whose bus name belongs to the process is a
  // candidate (another app may register entries for names it expects others to be given); the
  // first that answers as an application is taken, the app's own root path tried first.
  bus::Got<Ref> app_of(Pid pid, Deadline d) {
    if (pid <= 0 || pid == own) return Ref{};
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t generation = bus.generation();
    {
      std::lock_guard lock(apps_mu);
      if (auto it = known_apps.find(pid);
          it != known_apps.end() && now - it->second.found < kAppLife && it->second.generation == generation)
        return it->second.ref;
    }
    auto apps = bus.apps(d);
    if (!apps) return std::unexpected(Fault::Failed);
    std::vector<Ref> mine;
    bool whole = true;
    for (Ref& app : *apps) {
      auto p = bus.pid_of(app.name, d);
      // An entry whose name no process has is no one's; one the bus did not answer for may be ours.
      if (!p && p.error() != Fault::NoOwner) whole = false;
      if (p && *p == pid) mine.push_back(std::move(app));
    }
    if (mine.empty()) {
      if (!whole) return std::unexpected(Fault::Failed);
      return Ref{};
    }
    std::stable_partition(mine.begin(), mine.end(), [](const Ref& r) { return r.path == bus::kAppRootPath; });
    const auto facts = bus.look(mine, {.role = true}, d);
    bool unanswered = false;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (facts[i].role != std::uint32_t{ATSPI_ROLE_APPLICATION}) {
        unanswered = unanswered || (!facts[i].role && facts[i].role.error() == Fault::Failed);
        continue;
      }
      std::lock_guard lock(apps_mu);
      if (known_apps.size() > 256) known_apps.clear();
      known_apps[pid] = KnownApp{mine[i], now, generation};
      return std::move(mine[i]);
    }
    // Every entry said it is no application object: nothing of the process can be read.
    if (!unanswered) return Ref{};
    return std::unexpected(Fault::Failed);
  }

  // An app's element as its lookup found it: a process not on the bus at all (`off_bus`), or one
  // whose lookup did not come in time, which each read of it looks up again.
  Element app_element(Pid pid, Deadline d) {
    const auto app = app_of(pid, d);
    auto h = std::make_shared<Handle>(Handle::Kind::App, app.value_or(Ref{}), pid);
    h->off_bus = app && !*app;
    return h;
  }
  // The app's element a read asks: a lookup cut short by its time is asked again within the
  // read's, so the read fails by its own time and is asked again like any other late read.
  Element looked_up(const Element& e, Deadline d) {
    const Handle* h = as_handle(e);
    if (!h || h->kind != Handle::Kind::App || h->ref || h->off_bus) return e;
    return app_element(h->pid, d);
  }

  // The app's windows, the active one first. `listed`: the app listed its windows; `all`: none was
  // left out; `whole`: and each told whether it is active.
  struct Windows {
    std::vector<Ref> list;
    bool first_active = false;
    bool listed = true;
    bool all = true;
    bool whole = true;
  };
  Windows windows_of(const Ref& app, Deadline d) {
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
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!facts[i].states) out.whole = false;
      (facts[i].states && facts[i].states->has(ATSPI_STATE_ACTIVE) ? out.list : rest).push_back(std::move(list[i]));
    }
    out.first_active = !out.list.empty();
    for (Ref& w : rest) out.list.push_back(std::move(w));
    return out;
  }

  // Breadth-first through showing elements (`shown_state`) under `start` for the first of which
  // `pred(ref, facts)` says Yes; below an element it says Closed for, nothing is looked at.
  // `budget` counts down across calls. Two round trips a level, each asking of the whole level at
  // once (a wide level in parts, each sent only while the deadline holds): the states and roles, then the children
  // of the elements to look into. Only those are asked for their children: listing a table's
  // thousands of cells is most of what a walk would cost the app (GTK makes an object of every
  // cell it lists), and a walk that passes the table over need not. An element that is gone
  // since its parent listed it (the app knows no such object, or says it is defunct) is passed
  // over.
  // Found nothing, the walk is whole only when it saw every element it had to: an element whose
  // facts did not come, a list of children not read, the budget or the deadline reached all
  // leave it short. `trace`, when given, is told what the outcome rests on. A `pred` that takes a
  // third argument is given the element's `Parent` (none for `start`).
  // `ends`, when not zero: of a list, table or tree with more than `kMaxRowsLookedInto`
  // children, only that many at each end are looked at (a walk that keeps a trace gives none).
  template <class Pred>
  Found search(const Ref& start, int& budget, Deadline d, Pred pred, Trace* trace = nullptr, std::size_t ends = 0) {
    constexpr bool wants_parent = std::is_invocable_v<Pred, const Ref&, const bus::Facts&, Parent>;
    const AtspiStateType shown = shown_state(start, d);
    if (trace) trace->shown = shown;
    std::vector<Ref> level{start};
    std::vector<Parent> parents{Parent{}};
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
        if (level[i] != start && !viewport && !f.states->has(shown)) {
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

  // The state that says an element of this app shows. GTK 4 (4.8) says "showing" of its windows
  // alone: every other element it lists says only "visible", shown or not (a stack's other pages
  // too), and a widget it hides is not listed at all. In such an app "visible" stands for
  // "showing", and its walks look into every element it lists; GTK 3, Qt and the rest keep their
  // hidden parts unread. An app that did not answer is read the GTK 4 way (more read, nothing
  // missed) and asked again next time; one that has no toolkit name or version to give is no
  // GTK 4. An answer is kept per bus name, which a bus never gives twice.
  std::mutex shown_mu;
  std::map<std::pair<std::uint64_t, std::string>, AtspiStateType> shown_states;

  AtspiStateType shown_state(const Ref& any, Deadline d) {
    const std::uint64_t generation = bus.generation();
    {
      std::lock_guard lock(shown_mu);
      if (auto it = shown_states.find({generation, any.name}); it != shown_states.end()) return it->second;
    }
    const Ref app{any.name, std::string(bus::kAppRootPath)};
    const auto toolkit = bus.toolkit(app, d);
    if (!toolkit && toolkit.error() == Fault::Failed) return ATSPI_STATE_VISIBLE;
    AtspiStateType shown = ATSPI_STATE_SHOWING;
    if (toolkit && text::to_lower(*toolkit) == "gtk") {
      const auto version = bus.toolkit_version(app, d);
      if (!version && version.error() == Fault::Failed) return ATSPI_STATE_VISIBLE;
      if (version && version->starts_with("4.")) shown = ATSPI_STATE_VISIBLE;
    }
    std::lock_guard lock(shown_mu);
    if (shown_states.size() >= 256) shown_states.clear();
    shown_states[{generation, any.name}] = shown;
    return shown;
  }

  // An element its parent listed that is no longer there.
  static bool gone(const bus::Facts& f) {
    if (f.states) return f.states->has(ATSPI_STATE_DEFUNCT);
    return gone(f.states.error());
  }
  // The app says it has no such object, or the bus says no process has its name (the process
  // that made it has ended).
  static bool gone(Fault f) { return f == Fault::Gone || f == Fault::NoOwner; }

  // Whether what the menu-bar walk rested on still holds: every element it judged has the role
  // it had; every one it looked into lists the same children and still shows; every hidden one
  // it passed over is still hidden; every one it passed over for what it is still is that (the
  // menu bar among them); every one that was gone is still gone. One round trip: only the
  // elements looked into are asked for their children (a table passed over lists none), and an
  // element that listed none is not asked its role (while it lists none, it holds no menu bar,
  // menu or page).
  bool still_holds(const Trace& t, Deadline d) {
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
      const Trace::Looked& was = i < t.open.size()                    ? t.open[i]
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

  // The screen point as a window's elements are asked about it. Some toolkits know no screen
  // position and answer relative to the window, a window's screen and window extents then being
  // the same: the point is then taken into the window's own coordinates, its content placed in
  // the X window's frame with the frame's side border also below it and the rest above (the
  // title bar). None when the window has no extents.
  std::optional<AskedPoint> point_in_window(const Ref& window, const Rect& frame, double x, double y, Deadline d) {
    const auto px = coordinate(x), py = coordinate(y);
    if (!px || !py) return std::nullopt;
    const auto facts = bus.look({window}, {.screen_extents = true, .window_extents = true}, d);
    const auto& screen = facts[0].screen_extents;
    if (!screen || !within_reach(*screen)) return std::nullopt;
    const auto& relative = facts[0].window_extents;
    if (!relative || relative->x != screen->x || relative->y != screen->y || relative->width != screen->width ||
        relative->height != screen->height)
      return AskedPoint{static_cast<std::int32_t>(*px), static_cast<std::int32_t>(*py)};
    const Rect content = window_content(frame, screen->width, screen->height);
    // Every term lies within 2^24 of zero (the frame's too, or the point falls outside): the
    // sum is exact in 64 bits and checked before it is narrowed.
    const auto cx = coordinate(x - content.x), cy = coordinate(y - content.y);
    if (!cx || !cy) return std::nullopt;
    const std::int64_t wx = *cx + relative->x, wy = *cy + relative->y;
    if (wx <= -kMaxCoordinate || wx >= kMaxCoordinate || wy <= -kMaxCoordinate || wy >= kMaxCoordinate)
      return std::nullopt;
    return AskedPoint{static_cast<std::int32_t>(wx), static_cast<std::int32_t>(wy), bus::Coords::Window};
  }

  // A toolkit that knows no screen position (GTK 4) marks only its windows showing: visible
  // stands for it there.
  bus::Got<Ref> descendant_at(const Ref& start, AskedPoint p, Deadline d) {
    const AtspiStateType shown = p.coords == bus::Coords::Window ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING;
    return x11::descendant_at(bus, start, p, shown, d);
  }

  // The mapped role; `parent_out` is given the element's parent, read along with it.
  Read<MappedRole> role_of(const Ref& r, Deadline d, std::optional<Ref>* parent_out = nullptr) {
    const auto facts = bus.look({r}, {.states = true, .role = true, .parent = true}, d);
    if (parent_out && facts[0].parent) *parent_out = *facts[0].parent;
    const auto& role = facts[0].role;
    if (!role) return kUnanswered;
    const bus::States set = facts[0].states.value_or(bus::States{});
    RoleHints hints{.editable = set.has(ATSPI_STATE_EDITABLE),
                    .multi_line = set.has(ATSPI_STATE_MULTI_LINE),
                    .has_popup = set.has(ATSPI_STATE_HAS_POPUP)};
    if (*role == ATSPI_ROLE_MENU) {
      if (const auto& parent = facts[0].parent; parent && *parent)
        hints.in_menu_bar = bus.role(*parent, d) == ATSPI_ROLE_MENU_BAR;
    }
    return map_role(*role, hints);
  }

  // A role that cannot be told may be a password's: treated as one.
  static bool is_secure(const bus::Facts& f) { return !f.role || *f.role == ATSPI_ROLE_PASSWORD_TEXT; }

  static bool offers(const std::vector<std::string>& ifaces, std::string_view which) {
    return std::find(ifaces.begin(), ifaces.end(), which) != ifaces.end();
  }

  // A secure field's length comes along with its role and is dropped unread. A numeric value (a
  // slider's) is no text: it is asked, so an app that does not answer is still Unanswered.
  Read<std::string> text_value(const Ref& r, Deadline d) {
    const auto facts = bus.look({r}, {.role = true, .interfaces = true, .characters = true}, d);
    if (is_secure(facts[0])) return kUnsupported;
    const auto& ifaces = facts[0].interfaces;
    if (!ifaces) return kUnanswered;
    if (offers(*ifaces, bus::kTextInterface)) {
      const auto& count = facts[0].characters;
      if (!count) return kUnanswered;
      auto s = bus.text(r, 0, std::min(*count, kMaxTextChars), d);
      if (!s) return kUnanswered;
      return std::move(*s);
    }
    if (offers(*ifaces, bus::kValueInterface)) {
      if (!bus.current_value(r, d)) return kUnanswered;
      return kUnset;
    }
    return kUnset;
  }

  Read<TextRange> selection(const Ref& r, Deadline d) {
    const auto facts = bus.look({r}, {.role = true, .interfaces = true, .selections = true}, d);
    if (is_secure(facts[0])) return kUnsupported;
    const auto& ifaces = facts[0].interfaces;
    if (!ifaces) return kUnanswered;
    if (!offers(*ifaces, bus::kTextInterface)) return kUnsupported;
    std::int32_t start = 0, end = 0;
    const auto& n = facts[0].selections;
    if (!n) return kUnanswered;
    if (*n > 0) {
      auto range = bus.selection(r, 0, d);
      if (!range) return kUnanswered;
      start = std::min(range->first, range->second);
      end = std::max(range->first, range->second);
    } else {
      const auto& caret = facts[0].caret;
      if (!caret) return kUnanswered;
      start = end = *caret;
    }
    // AT-SPI counts characters; the rules count UTF-16 units.
    std::string before;
    if (end > 0) {
      auto s = bus.text(r, 0, end, d);
      if (!s) return kUnanswered;
      before = std::move(*s);
    }
    std::size_t cut = 0;
    for (std::int32_t i = 0; i < start && cut < before.size(); ++i) text::next_char(before, cut);
    const auto loc = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(0, cut)));
    const auto len = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(cut)));
    return TextRange{loc, len};
  }

  // The focused element under a window. Qt marks its tab bar's current tab focused whatever has
  // the keyboard, so a tab is taken only when nothing else under the window says it is focused
  // (as when the tab strip itself has the focus), and not when the walk was cut short. A table,
  // tree or list that draws its rows itself (thousands of them) gives the focus to one of them
  // only while it has the focus itself, and is then the focus: its rows are not walked (a list
  // box's rows are widgets, each with a focus of its own: those are). A walk cut short by a
  // window too large to walk in time asks the app for the focused element where it searches its
  // own tree (GTK 3's bridge does).
  Found focus_in(const Ref& window, int& budget, Deadline d) {
    Ref tab;
    Found found = search(window, budget, d, [&](const Ref& r, const bus::Facts& f) {
      if (!f.states) return Seen::Unknown;
      if (!f.states->has(ATSPI_STATE_FOCUSED)) {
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
    return {tab, true};
  }

  static bool draws_its_rows(std::uint32_t role) {
    switch (static_cast<AtspiRole>(role)) {
      case ATSPI_ROLE_TABLE:
      case ATSPI_ROLE_TREE_TABLE:
      case ATSPI_ROLE_TREE:
      case ATSPI_ROLE_LIST: return true;
      default: return false;
    }
  }

  // The first element under `r` (in the app's order, ancestors first) that says it has the focus,
  // as the app finds it in its own tree: none when it finds none; no answer where the app does not
  // offer that search or did not answer it. Another app's element is no answer of this one's, nor
  // is a tab (Qt marks its current tab focused whatever has the keyboard).
  std::optional<Ref> focused_under(const Ref& r, Deadline d) {
    auto got = bus.matches(r, {.states = {std::uint64_t{1} << ATSPI_STATE_FOCUSED}}, 1, d);
    // More than were asked for is no answer to the question.
    if (!got || got->size() > 1) return std::nullopt;
    if (got->empty()) return Ref{};
    Ref m = std::move(got->front());
    if (m.name != r.name) return std::nullopt;
    const auto facts = bus.look({m}, {.states = true, .role = true}, d);
    const bus::Facts& f = facts[0];
    if (!f.states || !f.role) return std::nullopt;
    if (!f.states->has(ATSPI_STATE_FOCUSED) || f.states->has(ATSPI_STATE_DEFUNCT) ||
        *f.role == std::uint32_t{ATSPI_ROLE_PAGE_TAB})
      return std::nullopt;
    return m;
  }

  // The process in front, whose focus is asked about: none, no answer, or this program's own
  // (whose windows are never read: nothing of them is missing, as of an app not on the bus).
  Read<Pid> front(Deadline d) {
    if (!bus.ready(d)) return kInvalid;
    if (!ctx.frontmost) return kUnset;
    TV_TRY(pid, ctx.frontmost(d));
    if (pid == own) return kInaccessible;
    return pid;
  }

  Read<Element> focused_element(Pid pid, Deadline d) {
    const auto app = app_of(pid, d);
    if (!app) return kUnanswered;
    // A process that is not on the bus at all has nothing there to read, which is not the same
    // as one that did not answer.
    if (!*app) return kInaccessible;
    if (auto told = announced_focus(*app, d)) return wrap(Handle::Kind::Node, std::move(*told), pid);
    return find_in_windows(pid, *app, d, [&](const Ref& w, int& budget) { return focus_in(w, budget, d); });
  }

  // The element the app last announced gaining the focus, when it still says it has it and shows
  // (two round trips): a big app's tree need not be walked to find it (GTK 4 offers no search of
  // its own, and a walk of thousands of elements outlasts a read). An app's word only about
  // itself, held to what the walk would take: a tab is no answer (Qt marks its current tab
  // focused whatever has the keyboard), and a row of a table, tree or list that draws its rows
  // and has the focus itself is the table's (the walk stops at the table). None: the walk finds
  // it.
  std::optional<Ref> announced_focus(const Ref& app, Deadline d) {
    auto told = bus.announced_focus(app.name, d);
    if (!told || told->name != app.name) return std::nullopt;
    const AtspiStateType shown = shown_state(app, d);
    const auto facts = bus.look({*told}, {.states = true, .role = true, .parent = true}, d);
    const bus::Facts& f = facts[0];
    if (!f.states || !f.role || !f.parent) return std::nullopt;
    if (!f.states->has(ATSPI_STATE_FOCUSED) || !f.states->has(shown) || f.states->has(ATSPI_STATE_DEFUNCT) ||
        *f.role == std::uint32_t{ATSPI_ROLE_PAGE_TAB})
      return std::nullopt;
    if (!*f.parent || f.parent->name != app.name) return told;
    const auto up = bus.look({*f.parent}, {.states = true, .role = true}, d);
    if (!up[0].states || !up[0].role) return std::nullopt;
    if (up[0].states->has(ATSPI_STATE_FOCUSED) && draws_its_rows(*up[0].role)) return *f.parent;
    return told;
  }

  // The first element that `walk(window, budget)` finds under the app's windows; unknown when not
  // found without having seen every element of every window.
  template <class Walk>
  Read<Element> find_in_windows(Pid pid, const Ref& app, Deadline d, Walk walk) {
    const Windows wins = windows_of(app, d);
    if (!wins.listed) forget_app(pid);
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

  // The handle a question is asked of, when it is of the kind that answers it: an app's element
  // or an element of an app. An app not found on the bus cannot answer; an element without an
  // object is invalid; the other kind has no such property.
  static Read<const Handle*> asked(const Element& element, Handle::Kind kind) {
    const Handle* h = as_handle(element);
    if (!h) return kInvalid;
    if (!h->ref) return h->kind == Handle::Kind::App ? kUnanswered : kInvalid;
    if (h->kind != kind) return kUnsupported;
    return h;
  }

  Read<MappedRole> mapped_role(const Handle& h, Deadline d) {
    {
      std::lock_guard lock(h.mu);
      if (h.role) return *h.role;
    }
    std::optional<Ref> parent;
    TV_TRY(m, role_of(h.ref, d, &parent));
    std::lock_guard lock(h.mu);
    h.role = m;
    if (parent) h.parent = std::move(parent);
    return m;
  }

  Read<Element> focused_window(const Handle& h, Deadline d) {
    Windows wins = windows_of(h.ref, d);
    if (wins.first_active) return wrap(Handle::Kind::Node, std::move(wins.list.front()), h.pid);
    if (!wins.listed) forget_app(h.pid);
    // A window that did not say whether it is active may be the active one.
    if (!wins.whole) return kUnanswered;
    return kUnset;
  }

  // A menu bar is looked for only where one can be: not in a list, table or tree, a document, a
  // text, a terminal, a canvas or what a scroll area holds (an app without a menu bar would
  // otherwise be read to its last table cell on every action). The walk goes on past the menu bar
  // to note the web documents it passes over (where a page's own menus are looked for). What a
  // window holds is learnt once and kept while what the answer rests on holds (one round trip to
  // tell).
  Read<Element> menu_bar(const Handle& h, Deadline d) {
    Bars bars = bars_of(h, d);
    {
      std::lock_guard lock(h.mu);
      h.documents = Handle::Documents{std::move(bars.documents), bars.whole};
    }
    if (bars.bar) return wrap(Handle::Kind::Node, std::move(bars.bar), h.pid);
    if (!bars.whole) return kUnanswered;
    return kUnset;
  }

  // The menu-bar walks of every window of the app: the first menu bar found, the web documents
  // passed over, and whether every window was seen whole.
  struct Bars {
    Ref bar;
    std::vector<Ref> documents;
    bool whole = true;
  };
  Bars bars_of(const Handle& h, Deadline d) {
    const Windows wins = windows_of(h.ref, d);
    if (!wins.listed) forget_app(h.pid);
    Bars out;
    out.whole = wins.listed && wins.all;
    int budget = kWalkBudget;
    for (const Ref& w : wins.list) {
      const BarWalk walked = bar_walk(w, budget, d);
      out.whole = out.whole && walked.whole;
      if (!out.bar) out.bar = walked.trace->bar;
      out.documents.insert(out.documents.end(), walked.trace->documents.begin(), walked.trace->documents.end());
    }
    return out;
  }

  // The menu-bar walk of a window, or what was learnt of it while that still holds. `whole`: it
  // saw every element it had to see.
  struct BarWalk {
    std::shared_ptr<const Trace> trace;
    bool whole = true;
  };
  BarWalk bar_walk(const Ref& w, int& budget, Deadline d) {
    const std::uint64_t generation = bus.generation();
    if (auto known = learnt_bar(w, generation); known && still_holds(*known, d)) return {known, true};
    auto trace = std::make_shared<Trace>();
    const auto judge = [&t = *trace](const Ref& r, const bus::Facts& f) {
      if (!f.role) return Seen::Unknown;
      if (*f.role == std::uint32_t{ATSPI_ROLE_MENU_BAR}) {
        if (!t.bar) t.bar = r;
        return Seen::Closed;
      }
      if (*f.role == std::uint32_t{ATSPI_ROLE_DOCUMENT_WEB}) t.documents.push_back(r);
      return where_no_menu_is(*f.role, f);
    };
    const Found found = search(w, budget, d, judge, trace.get());
    // A window that was gone by the time it was walked is not kept as one without a menu bar.
    if (found.whole && !trace->open.empty()) remember_bar(w, generation, trace);
    return {std::move(trace), found.whole};
  }

  static bool holds_rows(std::uint32_t role) {
    return draws_its_rows(role) || role == std::uint32_t{ATSPI_ROLE_LIST_BOX};
  }

  // Nothing under an element of these roles, or one that keeps its rows itself, is a menu bar or
  // (but in GTK 4) a menu: a walk passes it over.
  static Seen where_no_menu_is(std::uint32_t role, const bus::Facts& f) {
    if (no_menu_bar_inside(role) || (f.states && f.states->has(ATSPI_STATE_MANAGES_DESCENDANTS))) return Seen::Closed;
    return Seen::No;
  }

  static bool no_menu_bar_inside(std::uint32_t role) {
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

  // What the menu-bar walk learnt of a window (its menu bar or that it has none, and its web
  // documents), and what that rests on. Kept for the windows read last, on the bus they were read
  // on.
  struct KnownBar {
    std::uint64_t generation = 0;
    std::shared_ptr<const Trace> trace;
  };
  static constexpr std::size_t kMaxKnownBars = 64;
  std::mutex bars_mu;
  std::map<std::pair<std::string, std::string>, KnownBar> known_bars;

  std::shared_ptr<const Trace> learnt_bar(const Ref& window, std::uint64_t generation) {
    std::lock_guard lock(bars_mu);
    auto it = known_bars.find({window.name, window.path});
    if (it == known_bars.end() || it->second.generation != generation) return nullptr;
    return it->second.trace;
  }

  void remember_bar(const Ref& window, std::uint64_t generation, std::shared_ptr<const Trace> trace) {
    std::lock_guard lock(bars_mu);
    if (known_bars.size() >= kMaxKnownBars) known_bars.clear();
    known_bars[{window.name, window.path}] = KnownBar{generation, std::move(trace)};
  }

  // Whether a web page the app shows has a menu open in its document: the documents are those the
  // menu-bar walk of each window passed over (kept with what it learnt), as the menu-bar read
  // through the same element just found them, or walked for this.
  Read<bool> document_menu(const Handle& h, Deadline d) {
    std::optional<Handle::Documents> seen;
    {
      std::lock_guard lock(h.mu);
      seen = h.documents;
    }
    if (!seen) {
      Bars bars = bars_of(h, d);
      seen = Handle::Documents{std::move(bars.documents), bars.whole};
    }
    const Read<bool> shown = menus_in_documents(seen->refs, d);
    if (shown && *shown) return true;
    if (!shown || !seen->whole) return kUnanswered;
    return false;
  }

  // A menu that shows is open, but for a menu bar's own menu, which is listed while closed: that
  // one once it says it is selected or expanded.
  static Seen open_menu(const bus::States& s, std::uint32_t parent_role, AtspiStateType shown) {
    // Nothing under a menu that does not show is open.
    if (!s.has(shown)) return Seen::Closed;
    if (parent_role != std::uint32_t{ATSPI_ROLE_MENU_BAR}) return Seen::Yes;
    return s.has(ATSPI_STATE_SELECTED) || s.has(ATSPI_STATE_EXPANDED) ? Seen::Yes : Seen::No;
  }

  // Whether one of these web documents shows a menu of its own: a page's `<select>` list, or a
  // menu the page draws (a page is told "menu" by its author). The app searches each document in
  // one call where it offers that (browsers and WebKit do); one that does not is walked, at most
  // `kDocumentBudget` elements of all its documents, and a page too long for that cannot be told.
  Read<bool> menus_in_documents(const std::vector<Ref>& documents, Deadline d) {
    bool whole = true;
    int budget = kDocumentBudget;
    for (const Ref& doc : documents) {
      const AtspiStateType shown = shown_state(doc, d);
      const bus::Match showing_menu{.states = {std::uint64_t{1} << shown}, .roles = {ATSPI_ROLE_MENU}};
      auto got = bus.matches(doc, showing_menu, kMaxMenusMatched, d);
      if (!got && got.error() == Fault::Unsupported) {
        const Found found = search(doc, budget, d, [shown](const Ref&, const bus::Facts& f, Parent parent) {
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

  // An open menu is looked for as a menu bar is: not inside a list, table or tree, a document, a
  // text, a terminal, a canvas or what a scroll area holds, nor in an element that keeps its rows
  // itself, so a long list is never read through: GTK 3 and Qt give every menu a window of its
  // own. A web document is searched for menus alone (a page's own menus live there). GTK 4 does not: a menu it shows is a popover, listed under the widget it is attached to
  // (a list, a row, a text), so its lists and texts are looked into too. Of a list too long to
  // read in time (more than `kMaxRowsLookedInto` children) only the ends are looked at: a widget
  // attached to the list comes before the rows added after it or after those added before it, so
  // a menu attached to the list is seen; one attached to a row in the middle of a long list is
  // not. A pop-up is never the active window: the others are looked at first.
  Read<bool> shows_menu(Pid pid, Deadline d) {
    const auto app = app_of(pid, d);
    if (!app) return kUnanswered;
    if (!*app) return kUnset;
    Windows wins = windows_of(*app, d);
    if (!wins.listed) forget_app(pid);
    if (wins.first_active) std::rotate(wins.list.begin(), wins.list.begin() + 1, wins.list.end());
    bool whole = wins.listed && wins.all;
    const AtspiStateType shown = shown_state(*app, d);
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
    const auto states = bus.look(wins.list, {.states = true}, d);
    int budget = kWalkBudget;
    for (std::size_t i = 0; i < wins.list.size(); ++i) {
      if (gone(states[i])) continue;
      if (!states[i].states) {
        whole = false;
        continue;
      }
      if (!states[i].states->has(ATSPI_STATE_SHOWING) && !states[i].states->has(shown)) continue;
      const Found found = search(wins.list[i], budget, d, is_open_menu, nullptr, popovers ? kEndsLookedInto : 0);
      if (found.ref) return true;
      whole = whole && found.whole;
    }
    const Read<bool> in_documents = menus_in_documents(documents, d);
    if (in_documents && *in_documents) return true;
    if (!in_documents || !whole) return kUnanswered;
    return false;
  }

  Read<Element> parent(const Handle& h, Deadline d) {
    std::optional<Ref> known;
    {
      std::lock_guard lock(h.mu);
      known = h.parent;
    }
    bus::Got<Ref> parent = known ? bus::Got<Ref>(std::move(*known)) : bus.parent(h.ref, d);
    if (!parent) return kUnanswered;
    if (!*parent) return kUnset;
    // Every app's own object sits at the same path: no call needed to tell it.
    const bool is_app = parent->path == bus::kAppRootPath;
    return wrap(is_app ? Handle::Kind::App : Handle::Kind::Node, std::move(*parent), h.pid);
  }

  Read<Element> window_of(const Handle& h, Deadline d) {
    Ref at = h.ref;
    for (int depth = 0; at && depth < 64; ++depth) {
      auto facts = bus.look({at}, {.role = true, .parent = true}, d);
      const auto& role = facts[0].role;
      if (!role) return kUnanswered;
      if (map_role(*role).role == Role::Window) return wrap(Handle::Kind::Node, std::move(at), h.pid);
      auto& parent = facts[0].parent;
      if (!parent) return kUnanswered;
      at = std::move(*parent);
    }
    return kUnset;
  }

  Read<std::vector<Element>> children(const Handle& h, Deadline d) {
    auto kids = bus.children(h.ref, d);
    if (!kids) return kUnanswered;
    // Their states come along (whether each is selected): asked of all at once here rather than
    // of one after another by the reads that follow.
    const auto facts = bus.look(*kids, {.states = true}, d);
    std::vector<Element> out;
    for (std::size_t i = 0; i < kids->size(); ++i)
      out.push_back(std::make_shared<Handle>(Handle::Kind::Node, std::move((*kids)[i]), h.pid,
                                             facts[i].states ? std::optional(*facts[i].states) : std::nullopt));
    return out;
  }

  Read<Element> default_button(const Handle& h, Deadline d) {
    int budget = kWalkBudget;
    Found b = search(h.ref, budget, d, [](const Ref&, const bus::Facts& f) {
      if (!f.states) return Seen::Unknown;
      if (!f.states->has(ATSPI_STATE_IS_DEFAULT)) return Seen::No;
      if (!f.role) return Seen::Unknown;
      return *f.role == std::uint32_t{ATSPI_ROLE_PUSH_BUTTON} ? Seen::Yes : Seen::No;
    });
    if (b.ref) return wrap(Handle::Kind::Node, std::move(b.ref), h.pid);
    if (!b.whole) return kUnanswered;
    return kUnset;
  }
};

// ---- the interface -------------------------------------------------------------------------------

Accessibility::Accessibility(ScreenContext context, Pid own_pid) : state_(std::make_unique<State>()) {
  state_->ctx = std::move(context);
  state_->own = own_pid;
}

Accessibility::~Accessibility() = default;

bool Accessibility::available() { return state_->bus.ready(State::deadline_after(platform::kReadTimeout)); }

Element Accessibility::application(Pid pid, platform::Millis timeout) {
  return state_->app_element(pid, State::deadline_after(timeout));
}

Read<Element> Accessibility::focused_app(platform::Millis timeout) {
  const Deadline d = State::deadline_after(timeout);
  TV_TRY(pid, state_->front(d));
  auto app = state_->app_of(pid, d);
  if (!app) return kUnanswered;
  if (!*app) return kInaccessible;
  return state_->wrap(Handle::Kind::App, std::move(*app), pid);
}

Read<Element> Accessibility::focused_element(platform::Millis timeout) {
  const Deadline d = State::deadline_after(timeout);
  TV_TRY(pid, state_->front(d));
  return state_->focused_element(pid, d);
}

Read<Role> Accessibility::role(const Element& asked_of, platform::Millis timeout) {
  const Element element = state_->looked_up(asked_of, State::deadline_after(timeout));
  const Handle* h = as_handle(element);
  if (h && h->kind == Handle::Kind::App && h->ref) return Role::Application;
  TV_TRY(node, State::asked(element, Handle::Kind::Node));
  TV_TRY(m, state_->mapped_role(*node, State::deadline_after(timeout)));
  return m.role;
}

Read<Role> Accessibility::subrole(const Element& element, platform::Millis timeout) {
  TV_TRY(node, State::asked(element, Handle::Kind::Node));
  TV_TRY(m, state_->mapped_role(*node, State::deadline_after(timeout)));
  return m.subrole;
}

Read<std::string> Accessibility::text(const Element& asked_of, platform::TextKind kind, platform::Millis timeout) {
  const Deadline d = State::deadline_after(timeout);
  const Element element = state_->looked_up(asked_of, d);
  // An app's element has a name (its title) and nothing else.
  const Handle* h = as_handle(element);
  const Handle::Kind of =
      h && h->kind == Handle::Kind::App && kind == platform::TextKind::Title ? Handle::Kind::App : Handle::Kind::Node;
  TV_TRY(subject, State::asked(element, of));
  switch (kind) {
    case platform::TextKind::Title:
    case platform::TextKind::Description: {
      auto s = kind == platform::TextKind::Title ? state_->bus.name(subject->ref, d)
                                                 : state_->bus.description(subject->ref, d);
      if (!s) return kUnanswered;
      // GTK 4 names an element that has no name of its own for its widget's class: no label. An
      // app whose toolkit did not answer is read so too.
      if (kind == platform::TextKind::Title && of == Handle::Kind::Node && is_gtk_class_name(*s) &&
          state_->shown_state(subject->ref, d) == ATSPI_STATE_VISIBLE)
        return kUnset;
      return std::move(*s);
    }
    case platform::TextKind::Value: return state_->text_value(subject->ref, d);
    case platform::TextKind::Help: return kUnsupported;
  }
  return kUnsupported;
}

Read<TextRange> Accessibility::selected_range(const Element& element, platform::Millis timeout) {
  TV_TRY(node, State::asked(element, Handle::Kind::Node));
  return state_->selection(node->ref, State::deadline_after(timeout));
}

Read<bool> Accessibility::selected(const Element& element, platform::Millis timeout) {
  TV_TRY(node, State::asked(element, Handle::Kind::Node));
  if (node->states) return node->states->has(ATSPI_STATE_SELECTED);
  auto s = state_->bus.states(node->ref, State::deadline_after(timeout));
  if (!s) return kUnanswered;
  return s->has(ATSPI_STATE_SELECTED);
}

Read<std::vector<Element>> Accessibility::children(const Element& element, platform::Millis timeout) {
  TV_TRY(node, State::asked(element, Handle::Kind::Node));
  return state_->children(*node, State::deadline_after(timeout));
}

Read<Element> Accessibility::parent(const Element& element, platform::Millis timeout) {
  TV_TRY(node, State::asked(element, Handle::Kind::Node));
  return state_->parent(*node, State::deadline_after(timeout));
}

Read<Element> Accessibility::window_of(const Element& element, platform::Millis timeout) {
  TV_TRY(node, State::asked(element, Handle::Kind::Node));
  return state_->window_of(*node, State::deadline_after(timeout));
}

Read<Element> Accessibility::default_button(const Element& window, platform::Millis timeout) {
  TV_TRY(node, State::asked(window, Handle::Kind::Node));
  return state_->default_button(*node, State::deadline_after(timeout));
}

Read<Element> Accessibility::focused_window(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = State::deadline_after(timeout);
  const Element app = state_->looked_up(asked_of, d);
  TV_TRY(h, State::asked(app, Handle::Kind::App));
  return state_->focused_window(*h, d);
}

Read<Element> Accessibility::menu_bar(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = State::deadline_after(timeout);
  const Element app = state_->looked_up(asked_of, d);
  // A process that is not on the bus at all has no accessible menu bar (its menus are still seen
  // as windows).
  if (const Handle* h = as_handle(app); h && h->kind == Handle::Kind::App && !h->ref && h->off_bus) return kUnset;
  TV_TRY(h, State::asked(app, Handle::Kind::App));
  return state_->menu_bar(*h, d);
}

Read<bool> Accessibility::document_menu(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = State::deadline_after(timeout);
  const Element app = state_->looked_up(asked_of, d);
  if (const Handle* h = as_handle(app); h && h->kind == Handle::Kind::App && !h->ref && h->off_bus) return kUnset;
  TV_TRY(h, State::asked(app, Handle::Kind::App));
  return state_->document_menu(*h, d);
}

Read<bool> Accessibility::web_engine(const Element& asked_of, platform::Millis timeout) {
  const Deadline d = State::deadline_after(timeout);
  const Element app = state_->looked_up(asked_of, d);
  TV_TRY(h, State::asked(app, Handle::Kind::App));
  auto toolkit = state_->bus.toolkit(h->ref, d);
  if (!toolkit) return kUnanswered;
  return is_web_toolkit(*toolkit);
}

Read<bool> Accessibility::shows_menu(Pid pid, platform::Millis timeout) {
  if (pid <= 0 || pid == state_->own) return kUnset;
  const Deadline d = State::deadline_after(timeout);
  if (!state_->bus.ready(d)) return kUnanswered;
  return state_->shows_menu(pid, d);
}

Read<bool> Accessibility::shows_only_tooltips(Pid pid, platform::Millis timeout) {
  if (pid <= 0 || pid == state_->own) return kUnset;
  const Deadline d = State::deadline_after(timeout);
  if (!state_->bus.ready(d)) return kUnanswered;
  const auto app = state_->app_of(pid, d);
  if (!app) return kUnanswered;
  if (!*app) return kUnset;
  const Ref root{app->name, std::string(bus::kAppRootPath)};
  const auto toolkit = state_->bus.toolkit(root, d);
  if (!toolkit) return kUnanswered;
  if (text::to_lower(*toolkit) != "gtk") return false;
  const auto version = state_->bus.toolkit_version(root, d);
  if (!version) return kUnanswered;
  if (!version->starts_with("4.")) return false;
  TV_TRY(menu, state_->shows_menu(pid, d));
  return !menu;
}

Read<Element> Accessibility::element_at(double x, double y, platform::Millis timeout) {
  // The deadline covers the X side too. Only the topmost window at the point is looked into:
  // never through it to another app.
  const Deadline d = State::deadline_after(timeout);
  if (!state_->ctx.window_at) return kUnset;
  TV_TRY(hit, state_->ctx.window_at(x, y, d));
  if (hit.pid <= 0) return kUnset;
  if (hit.pid == state_->own) return kUnanswered;
  if (!state_->bus.ready(d)) return kInvalid;
  const auto app = state_->app_of(hit.pid, d);
  if (!app || !*app) return kUnanswered;
  const State::Windows wins = state_->windows_of(*app, d);
  if (!wins.listed) state_->forget_app(hit.pid);
  bool whole = wins.whole;
  // The app's window under the point, the one titled as the X window first, and the point in the
  // coordinates that window's elements answer in. A window that could not be asked may be the
  // one: only the titled window is then taken.
  Ref at;
  AskedPoint p;
  const auto facts = state_->bus.look(wins.list, {.states = true, .name = true}, d);
  for (int pass = 0; pass < 2 && !at; ++pass) {
    if (pass == 1 && !whole) break;
    for (std::size_t i = 0; i < wins.list.size(); ++i) {
      if (pass == 0 && facts[i].name != hit.title) continue;
      if (!facts[i].states) {
        whole = false;
        continue;
      }
      if (!facts[i].states->has(ATSPI_STATE_SHOWING)) continue;
      const std::optional<AskedPoint> local = state_->point_in_window(wins.list[i], hit.bounds, x, y, d);
      const auto inside = local ? state_->bus.contains(wins.list[i], local->x, local->y, local->coords, d)
                                : bus::Got<bool>(std::unexpected(Fault::Failed));
      if (!inside) {
        whole = false;
        continue;
      }
      if (!*inside) continue;
      at = wins.list[i];
      p = *local;
      break;
    }
  }
  if (!at) return whole ? kUnset : kUnanswered;
  // The toolkit's own lookup, then, where it stops at an element with children (a tab container
  // whose pages lie outside its tabs' extents), a search of those children by their extents. A
  // step that does not answer leaves the element under the point unknown: the one reached so far
  // is only what holds it.
  for (int round = 0; round < kMaxHitDepth; ++round) {
    for (int depth = 0; depth < kMaxHitDepth; ++depth) {
      auto child = state_->bus.accessible_at_point(at, p.x, p.y, p.coords, d);
      if (!child && child.error() == Fault::Failed) return kUnanswered;
      if (!child || !*child || *child == at) break;
      // A tab answers with its page wherever the point is: only a child that holds it counts.
      auto inside = state_->bus.contains(*child, p.x, p.y, p.coords, d);
      if (!inside && inside.error() == Fault::Failed) return kUnanswered;
      if (!inside || !*inside) break;
      at = std::move(*child);
    }
    auto deeper = state_->descendant_at(at, p, d);
    if (!deeper) return kUnanswered;
    if (!*deeper) break;
    at = std::move(*deeper);
  }
  if (Ref item = item_of_picture(state_->bus, at, state_->shown_state(at, d) == ATSPI_STATE_VISIBLE, d)) at = item;
  return state_->wrap(Handle::Kind::Node, std::move(at), hit.pid);
}

std::optional<Pid> Accessibility::element_pid(const Element& element) {
  const Handle* h = as_handle(element);
  if (!h || h->pid <= 0) return std::nullopt;
  return h->pid;
}

bool Accessibility::same_element(const Element& a, const Element& b) {
  const Handle* x = as_handle(a);
  const Handle* y = as_handle(b);
  if (!x || !y) return false;
  return x->ref && x->ref == y->ref;
}

}  // namespace computer::x11
