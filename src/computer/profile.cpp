#include "computer/profile.h"

#include <algorithm>

#include "computer/platform/desktop.h"
#include "computer/platform/keys.h"
#include "util/text.h"

namespace computer::profile {
namespace {

namespace mod = platform::modifier;
constexpr std::uint8_t kCtrl = mod::kControl, kShift = mod::kShift, kAlt = mod::kOption, kSuper = mod::kCommand;

// US-table key codes.
constexpr std::uint16_t kS = 1, kX = 7, kC = 8, kV = 9, kQ = 12, kW = 13;
constexpr std::uint16_t kReturn = platform::key_code::kReturn, kTab = platform::key_code::kTab;
constexpr std::uint16_t kForwardDelete = platform::key_code::kForwardDelete;
constexpr std::uint16_t kInsert = 114;
constexpr std::uint16_t kF[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

PlatformProfile make_linux() {
  PlatformProfile p;
  p.name = "linux";
  p.paste = {{kV, kCtrl}, {kV, kCtrl | kShift}, {kInsert, kShift}};
  p.copy = {{kC, kCtrl}, {kX, kCtrl}, {kC, kCtrl | kShift}};
  p.system = {{kTab, kAlt}, {kTab, kAlt | kShift}};
  for (std::uint16_t f : kF) p.system.push_back({f, kAlt});
  p.system_modifiers = {kSuper, kCtrl | kAlt};
  p.system_keys = {kPrintKey, kMenuKey};
  p.consequential = {
      {kQ, kCtrl}, {kS, kCtrl}, {kW, kCtrl}, {kReturn, kCtrl}, {kReturn, kCtrl | kShift}, {kForwardDelete, kShift}};
  p.middle_click_pastes = true;
  p.file_managers = {"org.gnome.Nautilus", "nemo", "thunar", "dolphin", "pcmanfm"};
  p.native_toolkits = {platform::Toolkit::Native};
  p.panel_services = {"xdg-desktop-portal-gtk", "xdg-desktop-portal-gnome", "xdg-desktop-portal-kde"};
  return p;
}

// Another system's: command (Super here) is its main modifier, and its function-key and
// command+space chords reach the system.
PlatformProfile make_scene() {
  constexpr std::uint8_t kCmd = kSuper, kCtl = kCtrl, kOpt = kAlt, kShf = kShift;
  PlatformProfile p;
  p.name = "scene";
  // Held option, shift and fn leave a paste a paste; control makes it another chord.
  p.paste = {{kV, kCmd}, {kV, kCmd | kOpt}, {kV, kCmd | kShf}, {kV, kCmd | kOpt | kShf}};
  p.copy = {{kX, kCmd}, {kX, kCmd | kShf}, {kC, kCmd}, {kC, kCmd | kShf}};
  p.system = {
      {122, kCtl}, {120, kCtl}, {99, kCtl}, {118, kCtl}, {96, kCtl}, {97, kCtl}, {98, kCtl}, {100, kCtl},
      {120, kCtl | kShf}, {118, kCtl | kShf}, {44, kCmd | kShf}, {49, kOpt}, {49, kCmd | kShf}, {12, kCmd | kShf},
      {12, kCmd | kOpt | kShf}, {12, kCmd | kCtl}, {53, kCmd | kOpt}, {53, kCmd | kOpt | kShf}, {49, kCmd},
      {49, kCmd | kOpt}, {49, kCtl}, {48, kCmd}, {48, kCmd | kShf}, {126, kCtl}, {125, kCtl}, {123, kCtl},
      {124, kCtl}, {160, 0}, {131, 0}, {20, kCmd | kShf}, {21, kCmd | kShf}, {23, kCmd | kShf}, {22, kCmd | kShf},
      {20, kCmd | kCtl | kShf}, {21, kCmd | kCtl | kShf}, {23, kCmd | kCtl | kShf}, {2, kCmd | kOpt}, {103, kOpt},
      {100, kOpt},
      // F3 and F4 bare or with shift: the window overview and the launcher.
      {99, 0}, {99, kShf}, {118, 0}, {118, kShf}};
  p.system_keys = {kPrintKey, kMenuKey};
  p.consequential = {{12, kCmd},       {12, kCmd | kOpt},        {1, kCmd},   {51, kCmd},
                     {51, kCmd | kShf}, {51, kCmd | kOpt | kShf}, {51, kCmd | kOpt}, {36, kCmd},
                     {36, kCmd | kShf}, {2, kCmd | kShf}};
  p.native_toolkits = {platform::Toolkit::Native};
  p.panel_services = {"com.apple.appkit.xpc.openAndSavePanelService"};
  return p;
}

bool listed(const std::vector<Chord>& list, Chord c) {
  c.modifiers = without_fn(c.modifiers);
  return std::find(list.begin(), list.end(), c) != list.end();
}

bool same_ascii(std::string_view a, std::string_view b) { return text::to_lower(a) == text::to_lower(b); }

// By desktop-file id, or by window class for an app named "x11:" + class.
bool in_list(const std::vector<std::string_view>& list, std::string_view app_id) {
  std::string_view bare = app_id;
  if (bare.starts_with("x11:")) bare.remove_prefix(4);
  return std::any_of(list.begin(), list.end(), [&](std::string_view f) { return same_ascii(f, bare); });
}

}  // namespace

const PlatformProfile& linux_profile() {
  static const PlatformProfile p = make_linux();
  return p;
}

const PlatformProfile& scene_profile() {
  static const PlatformProfile p = make_scene();
  return p;
}

std::uint8_t without_fn(std::uint8_t modifiers) { return static_cast<std::uint8_t>(modifiers & ~mod::kFn); }

bool is_paste(const PlatformProfile& p, Chord c) { return listed(p.paste, c); }
bool is_copy(const PlatformProfile& p, Chord c) { return listed(p.copy, c); }
bool is_consequential(const PlatformProfile& p, Chord c) { return listed(p.consequential, c); }

bool is_system(const PlatformProfile& p, Chord c) {
  const std::uint8_t m = without_fn(c.modifiers);
  for (std::uint8_t need : p.system_modifiers)
    if ((m & need) == need) return true;
  if (std::find(p.system_keys.begin(), p.system_keys.end(), c.key) != p.system_keys.end()) return true;
  return listed(p.system, c);
}

bool is_file_manager(const PlatformProfile& p, std::string_view app_id) { return in_list(p.file_managers, app_id); }
bool is_panel_service(const PlatformProfile& p, std::string_view app_id) { return in_list(p.panel_services, app_id); }

bool is_native_toolkit(const PlatformProfile& p, platform::Toolkit toolkit) {
  return std::find(p.native_toolkits.begin(), p.native_toolkits.end(), toolkit) != p.native_toolkits.end();
}

}  // namespace computer::profile
