#include "computer/x11/x11_desktop.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "computer/platform/keys.h"
#include "computer/profile.h"
#include "computer/x11/app_ids.h"
#include "computer/x11/atspi.h"
#include "computer/x11/connection.h"
#include "computer/x11/x11_input.h"
#include "util/sys.h"
#include "util/text.h"

namespace computer::x11 {

using platform::Canvas;
using platform::Element;

namespace {

// ---- properties ----------------------------------------------------------------------------------

struct Prop {
  Atom type = 0;
  int format = 0;
  std::vector<unsigned char> data{};
  unsigned long items = 0;
};

std::optional<Prop> get_prop(::Display* dpy, Window w, Atom name, Atom type = AnyPropertyType,
                             long max_longs = 1 << 16) {
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, name, 0, max_longs, False, type, &actual, &format, &items, &after, &data) != Success)
    return std::nullopt;
  if (actual == 0) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Prop p;
  p.type = actual;
  p.format = format;
  p.items = items;
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  if (data) {
    p.data.assign(data, data + items * unit);
    XFree(data);
  }
  return p;
}

std::optional<unsigned long> prop_card(::Display* dpy, Window w, Atom name, Atom type) {
  auto p = get_prop(dpy, w, name, type, 1);
  if (!p || p->format != 32 || p->items < 1) return std::nullopt;
  unsigned long v = 0;
  std::memcpy(&v, p->data.data(), sizeof v);
  return v;
}

std::vector<unsigned long> prop_cards(::Display* dpy, Window w, Atom name, Atom type) {
  std::vector<unsigned long> out;
  auto p = get_prop(dpy, w, name, type);
  if (!p || p->format != 32) return out;
  out.resize(p->items);
  std::memcpy(out.data(), p->data.data(), p->items * sizeof(unsigned long));
  return out;
}

std::string prop_text(::Display* dpy, Window w, Atom name, Atom type) {
  auto p = get_prop(dpy, w, name, type);
  if (!p || p->format != 8) return {};
  return std::string(p->data.begin(), p->data.end());
}

// ---- keys ----------------------------------------------------------------------------------------

// Modifier bits to the keys pressed for them; fn has no X11 key and is dropped.
std::vector<KeySym> modifier_keysyms(std::uint32_t mods) {
  std::vector<KeySym> out;
  if (mods & platform::modifier::kControl) out.push_back(XK_Control_L);
  if (mods & platform::modifier::kOption) out.push_back(XK_Alt_L);
  if (mods & platform::modifier::kShift) out.push_back(XK_Shift_L);
  if (mods & platform::modifier::kCommand) out.push_back(XK_Super_L);
  return out;
}

KeySym keysym_of_char(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 + c);
}

// ---- rectangles ----------------------------------------------------------------------------------

struct IRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};

IRect intersect(const IRect& a, const IRect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The parts of `a` outside `b`: at most four rectangles.
void subtract(const IRect& a, const IRect& b, std::vector<IRect>& out) {
  const IRect i = intersect(a, b);
  if (i.empty()) {
    out.push_back(a);
    return;
  }
  if (i.y > a.y) out.push_back({a.x, a.y, a.w, i.y - a.y});
  if (i.y + i.h < a.y + a.h) out.push_back({a.x, i.y + i.h, a.w, a.y + a.h - (i.y + i.h)});
  if (i.x > a.x) out.push_back({a.x, i.y, i.x - a.x, i.h});
  if (i.x + i.w < a.x + a.w) out.push_back({i.x + i.w, i.y, a.x + a.w - (i.x + i.w), i.h});
}

}  // namespace

// ---- the back-end's state ------------------------------------------------------------------------

struct X11Desktop::Impl {
  X11Options options;
  Pid own = 0;
  std::string display_name;

  // The main connection: window list, posting, capture.
  std::mutex mu;
  ::Display* dpy = nullptr;
  Window root = 0;
  int screen = 0;
  bool has_xres = false;
  bool has_shm = false;
  bool has_randr = false;
  int xfixes_event = 0;

  // The clipboard reader, on a connection of its own with a hidden window to receive selections.
  std::mutex clip_mu;
  ::Display* clip_dpy = nullptr;
  Window clip_win = 0;

  // The owner-change counter, on a third connection.
  std::mutex count_mu;
  ::Display* count_dpy = nullptr;
  int count_event_base = 0;
  std::int64_t changes = 0;

  // XShm buffer, kept between captures.
  XShmSegmentInfo shm{};
  XImage* shm_image = nullptr;
  int shm_w = 0, shm_h = 0;

  DesktopIndex desktops;
  std::unique_ptr<Accessibility> ax;

  // Atoms.
  Atom WM_STATE{}, NET_CLIENT_LIST{}, NET_ACTIVE_WINDOW{}, NET_WM_PID{}, NET_WM_NAME{}, UTF8_STRING{},
      NET_WM_WINDOW_TYPE{}, NET_WM_WINDOW_OPACITY{}, GTK_APPLICATION_ID{}, NET_SUPPORTING_WM_CHECK{}, CLIPBOARD{},
      TARGETS{}, CLIP_PROP{}, INCR{}, NET_FRAME_EXTENTS{};
  std::map<std::string, Atom, std::less<>> types;

  // One window as listed: the top-level (a frame or an override-redirect window) and its client.
  struct Listed {
    Window top = 0;
    Window client = 0;
    IRect bounds{};
    bool override_redirect = false;
    bool listed = true;  // false: drawn but left out of the list (the desktop, helper windows)
    std::int64_t layer = 0;
    Pid pid = 0;
    std::string title;
    std::optional<double> alpha;
    std::string type;
    WindowClass cls;
    bool server = false;  // a dock or panel: the window server's
  };

  ~Impl() {
    ax.reset();
    if (shm_image) {
      XShmDetach(dpy, &shm);
      XDestroyImage(shm_image);
      shmdt(shm.shmaddr);
    }
    close_connection(count_dpy);
    close_connection(clip_dpy);
    close_connection(dpy);
  }

  Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }

  Pid pid_of(Window w) {
    if (has_xres) {
      XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
      long n = 0;
      XResClientIdValue* values = nullptr;
      if (XResQueryClientIds(dpy, 1, &spec, &n, &values) == Success) {
        Pid pid = 0;
        for (long i = 0; i < n; ++i) {
          const pid_t p = XResGetClientPid(&values[i]);
          if (p > 0) pid = static_cast<Pid>(p);
        }
        XResClientIdsDestroy(n, values);
        if (pid > 0) return pid;
      }
    }
    if (auto p = prop_card(dpy, w, NET_WM_PID, XA_CARDINAL); p && *p > 0 && *p < 0x7fffffff)
      return static_cast<Pid>(*p);
    return 0;
  }

  // What a client window says of its process and app: read again after a while, as a window's
  // id can be taken by a new window once the old one is gone.
  struct ClientInfo {
    Pid pid = 0;
    WindowClass cls;
    std::chrono::steady_clock::time_point read{};
  };
  std::map<Window, ClientInfo> client_cache;
  static constexpr auto kClientInfoLife = std::chrono::seconds(2);

  const ClientInfo& client_info(Window w) {
    const auto now = std::chrono::steady_clock::now();
    auto it = client_cache.find(w);
    if (it != client_cache.end() && now - it->second.read < kClientInfoLife) return it->second;
    if (client_cache.size() > 4096) client_cache.clear();
    ClientInfo info;
    info.pid = pid_of(w);
    info.cls = class_of(w, info.pid);
    info.read = now;
    return client_cache[w] = std::move(info);
  }

  std::string title_of(Window w) {
    std::string t = prop_text(dpy, w, NET_WM_NAME, UTF8_STRING);
    if (t.empty()) t = prop_text(dpy, w, XA_WM_NAME, AnyPropertyType);
    return t;
  }

  WindowClass class_of(Window w, Pid pid) {
    WindowClass c;
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      if (hint.res_name) c.instance = hint.res_name;
      if (hint.res_class) c.klass = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    c.gtk_application_id = prop_text(dpy, w, GTK_APPLICATION_ID, UTF8_STRING);
    c.flatpak_id = flatpak_id(pid);
    return c;
  }

  std::string window_type(Window w) {
    auto t = prop_card(dpy, w, NET_WM_WINDOW_TYPE, XA_ATOM);
    if (!t) return {};
    for (const auto& [name, a] : types)
      if (a == *t) return name;
    return "other";
  }

  // The client inside a frame: the window with WM_STATE, the top-level itself or a descendant.
  Window client_in(Window top, int depth) {
    if (get_prop(dpy, top, WM_STATE, WM_STATE, 2)) return top;
    if (depth == 0) return 0;
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, top, &r, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned int i = n; i-- > 0 && !found;) found = client_in(kids[i], depth - 1);
    if (kids) XFree(kids);
    return found;
  }

  // Every viewable top-level window, front to back. Caller holds `mu`.
  std::vector<Listed> list_locked() {
    std::vector<Listed> out;
    XGrabServer(dpy);
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, root, &r, &parent, &kids, &n)) {
      for (unsigned int i = n; i-- > 0;) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
        Listed l;
        l.top = kids[i];
        l.bounds = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
        l.override_redirect = a.override_redirect;
        l.client = a.override_redirect ? kids[i] : client_in(kids[i], 2);
        if (!l.client) {
          // Drawn by the window manager itself: hides what is under it, never a target.
          l.listed = false;
          out.push_back(std::move(l));
          continue;
        }
        out.push_back(std::move(l));
      }
      if (kids) XFree(kids);
    }
    XUngrabServer(dpy);
    for (Listed& l : out) {
      if (!l.client) continue;
      const ClientInfo& info = client_info(l.client);
      l.pid = info.pid;
      l.cls = info.cls;
      l.title = title_of(l.client);
      l.type = window_type(l.client);
      auto opacity = prop_card(dpy, l.client, NET_WM_WINDOW_OPACITY, XA_CARDINAL);
      if (!opacity) opacity = prop_card(dpy, l.top, NET_WM_WINDOW_OPACITY, XA_CARDINAL);
      if (opacity) l.alpha = static_cast<double>(*opacity & 0xffffffffUL) / 4294967295.0;
      if (l.type == "_NET_WM_WINDOW_TYPE_DESKTOP") {
        l.listed = false;
      } else if (l.type == "_NET_WM_WINDOW_TYPE_DOCK") {
        l.server = true;
        l.layer = 24;
      } else if (l.override_redirect &&
                 (l.type == "_NET_WM_WINDOW_TYPE_POPUP_MENU" || l.type == "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU" ||
                  l.type == "_NET_WM_WINDOW_TYPE_MENU" || l.type == "_NET_WM_WINDOW_TYPE_COMBO")) {
        l.layer = 101;
      }
      // Toolkits park helper windows off screen; they are not on any display.
      if (l.bounds.x + l.bounds.w <= 0 || l.bounds.y + l.bounds.h <= 0) l.listed = false;
    }
    return out;
  }

  std::optional<AppIdentity> identity(const Listed& l) {
    if (l.pid == own) return AppIdentity{std::string(kOwnAppId), std::string(kOwnAppName)};
    if (l.pid <= 0 && l.cls.klass.empty() && l.cls.gtk_application_id.empty()) return std::nullopt;
    if (l.pid <= 0) return std::nullopt;
    return identify(l.cls, desktops);
  }

  // The processes that own client windows, each named by its first window.
  std::map<Pid, platform::Process> apps_locked() {
    std::map<Pid, platform::Process> out;
    std::vector<unsigned long> clients = prop_cards(dpy, root, NET_CLIENT_LIST, XA_WINDOW);
    if (clients.empty())
      for (const Listed& l : list_locked())
        if (l.client) clients.push_back(l.client);
    for (unsigned long c : clients) {
      Listed l;
      l.client = c;
      const ClientInfo& info = client_info(c);
      l.pid = info.pid;
      if (l.pid <= 0 || out.contains(l.pid)) continue;
      l.cls = info.cls;
      platform::Process p = process_for(l.pid, identity(l));
      out.emplace(l.pid, std::move(p));
    }
    if (!out.contains(own))
      out.emplace(own, process_for(own, AppIdentity{std::string(kOwnAppId), std::string(kOwnAppName)}));
    return out;
  }

  static platform::Process process_for(Pid pid, const std::optional<AppIdentity>& id) {
    platform::Process p;
    p.pid = pid;
    if (id) {
      p.app_id = id->id;
      p.name = id->name;
    }
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0) p.exe_path.assign(buf, static_cast<std::size_t>(n));
    return p;
  }

  std::optional<Window> active_window_locked() {
    auto w = prop_card(dpy, root, NET_ACTIVE_WINDOW, XA_WINDOW);
    if (w && *w) return static_cast<Window>(*w);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == 0 || focus == PointerRoot) return std::nullopt;
    return focus;
  }

  // The process of the active window; none without one.
  std::optional<Pid> frontmost_locked() {
    auto w = active_window_locked();
    if (!w) return std::nullopt;
    const Pid p = pid_of(*w);
    if (p <= 0) return std::nullopt;
    return p;
  }

  std::vector<platform::Display> displays_locked() {
    std::vector<platform::Display> out;
    if (has_randr) {
      int n = 0;
      XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
      for (int i = 0; m && i < n; ++i) {
        platform::Display d;
        d.id = static_cast<std::uint32_t>(m[i].name);
        d.bounds = Rect{static_cast<double>(m[i].x), static_cast<double>(m[i].y), static_cast<double>(m[i].width),
                        static_cast<double>(m[i].height)};
        if (m[i].primary)
          out.insert(out.begin(), d);
        else
          out.push_back(d);
      }
      if (m) XRRFreeMonitors(m);
    }
    if (out.empty()) {
      platform::Display d;
      d.id = 1;
      d.bounds =
          Rect{0, 0, static_cast<double>(DisplayWidth(dpy, screen)), static_cast<double>(DisplayHeight(dpy, screen))};
      out.push_back(d);
    }
    return out;
  }

  // ---- posting ----

  bool key_event(KeySym sym, bool down) {
    const KeyCode kc = XKeysymToKeycode(dpy, sym);
    if (kc == 0) return false;
    return XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime) != 0;
  }

  // Presses the modifiers, runs the body, and releases them whatever the body did.
  bool with_modifiers(std::uint32_t mods, const std::function<bool()>& body) {
    std::vector<KeySym> pressed;
    bool ok = true;
    for (KeySym s : modifier_keysyms(mods)) {
      if (!key_event(s, true)) {
        ok = false;
        break;
      }
      pressed.push_back(s);
    }
    if (ok) ok = body();
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) ok = key_event(*it, false) && ok;
    return ok;
  }

  bool post_mouse(const platform::InputEvent& e) {
    using namespace platform::event_type;
    if (!XTestFakeMotionEvent(dpy, -1, static_cast<int>(std::lround(e.point.x)),
                              static_cast<int>(std::lround(e.point.y)), CurrentTime))
      return false;
    const bool down = e.type == kLeftMouseDown || e.type == kRightMouseDown || e.type == kOtherMouseDown;
    const bool up = e.type == kLeftMouseUp || e.type == kRightMouseUp || e.type == kOtherMouseUp;
    if (!down && !up) return true;
    const unsigned int button = e.button == 0 ? 1 : e.button == 1 ? 3 : 2;
    return with_modifiers(e.modifiers,
                          [&] { return XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime) != 0; });
  }

  bool post_scroll(const platform::InputEvent& e) {
    return with_modifiers(e.modifiers, [&] {
      auto lines = [&](std::int32_t n, unsigned int positive, unsigned int negative) {
        const unsigned int b = n > 0 ? positive : negative;
        for (std::int32_t i = 0; i < std::abs(n); ++i)
          if (!XTestFakeButtonEvent(dpy, b, True, CurrentTime) || !XTestFakeButtonEvent(dpy, b, False, CurrentTime))
            return false;
        return true;
      };
      return lines(e.scroll_vertical, 4, 5) && lines(e.scroll_horizontal, 6, 7);
    });
  }

  bool post_key(const platform::InputEvent& e) {
    auto sym = keysym_of_code(e.key_code);
    if (!sym) return false;
    if (e.type == platform::event_type::kKeyUp) return key_event_mapped(*sym, false);
    if (e.type != platform::event_type::kKeyDown) return false;
    // The modifiers go down and up around the press, so none is left held after this post.
    return with_modifiers(e.modifiers, [&] { return key_event_mapped(*sym, true); });
  }

  // A key by keysym, through a spare key code when the layout lacks it (kept mapped until the
  // release, so a chord's key is the same on its way up).
  std::map<KeySym, KeyCode> chord_spares;
  bool key_event_mapped(KeySym sym, bool down) {
    KeyCode kc = XKeysymToKeycode(dpy, sym);
    if (kc == 0) {
      auto it = chord_spares.find(sym);
      if (it != chord_spares.end()) {
        kc = it->second;
      } else if (down) {
        auto spares = spare_keycodes(1);
        if (spares.empty()) return false;
        kc = spares[0];
        map_keycode(kc, sym);
        refresh_keymap();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        chord_spares.emplace(sym, kc);
      } else {
        return false;
      }
    }
    const bool ok = XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime) != 0;
    if (!down) {
      auto it = chord_spares.find(sym);
      if (it != chord_spares.end()) {
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        map_keycode(it->second, NoSymbol);
        refresh_keymap();
        chord_spares.erase(it);
      }
    }
    return ok;
  }

  std::vector<KeyCode> spare_keycodes(std::size_t wanted) {
    std::vector<KeyCode> out;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return out;
    std::set<KeyCode> busy;
    for (const auto& [s, k] : chord_spares) busy.insert(k);
    for (int kc = max; kc >= min && out.size() < wanted; --kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j)
        if (map[(kc - min) * per + j] != NoSymbol) empty = false;
      if (empty && !busy.contains(static_cast<KeyCode>(kc))) out.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
    return out;
  }

  void map_keycode(KeyCode kc, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, kc, 2, syms, 1);
  }

  // Which key code types the keysym, and whether shift is needed; none when the layout lacks it.
  std::optional<std::pair<KeyCode, bool>> find_key(KeySym sym) {
    const KeyCode kc = XKeysymToKeycode(dpy, sym);
    if (kc == 0) return std::nullopt;
    if (XkbKeycodeToKeysym(dpy, kc, 0, 0) == sym) return std::pair{kc, false};
    if (XkbKeycodeToKeysym(dpy, kc, 0, 1) == sym) return std::pair{kc, true};
    return std::nullopt;
  }

  bool post_text(std::string_view text) {
    std::vector<KeySym> syms;
    for (std::size_t i = 0; i < text.size();) syms.push_back(keysym_of_char(text::next_char(text, i)));
    // Each character the layout lacks gets its own spare key code, all mapped before typing starts:
    // remapping one key between characters types wrong ones, as toolkits read the keymap late.
    // With more such characters than spare keys, the text goes in rounds: map, type up to the
    // first character still unmapped, restore.
    bool ok = true;
    for (std::size_t start = 0; start < syms.size() && ok;) {
      std::vector<KeySym> need;
      for (std::size_t i = start; i < syms.size(); ++i)
        if (!find_key(syms[i]) && std::find(need.begin(), need.end(), syms[i]) == need.end()) need.push_back(syms[i]);
      std::map<KeySym, KeyCode> extra;
      if (!need.empty()) {
        const std::vector<KeyCode> spares = spare_keycodes(need.size());
        if (spares.empty()) return false;
        for (std::size_t k = 0; k < spares.size() && k < need.size(); ++k) {
          map_keycode(spares[k], need[k]);
          extra.emplace(need[k], spares[k]);
        }
        refresh_keymap();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      std::size_t i = start;
      for (; i < syms.size(); ++i) {
        const KeySym s = syms[i];
        if (auto it = extra.find(s); it != extra.end()) {
          ok = XTestFakeKeyEvent(dpy, it->second, True, CurrentTime) &&
               XTestFakeKeyEvent(dpy, it->second, False, CurrentTime);
        } else if (auto key = find_key(s)) {
          auto press = [&] {
            return XTestFakeKeyEvent(dpy, key->first, True, CurrentTime) &&
                   XTestFakeKeyEvent(dpy, key->first, False, CurrentTime);
          };
          ok = key->second ? with_modifiers(platform::modifier::kShift, press) : press();
        } else {
          break;  // mapped in the next round
        }
        if (!ok) break;
        XFlush(dpy);
      }
      if (i == start && ok) return false;  // nothing could be typed: never loop
      start = i;
      if (!extra.empty()) {
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& [s, kc] : extra) map_keycode(kc, NoSymbol);
        refresh_keymap();
      }
    }
    return ok;
  }

  // Takes in the server's notices of keymap changes, ours included, so the key lookups here never
  // use a key code whose mapping was changed or restored since.
  void refresh_keymap() {
    XSync(dpy, False);
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  // ---- clipboard ----

  // Waits for the answer to a conversion on the clipboard connection; false on time-out.
  bool wait_selection(Atom target, std::chrono::steady_clock::time_point deadline) {
    XConvertSelection(clip_dpy, CLIPBOARD, target, CLIP_PROP, clip_win, CurrentTime);
    XFlush(clip_dpy);
    for (;;) {
      while (XPending(clip_dpy)) {
        XEvent ev;
        XNextEvent(clip_dpy, &ev);
        if (ev.type == SelectionNotify && ev.xselection.requestor == clip_win && ev.xselection.target == target)
          return ev.xselection.property != 0;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(clip_dpy), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }
};

// ---- construction --------------------------------------------------------------------------------

std::string unsupported_reason(const std::string& display) {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((type && std::string_view(type) == "wayland") || (wayland && *wayland)) return "wayland";
  const char* env = std::getenv("DISPLAY");
  if (display.empty() && (!env || !*env)) return "no_x11";
  ::Display* dpy = open_connection(display);
  if (!dpy) return "no_x11";
  int ev = 0, err = 0, maj = 0, min = 0, opcode = 0;
  bool ok =
      XTestQueryExtension(dpy, &ev, &err, &maj, &min) && XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err);
  if (ok) {
    int xi_major = 2, xi_minor = 2;
    ok = XIQueryVersion(dpy, &xi_major, &xi_minor) == Success && (xi_major > 2 || (xi_major == 2 && xi_minor >= 2));
  }
  close_connection(dpy);
  return ok ? std::string() : std::string("no_x11");
}

std::unique_ptr<X11Desktop> X11Desktop::open(X11Options options) {
  if (!unsupported_reason(options.display).empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->display_name = options.display;
  impl->own = options.own_pid ? options.own_pid : static_cast<Pid>(getpid());
  impl->dpy = open_connection(options.display);
  impl->clip_dpy = open_connection(options.display);
  impl->count_dpy = open_connection(options.display);
  if (!impl->dpy || !impl->clip_dpy || !impl->count_dpy) return nullptr;
  Impl& m = *impl;
  m.screen = DefaultScreen(m.dpy);
  m.root = RootWindow(m.dpy, m.screen);
  int ev = 0, err = 0, maj = 0, min = 0;
  m.has_xres = XResQueryExtension(m.dpy, &ev, &err) && XResQueryVersion(m.dpy, &maj, &min) &&
               (maj > 1 || (maj == 1 && min >= 2));
  m.has_shm = XShmQueryExtension(m.dpy);
  m.has_randr = XRRQueryExtension(m.dpy, &ev, &err) && XRRQueryVersion(m.dpy, &maj, &min) && (maj > 1 || min >= 5);
  m.WM_STATE = m.atom("WM_STATE");
  m.NET_CLIENT_LIST = m.atom("_NET_CLIENT_LIST");
  m.NET_ACTIVE_WINDOW = m.atom("_NET_ACTIVE_WINDOW");
  m.NET_WM_PID = m.atom("_NET_WM_PID");
  m.NET_WM_NAME = m.atom("_NET_WM_NAME");
  m.UTF8_STRING = m.atom("UTF8_STRING");
  m.NET_WM_WINDOW_TYPE = m.atom("_NET_WM_WINDOW_TYPE");
  m.NET_WM_WINDOW_OPACITY = m.atom("_NET_WM_WINDOW_OPACITY");
  m.GTK_APPLICATION_ID = m.atom("_GTK_APPLICATION_ID");
  m.NET_SUPPORTING_WM_CHECK = m.atom("_NET_SUPPORTING_WM_CHECK");
  m.NET_FRAME_EXTENTS = m.atom("_NET_FRAME_EXTENTS");
  for (const char* t :
       {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO",
        "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH"})
    m.types.emplace(t, m.atom(t));
  // The clipboard connection's atoms are its own.
  m.CLIPBOARD = XInternAtom(m.clip_dpy, "CLIPBOARD", False);
  m.TARGETS = XInternAtom(m.clip_dpy, "TARGETS", False);
  m.CLIP_PROP = XInternAtom(m.clip_dpy, "TALVENMIR_CLIPBOARD", False);
  m.INCR = XInternAtom(m.clip_dpy, "INCR", False);
  XSetWindowAttributes wa{};
  m.clip_win = XCreateWindow(m.clip_dpy, RootWindow(m.clip_dpy, DefaultScreen(m.clip_dpy)), -10, -10, 1, 1, 0, 0,
                             InputOnly, CopyFromParent, 0, &wa);
  // The counter: every new owner of CLIPBOARD is one change.
  int fixes_ev = 0, fixes_err = 0;
  if (XFixesQueryExtension(m.count_dpy, &fixes_ev, &fixes_err)) {
    int fmaj = 5, fmin = 0;
    XFixesQueryVersion(m.count_dpy, &fmaj, &fmin);
    m.count_event_base = fixes_ev;
    XFixesSelectSelectionInput(m.count_dpy, RootWindow(m.count_dpy, DefaultScreen(m.count_dpy)),
                               XInternAtom(m.count_dpy, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(m.count_dpy, False);
  }
  m.xfixes_event = fixes_ev;
  m.desktops =
      DesktopIndex::scan(options.desktop_folders.empty() ? DesktopIndex::default_folders() : options.desktop_folders);
  if (!m.options.lock) m.options.lock = default_lock_source(options.display);
  auto* raw = impl.get();
  AxContext ctx;
  ctx.frontmost = [raw]() -> std::optional<Pid> {
    std::lock_guard lock(raw->mu);
    return raw->frontmost_locked();
  };
  ctx.window_at = [raw](double x, double y) -> std::optional<AxContext::Hit> {
    std::lock_guard lock(raw->mu);
    for (const auto& l : raw->list_locked()) {
      if (x < l.bounds.x || y < l.bounds.y || x >= l.bounds.x + l.bounds.w || y >= l.bounds.y + l.bounds.h) continue;
      if (!l.client) return std::nullopt;
      return AxContext::Hit{l.pid, l.title,
                            Rect{static_cast<double>(l.bounds.x), static_cast<double>(l.bounds.y),
                                 static_cast<double>(l.bounds.w), static_cast<double>(l.bounds.h)}};
    }
    return std::nullopt;
  };
  m.ax = std::make_unique<Accessibility>(std::move(ctx), m.own);
  // A Linux desktop is judged by Linux shortcuts and lists from here on.
  profile::set_active(&profile::linux_profile());
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(impl)));
}

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Desktop::~X11Desktop() = default;

// ---- the seam ------------------------------------------------------------------------------------

Pid X11Desktop::own_pid() const { return impl_->own; }

std::vector<platform::Process> X11Desktop::processes() {
  std::lock_guard lock(impl_->mu);
  std::vector<platform::Process> out;
  for (auto& [pid, p] : impl_->apps_locked()) out.push_back(std::move(p));
  return out;
}

std::optional<platform::Process> X11Desktop::process(Pid pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  auto apps = impl_->apps_locked();
  if (auto it = apps.find(pid); it != apps.end()) return it->second;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  // A process without windows has no class, so no app.
  platform::Process p = Impl::process_for(pid, std::nullopt);
  p.regular = false;
  return p;
}

std::optional<Pid> X11Desktop::frontmost_pid() {
  std::lock_guard lock(impl_->mu);
  return impl_->frontmost_locked();
}

bool X11Desktop::activate(Pid pid) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  std::optional<Window> target;
  for (const auto& l : m.list_locked())
    if (l.listed && l.client && l.pid == pid && l.layer == 0 && !l.override_redirect) {
      target = l.client;
      break;
    }
  if (!target) {
    // A window of the app that is not on screen now (minimised): the window manager's list.
    for (unsigned long c : prop_cards(m.dpy, m.root, m.NET_CLIENT_LIST, XA_WINDOW))
      if (m.client_info(c).pid == pid) {
        target = c;
        break;
      }
  }
  if (!target) return false;
  if (prop_card(m.dpy, m.root, m.NET_SUPPORTING_WM_CHECK, XA_WINDOW)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = *target;
    ev.xclient.message_type = m.NET_ACTIVE_WINDOW;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager's request: window managers honour it without focus-stealing rules
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(m.dpy, m.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XRaiseWindow(m.dpy, *target);
    XSetInputFocus(m.dpy, *target, RevertToParent, CurrentTime);
  }
  XSync(m.dpy, False);
  return true;
}

bool X11Desktop::path_exists(const std::string& path) {
  auto c = sys::c_path(path);
  if (!c) return false;
  struct stat st {};
  return ::stat(c->c_str(), &st) == 0;
}

std::vector<platform::WindowRecord> X11Desktop::windows() {
  std::lock_guard lock(impl_->mu);
  std::vector<platform::WindowRecord> out;
  for (const auto& l : impl_->list_locked()) {
    if (!l.listed) continue;
    platform::WindowRecord r;
    r.number = static_cast<double>(l.client);
    r.pid = static_cast<double>(l.pid);
    r.layer = static_cast<double>(l.layer);
    r.alpha = l.alpha;
    r.bounds = Rect{static_cast<double>(l.bounds.x), static_cast<double>(l.bounds.y), static_cast<double>(l.bounds.w),
                    static_cast<double>(l.bounds.h)};
    r.title = l.title;
    if (l.server) {
      r.owner = "Window Server";
    } else if (auto id = impl_->identity(l)) {
      r.owner = id->name;
    } else {
      r.owner = l.cls.klass;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<platform::Display> X11Desktop::displays() {
  std::lock_guard lock(impl_->mu);
  return impl_->displays_locked();
}

platform::Point X11Desktop::pointer() {
  std::lock_guard lock(impl_->mu);
  Window r = 0, c = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(impl_->dpy, impl_->root, &r, &c, &rx, &ry, &wx, &wy, &mask);
  return {static_cast<double>(rx), static_cast<double>(ry)};
}

platform::SessionRecord X11Desktop::session() {
  platform::SessionRecord s;
  const std::optional<bool> locked = impl_->options.lock ? impl_->options.lock() : std::nullopt;
  // No source answering at all is taken as locked.
  if (!locked) {
    s.present = false;
    return s;
  }
  s.screen_locked = *locked;
  s.on_console = true;
  return s;
}

platform::Permissions X11Desktop::permissions() {
  // X11 asks no permission to capture or post; accessibility needs the accessibility bus.
  return platform::Permissions{impl_->ax->available(), true};
}

void X11Desktop::request_permission(std::string_view) {}

Element X11Desktop::system_wide() { return impl_->ax->system_wide(); }
Element X11Desktop::application(Pid pid) { return impl_->ax->application(pid); }
platform::AxResult X11Desktop::read(const Element& element, std::string_view attribute, platform::Millis timeout) {
  return impl_->ax->read(element, attribute, timeout);
}
std::expected<Element, platform::AxError> X11Desktop::element_at(float x, float y, platform::Millis timeout) {
  return impl_->ax->element_at(x, y, timeout);
}
std::optional<Pid> X11Desktop::element_pid(const Element& element) { return impl_->ax->element_pid(element); }
bool X11Desktop::same_element(const Element& a, const Element& b) { return impl_->ax->same_element(a, b); }

std::int64_t X11Desktop::clipboard_change_count() {
  std::lock_guard lock(impl_->count_mu);
  Impl& m = *impl_;
  // The round trip makes every owner change the server made before it arrive first.
  XSync(m.count_dpy, False);
  while (XPending(m.count_dpy)) {
    XEvent ev;
    XNextEvent(m.count_dpy, &ev);
    if (m.count_event_base && ev.type == m.count_event_base + XFixesSelectionNotify) ++m.changes;
  }
  return m.changes;
}

platform::ClipboardContents X11Desktop::clipboard() {
  platform::ClipboardContents c;
  c.change_count = clipboard_change_count();
  std::lock_guard lock(impl_->clip_mu);
  Impl& m = *impl_;
  if (XGetSelectionOwner(m.clip_dpy, m.CLIPBOARD) == 0) return c;
  // The owner answers within half a second or counts as having nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  if (!m.wait_selection(m.TARGETS, deadline)) return c;
  bool has_utf8 = false;
  if (auto p = get_prop(m.clip_dpy, m.clip_win, m.CLIP_PROP, XA_ATOM); p && p->format == 32) {
    std::vector<Atom> atoms(p->items);
    for (unsigned long i = 0; i < p->items; ++i) {
      unsigned long v = 0;
      std::memcpy(&v, p->data.data() + i * sizeof(long), sizeof v);
      atoms[i] = static_cast<Atom>(v);
    }
    for (Atom a : atoms) {
      if (a == 0) continue;
      char* name = XGetAtomName(m.clip_dpy, a);
      if (!name) continue;
      c.types.emplace_back(name);
      XFree(name);
      if (c.types.back() == "UTF8_STRING") has_utf8 = true;
    }
  }
  XDeleteProperty(m.clip_dpy, m.clip_win, m.CLIP_PROP);
  if (!has_utf8) return c;
  const Atom utf8 = XInternAtom(m.clip_dpy, "UTF8_STRING", False);
  if (!m.wait_selection(utf8, deadline)) return c;
  // Large transfers come in increments; a text that long is not read.
  if (auto p = get_prop(m.clip_dpy, m.clip_win, m.CLIP_PROP, AnyPropertyType, 1 << 20);
      p && p->type != m.INCR && p->format == 8)
    c.text = std::string(p->data.begin(), p->data.end());
  XDeleteProperty(m.clip_dpy, m.clip_win, m.CLIP_PROP);
  XFlush(m.clip_dpy);
  return c;
}

bool X11Desktop::post(const platform::InputEvent& event) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  bool ok = false;
  switch (event.kind) {
    case platform::EventKind::Mouse: ok = m.post_mouse(event); break;
    case platform::EventKind::Scroll: ok = m.post_scroll(event); break;
    case platform::EventKind::Key: ok = m.post_key(event); break;
    case platform::EventKind::Text:
      ok = event.type == platform::event_type::kKeyUp ? true : m.post_text(event.text);
      break;
  }
  XSync(m.dpy, False);
  return ok;
}

std::unique_ptr<platform::InputTap> X11Desktop::open_input_tap() { return open_xi2_tap(impl_->display_name); }

bool X11Desktop::capture_supported() { return true; }

platform::Awaited<platform::ShareableContent> X11Desktop::shareable_content(platform::Millis) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  platform::ShareableContent content;
  content.displays = m.displays_locked();
  std::map<Pid, platform::Process> apps = m.apps_locked();
  for (const auto& [pid, p] : apps)
    content.apps.push_back(platform::ShareableApp{pid, p.app_id.value_or(""), p.name.value_or("")});
  for (const auto& l : m.list_locked()) {
    if (!l.listed || !l.client) continue;
    platform::ShareableWindow w;
    w.number = static_cast<std::uint32_t>(l.client);
    w.pid = l.pid;
    if (auto it = apps.find(l.pid); it != apps.end()) w.app_id = it->second.app_id.value_or("");
    w.layer = l.layer;
    w.frame = Rect{static_cast<double>(l.bounds.x), static_cast<double>(l.bounds.y), static_cast<double>(l.bounds.w),
                   static_cast<double>(l.bounds.h)};
    content.windows.push_back(std::move(w));
  }
  return {true, std::move(content)};
}

platform::Awaited<Canvas> X11Desktop::capture(const platform::CaptureRequest& request, platform::Millis) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  std::optional<platform::Display> display;
  for (const auto& d : m.displays_locked())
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

  // What is drawn: the included apps' windows (never this program's, nor the excepted ones), each
  // less every window stacked above it, whoever owns that one.
  std::set<Pid> include;
  for (const auto& a : request.include_apps)
    if (a.pid != m.own && a.pid > 0) include.insert(a.pid);
  const std::set<std::uint32_t> except(request.except_windows.begin(), request.except_windows.end());
  std::vector<IRect> visible, above;
  for (const auto& l : m.list_locked()) {
    const bool drawn =
        l.client && l.listed && include.contains(l.pid) && !except.contains(static_cast<std::uint32_t>(l.client));
    if (drawn) {
      std::vector<IRect> parts{intersect(l.bounds, area)};
      for (const IRect& a : above) {
        std::vector<IRect> next;
        for (const IRect& p : parts)
          if (!p.empty()) subtract(p, a, next);
        parts.swap(next);
      }
      for (const IRect& p : parts)
        if (!p.empty()) visible.push_back(p);
    }
    above.push_back(l.bounds);
  }

  Canvas canvas(static_cast<std::uint32_t>(area.w), static_cast<std::uint32_t>(area.h));
  if (visible.empty()) return {true, std::move(canvas)};

  XImage* image = nullptr;
  bool from_shm = false;
  if (m.has_shm) {
    // The server writes rows as wide as the request: a segment of another size would be read
    // with the wrong row length, so it is made again for each new size.
    if (!m.shm_image || m.shm_w != area.w || m.shm_h != area.h) {
      if (m.shm_image) {
        XShmDetach(m.dpy, &m.shm);
        XDestroyImage(m.shm_image);
        shmdt(m.shm.shmaddr);
        m.shm_image = nullptr;
      }
      Visual* visual = DefaultVisual(m.dpy, m.screen);
      const int depth = DefaultDepth(m.dpy, m.screen);
      XImage* img = XShmCreateImage(m.dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &m.shm,
                                    static_cast<unsigned>(area.w), static_cast<unsigned>(area.h));
      if (img) {
        m.shm.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
        if (m.shm.shmid >= 0) {
          m.shm.shmaddr = img->data = static_cast<char*>(shmat(m.shm.shmid, nullptr, 0));
          m.shm.readOnly = False;
          clear_x_error();
          const bool attached = m.shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(m.dpy, &m.shm);
          XSync(m.dpy, False);
          shmctl(m.shm.shmid, IPC_RMID, nullptr);
          if (attached && last_x_error() == 0) {
            m.shm_image = img;
            m.shm_w = area.w;
            m.shm_h = area.h;
          } else {
            if (m.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(m.shm.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            m.has_shm = false;  // a remote server: plain images from now on
          }
        } else {
          XDestroyImage(img);
          m.has_shm = false;
        }
      } else {
        m.has_shm = false;
      }
    }
    if (m.shm_image && XShmGetImage(m.dpy, m.root, m.shm_image, area.x, area.y, AllPlanes)) {
      image = m.shm_image;
      from_shm = true;
    }
  }
  if (!image)
    image = XGetImage(m.dpy, m.root, area.x, area.y, static_cast<unsigned>(area.w), static_cast<unsigned>(area.h),
                      AllPlanes, ZPixmap);
  if (!image) return {true, std::nullopt};

  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (const IRect& v : visible) {
    for (int y = v.y; y < v.y + v.h; ++y) {
      const int iy = y - area.y;
      std::uint8_t* out = canvas.pixel(static_cast<std::uint32_t>(v.x - area.x), static_cast<std::uint32_t>(iy));
      if (fast) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image->data + static_cast<std::ptrdiff_t>(iy) *
                                                                                  image->bytes_per_line) +
                          static_cast<std::ptrdiff_t>(v.x - area.x) * 4;
        for (int x = 0; x < v.w; ++x, row += 4, out += 3) {
          out[0] = row[2];
          out[1] = row[1];
          out[2] = row[0];
        }
      } else {
        for (int x = v.x; x < v.x + v.w; ++x, out += 3) {
          const unsigned long px = XGetPixel(image, x - area.x, iy);
          auto channel = [&](unsigned long mask) -> std::uint8_t {
            if (!mask) return 0;
            int shift = 0;
            while (!((mask >> shift) & 1)) ++shift;
            const unsigned long max = mask >> shift;
            return static_cast<std::uint8_t>(((px & mask) >> shift) * 255 / max);
          };
          out[0] = channel(image->red_mask);
          out[1] = channel(image->green_mask);
          out[2] = channel(image->blue_mask);
        }
      }
    }
  }
  if (!from_shm) XDestroyImage(image);

  if (request.shows_cursor) {
    if (XFixesCursorImage* cur = XFixesGetCursorImage(m.dpy)) {
      const int cx = cur->x - cur->xhot - area.x, cy = cur->y - cur->yhot - area.y;
      for (int y = 0; y < cur->height; ++y) {
        for (int x = 0; x < cur->width; ++x) {
          const int px = cx + x, py = cy + y;
          if (px < 0 || py < 0 || px >= area.w || py >= area.h) continue;
          const unsigned long argb = cur->pixels[y * cur->width + x];
          const unsigned a = (argb >> 24) & 0xff;
          if (!a) continue;
          std::uint8_t* o = canvas.pixel(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
          // Premultiplied: out = src + dst * (1 - a).
          const unsigned src[3] = {static_cast<unsigned>((argb >> 16) & 0xff),
                                   static_cast<unsigned>((argb >> 8) & 0xff), static_cast<unsigned>(argb & 0xff)};
          for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>(std::min(255u, src[k] + o[k] * (255 - a) / 255));
        }
      }
      XFree(cur);
    }
  }
  return {true, std::move(canvas)};
}

}  // namespace computer::x11
