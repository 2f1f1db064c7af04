#include "computer/x11/properties.h"

#include <cstring>

#include "computer/x11/handles.h"

namespace computer::x11 {

std::optional<Prop> get_prop(::Display* dpy, Window w, Atom name, Atom type, long max_longs) {
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  const int status =
      XGetWindowProperty(dpy, w, name, 0, max_longs, False, type, &actual, &format, &items, &after, &raw);
  XPtr<unsigned char> data(raw);
  if (status != Success || actual == 0) return std::nullopt;
  Prop p;
  p.type = actual;
  p.format = format;
  p.items = items;
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  if (data) p.data.assign(data.get(), data.get() + items * unit);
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
  // An empty list is a real answer (a window manager with no clients sets one), and has no data.
  if (!p || p->format != 32 || p->items == 0) return out;
  out.resize(p->items);
  std::memcpy(out.data(), p->data.data(), p->items * sizeof(unsigned long));
  return out;
}

std::string prop_text(::Display* dpy, Window w, Atom name, Atom type) {
  auto p = get_prop(dpy, w, name, type);
  if (!p || p->format != 8) return {};
  return std::string(p->data.begin(), p->data.end());
}

Atoms Atoms::intern(::Display* dpy) {
  auto atom = [dpy](const char* name) { return XInternAtom(dpy, name, False); };
  Atoms a;
  a.WM_STATE = atom("WM_STATE");
  a.NET_CLIENT_LIST = atom("_NET_CLIENT_LIST");
  a.NET_ACTIVE_WINDOW = atom("_NET_ACTIVE_WINDOW");
  a.NET_WM_PID = atom("_NET_WM_PID");
  a.NET_WM_NAME = atom("_NET_WM_NAME");
  a.UTF8_STRING = atom("UTF8_STRING");
  a.NET_WM_WINDOW_TYPE = atom("_NET_WM_WINDOW_TYPE");
  a.NET_WM_WINDOW_OPACITY = atom("_NET_WM_WINDOW_OPACITY");
  a.GTK_APPLICATION_ID = atom("_GTK_APPLICATION_ID");
  a.NET_SUPPORTING_WM_CHECK = atom("_NET_SUPPORTING_WM_CHECK");
  a.NET_FRAME_EXTENTS = atom("_NET_FRAME_EXTENTS");
  for (const char* t :
       {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO",
        "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
        "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_DND"})
    a.window_types.emplace(t, atom(t));
  return a;
}

}  // namespace computer::x11
