// Owning handles of the values Xlib and its extensions hand out (util::handle, util/handle.h):
// each one releases its value when it goes out of scope, so no path through a function, a
// thrown allocation included, can leak it or release it twice. The connections themselves are
// `Connection`s.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

#include "util/handle.h"

namespace computer::x11 {

template <class T, auto Release>
using XOwned = util::handle<T*, Release>;

namespace detail {
inline void free_x(void* value) { XFree(value); }
// XDestroyImage is a macro.
inline void destroy_image(XImage* image) { XDestroyImage(image); }

// The client ids of an XRes query: released with their count.
struct ClientIdList {
  long count = 0;
  XResClientIdValue* values = nullptr;
  bool operator==(const ClientIdList&) const = default;
};
inline void destroy_client_ids(ClientIdList ids) {
  if (ids.values) XResClientIdsDestroy(ids.count, ids.values);
}

// The data of a generic event, fetched into its cookie.
struct FetchedEvent {
  ::Display* dpy = nullptr;
  XGenericEventCookie* cookie = nullptr;
  bool operator==(const FetchedEvent&) const = default;
};
inline void free_event_data(FetchedEvent e) { XFreeEventData(e.dpy, e.cookie); }
}  // namespace detail

// Memory Xlib hands out for XFree (property data, window lists, names, ...).
template <class T>
using XPtr = XOwned<T, detail::free_x>;
using ImagePtr = XOwned<XImage, detail::destroy_image>;
using MonitorsPtr = XOwned<XRRMonitorInfo, XRRFreeMonitors>;
using DeviceInfoPtr = XOwned<XIDeviceInfo, XIFreeDeviceInfo>;
using ClientIds = util::handle<detail::ClientIdList, detail::destroy_client_ids>;
// The data of a generic event, for as long as this lives; empty when it could not be fetched.
using EventData = util::handle<detail::FetchedEvent, detail::free_event_data>;

// The client ids of `spec` as the server tells them; empty when it does not.
inline ClientIds query_client_ids(::Display* dpy, XResClientIdSpec& spec) {
  detail::ClientIdList ids;
  const Status status = XResQueryClientIds(dpy, 1, &spec, &ids.count, &ids.values);
  ClientIds owned(ids);
  if (status != Success) owned.reset();
  return owned;
}

inline EventData fetch_event_data(::Display* dpy, XGenericEventCookie& cookie) {
  if (XGetEventData(dpy, &cookie) == 0) return EventData();
  return EventData(detail::FetchedEvent{dpy, &cookie});
}

}  // namespace computer::x11
