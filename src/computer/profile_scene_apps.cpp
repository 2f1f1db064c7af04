// The scene profile's app lists: the ids of another system's apps, which only the simulated
// desktop's scenes carry (app ids, program files of "exe:" ids and packages of "pkg:" ids). They
// are kept so those scenes are judged as before.
#include <array>

#include "computer/profile.h"

namespace computer::profile {
namespace {

constexpr std::array<std::string_view, 17> kMessagingIds = {"com.apple.MobileSMS",
                                                            "com.tinyspeck.slackmacgap",
                                                            "com.hnc.Discord",
                                                            "net.whatsapp.WhatsApp",
                                                            "desktop.WhatsApp",
                                                            "com.microsoft.teams",
                                                            "com.microsoft.teams2",
                                                            "ru.keepcoder.Telegram",
                                                            "org.telegram.desktop",
                                                            "org.whispersystems.signal-desktop",
                                                            "com.facebook.archon",
                                                            "us.zoom.xos",
                                                            "com.skype.skype",
                                                            "im.riot.app",
                                                            "ch.threema.threema-desktop",
                                                            "com.viber.osx",
                                                            "com.google.Chat"};
constexpr std::array<std::string_view, 14> kMessagingFiles = {
    "slack.exe",  "discord.exe",   "whatsapp.exe", "whatsapp.root.exe", "ms-teams.exe", "teams.exe",   "telegram.exe",
    "signal.exe", "messenger.exe", "zoom.exe",     "skype.exe",         "element.exe",  "threema.exe", "viber.exe"};
constexpr std::array<std::string_view, 9> kMessagingPackages = {"5319275A.WhatsAppDesktop",
                                                                "MSTeams",
                                                                "MicrosoftTeams",
                                                                "TelegramMessengerLLP.TelegramDesktop",
                                                                "FACEBOOK.317180B0BB486",
                                                                "Microsoft.SkypeApp",
                                                                "91750D7E.Slack",
                                                                "Discord.",
                                                                "Zoom."};
constexpr std::array<std::string_view, 15> kWritingIds = {"com.apple.TextEdit",
                                                          "com.apple.Notes",
                                                          "com.apple.Stickies",
                                                          "com.apple.iWork.Pages",
                                                          "com.apple.iWork.Keynote",
                                                          "com.apple.mail",
                                                          "com.microsoft.Word",
                                                          "com.microsoft.Powerpoint",
                                                          "com.microsoft.Outlook",
                                                          "net.shinyfrog.bear",
                                                          "com.ulyssesapp.mac",
                                                          "pro.writer.mac",
                                                          "md.obsidian",
                                                          "com.literatureandlatte.scrivener3",
                                                          "org.libreoffice.script"};
constexpr std::array<std::string_view, 10> kWritingFiles = {
    "notepad.exe", "wordpad.exe",  "winword.exe",   "powerpnt.exe", "outlook.exe",
    "onenote.exe", "obsidian.exe", "scrivener.exe", "soffice.bin",  "swriter.exe"};
constexpr std::array<std::string_view, 5> kWritingPackages = {
    "Microsoft.WindowsNotepad", "Microsoft.MicrosoftStickyNotes", "Microsoft.OutlookForWindows",
    "Microsoft.Office.OneNote", "microsoft.windowscommunicationsapps"};

constexpr std::array<std::string_view, 1> kFileManagerIds = {kSceneFileManager};
constexpr std::array<std::string_view, 1> kFileManagerFiles = {"explorer.exe"};

}  // namespace

SceneAppList scene_app_list(AppList list) {
  switch (list) {
    case AppList::Messaging: return {kMessagingIds, kMessagingFiles, kMessagingPackages};
    case AppList::Writing: return {kWritingIds, kWritingFiles, kWritingPackages};
    case AppList::FileManager: break;
  }
  return {kFileManagerIds, kFileManagerFiles, {}};
}

}  // namespace computer::profile
