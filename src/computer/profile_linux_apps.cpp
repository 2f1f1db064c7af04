// The Linux profile's app lists: desktop-file ids and window classes, matched as the blocked
// list's "linux" names. The file managers are the profile's own `file_managers`.
#include <array>

#include "computer/profile.h"

namespace computer::profile {
namespace {

// Chat and call apps as Debian's, Flathub's and their makers' desktop files name them, and by
// the window class where an app has no desktop file of that name.
constexpr std::array<std::string_view, 32> kMessagingLinux = {"signal-desktop",
                                                              "signal",
                                                              "org.signal.Signal",
                                                              "telegram-desktop",
                                                              "telegramdesktop",
                                                              "element-desktop",
                                                              "element",
                                                              "im.riot.Riot",
                                                              "slack",
                                                              "discord",
                                                              "zoom",
                                                              "skypeforlinux",
                                                              "teams-for-linux",
                                                              "com.github.IsmaelMartinez.teams_for_linux",
                                                              "whatsapp-for-linux",
                                                              "com.github.eneshecan.WhatsAppForLinux",
                                                              "com.rtosta.zapzap",
                                                              "org.gnome.Fractal",
                                                              "org.gnome.Polari",
                                                              "pidgin",
                                                              "hexchat",
                                                              "io.github.Hexchat",
                                                              "im.dino.Dino",
                                                              "org.gajim.Gajim",
                                                              "org.kde.neochat",
                                                              "org.kde.konversation",
                                                              "org.kde.kaidan",
                                                              "org.kde.tokodon",
                                                              "de.schmidhuberj.Flare",
                                                              "chat.schildi.desktop",
                                                              "com.ktechpit.whatsie",
                                                              "ferdium"};

// Text editors, IDEs, office writers and mail apps as Debian's desktop files name them, and by
// the window class where an app has no desktop file of that name.
constexpr std::array<std::string_view, 29> kWritingLinux = {"org.gnome.gedit",
                                                            "gedit",
                                                            "org.gnome.TextEditor",
                                                            "gnome-text-editor",
                                                            "org.xfce.mousepad",
                                                            "mousepad",
                                                            "pluma",
                                                            "xed",
                                                            "org.kde.kate",
                                                            "org.kde.kwrite",
                                                            "featherpad",
                                                            "l3afpad",
                                                            "emacs",
                                                            "gvim",
                                                            "geany",
                                                            "org.kde.kdevelop",
                                                            "qtcreator",
                                                            "libreoffice-writer",
                                                            "libreoffice-impress",
                                                            "abiword",
                                                            "org.kde.calligrawords",
                                                            "org.gnome.Notes",
                                                            "org.gnome.Evolution",
                                                            "thunderbird",
                                                            "org.mozilla.Thunderbird",
                                                            "obsidian",
                                                            "org.gnome.gitlab.somas.Apostrophe",
                                                            "com.github.marktext.marktext",
                                                            "org.kde.ghostwriter"};

}  // namespace

std::span<const std::string_view> linux_app_list(AppList list) {
  switch (list) {
    case AppList::Messaging: return kMessagingLinux;
    case AppList::Writing: return kWritingLinux;
    case AppList::FileManager: break;
  }
  return {};
}

}  // namespace computer::profile
