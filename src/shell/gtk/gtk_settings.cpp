#include "shell/gtk/gtk_settings.h"

#include <gio/gdesktopappinfo.h>

#include <initializer_list>

namespace shell::gtk {

bool open_accessibility_settings() {
  for (const char* id : {"gnome-universal-access-panel.desktop", "gnome-accessibility-panel.desktop",
                         "kcm_access.desktop", "org.kde.kcm_access.desktop"}) {
    GDesktopAppInfo* info = g_desktop_app_info_new(id);
    if (!info) continue;
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    if (error) g_error_free(error);
    g_object_unref(info);
    return ok;
  }
  return false;
}

}  // namespace shell::gtk

namespace shell::gtk {
namespace {

constexpr int kBusTimeoutMs = 2000;

GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

}  // namespace

std::optional<bool> accessibility_enabled() {
  GDBusConnection* bus = session_bus();
  if (!bus) return std::nullopt;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> out;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value) != FALSE;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

bool enable_accessibility() {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace shell::gtk
