#include "computer/x11/window_list.h"

#include <fcntl.h>

#include <algorithm>

#include <X11/Xatom.h>

#include "computer/x11/handles.h"
#include "computer/x11/popups.h"
#include "util/sys_calls.h"

namespace computer::x11 {

// A window's kind from its EWMH type: the first type of its list this back-end knows, as the list
// goes from the most to the least preferred. A dock or panel is the desktop's own; a menu is one
// only while it is up, drawn by its app outside the window manager (a managed window that calls
// itself a menu is a torn-off menu, an ordinary window). Every other pop-up drawn outside the
// window manager (tooltips, notifications, drag icons, combo lists, untyped ones) is its app's
// window kept above the others, until the grab says more (popups.h); one typed a utility window
// is a menu unless its app's read shows it is a search box (popups.h); a managed one is an app's
// normal window.
namespace {

// The first type of the list this back-end knows; empty when it knows none.
std::string_view first_known_type(const std::vector<std::string>& types) {
  const auto known = std::find_if(types.begin(), types.end(), [](const std::string& t) { return t != "other"; });
  return known == types.end() ? std::string_view{} : std::string_view(*known);
}

}  // namespace

TypedKind kind_of(const std::vector<std::string>& types, bool override_redirect) {
  using platform::WindowKind;
  const std::string_view type = first_known_type(types);
  if (type == "_NET_WM_WINDOW_TYPE_DOCK") return {WindowKind::Panel};
  if (!override_redirect) return {};
  if (type == "_NET_WM_WINDOW_TYPE_POPUP_MENU" || type == "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")
    return {WindowKind::Menu};
  if (type == "_NET_WM_WINDOW_TYPE_MENU") return {WindowKind::Menu, true};
  if (type == "_NET_WM_WINDOW_TYPE_UTILITY") return {WindowKind::Menu, false, true};
  return {WindowKind::Floating};
}

WindowList::WindowList(::Display* dpy, const Atoms& atoms, bool has_xres, Pid own, DesktopIndex desktops)
    : dpy_(dpy),
      root_(DefaultRootWindow(dpy)),
      atoms_(atoms),
      has_xres_(has_xres),
      own_(own),
      desktops_(std::move(desktops)),
      grabs_(std::make_unique<GrabProbe>(dpy)),
      toolkits_(std::make_unique<ToolkitCache>()) {}

WindowList::~WindowList() = default;

Pid WindowList::pid_of(Window w, bool* from_server) {
  if (from_server) *from_server = false;
  if (has_xres_) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    if (const ClientIds ids = query_client_ids(dpy_, spec)) {
      Pid pid = 0;
      for (long i = 0; i < ids.get().count; ++i) {
        const pid_t p = XResGetClientPid(&ids.get().values[i]);
        if (p > 0) pid = static_cast<Pid>(p);
      }
      if (pid > 0) {
        if (from_server) *from_server = true;
        return pid;
      }
    }
  }
  if (auto p = prop_card(dpy_, w, atoms_.NET_WM_PID, XA_CARDINAL); p && *p > 0 && *p < 0x7fffffff)
    return static_cast<Pid>(*p);
  return 0;
}

const WindowList::ClientInfo& WindowList::client_info(Window w) {
  const auto now = std::chrono::steady_clock::now();
  auto it = client_cache_.find(w);
  if (it != client_cache_.end() && now - it->second.read < kClientInfoLife) return it->second;
  if (client_cache_.size() > 4096) client_cache_.clear();
  ClientInfo info;
  bool from_server = false;
  info.pid = pid_of(w, &from_server);
  info.pid_from_server = from_server;
  info.cls = class_of(w);
  // A pid the server did not give (no resource extension, a client from another machine) is the
  // client's own word (_NET_WM_PID): nothing is taken from that process.
  if (info.pid == own_) {
    info.app = AppIdentity{std::string(kOwnAppId), std::string(kOwnAppName)};
  } else if (info.pid > 0) {
    info.app = identify(info.cls, from_server ? process_facts(info.pid) : ProcessFacts{}, desktops_);
    // The class's word beside the app, for the rules it can only make stricter.
    if (auto claim = claimed_identity(info.cls, desktops_); claim && info.app && claim->id != info.app->id)
      info.claimed_id = claim->id;
  }
  info.read = now;
  return client_cache_[w] = std::move(info);
}

std::string WindowList::title_of(Window w) {
  std::string t = prop_text(dpy_, w, atoms_.NET_WM_NAME, atoms_.UTF8_STRING);
  if (t.empty()) t = prop_text(dpy_, w, XA_WM_NAME, AnyPropertyType);
  return t;
}

WindowClass WindowList::class_of(Window w) {
  WindowClass c;
  XClassHint hint{};
  if (XGetClassHint(dpy_, w, &hint)) {
    XPtr<char> name(hint.res_name), klass(hint.res_class);
    if (name) c.instance = name.get();
    if (klass) c.klass = klass.get();
  }
  c.gtk_application_id = prop_text(dpy_, w, atoms_.GTK_APPLICATION_ID, atoms_.UTF8_STRING);
  return c;
}

std::vector<std::string> WindowList::window_types(Window w) {
  std::vector<std::string> out;
  for (unsigned long t : prop_cards(dpy_, w, atoms_.NET_WM_WINDOW_TYPE, XA_ATOM)) {
    if (out.size() >= 16) break;
    std::string name = "other";
    for (const auto& [n, a] : atoms_.window_types)
      if (a == t) name = n;
    out.push_back(std::move(name));
  }
  return out;
}

// The client inside a frame: the window with WM_STATE, the top-level itself or a descendant.
Window WindowList::client_in(Window top, int depth) {
  if (get_prop(dpy_, top, atoms_.WM_STATE, atoms_.WM_STATE, 2)) return top;
  if (depth == 0) return 0;
  Window r = 0, parent = 0, *raw = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy_, top, &r, &parent, &raw, &n)) return 0;
  XPtr<Window> kids(raw);
  Window found = 0;
  for (unsigned int i = n; i-- > 0 && !found;) found = client_in(kids.get()[i], depth - 1);
  return found;
}

std::vector<Listed> WindowList::list(Popups popups) {
  std::vector<Listed> out;
  XGrabServer(dpy_);
  Window r = 0, parent = 0, *raw = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy_, root_, &r, &parent, &raw, &n)) {
    XPtr<Window> kids(raw);
    for (unsigned int i = n; i-- > 0;) {
      const Window top = kids.get()[i];
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, top, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
      Listed l;
      l.top = top;
      l.bounds = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
      l.override_redirect = a.override_redirect;
      l.client = a.override_redirect ? top : client_in(top, 2);
      // Without a client it is drawn by the window manager itself: hides what is under it, never
      // a target.
      if (!l.client) l.listed = false;
      out.push_back(std::move(l));
    }
  }
  XUngrabServer(dpy_);
  for (Listed& l : out) {
    if (!l.client) continue;
    const ClientInfo& info = client_info(l.client);
    l.pid = info.pid;
    l.cls = info.cls;
    l.app = info.app;
    l.claimed_id = info.claimed_id;
    l.title = title_of(l.client);
    const std::vector<std::string> types = window_types(l.client);
    l.type = first_known_type(types);
    auto opacity = prop_card(dpy_, l.client, atoms_.NET_WM_WINDOW_OPACITY, XA_CARDINAL);
    if (!opacity) opacity = prop_card(dpy_, l.top, atoms_.NET_WM_WINDOW_OPACITY, XA_CARDINAL);
    if (opacity) l.alpha = static_cast<double>(*opacity & 0xffffffffUL) / 4294967295.0;
    if (l.type == "_NET_WM_WINDOW_TYPE_DESKTOP") l.listed = false;
    const TypedKind typed = kind_of(types, l.override_redirect);
    l.kind = typed.kind;
    // Only the server's word on the process lets that process's read tell a tooltip or a search
    // box.
    l.may_be_tooltip = typed.plain_menu && info.pid_from_server;
    l.may_be_search = typed.utility && info.pid_from_server;
    // Toolkits park helper windows off screen; they are not on any display.
    if (l.bounds.x + l.bounds.w <= 0 || l.bounds.y + l.bounds.h <= 0) l.listed = false;
  }
  if (popups == Popups::Unsettled) {
    for (Listed& l : out) l.may_be_tooltip = l.may_be_search = false;
    return out;
  }
  // The grab is asked only where there is a pop-up of another app on a display.
  const bool shown = std::any_of(out.begin(), out.end(), [&](const Listed& l) {
    return l.listed && l.override_redirect && l.client && l.pid != own_ && l.kind != platform::WindowKind::Panel;
  });
  settle_by_grab(out, shown && grabs_->held(), own_, *toolkits_);
  return out;
}

bool WindowList::foreign_grab(bool own_press) {
  if (own_press || !grabs_->held()) return false;
  const auto own_popup = [&](const Listed& l) { return l.listed && l.override_redirect && l.pid == own_; };
  const std::vector<Listed> shown = list(Popups::Unsettled);
  return std::none_of(shown.begin(), shown.end(), own_popup);
}

std::map<Pid, platform::Process> WindowList::apps() {
  std::map<Pid, platform::Process> out;
  std::vector<unsigned long> clients = prop_cards(dpy_, root_, atoms_.NET_CLIENT_LIST, XA_WINDOW);
  if (clients.empty())
    for (const Listed& l : list(Popups::Unsettled))
      if (l.client) clients.push_back(l.client);
  for (unsigned long c : clients) {
    const ClientInfo& info = client_info(c);
    if (info.pid <= 0 || out.contains(info.pid)) continue;
    out.emplace(info.pid, process_for(info.pid, info.app, info.claimed_id));
  }
  if (!out.contains(own_))
    out.emplace(own_, process_for(own_, AppIdentity{std::string(kOwnAppId), std::string(kOwnAppName)}));
  return out;
}

platform::Process WindowList::process_for(Pid pid, const std::optional<AppIdentity>& id,
                                          const std::string& claimed_id) {
  platform::Process p;
  p.pid = pid;
  if (id) {
    p.app_id = id->id;
    p.name = id->name;
  }
  if (!claimed_id.empty()) p.claimed_id = claimed_id;
  if (auto exe = sys::readlinkat(AT_FDCWD, "/proc/" + std::to_string(pid) + "/exe")) p.exe_path = std::move(*exe);
  return p;
}

std::optional<Window> WindowList::active_window() {
  auto w = prop_card(dpy_, root_, atoms_.NET_ACTIVE_WINDOW, XA_WINDOW);
  if (w && *w) return static_cast<Window>(*w);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus == 0 || focus == PointerRoot) return std::nullopt;
  return focus;
}

std::optional<Pid> WindowList::frontmost() {
  auto w = active_window();
  if (!w) return std::nullopt;
  const Pid p = pid_of(*w);
  if (p <= 0) return std::nullopt;
  return p;
}

std::optional<Window> WindowList::activation_target(Pid pid) {
  for (const auto& l : list(Popups::Unsettled))
    if (l.listed && l.client && l.pid == pid && l.kind == platform::WindowKind::Normal && !l.override_redirect)
      return l.client;
  for (unsigned long c : prop_cards(dpy_, root_, atoms_.NET_CLIENT_LIST, XA_WINDOW))
    if (client_info(c).pid == pid) return c;
  return std::nullopt;
}

void WindowList::activate(Window target) {
  if (prop_card(dpy_, root_, atoms_.NET_SUPPORTING_WM_CHECK, XA_WINDOW)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = atoms_.NET_ACTIVE_WINDOW;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager's request: window managers honour it without focus-stealing rules
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XRaiseWindow(dpy_, target);
    XSetInputFocus(dpy_, target, RevertToParent, CurrentTime);
  }
  XSync(dpy_, False);
}

}  // namespace computer::x11
