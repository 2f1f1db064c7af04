// The screen-lock chain of a real desktop.
#include <gio/gio.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <string>

#include "computer/x11/connection.h"
#include "computer/x11/x11_desktop.h"

namespace computer::x11 {
namespace {

constexpr int kBusTimeoutMs = 300;

// One call on a bus, bounded in time; none when the bus or the service does not answer.
GVariant* call(GBusType type, const char* name, const char* path, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// logind's LockedHint of this login session; none without logind or a session.
std::optional<bool> logind_locked() {
  GVariant* reply = call(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::nullopt;
  std::optional<bool> out;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(inner) != 0;
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

// The desktop's screen saver on the session bus; none when no such service answers.
std::optional<bool> screensaver_active() {
  GVariant* reply = call(G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                         "org.freedesktop.ScreenSaver", "GetActive", nullptr, G_VARIANT_TYPE("(b)"));
  if (!reply) return std::nullopt;
  gboolean active = FALSE;
  g_variant_get(reply, "(b)", &active);
  g_variant_unref(reply);
  return active != FALSE;
}

// The X screen saver's state: on counts as locked, as the lockers run while it is on.
std::optional<bool> x_screensaver_on(const std::string& display) {
  ::Display* dpy = open_connection(display);
  if (!dpy) return std::nullopt;
  std::optional<bool> out;
  int ev = 0, err = 0;
  if (XScreenSaverQueryExtension(dpy, &ev, &err)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) out = info->state == ScreenSaverOn;
      XFree(info);
    }
  }
  close_connection(dpy);
  return out;
}

}  // namespace

LockSource default_lock_source(const std::string& display_name) {
  return [display_name]() -> std::optional<bool> {
    if (auto v = logind_locked()) return v;
    if (auto v = screensaver_active()) return v;
    return x_screensaver_on(display_name);
  };
}

}  // namespace computer::x11
