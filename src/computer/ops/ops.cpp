#include "computer/ops/ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <unicode/uchar.h>

#include "computer/platform/utf16.h"
#include "computer/profile.h"
#include "util/text.h"

namespace computer::ops {

using platform::Element;
using platform::ReadFailure;
using platform::TextKind;
using platform::Toolkit;

namespace {

// A system number as a 64-bit float turned into an integer type: NaN 0, out of range the nearest
// end. Converting an out-of-range float directly would be undefined.
template <class I>
I saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<I>(v);
}

// A coordinate as the 32-bit float hit testing takes; one beyond the float range would make the
// conversion undefined, so it is held at the largest float first (it then hits nothing).
float to_float(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

bool is_value_role(Role role) { return std::find(kValueRoles.begin(), kValueRoles.end(), role) != kValueRoles.end(); }

std::string collapse_white_space(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  bool gap = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_char(s, i);
    if (text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

// A window of the desktop's own that is small enough to hide nothing.
bool small_overlay(const WindowInfo& w) {
  return platform::is_system(w.kind) && w.bounds.width <= kOverlaySide && w.bounds.height <= kOverlaySide;
}

// The apps of the windows' processes, each looked up once per call.
class AppCache {
 public:
  explicit AppCache(Desktop& d) : d_(d) {}
  const std::optional<RunningApp>& of(Pid pid) {
    auto it = apps_.find(pid);
    if (it == apps_.end()) it = apps_.emplace(pid, app_by_pid(d_, pid)).first;
    return it->second;
  }

 private:
  Desktop& d_;
  std::map<Pid, std::optional<RunningApp>> apps_;
};

bool is_no_focus_error(ReadFailure e) { return e == ReadFailure::Unset || e == ReadFailure::Unsupported; }

// Toolkit of the process behind the focused element.
Toolkit toolkit_of(Desktop& d, const Element& focused, std::optional<Pid> pid) {
  if (pid) {
    const std::optional<platform::Process> p = d.process(*pid);
    bool web = false;
    if (p) {
      const std::string exe = text::to_lower(p->exe_path);
      if (exe.find("java") != std::string::npos || exe.find("/jre") != std::string::npos ||
          exe.find("jdk") != std::string::npos) {
        return Toolkit::Java;
      }
      if (!p->bundle_path.empty()) {
        const std::string frameworks = p->bundle_path + "/Contents/Frameworks/";
        web = d.path_exists(frameworks + "Electron Framework.framework") ||
              d.path_exists(frameworks + "Chromium Embedded Framework.framework");
      }
    }
    if (web) return Toolkit::Web;
    if (d.web_engine(d.application(*pid), platform::kAppReadTimeout).value_or(false)) return Toolkit::Web;
  }
  Element at = focused;
  for (int looked = 1;; ++looked) {
    if (d.role(at, platform::kReadTimeout) == Role::WebArea) return Toolkit::Web;
    if (looked >= kWebAreaDepth) return Toolkit::Native;
    auto parent = d.parent(at, platform::kReadTimeout);
    if (!parent) return Toolkit::Native;
    at = *parent;
  }
}

}  // namespace

RunningApp macro_editor_app() { return RunningApp{"office:vbe", "Visual Basic Editor"}; }

// ---- apps ----------------------------------------------------------------------------------------

std::optional<RunningApp> running_app(const platform::Process& process) {
  if (!process.app_id) return std::nullopt;
  return RunningApp{*process.app_id, process.name.value_or(*process.app_id), process.claimed_id.value_or("")};
}

std::optional<RunningApp> app_by_pid(Desktop& d, Pid pid) {
  auto p = d.process(pid);
  if (!p || p->terminated) return std::nullopt;
  return running_app(*p);
}

std::optional<Pid> find_running_app(Desktop& d, std::string_view id) {
  for (const auto& p : d.processes())
    if (p.app_id && *p.app_id == id && !p.terminated) return p.pid;
  return std::nullopt;
}

bool activate_app(Desktop& d, std::string_view id) {
  auto pid = find_running_app(d, id);
  if (!pid || !d.process(*pid)) return false;
  return d.activate(*pid);
}

std::optional<RunningApp> frontmost_app(Desktop& d) {
  auto pid = d.frontmost_pid();
  if (!pid) return std::nullopt;
  return app_by_pid(d, *pid);
}

// ---- windows and displays ------------------------------------------------------------------------

std::optional<WindowInfo> window_info(const platform::WindowRecord& r) {
  if (!r.bounds || !r.pid || !r.kind) return std::nullopt;
  if (r.alpha && *r.alpha < 0.01) return std::nullopt;
  WindowInfo w;
  w.owner = r.owner.value_or("");
  w.name = r.title.value_or("");
  w.kind = *r.kind;
  w.bounds = *r.bounds;
  w.number = r.number ? saturate<std::uint32_t>(*r.number) : 0;
  w.pid = saturate<Pid>(*r.pid);
  w.unread = r.unread;
  return w;
}

std::vector<WindowInfo> window_list(Desktop& d) {
  std::vector<WindowInfo> out;
  for (const auto& r : d.windows())
    if (auto w = window_info(r)) out.push_back(std::move(*w));
  return out;
}

std::optional<std::vector<WindowInfo>> window_listing(Desktop& d) {
  auto records = d.listing();
  if (!records) return std::nullopt;
  std::vector<WindowInfo> out;
  for (const auto& r : *records)
    if (auto w = window_info(r)) out.push_back(std::move(*w));
  return out;
}

std::vector<Rect> own_window_rects(Desktop& d) {
  const Pid own = d.own_pid();
  std::vector<Rect> out;
  for (const auto& w : window_list(d))
    if (w.pid == own) out.push_back(w.bounds);
  return out;
}

std::vector<Rect> display_bounds(Desktop& d) {
  std::vector<Rect> out;
  for (const auto& disp : d.displays()) out.push_back(disp.bounds);
  return out;
}

bool contains_point(const Rect& b, double x, double y) {
  return x >= b.x && y >= b.y && x < b.x + b.width && y < b.y + b.height;
}

bool rect_within(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && outer.x + outer.width + 1 >= inner.x + inner.width &&
         outer.y + outer.height + 1 >= inner.y + inner.height;
}

bool covers_display(const WindowInfo& w, std::span<const Rect> displays, Pid own_pid) {
  if (w.pid == own_pid || (w.kind != WindowKind::Floating && w.kind != WindowKind::Menu)) return false;
  for (const Rect& r : displays) {
    if (std::abs(w.bounds.x - r.x) <= 1 && std::abs(w.bounds.y - r.y) <= 1 &&
        std::abs((w.bounds.x + w.bounds.width) - (r.x + r.width)) <= 1 &&
        std::abs((w.bounds.y + w.bounds.height) - (r.y + r.height)) <= 1) {
      return true;
    }
  }
  return false;
}

PointTarget target_at(Desktop& d, double x, double y) {
  const std::optional<std::vector<WindowInfo>> listing = window_listing(d);
  if (!listing) return {PointTarget::Kind::Unknown, std::nullopt};
  const std::vector<WindowInfo>& windows = *listing;
  const Pid own = d.own_pid();
  // Fetched at most once, and only when a window needs them.
  std::optional<std::vector<Rect>> displays;
  std::optional<std::optional<ElementInfo>> element;
  AppCache apps(d);
  for (const WindowInfo& w : windows) {
    if (!contains_point(w.bounds, x, y)) continue;
    if (w.pid == own) return {PointTarget::Kind::Own, std::nullopt};
    if (platform::is_system(w.kind)) {
      if (w.kind == WindowKind::Panel) return {PointTarget::Kind::MenuBar, std::nullopt};
      if (w.kind == WindowKind::SystemOverlay && small_overlay(w)) continue;
      return {PointTarget::Kind::Nothing, std::nullopt};
    }
    if (!displays) displays = display_bounds(d);
    if (covers_display(w, *displays, own)) {
      if (!element) element = element_at(d, x, y);
      const std::optional<RunningApp>& owner = apps.of(w.pid);
      // An overlay over the whole display is looked through when what is under the point belongs
      // to another app.
      if (*element && (*element)->app && owner && (*element)->app->id != owner->id) continue;
    }
    if (is_macro_editor_title(w.name)) return {PointTarget::Kind::App, macro_editor_app()};
    const std::optional<RunningApp>& app = apps.of(w.pid);
    if (!app) return {PointTarget::Kind::Nothing, std::nullopt};
    return {w.kind == WindowKind::Menu ? PointTarget::Kind::Menu : PointTarget::Kind::App, app};
  }
  return {PointTarget::Kind::Nothing, std::nullopt};
}

std::optional<std::uint32_t> app_window(Desktop& d, std::string_view id) {
  auto pid = find_running_app(d, id);
  if (!pid) return std::nullopt;
  const auto windows = window_listing(d);
  if (!windows) return std::nullopt;
  for (const auto& w : *windows)
    if (w.pid == *pid && w.kind == WindowKind::Normal) return w.number;
  return std::nullopt;
}

std::optional<std::uint32_t> window_at(Desktop& d, double x, double y) {
  const auto windows = window_listing(d);
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (!contains_point(w.bounds, x, y) || small_overlay(w)) continue;
    return w.number;
  }
  return std::nullopt;
}

bool panel_inside_app(Desktop& d, const std::vector<RunningApp>& session_apps) {
  const std::optional<std::vector<WindowInfo>> listing = window_listing(d);
  if (!listing) return false;
  const std::vector<WindowInfo>& windows = *listing;
  AppCache apps(d);
  auto is_session_app = [&](const std::optional<RunningApp>& a) {
    return a &&
           std::any_of(session_apps.begin(), session_apps.end(), [&](const RunningApp& s) { return s.id == a->id; });
  };
  std::vector<Rect> frames;
  for (const auto& w : windows)
    if (w.kind == WindowKind::Normal && is_session_app(apps.of(w.pid))) frames.push_back(w.bounds);
  for (const auto& w : windows) {
    const auto& app = apps.of(w.pid);
    if (!app || !profile::is_panel_service(d.profile(), app->id)) continue;
    if (std::none_of(frames.begin(), frames.end(), [&](const Rect& f) { return rect_within(w.bounds, f); }))
      return false;
  }
  return true;
}

bool menu_open(Desktop& d) { return menu_state(d) != MenuState::Closed; }

MenuState menu_state(Desktop& d) {
  // A pop-up that calls itself a menu and could not be read may be one: unknown, unless something
  // shows a menu open for certain.
  bool unread = false;
  const std::optional<std::vector<WindowInfo>> windows = window_listing(d);
  // No list made now: nothing can say what windows are up, so not that none is a menu.
  if (!windows) return MenuState::Unknown;
  for (const auto& w : *windows) {
    if (w.kind != WindowKind::Menu) continue;
    if (!w.unread) return MenuState::Open;
    unread = true;
  }
  // Another program holds the keyboard or the pointer: whatever is posted goes to it, as into an
  // open menu (a menu drawn inside its window holds both while it is up, and no window shows it).
  if (d.foreign_grab()) return MenuState::Open;
  if (unread) return MenuState::Unknown;
  auto pid = d.frontmost_pid();
  if (!pid) return MenuState::Closed;
  const Element app = d.application(*pid);
  // A menu bar, its items or an item's state that could not be read leave it unknown: only an
  // app that says it has no menu bar, or whose items all say they are not selected, has none
  // open. An app that offers no accessibility at all has no menu bar to read (its menus are
  // still seen as windows).
  const auto unknown_unless_none = [](ReadFailure e) {
    return is_no_focus_error(e) || e == ReadFailure::Inaccessible ? MenuState::Closed : MenuState::Unknown;
  };
  const auto bar_state = [&] {
    auto bar = d.menu_bar(app, platform::kAppReadTimeout);
    if (!bar) return unknown_unless_none(bar.error());
    auto items = d.children(*bar, platform::kAppReadTimeout);
    if (!items) return unknown_unless_none(items.error());
    MenuState state = MenuState::Closed;
    for (const Element& item : *items) {
      auto selected = d.selected(item, platform::kAppReadTimeout);
      if (!selected) {
        if (unknown_unless_none(selected.error()) == MenuState::Unknown) state = MenuState::Unknown;
        continue;
      }
      if (*selected) return MenuState::Open;
    }
    return state;
  };
  const MenuState state = bar_state();
  if (state == MenuState::Open) return state;
  // A web page's own open menu, which no window says is one.
  auto page = d.document_menu(app, platform::kAppReadTimeout);
  if (page && *page) return MenuState::Open;
  if (!page && unknown_unless_none(page.error()) == MenuState::Unknown) return MenuState::Unknown;
  return state;
}

// A desktop that cannot tell is taken as locked: nothing is done on a screen that may be.
bool screen_locked(Desktop& d) { return d.screen_locked().value_or(true); }

platform::Point pointer_location(Desktop& d) { return d.pointer(); }

std::optional<std::int64_t> reserved_query() { return std::nullopt; }

// ---- the clipboard -------------------------------------------------------------------------------

std::int64_t clipboard_change_count(Desktop& d) { return d.clipboard_change_count(); }

ClipboardState clipboard(Desktop& d) {
  platform::ClipboardContents c = d.clipboard();
  ClipboardState out;
  out.change_count = c.change_count;
  out.concealed = std::any_of(c.types.begin(), c.types.end(), [](const std::string& t) {
    return std::find(kConcealedTypes.begin(), kConcealedTypes.end(), t) != kConcealedTypes.end();
  });
  if (c.text) out.text = std::string(text::prefix_chars(text::decode_lossy(*c.text), kMaxClipboardChars));
  return out;
}

// ---- accessibility -------------------------------------------------------------------------------

std::optional<std::string> element_label(Desktop& d, const Element& element, Role role, Role subrole,
                                         bool* unanswered) {
  if (role == kSecureRole || subrole == kSecureRole) return std::nullopt;
  for (TextKind kind : {TextKind::Title, TextKind::Description, TextKind::Value, TextKind::Help}) {
    if (kind == TextKind::Value && is_value_role(role)) continue;
    auto read = d.text(element, kind, platform::kReadTimeout);
    if (!read) {
      if (read.error() == ReadFailure::Unanswered && unanswered) *unanswered = true;
      continue;
    }
    std::string label = collapse_white_space(*read);
    if (!label.empty() && text::count_chars(label) <= kMaxLabelChars) return label;
  }
  return std::nullopt;
}

std::optional<ElementInfo> element_at(Desktop& d, double x, double y) {
  auto hit = d.element_at(to_float(x), to_float(y), platform::kReadTimeout);
  if (!hit) return std::nullopt;
  const Element& el = *hit;
  ElementInfo info;
  // A role or label read that did not answer (a time-out, a busy app) leaves the element unknown,
  // judged as the most careful level: no role or a missing label would pass for a harmless
  // element.
  auto role = d.role(el, platform::kReadTimeout);
  if (!role && role.error() == ReadFailure::Unanswered) return std::nullopt;
  info.role = role.value_or(Role::Absent);
  info.subrole = d.subrole(el, platform::kReadTimeout).value_or(Role::Absent);
  auto window = d.window_of(el, platform::kReadTimeout);
  if (window && is_macro_editor_title(d.text(*window, TextKind::Title, platform::kReadTimeout).value_or(""))) {
    info.app = macro_editor_app();
  } else if (auto pid = d.element_pid(el)) {
    info.app = app_by_pid(d, *pid);
  }
  bool unanswered = false;
  info.label = element_label(d, el, info.role, info.subrole, &unanswered);
  if (unanswered) return std::nullopt;
  return info;
}

std::optional<ElementInfo> element_at_point(Desktop& d, double x, double y) { return element_at(d, x, y); }

namespace {

// The app and the element that have the keyboard focus, each absent where there is none; the
// failure when the focus could not be told (Inaccessible: the app in front offers no
// accessibility at all).
struct Focused {
  std::optional<Element> app;
  std::optional<Element> element;
};

std::expected<Focused, ReadFailure> read_focus(Desktop& d) {
  Focused f;
  auto app = d.focused_app(platform::kReadTimeout);
  if (!app) {
    if (is_no_focus_error(app.error())) return f;
    return std::unexpected(app.error());
  }
  f.app = *app;
  auto element = d.focused_element(platform::kReadTimeout);
  if (!element) {
    if (is_no_focus_error(element.error())) return f;
    return std::unexpected(element.error());
  }
  f.element = *element;
  return f;
}

// The focused element's role and subrole, Absent where it has none; false when a read did not
// answer: no role would pass for an element that takes no text, and a secure field's rules would
// be skipped.
bool read_roles(Desktop& d, const Element& el, Role& role, Role& subrole) {
  for (auto [question, into] : {std::pair{&Desktop::role, &role}, std::pair{&Desktop::subrole, &subrole}}) {
    auto read = (d.*question)(el, platform::kReadTimeout);
    if (!read && !is_no_focus_error(read.error())) return false;
    *into = read.value_or(Role::Absent);
  }
  return true;
}

}  // namespace

std::optional<FocusInfo> focused_element(Desktop& d) {
  // An app that offers no accessibility still takes the keys: where they would go is unknown.
  const auto focus = read_focus(d);
  if (!focus) return std::nullopt;
  FocusInfo info;
  if (!focus->app) return info;
  const Element app_el = *focus->app;
  if (auto pid = d.element_pid(app_el)) info.app = app_by_pid(d, *pid);

  if (focus->element) {
    const Element el = *focus->element;
    const std::optional<Pid> pid = d.element_pid(el);
    info.toolkit = toolkit_of(d, el, pid);
    if (!read_roles(d, el, info.role, info.subrole)) return std::nullopt;
    info.label = element_label(d, el, info.role, info.subrole);
    if (pid) info.element_app = app_by_pid(d, *pid);
    if (is_value_role(info.role) && info.role != kSecureRole && info.subrole != kSecureRole) {
      if (auto v = d.text(el, TextKind::Value, platform::kReadTimeout)) {
        info.value = std::string(text::prefix_chars(text::decode_lossy(*v), kMaxValueChars));
      }
      if (auto r = d.selected_range(el, platform::kReadTimeout); r && r->location >= 0 && r->length >= 0)
        info.selection = *r;
    }
  }

  // The focused window and its default button are read by walks of the app's elements: one cut
  // short (a slow or large app) leaves the focus, or its default button, unknown, never "none".
  auto window = d.focused_window(app_el, platform::kReadTimeout);
  if (!window && !is_no_focus_error(window.error())) return std::nullopt;
  if (window) {
    auto title = d.text(*window, TextKind::Title, platform::kReadTimeout);
    if (!title && title.error() == ReadFailure::Unanswered) return std::nullopt;
    if (title && is_macro_editor_title(*title)) info.element_app = macro_editor_app();
    auto button = d.default_button(*window, platform::kReadTimeout);
    if (!button && !is_no_focus_error(button.error())) info.default_button_unknown = true;
    if (button) {
      bool unanswered = false;
      info.default_button = element_label(d, *button, Role::Button, Role::Absent, &unanswered);
      if (unanswered) info.default_button_unknown = true;
    }
  }
  return info;
}

std::expected<FocusRoles, FocusGap> focused_roles(Desktop& d) {
  const auto focus = read_focus(d);
  if (!focus) {
    // Nothing of an app that offers no accessibility can be read, so no role of it is missing.
    if (focus.error() == ReadFailure::Inaccessible) return FocusRoles{};
    return std::unexpected(FocusGap::Focus);
  }
  FocusRoles roles;
  if (!focus->element) return roles;
  if (!read_roles(d, *focus->element, roles.role, roles.subrole)) return std::unexpected(FocusGap::Roles);
  return roles;
}

// ---- words ---------------------------------------------------------------------------------------

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string> words_of(std::string_view s) {
  const std::string lower = text::to_lower(s);
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < lower.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_char(lower, i);
    if (is_alnum(c)) {
      word.append(lower, start, i - start);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

PhraseWords phrase_words(std::span<const std::string_view> phrases) {
  PhraseWords out;
  out.reserve(phrases.size());
  for (std::string_view p : phrases) out.push_back(words_of(p));
  return out;
}

bool has_phrase(std::string_view text_in, const PhraseWords& phrases) {
  const std::vector<std::string> words = words_of(text_in);
  for (const auto& p : phrases) {
    if (p.empty() || p.size() > words.size()) continue;
    if (std::search(words.begin(), words.end(), p.begin(), p.end()) != words.end()) return true;
  }
  return false;
}

bool has_phrase(std::string_view text_in, std::span<const std::string_view> phrases) {
  return has_phrase(text_in, phrase_words(phrases));
}

bool is_macro_editor_title(std::string_view title) {
  static constexpr std::array<std::string_view, 2> kPhrases = {"visual basic", "visual basic for applications"};
  static const PhraseWords kWords = phrase_words(kPhrases);
  if (has_phrase(title, kWords)) return true;
  const std::vector<std::string> w = words_of(title);
  if (w.size() == 1) {
    static constexpr std::array<std::string_view, 5> kOne = {"macro", "makro", "makra", "macros", "makros"};
    return std::find(kOne.begin(), kOne.end(), w[0]) != kOne.end();
  }
  return w.size() == 2 && w[0] == "macro" && w[1] == "s";
}

// ---- text positions ------------------------------------------------------------------------------

SelectionParts selection_parts(std::string_view value, platform::TextRange selection) {
  const auto len = static_cast<std::int64_t>(platform::utf16_length(value));
  const std::int64_t start = std::clamp<std::int64_t>(selection.location, 0, len);
  // The end is clamped on its own: location + length may not even be representable.
  const std::int64_t room = len - start;
  const std::int64_t end = start + std::clamp<std::int64_t>(selection.length, 0, room);
  const std::size_t a = platform::utf16_floor(value, static_cast<std::size_t>(start));
  const std::size_t b = std::max(a, platform::utf16_ceil(value, static_cast<std::size_t>(end)));
  return {value.substr(0, a), value.substr(a, b - a), value.substr(b)};
}

std::string cursor_text(platform::Point p, const Rect& display, std::uint32_t shot_width, std::uint32_t shot_height) {
  static constexpr std::string_view kOutside = "The pointer is outside the screenshot.";
  const double sy = (p.y - display.y) * shot_height / display.height;
  // Every comparison below fails for NaN, so "inside" has to be shown, not assumed.
  if (!(sy < static_cast<double>(shot_height))) return std::string(kOutside);
  const double sx = (p.x - display.x) * shot_width / display.width;
  if (!(sx < static_cast<double>(shot_width)) || !(sx >= 0) || !(sy >= 0)) return std::string(kOutside);
  // Both lie in [0, 2^32) here, so the conversion is defined.
  const auto x = static_cast<std::int64_t>(std::round(sx));
  const auto y = static_cast<std::int64_t>(std::round(sy));
  return "The pointer is at (" + std::to_string(x) + ", " + std::to_string(y) + ").";
}

}  // namespace computer::ops
