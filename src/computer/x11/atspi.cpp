#include "computer/x11/atspi.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include "computer/platform/utf16.h"
#include "util/glib_handles.h"
#include "util/text.h"

namespace computer::x11 {

using platform::AxError;
using platform::AxResult;
using platform::Element;

namespace {

using glibx::GErrorSlot;
using Obj = glibx::GObjectPtr<AtspiAccessible>;

// libatspi is not thread-safe: every call goes through this lock. Recursive, as handles let go
// of their objects under it.
std::recursive_mutex g_mu;

// The longest text read from an element, in characters.
constexpr int kMaxTextChars = 4096;
// How many elements a search for the focused element or the default button looks at.
constexpr int kWalkBudget = 3000;
constexpr int kMaxHitDepth = 32;
// How many elements, and how many children of each, a search under a point looks at.
constexpr int kHitSearchBudget = 400;
constexpr int kMaxHitChildren = 200;

// A point as a window's elements are asked about it: in screen coordinates, or in the window's
// own where the toolkit knows no screen position.
struct AxPoint {
  double x = 0, y = 0;
  AtspiCoordType type = ATSPI_COORD_TYPE_SCREEN;
};

struct Handle final : platform::AxElement {
  enum class Kind { System, App, Node };
  Handle(Kind k, Obj o, Pid p) : kind(k), obj(std::move(o)), pid(p) {}
  ~Handle() override {
    std::lock_guard lock(g_mu);
    obj.reset();
  }
  Kind kind;
  Obj obj;  // none for the system-wide element
  Pid pid;
};

const Handle* as_handle(const Element& e) { return dynamic_cast<const Handle*>(e.get()); }

// Any failure of the bus (a time-out, a vanished app) is "cannot complete": never an empty
// answer the rules could take for "nothing there".
AxError failure() { return AxError{platform::kAxErrorCannotComplete}; }

std::string take(gchar* s) {
  glibx::GCharPtr owned(s);
  return owned ? std::string(owned.get()) : std::string();
}

bool has_state(AtspiAccessible* obj, AtspiStateType state) {
  glibx::GObjectPtr<AtspiStateSet> set(atspi_accessible_get_state_set(obj));
  return set && atspi_state_set_contains(set.get(), state);
}

std::string role_name(AtspiAccessible* obj, GErrorSlot& error) {
  const AtspiRole role = atspi_accessible_get_role(obj, error.out());
  if (error) return {};
  return take(atspi_role_get_name(role));
}

bool is_window_role(std::string_view r) {
  return r == "frame" || r == "dialog" || r == "window" || r == "alert" || r == "file chooser";
}

}  // namespace

// ---- pure mappings -------------------------------------------------------------------------------

MappedRole map_role(std::string_view r, bool editable, bool multi_line, bool has_popup, bool in_menu_bar) {
  if (r == "password text") return {"AXSecureTextField", "AXSecureTextField"};
  if (r == "entry") return {multi_line ? "AXTextArea" : "AXTextField", ""};
  if (r == "text") return {multi_line ? "AXTextArea" : "AXTextField", ""};
  if (r == "combo box") return {editable ? "AXComboBox" : "AXPopUpButton", ""};
  if (r == "push button" || r == "button") return {has_popup ? "AXMenuButton" : "AXButton", ""};
  if (r == "menu bar") return {"AXMenuBar", ""};
  if (r == "menu") return {in_menu_bar ? "AXMenuBarItem" : "AXMenu", ""};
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

struct Accessibility::State {
  AxContext ctx;
  Pid own = 0;
  bool tried = false;
  bool ok = false;

  // Caller holds g_mu.
  bool init() {
    if (tried) return ok;
    tried = true;
    // 2: the accessibility bus is not there; nothing else may be called then.
    const int rc = atspi_init();
    ok = rc == 0 || rc == 1;
    return ok;
  }

  // Each call waits at most the read's time-out, and a whole walk ends by then too.
  std::chrono::steady_clock::time_point deadline{};
  void set_timeout(platform::Millis timeout) {
    const auto ms = static_cast<gint>(std::clamp<std::int64_t>(timeout.count(), 1, 5000));
    atspi_set_timeout(ms, ms);
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }

  Element wrap(Handle::Kind kind, Obj obj, Pid pid) { return std::make_shared<Handle>(kind, std::move(obj), pid); }

  // The application object of a process, none when it is not on the bus.
  Obj app_of(Pid pid) {
    if (pid <= 0 || pid == own) return nullptr;
    Obj desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GErrorSlot error;
    const gint n = atspi_accessible_get_child_count(desktop.get(), error.out());
    for (gint i = 0; i < n; ++i) {
      error.clear();
      Obj app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
      if (!app) continue;
      error.clear();
      const guint p = atspi_accessible_get_process_id(app.get(), error.out());
      if (static_cast<Pid>(p) == pid) return app;
    }
    return nullptr;
  }

  std::vector<Obj> children(AtspiAccessible* obj, std::optional<AxError>& err, int cap = 1000) {
    std::vector<Obj> out;
    GErrorSlot error;
    const gint n = atspi_accessible_get_child_count(obj, error.out());
    if (error) {
      err = failure();
      return out;
    }
    for (gint i = 0; i < n && i < cap; ++i) {
      error.clear();
      Obj c(atspi_accessible_get_child_at_index(obj, i, error.out()));
      if (error) continue;
      if (c) out.push_back(std::move(c));
    }
    return out;
  }

  // The app's windows, the active one first.
  std::vector<Obj> windows_of(AtspiAccessible* app, std::optional<AxError>& err) {
    std::vector<Obj> list = children(app, err, 200);
    std::stable_partition(list.begin(), list.end(),
                          [](const Obj& w) { return has_state(w.get(), ATSPI_STATE_ACTIVE); });
    return list;
  }

  // Breadth-first through showing elements under `start` for the first that satisfies `pred`;
  // none when there is none. `budget` counts down across calls.
  template <class Pred>
  Obj search(AtspiAccessible* start, int& budget, Pred pred) {
    std::deque<Obj> queue;
    queue.push_back(glibx::take_ref(start));
    std::optional<AxError> err;
    while (!queue.empty() && budget-- > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        budget = 0;  // cut short: the caller cannot tell "not there"
        break;
      }
      Obj at = std::move(queue.front());
      queue.pop_front();
      if (pred(at.get())) return at;
      if (at.get() == start || has_state(at.get(), ATSPI_STATE_SHOWING)) {
        for (Obj& c : children(at.get(), err)) queue.push_back(std::move(c));
      }
    }
    return nullptr;
  }

  std::optional<Rect> extents(AtspiAccessible* obj, AtspiCoordType type) {
    glibx::GObjectPtr<AtspiComponent> comp(atspi_accessible_get_component_iface(obj));
    if (!comp) return std::nullopt;
    GErrorSlot error;
    glibx::GMemPtr<AtspiRect> r{atspi_component_get_extents(comp.get(), type, error.out())};
    if (error || !r) return std::nullopt;
    return Rect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                static_cast<double>(r->height)};
  }

  bool contains(AtspiAccessible* obj, AxPoint p) {
    glibx::GObjectPtr<AtspiComponent> comp(atspi_accessible_get_component_iface(obj));
    if (!comp) return false;
    GErrorSlot error;
    const bool inside =
        atspi_component_contains(comp.get(), static_cast<gint>(p.x), static_cast<gint>(p.y), p.type, error.out());
    return !error && inside;
  }

  // The screen point as a window's elements are asked about it. Some toolkits know no screen
  // position and answer relative to the window, a window's screen and window extents then being
  // the same: the point is then taken into the window's own coordinates, its content placed in
  // the X window's frame with the frame's side border also below it and the rest above (the
  // title bar). None when the window has no extents.
  std::optional<AxPoint> point_in_window(AtspiAccessible* window, const Rect& frame, double x, double y) {
    const std::optional<Rect> screen = extents(window, ATSPI_COORD_TYPE_SCREEN);
    if (!screen) return std::nullopt;
    const std::optional<Rect> relative = extents(window, ATSPI_COORD_TYPE_WINDOW);
    if (!relative || *relative != *screen) return AxPoint{x, y};
    const Rect content = window_content(frame, screen->width, screen->height);
    return AxPoint{x - content.x + relative->x, y - content.y + relative->y, ATSPI_COORD_TYPE_WINDOW};
  }

  // Deepest first through the showing descendants of `start` whose extents hold the point, for
  // the deepest one; none when no descendant holds it. Children of a tab are looked at whatever
  // the tab's own extents: those are the tab's label, its page lies outside them. A toolkit that
  // knows no screen position (GTK 4) marks only its windows showing: visible stands for it there.
  Obj descendant_at(AtspiAccessible* start, AxPoint p) {
    const AtspiStateType shown = p.type == ATSPI_COORD_TYPE_WINDOW ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING;
    struct Entry {
      Obj obj;
      int depth;
    };
    std::vector<Entry> stack;
    std::optional<AxError> err;
    for (Obj& c : children(start, err, kMaxHitChildren)) stack.push_back({std::move(c), 1});
    Obj best;
    int best_depth = 0, budget = kHitSearchBudget;
    while (!stack.empty() && budget-- > 0 && std::chrono::steady_clock::now() < deadline) {
      Entry e = std::move(stack.back());
      stack.pop_back();
      if (!has_state(e.obj.get(), shown)) continue;
      const bool inside = contains(e.obj.get(), p);
      GErrorSlot error;
      const bool tab = atspi_accessible_get_role(e.obj.get(), error.out()) == ATSPI_ROLE_PAGE_TAB;
      if (!inside && !tab) continue;
      if (e.depth < kMaxHitDepth)
        for (Obj& c : children(e.obj.get(), err, kMaxHitChildren)) stack.push_back({std::move(c), e.depth + 1});
      if (inside && e.depth > best_depth) {
        best = std::move(e.obj);
        best_depth = e.depth;
      }
    }
    return best;
  }

  MappedRole role_of(AtspiAccessible* obj, std::optional<AxError>& err) {
    GErrorSlot error;
    const std::string r = role_name(obj, error);
    if (error) {
      err = failure();
      return {};
    }
    glibx::GObjectPtr<AtspiStateSet> set(atspi_accessible_get_state_set(obj));
    bool editable = false, multi = false, popup = false;
    if (set) {
      editable = atspi_state_set_contains(set.get(), ATSPI_STATE_EDITABLE);
      multi = atspi_state_set_contains(set.get(), ATSPI_STATE_MULTI_LINE);
      popup = atspi_state_set_contains(set.get(), ATSPI_STATE_HAS_POPUP);
    }
    bool in_bar = false;
    if (r == "menu") {
      Obj parent(atspi_accessible_get_parent(obj, error.out()));
      error.clear();
      if (parent) in_bar = role_name(parent.get(), error) == "menu bar";
    }
    return map_role(r, editable, multi, popup, in_bar);
  }

  bool is_secure(AtspiAccessible* obj) {
    GErrorSlot error;
    const AtspiRole role = atspi_accessible_get_role(obj, error.out());
    // A role that cannot be told may be a password's: treated as one.
    if (error) return true;
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  AxResult text_value(AtspiAccessible* obj) {
    if (is_secure(obj)) return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    if (glibx::GObjectPtr<AtspiText> text{atspi_accessible_get_text_iface(obj)}) {
      GErrorSlot error;
      const gint count = atspi_text_get_character_count(text.get(), error.out());
      std::string s;
      if (!error) s = take(atspi_text_get_text(text.get(), 0, std::min(count, kMaxTextChars), error.out()));
      if (error) return std::unexpected(failure());
      return AxResult(std::move(s));
    }
    if (glibx::GObjectPtr<AtspiValue> value{atspi_accessible_get_value_iface(obj)}) {
      GErrorSlot error;
      const double v = atspi_value_get_current_value(value.get(), error.out());
      if (error) return std::unexpected(failure());
      return AxResult(v);
    }
    return std::unexpected(AxError{platform::kAxErrorNoValue});
  }

  AxResult selection(AtspiAccessible* obj) {
    if (is_secure(obj)) return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    glibx::GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(obj));
    if (!text) return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    GErrorSlot error;
    gint start = 0, end = 0;
    const gint n = atspi_text_get_n_selections(text.get(), error.out());
    if (!error && n > 0) {
      if (glibx::GMemPtr<AtspiRange> r{atspi_text_get_selection(text.get(), 0, error.out())}) {
        start = std::min(r->start_offset, r->end_offset);
        end = std::max(r->start_offset, r->end_offset);
      }
    } else if (!error) {
      start = end = atspi_text_get_caret_offset(text.get(), error.out());
    }
    // AT-SPI counts characters; the rules count UTF-16 units.
    std::string before;
    if (!error && end > 0) before = take(atspi_text_get_text(text.get(), 0, end, error.out()));
    if (error) return std::unexpected(failure());
    std::size_t cut = 0;
    for (gint i = 0; i < start && cut < before.size(); ++i) text::next_char(before, cut);
    const auto loc = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(0, cut)));
    const auto len = static_cast<std::int64_t>(platform::utf16_length(std::string_view(before).substr(cut)));
    return AxResult(platform::AxRange{loc, len});
  }

  AxResult focused_element(Pid pid) {
    std::optional<AxError> err;
    std::vector<Obj> wins;
    {
      Obj app = app_of(pid);
      if (!app) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
      wins = windows_of(app.get(), err);
    }
    int budget = kWalkBudget;
    for (const Obj& w : wins) {
      if (Obj found = search(w.get(), budget, [](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED); }))
        return AxResult(wrap(Handle::Kind::Node, std::move(found), pid));
    }
    if (err) return std::unexpected(*err);
    // Walked everything without finding it: unknown when the walk was cut short.
    if (budget <= 0) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
    return std::unexpected(AxError{platform::kAxErrorNoValue});
  }

  AxResult read_app(const Handle& h, std::string_view attr) {
    if (attr == "AXRole") return AxResult(std::string("AXApplication"));
    if (attr == "AXTitle") {
      GErrorSlot error;
      std::string name = take(atspi_accessible_get_name(h.obj.get(), error.out()));
      if (error) return std::unexpected(failure());
      return AxResult(std::move(name));
    }
    if (attr == "AXFocusedWindow") {
      std::optional<AxError> err;
      std::vector<Obj> wins = windows_of(h.obj.get(), err);
      if (!wins.empty() && has_state(wins.front().get(), ATSPI_STATE_ACTIVE))
        return AxResult(wrap(Handle::Kind::Node, std::move(wins.front()), h.pid));
      if (err) return std::unexpected(*err);
      return std::unexpected(AxError{platform::kAxErrorNoValue});
    }
    if (attr == "AXMenuBar") {
      std::optional<AxError> err;
      std::vector<Obj> wins = windows_of(h.obj.get(), err);
      int budget = kWalkBudget;
      for (const Obj& w : wins) {
        Obj bar = search(w.get(), budget, [](AtspiAccessible* a) {
          GErrorSlot e;
          return atspi_accessible_get_role(a, e.out()) == ATSPI_ROLE_MENU_BAR;
        });
        if (bar) return AxResult(wrap(Handle::Kind::Node, std::move(bar), h.pid));
      }
      return std::unexpected(AxError{platform::kAxErrorNoValue});
    }
    if (attr == "AXManualAccessibility") {
      GErrorSlot error;
      const std::string toolkit = take(atspi_accessible_get_toolkit_name(h.obj.get(), error.out()));
      if (error) return std::unexpected(failure());
      if (is_web_toolkit(toolkit)) return AxResult(true);
      return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
    }
    return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
  }

  AxResult read_node(const Handle& h, std::string_view attr) {
    AtspiAccessible* obj = h.obj.get();
    GErrorSlot error;
    if (attr == "AXRole" || attr == "AXSubrole") {
      std::optional<AxError> err;
      MappedRole r = role_of(obj, err);
      if (err) return std::unexpected(*err);
      return AxResult(attr == "AXRole" ? r.role : r.subrole);
    }
    if (attr == "AXTitle") {
      std::string name = take(atspi_accessible_get_name(obj, error.out()));
      if (error) return std::unexpected(failure());
      return AxResult(std::move(name));
    }
    if (attr == "AXDescription") {
      std::string d = take(atspi_accessible_get_description(obj, error.out()));
      if (error) return std::unexpected(failure());
      return AxResult(std::move(d));
    }
    if (attr == "AXValue") return text_value(obj);
    if (attr == "AXSelectedTextRange") return selection(obj);
    if (attr == "AXSelected") return AxResult(has_state(obj, ATSPI_STATE_SELECTED));
    if (attr == "AXParent") {
      Obj parent(atspi_accessible_get_parent(obj, error.out()));
      if (error) return std::unexpected(failure());
      if (!parent) return AxResult(platform::AxNull{});
      const bool is_app = atspi_accessible_get_role(parent.get(), error.out()) == ATSPI_ROLE_APPLICATION;
      return AxResult(wrap(is_app ? Handle::Kind::App : Handle::Kind::Node, std::move(parent), h.pid));
    }
    if (attr == "AXWindow") {
      Obj at = glibx::take_ref(obj);
      for (int depth = 0; at && depth < 64; ++depth) {
        const std::string r = role_name(at.get(), error);
        if (error) return std::unexpected(failure());
        if (is_window_role(r)) return AxResult(wrap(Handle::Kind::Node, std::move(at), h.pid));
        at.reset(atspi_accessible_get_parent(at.get(), error.out()));
        if (error) return std::unexpected(failure());
      }
      return std::unexpected(AxError{platform::kAxErrorNoValue});
    }
    if (attr == "AXChildren") {
      std::optional<AxError> err;
      std::vector<Obj> kids = children(obj, err);
      if (err) return std::unexpected(*err);
      std::vector<Element> out;
      for (Obj& k : kids) out.push_back(wrap(Handle::Kind::Node, std::move(k), h.pid));
      return AxResult(std::move(out));
    }
    if (attr == "AXDefaultButton") {
      int budget = kWalkBudget;
      Obj b = search(obj, budget, [](AtspiAccessible* a) {
        GErrorSlot e;
        const AtspiRole r = atspi_accessible_get_role(a, e.out());
        if (e) return false;
        return r == ATSPI_ROLE_PUSH_BUTTON && has_state(a, ATSPI_STATE_IS_DEFAULT);
      });
      if (b) return AxResult(wrap(Handle::Kind::Node, std::move(b), h.pid));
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

bool Accessibility::available() {
  std::lock_guard lock(g_mu);
  return state_->init();
}

Element Accessibility::system_wide() { return std::make_shared<Handle>(Handle::Kind::System, nullptr, 0); }

Element Accessibility::application(Pid pid) {
  std::lock_guard lock(g_mu);
  if (!state_->init()) return std::make_shared<Handle>(Handle::Kind::App, nullptr, pid);
  state_->set_timeout(platform::kAppElementTimeout);
  return std::make_shared<Handle>(Handle::Kind::App, state_->app_of(pid), pid);
}

AxResult Accessibility::read(const Element& element, std::string_view attribute, platform::Millis timeout) {
  const Handle* h = as_handle(element);
  if (!h) return std::unexpected(AxError{platform::kAxErrorIllegalArgument});
  // The process in front is asked of the X server before taking the accessibility lock.
  std::optional<Pid> front;
  if (h->kind == Handle::Kind::System && state_->ctx.frontmost) front = state_->ctx.frontmost();
  std::lock_guard lock(g_mu);
  if (!state_->init()) return std::unexpected(AxError{platform::kAxErrorApiDisabled});
  state_->set_timeout(timeout);
  switch (h->kind) {
    case Handle::Kind::System: {
      if (attribute != "AXFocusedApplication" && attribute != "AXFocusedUIElement")
        return std::unexpected(AxError{platform::kAxErrorAttributeUnsupported});
      if (!front) return std::unexpected(AxError{platform::kAxErrorNoValue});
      // This program's own windows are never read (and reading them from its own thread would
      // wait on itself).
      if (*front == state_->own) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
      if (attribute == "AXFocusedUIElement") return state_->focused_element(*front);
      Obj app = state_->app_of(*front);
      if (!app) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
      return AxResult(state_->wrap(Handle::Kind::App, std::move(app), *front));
    }
    case Handle::Kind::App:
      if (!h->obj) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
      return state_->read_app(*h, attribute);
    case Handle::Kind::Node:
      if (!h->obj) return std::unexpected(AxError{platform::kAxErrorInvalidElement});
      return state_->read_node(*h, attribute);
  }
  return std::unexpected(AxError{platform::kAxErrorFailure});
}

std::expected<Element, AxError> Accessibility::element_at(double x, double y, platform::Millis timeout) {
  // Only the topmost window at the point is looked into: never through it to another app.
  std::optional<AxContext::Hit> hit;
  if (state_->ctx.window_at) hit = state_->ctx.window_at(x, y);
  if (!hit || hit->pid <= 0) return std::unexpected(AxError{platform::kAxErrorNoValue});
  if (hit->pid == state_->own) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
  std::lock_guard lock(g_mu);
  if (!state_->init()) return std::unexpected(AxError{platform::kAxErrorApiDisabled});
  state_->set_timeout(timeout);
  std::optional<AxError> err;
  std::vector<Obj> wins;
  {
    Obj app = state_->app_of(hit->pid);
    if (!app) return std::unexpected(AxError{platform::kAxErrorCannotComplete});
    wins = state_->windows_of(app.get(), err);
  }
  // The app's window under the point, the one titled as the X window first, and the point in the
  // coordinates that window's elements answer in.
  Obj at;
  AxPoint p{x, y};
  for (int pass = 0; pass < 2 && !at; ++pass) {
    for (Obj& w : wins) {
      GErrorSlot error;
      if (pass == 0) {
        const std::string name = take(atspi_accessible_get_name(w.get(), error.out()));
        if (error) continue;
        if (name != hit->title) continue;
      }
      const std::optional<AxPoint> local = state_->point_in_window(w.get(), hit->bounds, x, y);
      if (!local) continue;
      if (state_->contains(w.get(), *local) && has_state(w.get(), ATSPI_STATE_SHOWING)) {
        at = std::move(w);
        p = *local;
        break;
      }
    }
  }
  wins.clear();
  if (!at) return std::unexpected(err ? *err : AxError{platform::kAxErrorNoValue});
  // The toolkit's own lookup, then, where it stops at an element with children (a tab container
  // whose pages lie outside its tabs' extents), a search of those children by their extents.
  for (int round = 0; round < kMaxHitDepth; ++round) {
    for (int depth = 0; depth < kMaxHitDepth; ++depth) {
      glibx::GObjectPtr<AtspiComponent> comp(atspi_accessible_get_component_iface(at.get()));
      if (!comp) break;
      GErrorSlot error;
      Obj child(atspi_component_get_accessible_at_point(comp.get(), static_cast<gint>(p.x), static_cast<gint>(p.y),
                                                        p.type, error.out()));
      // A tab answers with its page wherever the point is: only a child that holds it counts.
      if (!child || child == at || !state_->contains(child.get(), p)) break;
      at = std::move(child);
    }
    Obj deeper = state_->descendant_at(at.get(), p);
    if (!deeper) break;
    at = std::move(deeper);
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
  return x->obj && x->obj == y->obj;
}

}  // namespace computer::x11
