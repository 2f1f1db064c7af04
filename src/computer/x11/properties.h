// Window properties and the atoms this back-end names them by.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace computer::x11 {

struct Prop {
  Atom type = 0;
  int format = 0;
  std::vector<unsigned char> data{};
  unsigned long items = 0;
};

// None when the window has no such property (or is gone).
std::optional<Prop> get_prop(::Display* dpy, Window w, Atom name, Atom type = AnyPropertyType,
                             long max_longs = 1 << 16);
std::optional<unsigned long> prop_card(::Display* dpy, Window w, Atom name, Atom type);
std::vector<unsigned long> prop_cards(::Display* dpy, Window w, Atom name, Atom type);
std::string prop_text(::Display* dpy, Window w, Atom name, Atom type);

// The atoms of the main connection.
struct Atoms {
  static Atoms intern(::Display* dpy);

  Atom WM_STATE{}, NET_CLIENT_LIST{}, NET_ACTIVE_WINDOW{}, NET_WM_PID{}, NET_WM_NAME{}, UTF8_STRING{},
      NET_WM_WINDOW_TYPE{}, NET_WM_WINDOW_OPACITY{}, GTK_APPLICATION_ID{}, NET_SUPPORTING_WM_CHECK{},
      NET_FRAME_EXTENTS{};
  // The _NET_WM_WINDOW_TYPE_* atoms by name.
  std::map<std::string, Atom, std::less<>> window_types;
};

}  // namespace computer::x11
