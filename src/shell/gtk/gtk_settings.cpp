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
