#include "computer/x11/x11_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "computer/profile.h"
#include "computer/x11/app_ids.h"
#include "computer/x11/atspi.h"
#include "computer/x11/capture.h"
#include "computer/x11/clipboard.h"
#include "computer/x11/connection.h"
#include "computer/x11/displays.h"
#include "computer/x11/popups.h"
#include "computer/x11/posting.h"
#include "computer/x11/properties.h"
#include "computer/x11/window_list.h"
#include "computer/x11/x11_input.h"
#include "util/sys.h"
#include "util/sys_calls.h"

namespace computer::x11 {

using platform::Canvas;
using platform::Element;

// The main connection and what runs on it (window list, posting, capture), all under `mu`; the
// clipboard and accessibility have connections of their own. Members go in reverse order, so
// nothing outlives the connection it runs on.
struct X11Desktop::Impl {
  X11Options options;
  Pid own = 0;

  // Timed: an accessibility read waits for it only until its deadline.
  std::timed_mutex mu;
  std::unique_ptr<Connection> conn;
  bool has_randr = false;
  Atoms atoms;
  std::optional<WindowList> windows;
  std::optional<Poster> poster;
  std::optional<ScreenCapture> capture;

  std::unique_ptr<ClipboardReader> clipboard;
  std::unique_ptr<Accessibility> ax;

  // What the accessibility reads told of pop-ups that may be tooltips (popups.h).
  PopupReads popup_reads;

  ::Display* dpy() const { return conn->get(); }

  // The window list. Pop-ups that may be tooltips are settled by earlier reads only, or, given
  // `reads` (a call's time for them), by reading their apps within it. Takes `mu` itself, and
  // lets go of it before any app is read; given `reads`, it waits for `mu` only that long too, and
  // is none when it could not take it.
  std::optional<std::vector<Listed>> listed(std::map<Pid, platform::Process>* apps = nullptr,
                                            std::optional<platform::Millis> reads = std::nullopt) {
    std::vector<Listed> out;
    {
      std::unique_lock lock(mu, std::defer_lock);
      if (!reads)
        lock.lock();
      else if (!lock.try_lock_for(*reads))
        return std::nullopt;
      out = windows->list();
      if (apps) *apps = windows->apps();
    }
    if (reads)
      popup_reads.settle(out, *ax, *reads);
    else
      popup_reads.apply(out);
    return out;
  }

  static std::vector<platform::WindowRecord> records(const std::vector<Listed>& listed) {
    std::vector<platform::WindowRecord> out;
    for (const auto& l : listed) {
      if (!l.listed) continue;
      platform::WindowRecord r;
      r.number = static_cast<double>(l.client);
      r.pid = static_cast<double>(l.pid);
      r.kind = l.kind;
      r.alpha = l.alpha;
      r.bounds = l.bounds.rect();
      r.title = l.title;
      r.owner = l.app ? l.app->name : l.cls.klass;
      r.unread = l.unread && l.kind == platform::WindowKind::Menu;
      out.push_back(std::move(r));
    }
    return out;
  }
};

// ---- construction --------------------------------------------------------------------------------

std::string unsupported_reason(const std::string& display) {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((type && std::string_view(type) == "wayland") || (wayland && *wayland)) return "wayland";
  const char* env = std::getenv("DISPLAY");
  if (display.empty() && (!env || !*env)) return "no_x11";
  auto conn = Connection::open(display);
  if (!conn) return "no_x11";
  ::Display* dpy = conn->get();
  int ev = 0, err = 0, maj = 0, min = 0, opcode = 0;
  bool ok =
      XTestQueryExtension(dpy, &ev, &err, &maj, &min) && XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err);
  if (ok) {
    int xi_major = 2, xi_minor = 2;
    ok = XIQueryVersion(dpy, &xi_major, &xi_minor) == Success && (xi_major > 2 || (xi_major == 2 && xi_minor >= 2));
  }
  return ok ? std::string() : std::string("no_x11");
}

std::unique_ptr<X11Desktop> X11Desktop::open(X11Options options) {
  if (!unsupported_reason(options.display).empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  Impl& m = *impl;
  m.options = options;
  m.own = options.own_pid ? options.own_pid : static_cast<Pid>(getpid());
  m.conn = Connection::open(options.display);
  m.clipboard = ClipboardReader::open(options.display);
  if (!m.conn || !m.clipboard) return nullptr;
  ::Display* dpy = m.dpy();
  int ev = 0, err = 0, maj = 0, min = 0;
  const bool has_xres =
      XResQueryExtension(dpy, &ev, &err) && XResQueryVersion(dpy, &maj, &min) && (maj > 1 || (maj == 1 && min >= 2));
  const bool has_shm = XShmQueryExtension(dpy);
  m.has_randr = XRRQueryExtension(dpy, &ev, &err) && XRRQueryVersion(dpy, &maj, &min) && (maj > 1 || min >= 5);
  m.atoms = Atoms::intern(dpy);
  m.windows.emplace(dpy, m.atoms, has_xres, m.own,
                    DesktopIndex::scan(options.desktop_folders.value_or(DesktopIndex::default_folders())));
  m.poster.emplace(dpy);
  m.capture.emplace(*m.conn, has_shm);
  if (!m.options.lock) m.options.lock = default_lock_source(options.display);
  auto* raw = impl.get();
  ScreenContext ctx;
  // Both wait for the main connection (which a screenshot may hold) only until the read's
  // deadline.
  ctx.frontmost = [raw](ScreenContext::Deadline d) -> platform::Read<Pid> {
    std::unique_lock lock(raw->mu, d);
    if (!lock.owns_lock()) return std::unexpected(platform::ReadFailure::Unanswered);
    const std::optional<Pid> pid = raw->windows->frontmost();
    if (!pid) return std::unexpected(platform::ReadFailure::Unset);
    return *pid;
  };
  ctx.window_at = [raw](double x, double y, ScreenContext::Deadline d) -> platform::Read<ScreenContext::Hit> {
    std::unique_lock lock(raw->mu, d);
    if (!lock.owns_lock()) return std::unexpected(platform::ReadFailure::Unanswered);
    for (const auto& l : raw->windows->list(WindowList::Popups::Unsettled)) {
      if (x < l.bounds.x || y < l.bounds.y || x >= l.bounds.x + l.bounds.w || y >= l.bounds.y + l.bounds.h) continue;
      if (!l.client) break;
      return ScreenContext::Hit{l.pid, l.title, l.bounds.rect()};
    }
    return std::unexpected(platform::ReadFailure::Unset);
  };
  m.ax = std::make_unique<Accessibility>(std::move(ctx), m.own);
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(impl)));
}

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Desktop::~X11Desktop() = default;

// ---- the seam ------------------------------------------------------------------------------------

Pid X11Desktop::own_pid() const { return impl_->own; }

const profile::PlatformProfile& X11Desktop::profile() const { return profile::linux_profile(); }

std::vector<platform::Process> X11Desktop::processes() {
  std::lock_guard lock(impl_->mu);
  std::vector<platform::Process> out;
  for (auto& [pid, p] : impl_->windows->apps()) out.push_back(std::move(p));
  return out;
}

std::optional<platform::Process> X11Desktop::process(Pid pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  auto apps = impl_->windows->apps();
  if (auto it = apps.find(pid); it != apps.end()) return it->second;
  if (!sys::stat("/proc/" + std::to_string(pid))) return std::nullopt;
  // A process without windows has no class, so no app.
  platform::Process p = WindowList::process_for(pid, std::nullopt);
  p.regular = false;
  return p;
}

std::optional<Pid> X11Desktop::frontmost_pid() {
  std::lock_guard lock(impl_->mu);
  return impl_->windows->frontmost();
}

bool X11Desktop::activate(Pid pid) {
  std::lock_guard lock(impl_->mu);
  const std::optional<Window> target = impl_->windows->activation_target(pid);
  if (!target) return false;
  impl_->windows->activate(*target);
  return true;
}

bool X11Desktop::path_exists(const std::string& path) { return sys::stat(path).has_value(); }

std::vector<platform::WindowRecord> X11Desktop::windows() { return Impl::records(*impl_->listed()); }

std::optional<std::vector<platform::WindowRecord>> X11Desktop::settled_windows(platform::Millis timeout) {
  const auto listed = impl_->listed(nullptr, timeout);
  if (!listed) return std::nullopt;
  return Impl::records(*listed);
}

bool X11Desktop::foreign_grab() {
  std::lock_guard lock(impl_->mu);
  return impl_->windows->foreign_grab(impl_->poster->holds_button());
}

std::vector<platform::Display> X11Desktop::displays() {
  std::lock_guard lock(impl_->mu);
  return read_displays(impl_->dpy(), impl_->has_randr);
}

platform::Point X11Desktop::pointer() {
  std::lock_guard lock(impl_->mu);
  ::Display* dpy = impl_->dpy();
  Window r = 0, c = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &rx, &ry, &wx, &wy, &mask);
  return {static_cast<double>(rx), static_cast<double>(ry)};
}

std::optional<bool> X11Desktop::screen_locked() { return impl_->options.lock ? impl_->options.lock() : std::nullopt; }

platform::Permissions X11Desktop::permissions() {
  // X11 asks no permission to capture or post; accessibility needs the accessibility bus.
  return platform::Permissions{impl_->ax->available(), true};
}

void X11Desktop::request_permission(std::string_view) {}

platform::Read<Element> X11Desktop::focused_app(platform::Millis timeout) { return impl_->ax->focused_app(timeout); }
platform::Read<Element> X11Desktop::focused_element(platform::Millis timeout) {
  return impl_->ax->focused_element(timeout);
}
platform::Read<Element> X11Desktop::element_at(float x, float y, platform::Millis timeout) {
  return impl_->ax->element_at(x, y, timeout);
}
Element X11Desktop::application(Pid pid, platform::Millis timeout) { return impl_->ax->application(pid, timeout); }
platform::Read<platform::Role> X11Desktop::role(const Element& element, platform::Millis timeout) {
  return impl_->ax->role(element, timeout);
}
platform::Read<platform::Role> X11Desktop::subrole(const Element& element, platform::Millis timeout) {
  return impl_->ax->subrole(element, timeout);
}
platform::Read<std::string> X11Desktop::text(const Element& element, platform::TextKind kind,
                                             platform::Millis timeout) {
  return impl_->ax->text(element, kind, timeout);
}
platform::Read<platform::TextRange> X11Desktop::selected_range(const Element& element, platform::Millis timeout) {
  return impl_->ax->selected_range(element, timeout);
}
platform::Read<bool> X11Desktop::selected(const Element& element, platform::Millis timeout) {
  return impl_->ax->selected(element, timeout);
}
platform::Read<std::vector<Element>> X11Desktop::children(const Element& element, platform::Millis timeout) {
  return impl_->ax->children(element, timeout);
}
platform::Read<Element> X11Desktop::parent(const Element& element, platform::Millis timeout) {
  return impl_->ax->parent(element, timeout);
}
platform::Read<Element> X11Desktop::window_of(const Element& element, platform::Millis timeout) {
  return impl_->ax->window_of(element, timeout);
}
platform::Read<Element> X11Desktop::default_button(const Element& window, platform::Millis timeout) {
  return impl_->ax->default_button(window, timeout);
}
platform::Read<Element> X11Desktop::focused_window(const Element& app, platform::Millis timeout) {
  return impl_->ax->focused_window(app, timeout);
}
platform::Read<Element> X11Desktop::menu_bar(const Element& app, platform::Millis timeout) {
  return impl_->ax->menu_bar(app, timeout);
}
platform::Read<bool> X11Desktop::document_menu(const Element& app, platform::Millis timeout) {
  return impl_->ax->document_menu(app, timeout);
}
platform::Read<bool> X11Desktop::web_engine(const Element& app, platform::Millis timeout) {
  return impl_->ax->web_engine(app, timeout);
}
std::optional<Pid> X11Desktop::element_pid(const Element& element) { return impl_->ax->element_pid(element); }
bool X11Desktop::same_element(const Element& a, const Element& b) { return impl_->ax->same_element(a, b); }

std::int64_t X11Desktop::clipboard_change_count() { return impl_->clipboard->change_count(); }
std::optional<std::int64_t> X11Desktop::primary_change_count() { return impl_->clipboard->primary_change_count(); }

platform::ClipboardContents X11Desktop::clipboard() { return impl_->clipboard->read(); }

bool X11Desktop::post_move(const platform::PointerMove& move) {
  std::lock_guard lock(impl_->mu);
  return impl_->poster->move(move);
}
bool X11Desktop::post_button(const platform::ButtonEvent& event) {
  std::lock_guard lock(impl_->mu);
  return impl_->poster->button(event);
}
bool X11Desktop::post_key(const platform::KeyEvent& event) {
  std::lock_guard lock(impl_->mu);
  return impl_->poster->key(event);
}
bool X11Desktop::post_text(std::string_view text) {
  std::lock_guard lock(impl_->mu);
  return impl_->poster->text(text);
}
bool X11Desktop::post_scroll(const platform::ScrollEvent& event) {
  std::lock_guard lock(impl_->mu);
  return impl_->poster->scroll(event);
}

std::unique_ptr<platform::InputTap> X11Desktop::open_input_tap() { return open_xi2_tap(impl_->options.display); }

bool X11Desktop::capture_supported() { return true; }

platform::Awaited<platform::ShareableContent> X11Desktop::shareable_content(platform::Millis) {
  Impl& m = *impl_;
  platform::ShareableContent content;
  {
    std::lock_guard lock(m.mu);
    content.displays = read_displays(m.dpy(), m.has_randr);
  }
  std::map<Pid, platform::Process> apps;
  const std::vector<Listed> listed = *m.listed(&apps);
  for (const auto& [pid, p] : apps)
    content.apps.push_back(platform::ShareableApp{pid, p.app_id.value_or(""), p.name.value_or("")});
  for (const auto& l : listed) {
    if (!l.listed || !l.client) continue;
    platform::ShareableWindow w;
    w.number = static_cast<std::uint32_t>(l.client);
    w.pid = l.pid;
    if (auto it = apps.find(l.pid); it != apps.end()) w.app_id = it->second.app_id.value_or("");
    w.kind = l.kind;
    w.frame = l.bounds.rect();
    content.windows.push_back(std::move(w));
  }
  return {true, std::move(content)};
}

platform::Awaited<Canvas> X11Desktop::capture(const platform::CaptureRequest& request, platform::Millis) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  std::optional<platform::Display> display;
  for (const auto& d : read_displays(m.dpy(), m.has_randr))
    if (d.id == request.display_id) display = d;
  if (!display) return {true, std::nullopt};
  IRect area{static_cast<int>(display->bounds.x), static_cast<int>(display->bounds.y),
             static_cast<int>(display->bounds.width), static_cast<int>(display->bounds.height)};
  if (request.source_rect) {
    const Rect& s = *request.source_rect;
    area = intersect(area, IRect{area.x + static_cast<int>(std::floor(s.x)), area.y + static_cast<int>(std::floor(s.y)),
                                 static_cast<int>(std::ceil(s.width)), static_cast<int>(std::ceil(s.height))});
  }
  if (area.empty()) return {true, std::nullopt};
  // Never this program's windows, nor the excepted ones.
  std::set<Pid> include;
  for (const auto& a : request.include_apps)
    if (a.pid != m.own && a.pid > 0) include.insert(a.pid);
  const std::set<std::uint32_t> except(request.except_windows.begin(), request.except_windows.end());
  const std::vector<IRect> visible = visible_parts(m.windows->list(WindowList::Popups::Unsettled), include, except, area);
  return {true, m.capture->grab(area, visible, request.shows_cursor)};
}

}  // namespace computer::x11
