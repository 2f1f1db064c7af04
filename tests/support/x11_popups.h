// An app's windows as the X server itself lists them: its mapped override-redirect top-level
// windows (menus, tooltips, completion lists), the windows the window manager lists as its
// clients, and whether some client holds the keyboard or the pointer grab, as an open menu does.
// For tests that wait for a toolkit to map or unmap one, or open one with input of their own,
// without going through the code they test. Include it after the app's own headers: Xlib's
// macros (None, Status) would rename their words.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// One mapped override-redirect top-level window: its place on the screen and its first window type
// (empty when it has none).
struct Popup {
  int x = 0, y = 0, width = 0, height = 0;
  std::string type;
};

// The mapped override-redirect windows of `pid`, of the window type `type` (an EWMH name such as
// "_NET_WM_WINDOW_TYPE_POPUP_MENU"), or of any type when it is empty; bottom first.
inline std::vector<Popup> popups_listed(pid_t pid, const std::string& type = {}) {
  std::vector<Popup> out;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom type_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom wanted = type.empty() ? 0 : XInternAtom(dpy, type.c_str(), False);
  // The first item of a property of 32-bit items, if it has one.
  const auto first = [&](Window w, Atom property, Atom kind) -> std::optional<unsigned long> {
    Atom got = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> item;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, kind, &got, &format, &items, &after, &data) == Success &&
        data && items >= 1 && format == 32)
      item = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return item;
  };
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
      if (first(kids[i], pid_atom, XA_CARDINAL) != static_cast<unsigned long>(pid)) continue;
      const std::optional<unsigned long> kind = first(kids[i], type_atom, XA_ATOM);
      if (wanted && kind != wanted) continue;
      Popup p{a.x, a.y, a.width, a.height, {}};
      if (kind) {
        if (char* name = XGetAtomName(dpy, static_cast<Atom>(*kind))) {
          p.type = name;
          XFree(name);
        }
      }
      out.push_back(std::move(p));
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(dpy);
  return out;
}

// One window the window manager lists among its clients: its place on the screen (inside the
// manager's frame) and its title.
struct ClientWindow {
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
};

// The mapped windows of `pid` the window manager lists, in its order.
inline std::vector<ClientWindow> clients_listed(pid_t pid) {
  std::vector<ClientWindow> out;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  const Window root = DefaultRootWindow(dpy);
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  // A property's items, up to `length` 32-bit units of it.
  const auto items = [&](Window w, Atom property, Atom kind, long length) {
    std::vector<unsigned char> bytes;
    std::vector<unsigned long> words;
    Atom got = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, length, False, kind, &got, &format, &n, &after, &data) == Success &&
        data) {
      if (format == 32)
        words.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
      if (format == 8) bytes.assign(data, data + n);
    }
    if (data) XFree(data);
    return std::pair{words, bytes};
  };
  for (unsigned long w : items(root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW, 4096).first) {
    const auto pids = items(w, pid_atom, XA_CARDINAL, 1).first;
    if (pids.empty() || pids[0] != static_cast<unsigned long>(pid)) continue;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) continue;
    Window child = 0;
    ClientWindow c{0, 0, a.width, a.height, {}};
    XTranslateCoordinates(dpy, w, root, 0, 0, &c.x, &c.y, &child);
    const auto title = items(w, name_atom, utf8, 1024).second;
    c.title.assign(title.begin(), title.end());
    out.push_back(std::move(c));
  }
  XCloseDisplay(dpy);
  return out;
}

// How many mapped override-redirect windows `pid` has, of the window type `type`, or of any type
// when it is empty.
inline int popups_of(pid_t pid, const std::string& type = {}) {
  return static_cast<int>(popups_listed(pid, type).size());
}

// Which grabs another client holds, found the one way X tells: a grab of our own is answered
// AlreadyGrabbed. A grab that is granted is let go at once.
struct Grabs {
  bool keyboard = false, pointer = false;
};
inline std::optional<Grabs> grabs_held() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  const Window root = DefaultRootWindow(dpy);
  Grabs g;
  const int pointer = XGrabPointer(dpy, root, False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
  if (pointer == GrabSuccess) XUngrabPointer(dpy, CurrentTime);
  g.pointer = pointer == AlreadyGrabbed;
  const int keyboard = XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (keyboard == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
  g.keyboard = keyboard == AlreadyGrabbed;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return g;
}

}  // namespace testing_support
