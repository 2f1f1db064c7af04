#include "computer/x11/atspi.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "computer/platform/utf16.h"
#include "computer/x11/atspi_bus.h"
#include "util/glib_handles.h"
#include "util/text.h"

namespace computer::x11 {

using platform::AxError;
using platform::AxResult;
using platform::Element;

namespace {

using bus::Deadline;
using bus::Fault;
using bus::Ref;

// The longest text read from an element, in characters.
constexpr int kMaxTextChars = 4096;
// How many elements a search for the focused element or the default button looks at.
constexpr int kWalkBudget = 3000;
constexpr int kMaxHitDepth = 32;
// How many elements, and how many children of each, a search under a point looks at.
constexpr int kHitSearchBudget = 400;
constexpr std::size_t kMaxHitChildren = 200;
// The most windows of one app looked at.
constexpr std::size_t kMaxWindows = 200;
// Extents or points farther out than this lie beyond any display: an app that answers them is
// taken as not saying where its element is.
constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 24;

// What a walk made of an element's facts: it is the one looked for, it is not, or the facts
// that tell did not come.
enum class Seen { Yes, No, Unknown };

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

// A point as a window's elements are asked about it: in screen coordinates, or in the window's
// own where the toolkit knows no screen position.
struct AxPoint {
  std::int32_t x = 0, y = 0;
  bus::Coords coords = bus::Coords::Screen;
};

struct Handle final : platform::AxElement {
  enum class Kind { System, App, Node };
  Handle(Kind k, Ref r, Pid p, std::optional<bus::States> s = std::nullopt)
      : kind(k), ref(std::move(r)), pid(p), states(s) {}
  Kind kind;
  Ref ref;  // none for the system-wide element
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
};

const Handle* as_handle(const Element& e) { return dynamic_cast<const Handle*>(e.get()); }

// Any failure of the bus (a time-out, a vanished app) is "cannot complete": never an empty
// answer the rules could take for "nothing there".
AxError failure() { return AxError{platform::kAxErrorCannotComplete}; }

std::string role_name(std::uint32_t role) {
  glibx::GCharPtr name(atspi_role_get_name(static_cast<AtspiRole>(role)));
  return name ? std::string(name.get()) : std::string();
}

bool is_window_role(std::string_view r) {
  return r == "frame" || r == "dialog" || r == "window" || r == "alert" || r == "file chooser";
}

}  // namespace

// ---- pure mappings -------------------------------------------------------------------------------

MappedRole map_role(std::string_view r, RoleHints hints) {
  if (r == "password text") return {"AXSecureTextField", "AXSecureTextField"};
  if (r == "entry") return {hints.multi_line ? "AXTextArea" : "AXTextField", ""};
  if (r == "text") return {hints.multi_line ? "AXTextArea" : "AXTextField", ""};
  if (r == "combo box") return {hints.editable ? "AXComboBox" : "AXPopUpButton", ""};
  if (r == "push button" || r == "button") return {hints.has_popup ? "AXMenuButton" : "AXButton", ""};
  if (r == "menu bar") return {"AXMenuBar", ""};
  if (r == "menu") return {hints.in_menu_bar ? "AXMenuBarItem" : "AXMenu", ""};
  if (r == "menu item" || r == "check menu item" || r == "radio menu item" || r == "tearoff menu item")
    return {"AXMenuItem", ""};
  if (r == "document web" || r == "document frame") return {"AXWebArea", ""};
  if (is_window_role(r)) return {"AXWindow", ""};
  if (r == "panel" || r == "filler") return {"AXGroup", ""};
  if (r == "scroll pane") return {"AXScrollArea", ""};
  if (r == "split pane") return {"AXSplitGroup", ""};
  if (r == "application") return {"AXApplication", ""};
  if (r == "image" || r == "icon") return {"AXImage", ""};
  if (r == "table cell") return {"AXCell", ""};
  if (r == "page tab list") return {"AXTabGroup", ""};
  if (r == "page tab") return {"AXRadioButton", ""};
  if (r == "label" || r == "static") return {"AXStaticText", ""};
  return {"AXUnknown", ""};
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
  AxContext ctx;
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
      if (auto it = known_apps.find(pid); it != known_apps.end() && now - it->second.found < kAppLife &&
                                          it->second.generation == generation)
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

  std::vector<Ref> children(const Ref& r, std::optional<AxError>& err, Deadline d) {
    auto kids = bus.children(r, d);
    if (!kids) {
      err = failure();
      return {};
    }
    return std::move(*kids);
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

  // Breadth-first through showing elements under `start` for the first of which `pred(ref, facts)`
  // says Yes. `budget` counts down across calls. A level's states, roles and children are asked
  // all at once, one round trip a level (a wide level in parts, each sent only while the
  // deadline holds): a role asked after its level came back would not be answered once a slow
  // sibling had used the deadline up. The children of a hidden element are asked too and left.
  // Found nothing, the walk is whole only when it saw every element it had to: an element whose
  // facts did not come, a list of children not read, the budget or the deadline reached all
  // leave it short.
  template <class Pred>
  Found search(const Ref& start, int& budget, Deadline d, Pred pred) {
    std::vector<Ref> level{start};
    bool whole = true;
    while (!level.empty()) {
      if (std::chrono::steady_clock::now() >= d || budget <= 0) return {Ref{}, false};
      if (static_cast<int>(level.size()) > budget) {
        level.resize(static_cast<std::size_t>(budget));
        whole = false;
      }
      budget -= static_cast<int>(level.size());
      auto facts = bus.look(level, {.states = true, .role = true, .children = true}, d);
      std::vector<Ref> next;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const Seen seen = pred(level[i], facts[i]);
        if (seen == Seen::Yes) return {std::move(level[i]), true};
        if (seen == Seen::Unknown || !facts[i].states) {
          whole = false;
          continue;
        }
        if (level[i] != start && !facts[i].states->has(ATSPI_STATE_SHOWING)) continue;
        if (!facts[i].children) {
          whole = false;
          continue;
        }
        for (Ref& c : *facts[i].children) next.push_back(std::move(c));
      }
      level = std::move(next);
    }
    return {Ref{}, whole};
  }

  // The screen point as a window's elements are asked about it. Some toolkits know no screen
  // position and answer relative to the window, a window's screen and window extents then being
  // the same: the point is then taken into the window's own coordinates, its content placed in
  // the X window's frame with the frame's side border also below it and the rest above (the
  // title bar). None when the window has no extents.
  std::optional<AxPoint> point_in_window(const Ref& window, const Rect& frame, double x, double y, Deadline d) {
    const auto px = coordinate(x), py = coordinate(y);
    if (!px || !py) return std::nullopt;
    const auto facts = bus.look({window}, {.screen_extents = true, .window_extents = true}, d);
    const auto& screen = facts[0].screen_extents;
    if (!screen || !within_reach(*screen)) return std::nullopt;
    const auto& relative = facts[0].window_extents;
    if (!relative || relative->x != screen->x || relative->y != screen->y || relative->width != screen->width ||
        relative->height != screen->height)
      return AxPoint{static_cast<std::int32_t>(*px), static_cast<std::int32_t>(*py)};
    const Rect content = window_content(frame, screen->width, screen->height);
    // Every term lies within 2^24 of zero (the frame's too, or the point falls outside): the
    // sum is exact in 64 bits and checked before it is narrowed.
    const auto cx = coordinate(x - content.x), cy = coordinate(y - content.y);
    if (!cx || !cy) return std::nullopt;
    const std::int64_t wx = *cx + relative->x, wy = *cy + relative->y;
    if (wx <= -kMaxCoordinate || wx >= kMaxCoordinate || wy <= -kMaxCoordinate || wy >= kMaxCoordinate)
      return std::nullopt;
    return AxPoint{static_cast<std::int32_t>(wx), static_cast<std::int32_t>(wy), bus::Coords::Window};
  }

  // The deepest of the showing descendants of `start` whose extents hold the point, the last in
  // the toolkit's order among equally deep ones (drawn above the others); none when no descendant
  // holds it. Level by level: a level's states, roles and whether each holds the point are asked
  // at once, then the children of those that hold it. Children of a tab are looked at whatever
  // the tab's own extents: those are the tab's label, its page lies outside them. A toolkit that
  // knows no screen position (GTK 4) marks only its windows showing: visible stands for it there.
  // A failure when not every element that could hold the point was seen.
  bus::Got<Ref> descendant_at(const Ref& start, AxPoint p, Deadline d) {
    const AtspiStateType shown = p.coords == bus::Coords::Window ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING;
    bool whole = true;
    const auto capped = [&](const bus::Got<std::vector<Ref>>& kids, std::vector<Ref>& into) {
      if (!kids || kids->size() > kMaxHitChildren) {
        whole = false;
        return;
      }
      for (const Ref& c : *kids) into.push_back(c);
    };
    std::vector<Ref> level;
    auto first = bus.children(start, d);
    if (!first && first.error() == Fault::Unsupported) return Ref{};
    capped(first, level);
    Ref best;
    int budget = kHitSearchBudget;
    for (int depth = 1; !level.empty() && whole; ++depth) {
      if (budget <= 0 || std::chrono::steady_clock::now() >= d || static_cast<int>(level.size()) > budget)
        return std::unexpected(Fault::Failed);
      budget -= static_cast<int>(level.size());
      const auto facts =
          bus.look(level, {.states = true, .role = true, .point = std::pair{p.x, p.y}, .coords = p.coords}, d);
      std::vector<Ref> open;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const bus::Facts& f = facts[i];
        if (!f.states) {
          whole = false;
          break;
        }
        if (!f.states->has(shown)) continue;
        if (!f.inside && f.inside.error() == Fault::Failed) {
          whole = false;
          break;
        }
        const bool inside = f.inside == true;
        const bool tab = f.role == std::uint32_t{ATSPI_ROLE_PAGE_TAB};
        if (!inside && !tab) continue;
        if (inside) best = level[i];
        // Deeper than we look: what lies below is not seen.
        if (depth >= kMaxHitDepth) {
          whole = false;
          break;
        }
        open.push_back(std::move(level[i]));
      }
      if (!whole) break;
      std::vector<Ref> next;
      for (auto& f : bus.look(open, {.children = true}, d)) {
        if (!f.children && f.children.error() == Fault::Unsupported) continue;
        capped(f.children, next);
      }
      level = std::move(next);
    }
    if (!whole) return std::unexpected(Fault::Failed);
    return best;
  }

  // The mapped role; `parent_out` is given the element's parent, read along with it.
  MappedRole role_of(const Ref& r, std::optional<AxError>& err, Deadline d,
                     std::optional<Ref>* parent_out = nullptr) {
    const auto facts = bus.look({r}, {.states = true, .role = true, .parent = true}, d);
    if (parent_out && facts[0].parent) *parent_out = *facts[0].parent;
    const auto& role = facts[0].role;
    if (!role) {
      err = failure();
      return {};
    }
    const std::string name = role_name(*role);
    const bus::States set = facts[0].states.value_or(bus::States{});
    RoleHints hints{.editable = set.has(ATSPI_STATE_EDITABLE),
                    .multi_line = set.has(ATSPI_STATE_MULTI_LINE),
                    .has_popup = set.has(ATSPI_STATE_HAS_POPUP)};
    if (*role == ATSPI_ROLE_MENU) {
      if (const auto& parent = facts[0].parent; parent && *parent)
        hints.in_menu_bar = bus.role(*parent, d) == ATSPI_ROLE_MENU_BAR;
    }
    return map_role(name, hints);
  }

  // A role that cannot be told may be a password's: treated as one.
  static bool is_secure(const bus::Facts& f) { return !f.role || *f.role == ATSPI_ROLE_PASSWORD_TEXT; }

  static bool offers(const std::vector<std::string>& ifaces, std::string_view which) {
    return std::find(ifaces.begin(), ifaces.end(), which) != ifaces.end();
  }

  // A secure field's length comes along with its role and is dropped unread.
  AxResult text_value(const Ref& r, Deadline d) {
    const auto facts = bus.look({r}, {.role = true, .interfaces = true, .characters = true}, d);
    if (is_secure(facts[0])) return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    const auto& ifaces = facts[0].interfaces;
    if (!ifaces) return std::unexpected(failure());
    if (offers(*ifaces, bus::kTextInterface)) {
      const auto& count = facts[0].characters;
      if (!count) return std::unexpected(failure());
      auto s = bus.text(r, 0, std::min(*count, kMaxTextChars), d);
      if (!s) return std::unexpected(failure());
      return AxResult(std::move(*s));
    }
    if (offers(*ifaces, bus::kValueInterface)) {
      auto v = bus.current_value(r, d);
      if (!v) return std::unexpected(failure());
      return AxResult(*v);
    }
    return std::unexpected(AxError{platform::kAxErrorNoValue});
  }

  AxResult selection(const Ref& r, Deadline d) {
    const auto facts = bus.look({r}, {.role = true, .interfaces = true, .selections = true}, d);
    if (is_secure(facts[0])) return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    const auto& ifaces = facts[0].interfaces;
    if (!ifaces) return std::unexpected(failure());
    if (!offers(*ifaces, bus::kTextInterface)) return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    std::int32_t start = 0, end = 0;
    const auto& n = facts[0].selections;
    if (!n) return std::unexpected(failure());
    if (*n > 0) {
      auto range = bus.selection(r, 0, d);
      if (!range) return std::unexpected(failure());
      start = std::min(range->first, range->second);
      end = std::max(range->first, range->second);
    } else {
      const auto& caret = facts[0].caret;
      if (!caret) return std::unexpected(failure());
      start = end = *caret;
    }
    // AT-SPI counts characters; the rules count UTF-16 units.
    std::string before;
    if (end > 0) {
      auto s = bus.text(r, 0, end, d);
      if (!s) return std::unexpected(failure());
      before = std::move(*s);
    }
    std::size_t cut = 0;
    for (std::int32_t i = 0; i < start && cut < before.size(); ++i) text::next_char(before, cut);
    const auto loc = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(0, cut)));
    const auto len = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(cut)));
    return AxResult(platform::AxRange{loc, len});
  }

  // The focused element under a window. Qt marks its tab bar's current tab focused whatever has
  // the keyboard, so a tab is taken only when nothing else under the window says it is focused
  // (as when the tab strip itself has the focus), and not when the walk was cut short.
  Found focus_in(const Ref& window, int& budget, Deadline d) {
    Ref tab;
    Found found = search(window, budget, d, [&](const Ref& r, const bus::Facts& f) {
      if (!f.states) return Seen::Unknown;
      if (!f.states->has(ATSPI_STATE_FOCUSED)) return Seen::No;
      if (!f.role) return Seen::Unknown;
      if (*f.role != std::uint32_t{ATSPI_ROLE_PAGE_TAB}) return Seen::Yes;
      if (!tab) tab = r;
      return Seen::No;
    });
    if (found.ref || !found.whole) return found;
    return {tab, true};
  }

  AxResult focused_element(Pid pid, Deadline d) {
    const auto app = app_of(pid, d);
    if (!app || !*app) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
    return find_in_windows(pid, *app, d, [&](const Ref& w, int& budget) { return focus_in(w, budget, d); });
  }

  // The first element that `walk(window, budget)` finds under the app's windows; unknown when not
  // found without having seen every element of every window.
  template <class Walk>
  AxResult find_in_windows(Pid pid, const Ref& app, Deadline d, Walk walk) {
    const Windows wins = windows_of(app, d);
    if (!wins.listed) forget_app(pid);
    bool whole = wins.listed && wins.all;
    int budget = kWalkBudget;
    for (const Ref& w : wins.list) {
      Found found = walk(w, budget);
      if (found.ref) return AxResult(wrap(Handle::Kind::Node, std::move(found.ref), pid));
      whole = whole && found.whole;
    }
    if (!whole) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
    return std::unexpected(AxError{platform::kAxErrorNoValue});
  }

  AxResult read_app(const Handle& h, std::string_view attr, Deadline d) {
    if (attr == "AXRole") return AxResult(std::string("AXApplication"));
    if (attr == "AXTitle") {
      auto name = bus.name(h.ref, d);
      if (!name) return std::unexpected(failure());
      return AxResult(std::move(*name));
    }
    if (attr == "AXFocusedWindow") {
      Windows wins = windows_of(h.ref, d);
      if (wins.first_active) return AxResult(wrap(Handle::Kind::Node, std::move(wins.list.front()), h.pid));
      if (!wins.listed) forget_app(h.pid);
      // A window that did not say whether it is active may be the active one.
      if (!wins.whole) return std::unexpected(failure());
      return std::unexpected(AxError{platform::kAxErrorNoValue});
    }
    if (attr == "AXMenuBar") {
      const auto is_menu_bar = [](const Ref&, const bus::Facts& f) {
        if (!f.role) return Seen::Unknown;
        return *f.role == std::uint32_t{ATSPI_ROLE_MENU_BAR} ? Seen::Yes : Seen::No;
      };
      return find_in_windows(h.pid, h.ref, d,
                             [&](const Ref& w, int& budget) { return search(w, budget, d, is_menu_bar); });
    }
    if (attr == "AXManualAccessibility") {
      auto toolkit = bus.toolkit(h.ref, d);
      if (!toolkit) return std::unexpected(failure());
      if (is_web_toolkit(*toolkit)) return AxResult(true);
      return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    }
    return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
  }

  AxResult read_node(const Handle& h, std::string_view attr, Deadline d) {
    const Ref& r = h.ref;
    if (attr == "AXRole" || attr == "AXSubrole") {
      std::optional<MappedRole> known;
      {
        std::lock_guard lock(h.mu);
        known = h.role;
      }
      if (known) return AxResult(attr == "AXRole" ? known->role : known->subrole);
      std::optional<AxError> err;
      std::optional<Ref> parent;
      MappedRole m = role_of(r, err, d, &parent);
      if (err) return std::unexpected(*err);
      {
        std::lock_guard lock(h.mu);
        h.role = m;
        if (parent) h.parent = std::move(parent);
      }
      return AxResult(attr == "AXRole" ? m.role : m.subrole);
    }
    if (attr == "AXTitle" || attr == "AXDescription") {
      auto s = attr == "AXTitle" ? bus.name(r, d) : bus.description(r, d);
      if (!s) return std::unexpected(failure());
      return AxResult(std::move(*s));
    }
    if (attr == "AXValue") return text_value(r, d);
    if (attr == "AXSelectedTextRange") return selection(r, d);
    if (attr == "AXSelected") {
      if (h.states) return AxResult(h.states->has(ATSPI_STATE_SELECTED));
      auto s = bus.states(r, d);
      if (!s) return std::unexpected(failure());
      return AxResult(s->has(ATSPI_STATE_SELECTED));
    }
    if (attr == "AXParent") {
      std::optional<Ref> known;
      {
        std::lock_guard lock(h.mu);
        known = h.parent;
      }
      bus::Got<Ref> parent = known ? bus::Got<Ref>(std::move(*known)) : bus.parent(r, d);
      if (!parent) return std::unexpected(failure());
      if (!*parent) return AxResult(platform::AxNull{});
      // Every app's own object sits at the same path: no call needed to tell it.
      const bool is_app = parent->path == bus::kAppRootPath;
      return AxResult(wrap(is_app ? Handle::Kind::App : Handle::Kind::Node, std::move(*parent), h.pid));
    }
    if (attr == "AXWindow") {
      Ref at = r;
      for (int depth = 0; at && depth < 64; ++depth) {
        auto facts = bus.look({at}, {.role = true, .parent = true}, d);
        const auto& role = facts[0].role;
        if (!role) return std::unexpected(failure());
        if (is_window_role(role_name(*role))) return AxResult(wrap(Handle::Kind::Node, std::move(at), h.pid));
        auto& parent = facts[0].parent;
        if (!parent) return std::unexpected(failure());
        at = std::move(*parent);
      }
      return std::unexpected(AxError{platform::kAxErrorNoValue});
    }
    if (attr == "AXChildren") {
      std::optional<AxError> err;
      std::vector<Ref> kids = children(r, err, d);
      if (err) return std::unexpected(*err);
      // Their states come along (whether each is selected): asked of all at once here rather
      // than of one after another by the reads that follow.
      const auto facts = bus.look(kids, {.states = true}, d);
      std::vector<Element> out;
      for (std::size_t i = 0; i < kids.size(); ++i)
        out.push_back(std::make_shared<Handle>(Handle::Kind::Node, std::move(kids[i]), h.pid,
                                               facts[i].states ? std::optional(*facts[i].states) : std::nullopt));
      return AxResult(std::move(out));
    }
    if (attr == "AXDefaultButton") {
      int budget = kWalkBudget;
      Found b = search(r, budget, d, [](const Ref&, const bus::Facts& f) {
        if (!f.states) return Seen::Unknown;
        if (!f.states->has(ATSPI_STATE_IS_DEFAULT)) return Seen::No;
        if (!f.role) return Seen::Unknown;
        return *f.role == std::uint32_t{ATSPI_ROLE_PUSH_BUTTON} ? Seen::Yes : Seen::No;
      });
      if (b.ref) return AxResult(wrap(Handle::Kind::Node, std::move(b.ref), h.pid));
      if (!b.whole) return std::unexpected(failure());
      return std::unexpected(AxError{platform::kAxErrorNoValue});
    }
    return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
  }
};

// ---- the interface -------------------------------------------------------------------------------

Accessibility::Accessibility(AxContext context, Pid own_pid) : state_(std::make_unique<State>()) {
  state_->ctx = std::move(context);
  state_->own = own_pid;
}

Accessibility::~Accessibility() = default;

bool Accessibility::available() { return state_->bus.ready(State::deadline_after(platform::kSystemWideTimeout)); }

Element Accessibility::system_wide() { return std::make_shared<Handle>(Handle::Kind::System, Ref{}, 0); }

Element Accessibility::application(Pid pid) {
  const auto app = state_->app_of(pid, State::deadline_after(platform::kAppElementTimeout));
  auto h = std::make_shared<Handle>(Handle::Kind::App, app.value_or(Ref{}), pid);
  h->off_bus = app && !*app;
  return h;
}

AxResult Accessibility::read(const Element& element, std::string_view attribute, platform::Millis timeout) {
  const Handle* h = as_handle(element);
  if (!h) return std::unexpected(AxError{platform::kAxErrorIllegalArgument});
  const Deadline d = State::deadline_after(timeout);
  switch (h->kind) {
    case Handle::Kind::System: {
      if (attribute != "AXFocusedApplication" && attribute != "AXFocusedUIElement")
        return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
      if (!state_->bus.ready(d)) return std::unexpected(AxError{platform::kAxErrorApiDisabled});
      std::optional<Pid> front;
      if (state_->ctx.frontmost) front = state_->ctx.frontmost();
      if (!front) return std::unexpected(AxError{platform::kAxErrorNoValue});
      // This program's own windows are never read.
      if (*front == state_->own) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
      if (attribute == "AXFocusedUIElement") return state_->focused_element(*front, d);
      auto app = state_->app_of(*front, d);
      if (!app || !*app) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
      return AxResult(state_->wrap(Handle::Kind::App, std::move(*app), *front));
    }
    case Handle::Kind::App:
      if (!h->ref) {
        if (h->off_bus && attribute == "AXMenuBar") return std::unexpected(AxError{platform::kAxErrorNoValue});
        return std::unexpected(AxError{platform::kAxErrorCannotComplete});
      }
      return state_->read_app(*h, attribute, d);
    case Handle::Kind::Node:
      if (!h->ref) return std::unexpected(AxError{platform::kAxErrorInvalidElement});
      return state_->read_node(*h, attribute, d);
  }
  return std::unexpected(AxError{platform::kAxErrorFailure});
}

std::expected<Element, AxError> Accessibility::element_at(double x, double y, platform::Millis timeout) {
  // Only the topmost window at the point is looked into: never through it to another app.
  std::optional<AxContext::Hit> hit;
  if (state_->ctx.window_at) hit = state_->ctx.window_at(x, y);
  if (!hit || hit->pid <= 0) return std::unexpected(AxError{platform::kAxErrorNoValue});
  if (hit->pid == state_->own) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
  const Deadline d = State::deadline_after(timeout);
  if (!state_->bus.ready(d)) return std::unexpected(AxError{platform::kAxErrorApiDisabled});
  const auto app = state_->app_of(hit->pid, d);
  if (!app || !*app) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
  const State::Windows wins = state_->windows_of(*app, d);
  if (!wins.listed) state_->forget_app(hit->pid);
  bool whole = wins.whole;
  // The app's window under the point, the one titled as the X window first, and the point in the
  // coordinates that window's elements answer in. A window that could not be asked may be the
  // one: only the titled window is then taken.
  Ref at;
  AxPoint p;
  const auto facts = state_->bus.look(wins.list, {.states = true, .name = true}, d);
  for (int pass = 0; pass < 2 && !at; ++pass) {
    if (pass == 1 && !whole) break;
    for (std::size_t i = 0; i < wins.list.size(); ++i) {
      if (pass == 0 && facts[i].name != hit->title) continue;
      if (!facts[i].states) {
        whole = false;
        continue;
      }
      if (!facts[i].states->has(ATSPI_STATE_SHOWING)) continue;
      const std::optional<AxPoint> local = state_->point_in_window(wins.list[i], hit->bounds, x, y, d);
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
  if (!at) return std::unexpected(whole ? AxError{platform::kAxErrorNoValue} : failure());
  // The toolkit's own lookup, then, where it stops at an element with children (a tab container
  // whose pages lie outside its tabs' extents), a search of those children by their extents. A
  // step that does not answer leaves the element under the point unknown: the one reached so far
  // is only what holds it.
  for (int round = 0; round < kMaxHitDepth; ++round) {
    for (int depth = 0; depth < kMaxHitDepth; ++depth) {
      auto child = state_->bus.accessible_at_point(at, p.x, p.y, p.coords, d);
      if (!child && child.error() == Fault::Failed) return std::unexpected(failure());
      if (!child || !*child || *child == at) break;
      // A tab answers with its page wherever the point is: only a child that holds it counts.
      auto inside = state_->bus.contains(*child, p.x, p.y, p.coords, d);
      if (!inside && inside.error() == Fault::Failed) return std::unexpected(failure());
      if (!inside || !*inside) break;
      at = std::move(*child);
    }
    auto deeper = state_->descendant_at(at, p, d);
    if (!deeper) return std::unexpected(failure());
    if (!*deeper) break;
    at = std::move(*deeper);
  }
  return state_->wrap(Handle::Kind::Node, std::move(at), hit->pid);
}

std::optional<Pid> Accessibility::element_pid(const Element& element) {
  const Handle* h = as_handle(element);
  if (!h || h->kind == Handle::Kind::System || h->pid <= 0) return std::nullopt;
  return h->pid;
}

bool Accessibility::same_element(const Element& a, const Element& b) {
  const Handle* x = as_handle(a);
  const Handle* y = as_handle(b);
  if (!x || !y) return false;
  if (x->kind == Handle::Kind::System || y->kind == Handle::Kind::System) return x->kind == y->kind;
  return x->ref && x->ref == y->ref;
}

}  // namespace computer::x11
