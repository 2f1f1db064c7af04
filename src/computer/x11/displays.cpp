#include "computer/x11/displays.h"

#include "computer/x11/handles.h"

namespace computer::x11 {

std::vector<platform::Display> read_displays(::Display* dpy, bool has_randr) {
  std::vector<platform::Display> out;
  if (has_randr) {
    int n = 0;
    MonitorsPtr monitors(XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n));
    for (int i = 0; monitors && i < n; ++i) {
      const XRRMonitorInfo& m = monitors.get()[i];
      platform::Display d;
      d.id = static_cast<std::uint32_t>(m.name);
      d.bounds = Rect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                      static_cast<double>(m.height)};
      if (m.primary)
        out.insert(out.begin(), d);
      else
        out.push_back(d);
    }
  }
  if (out.empty()) {
    platform::Display d;
    d.id = 1;
    const int screen = DefaultScreen(dpy);
    d.bounds = Rect{0, 0, static_cast<double>(DisplayWidth(dpy, screen)), static_cast<double>(DisplayHeight(dpy, screen))};
    out.push_back(d);
  }
  return out;
}

}  // namespace computer::x11
