// The platform profile: the tables the action checks judge chords, apps and toolkits by. Each
// desktop brings its own (`Desktop::profile()`): the X11 desktop the Linux profile, without which
// a real Linux desktop would be judged by another system's shortcuts (cmd+v pastes there; ctrl+v
// pastes here); the simulated desktop the scene profile, unless its scene asks for the Linux one.
//
// Chords are keys and modifiers as computer/platform/keys.h names them. The X11 back-end posts a
// character key by the keysym of its US character, so the chord delivered is the chord judged
// whatever the keyboard layout. The scene profile writes the other system's command key as Super.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "computer/platform/accessibility.h"
#include "computer/platform/keys.h"

namespace computer::profile {

// A chord: a key (none: modifiers alone) and the exact modifiers held with it (fn aside: X11 has
// no fn).
struct Chord {
  std::optional<platform::Key> key{};
  platform::Modifiers modifiers{};
  bool operator==(const Chord&) const = default;
};

struct PlatformProfile {
  std::string_view name{};
  // Chords that paste the clipboard and that copy to it, each checked as the clipboard checks say.
  std::vector<Chord> paste{};
  std::vector<Chord> copy{};
  // Chords that reach outside the allowed apps: these, any chord holding one of `system_modifiers`
  // whole (Super; ctrl+alt), and `system_keys` with any modifiers.
  std::vector<Chord> system{};
  std::vector<platform::Modifiers> system_modifiers{};
  std::vector<platform::Key> system_keys{};
  // Chords that quit, save, close or send.
  std::vector<Chord> consequential{};
  // A middle click pastes the primary selection: judged as a paste (refused on text roles).
  bool middle_click_pastes = false;
  std::vector<std::string_view> file_managers{};
  // Toolkits whose elements the native rules apply to.
  std::vector<platform::Toolkit> native_toolkits{};
  // The app ids of the desktop's file-chooser portal, which shows open and save panels for other
  // apps (the panel service).
  std::vector<std::string_view> panel_services{};
};

const PlatformProfile& linux_profile();
// The tables the simulated desktop's scenes are judged by unless a scene asks for the Linux
// profile: another system's shortcuts, toolkits and open/save panel service, which is the system
// those scenes model.
const PlatformProfile& scene_profile();

// Strip fn: it has no X11 form and is never pressed.
platform::Modifiers without_fn(platform::Modifiers modifiers);

bool is_paste(const PlatformProfile& p, Chord c);
bool is_copy(const PlatformProfile& p, Chord c);
bool is_system(const PlatformProfile& p, Chord c);
bool is_consequential(const PlatformProfile& p, Chord c);
bool is_file_manager(const PlatformProfile& p, std::string_view app_id);
bool is_panel_service(const PlatformProfile& p, std::string_view app_id);
bool is_native_toolkit(const PlatformProfile& p, platform::Toolkit toolkit);

// The app lists the action checks judge an app by. Each profile's desktop names the same apps its
// own way, so each profile's column is data in its own file; a lookup reads every column, since
// the ids themselves tell the systems apart.
enum class AppList : std::uint8_t { Messaging, Writing, FileManager };

// The scene profile's (profile_scene_apps.cpp): another system's app ids, program files of "exe:"
// ids and packages of "pkg:" ids.
struct SceneAppList {
  std::span<const std::string_view> ids;
  std::span<const std::string_view> files;
  std::span<const std::string_view> packages;
};
SceneAppList scene_app_list(AppList list);
// The Linux profile's (profile_linux_apps.cpp): desktop-file ids and window classes.
std::span<const std::string_view> linux_app_list(AppList list);

// The scene's file manager, whose own chords open what is selected.
inline constexpr std::string_view kSceneFileManager = "com.apple.finder";

}  // namespace computer::profile
