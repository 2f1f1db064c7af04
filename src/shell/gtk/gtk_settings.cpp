#include "shell/gtk/gtk_settings.h"

#include <gio/gdesktopappinfo.h>

#include <initializer_list>

#include "util/glib_handles.h"

namespace shell::gtk {

using glibx::GErrorSlot;
using glibx::GObjectPtr;
using glibx::GVariantPtr;

bool open_accessibility_settings() {
  for (const char* id : {"gnome-universal-access-panel.desktop", "gnome-accessibility-panel.desktop",
                         "kcm_access.desktop", "org.kde.kcm_access.desktop"}) {
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(id));
    if (!info) continue;
    GErrorSlot error;
    return g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, error.out());
  }
  return false;
}

}  // namespace shell::gtk

namespace shell::gtk {
namespace {

constexpr int kBusTimeoutMs = 2000;

GObjectPtr<GDBusConnection> session_bus() {
  return GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

}  // namespace

std::optional<bool> accessibility_enabled() {
  GObjectPtr<GDBusConnection> bus = session_bus();
  if (!bus) return std::nullopt;
  GVariantPtr reply(
      g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr));
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  GVariantPtr value(inner);
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(value.get()) != FALSE;
  return std::nullopt;
}

bool enable_accessibility() {
  GObjectPtr<GDBusConnection> bus = session_bus();
  if (!bus) return false;
  GVariantPtr reply(
      g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr));
  // A launcher may take the write and keep the old value: only what it answers afterwards counts.
  return reply != nullptr && accessibility_enabled() == true;
}

}  // namespace shell::gtk
