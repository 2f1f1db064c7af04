// The screen-lock chain of a real desktop.
#include <gio/gio.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <string>

#include "computer/x11/connection.h"
#include "computer/x11/handles.h"
#include "computer/x11/x11_desktop.h"
#include "util/glib_handles.h"

namespace computer::x11 {
namespace {

constexpr int kBusTimeoutMs = 300;

using glibx::GVariantPtr;

// One call on a bus, bounded in time; none when the bus or the service does not answer.
GVariantPtr call(GBusType type, const char* name, const char* path, const char* iface, const char* method,
                 GVariant* args, const GVariantType* reply_type) {
  // The call consumes a floating `args`; without a bus it is dropped here.
  GVariantPtr owned_args = glibx::sink(args);
  glibx::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(type, nullptr, nullptr));
  if (!bus) return nullptr;
  return GVariantPtr(g_dbus_connection_call_sync(bus.get(), name, path, iface, method, owned_args.get(), reply_type,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr));
}

// logind's LockedHint of this login session; none without logind or a session.
std::optional<bool> logind_locked() {
  GVariantPtr reply =
      call(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
           "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  GVariantPtr value(inner);
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(value.get()) != 0;
  return std::nullopt;
}

// The desktop's screen saver on the session bus; none when no such service answers.
std::optional<bool> screensaver_active() {
  GVariantPtr reply = call(G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "GetActive", nullptr, G_VARIANT_TYPE("(b)"));
  if (!reply) return std::nullopt;
  gboolean active = FALSE;
  g_variant_get(reply.get(), "(b)", &active);
  return active != FALSE;
}

// The X screen saver's state: on counts as locked, as the lockers run while it is on.
std::optional<bool> x_screensaver_on(const std::string& display) {
  auto conn = Connection::open(display);
  if (!conn) return std::nullopt;
  ::Display* dpy = conn->get();
  int ev = 0, err = 0;
  if (!XScreenSaverQueryExtension(dpy, &ev, &err)) return std::nullopt;
  XPtr<XScreenSaverInfo> info(XScreenSaverAllocInfo());
  if (!info || !XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info.get())) return std::nullopt;
  return info->state == ScreenSaverOn;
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
