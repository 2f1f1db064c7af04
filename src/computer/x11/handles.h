// Owning handles of the values Xlib and its extensions hand out: each one releases its value
// when it goes out of scope, so no path through a function, a thrown allocation included, can
// leak it or release it twice. The connections themselves are `Connection`s.
#pragma once

#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

namespace computer::x11 {

template <auto Release>
struct XReleaser {
  template <class T>
  void operator()(T* value) const {
    Release(value);
  }
};

template <class T, auto Release>
using XOwned = std::unique_ptr<T, XReleaser<Release>>;

namespace detail {
inline void free_x(void* value) { XFree(value); }
// XDestroyImage is a macro.
inline void destroy_image(XImage* image) { XDestroyImage(image); }
}  // namespace detail

// Memory Xlib hands out for XFree (property data, window lists, names, ...).
template <class T>
using XPtr = XOwned<T, detail::free_x>;
using ImagePtr = XOwned<XImage, detail::destroy_image>;
using MonitorsPtr = XOwned<XRRMonitorInfo, XRRFreeMonitors>;
using DeviceInfoPtr = XOwned<XIDeviceInfo, XIFreeDeviceInfo>;

// The client ids of an XRes query, released with their count.
class ClientIds {
 public:
  ClientIds() = default;
  ~ClientIds() {
    if (values) XResClientIdsDestroy(count, values);
  }
  ClientIds(const ClientIds&) = delete;
  ClientIds& operator=(const ClientIds&) = delete;

  long count = 0;
  XResClientIdValue* values = nullptr;
};

// The data of a generic event, fetched for as long as this lives.
class EventData {
 public:
  EventData(::Display* dpy, XGenericEventCookie& cookie) : dpy_(dpy), cookie_(cookie) {
    fetched_ = XGetEventData(dpy_, &cookie_) != 0;
  }
  ~EventData() {
    if (fetched_) XFreeEventData(dpy_, &cookie_);
  }
  EventData(const EventData&) = delete;
  EventData& operator=(const EventData&) = delete;

  explicit operator bool() const { return fetched_; }

 private:
  ::Display* dpy_;
  XGenericEventCookie& cookie_;
  bool fetched_ = false;
};

}  // namespace computer::x11
