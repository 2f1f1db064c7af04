// The popups an app has on the screen, as the X server itself lists them: its mapped
// override-redirect top-level windows (menus, tooltips, completion lists). For tests that wait
// for a toolkit to map or unmap one without going through the code they test. Include it after
// the app's own headers: Xlib's macros (None, Status) would rename their words.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace testing_support {

// How many mapped override-redirect windows `pid` has, of the window type `type` (an EWMH name
// such as "_NET_WM_WINDOW_TYPE_POPUP_MENU"), or of any type when it is empty.
inline int popups_of(pid_t pid, const std::string& type = {}) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom type_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom wanted = type.empty() ? 0 : XInternAtom(dpy, type.c_str(), False);
  // The first item of a property of 32-bit items, if it has one.
  const auto first = [&](Window w, Atom property, Atom kind) -> std::optional<unsigned long> {
    Atom got = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, kind, &got, &format, &items, &after, &data) == Success &&
        data && items >= 1 && format == 32)
      out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
  };
  int count = 0;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
      if (first(kids[i], pid_atom, XA_CARDINAL) != static_cast<unsigned long>(pid)) continue;
      if (wanted && first(kids[i], type_atom, XA_ATOM) != wanted) continue;
      ++count;
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(dpy);
  return count;
}

}  // namespace testing_support
