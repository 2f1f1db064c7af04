#include "computer/profile.h"

#include <algorithm>
#include <initializer_list>

#include "computer/platform/keys.h"
#include "util/text.h"

namespace computer::profile {
namespace {

using platform::Key;
using platform::key_f;
using platform::Modifier;
using platform::Modifiers;
constexpr Modifiers kCtrl = Modifier::Ctrl, kShift = Modifier::Shift, kAlt = Modifier::Alt, kSuper = Modifier::Super;
constexpr Modifiers kNone{};

constexpr Key key_of(char c) { return static_cast<Key>(c); }
constexpr Key kS = key_of('s'), kX = key_of('x'), kC = key_of('c'), kV = key_of('v'), kQ = key_of('q'),
              kW = key_of('w'), kD = key_of('d'), kSlash = key_of('/');

PlatformProfile make_linux() {
  PlatformProfile p;
  p.name = "linux";
  p.paste = {{kV, kCtrl}, {kV, kCtrl | kShift}, {Key::Insert, kShift}};
  p.copy = {{kC, kCtrl}, {kX, kCtrl}, {kC, kCtrl | kShift}};
  p.system = {{Key::Tab, kAlt}, {Key::Tab, kAlt | kShift}};
  for (int f = 1; f <= 12; ++f) p.system.push_back({key_f(f), kAlt});
  p.system_modifiers = {kSuper, kCtrl | kAlt};
  p.system_keys = {Key::Print, Key::Menu};
  p.consequential = {
      {kQ, kCtrl},          {kS, kCtrl}, {kW, kCtrl}, {Key::Return, kCtrl}, {Key::Return, kCtrl | kShift},
      {Key::Delete, kShift}};
  p.middle_click_pastes = true;
  p.file_managers = {"org.gnome.Nautilus", "nemo", "thunar", "dolphin", "pcmanfm"};
  p.native_toolkits = {platform::Toolkit::Native};
  p.panel_services = {"xdg-desktop-portal-gtk", "xdg-desktop-portal-gnome", "xdg-desktop-portal-kde"};
  return p;
}

// Another system's: command (Super here) is its main modifier, and its function-key and
// command+space chords reach the system.
PlatformProfile make_scene() {
  constexpr Modifiers kCmd = kSuper, kCtl = kCtrl, kOpt = kAlt, kShf = kShift;
  constexpr Key kSpace = Key::Space;
  PlatformProfile p;
  p.name = "scene";
  // Held option, shift and fn leave a paste a paste; control makes it another chord.
  p.paste = {{kV, kCmd}, {kV, kCmd | kOpt}, {kV, kCmd | kShf}, {kV, kCmd | kOpt | kShf}};
  p.copy = {{kX, kCmd}, {kX, kCmd | kShf}, {kC, kCmd}, {kC, kCmd | kShf}};
  const auto system = [&](Key key, std::initializer_list<Modifiers> held) {
    for (Modifiers m : held) p.system.push_back({key, m});
  };
  for (int f = 1; f <= 8; ++f) system(key_f(f), {kCtl});
  system(key_f(2), {kCtl | kShf});
  system(key_f(4), {kCtl | kShf});
  system(kSlash, {kCmd | kShf});
  system(kSpace, {kOpt, kCmd | kShf, kCmd, kCmd | kOpt, kCtl});
  system(kQ, {kCmd | kShf, kCmd | kOpt | kShf, kCmd | kCtl});
  system(Key::Escape, {kCmd | kOpt, kCmd | kOpt | kShf});
  system(Key::Tab, {kCmd, kCmd | kShf});
  for (Key arrow : {Key::Up, Key::Down, Key::Left, Key::Right}) system(arrow, {kCtl});
  system(Key::Overview, {kNone});
  system(Key::Launcher, {kNone});
  for (char digit : {'3', '4', '5'}) system(key_of(digit), {kCmd | kShf, kCmd | kCtl | kShf});
  system(key_of('6'), {kCmd | kShf});
  system(kD, {kCmd | kOpt});
  system(key_f(11), {kOpt});
  system(key_f(8), {kOpt});
  // F3 and F4 bare or with shift: the window overview and the launcher.
  system(key_f(3), {kNone, kShf});
  system(key_f(4), {kNone, kShf});
  p.system_keys = {Key::Print, Key::Menu};
  p.consequential = {{kQ, kCmd},
                     {kQ, kCmd | kOpt},
                     {kS, kCmd},
                     {Key::Backspace, kCmd},
                     {Key::Backspace, kCmd | kShf},
                     {Key::Backspace, kCmd | kOpt | kShf},
                     {Key::Backspace, kCmd | kOpt},
                     {Key::Return, kCmd},
                     {Key::Return, kCmd | kShf},
                     {kD, kCmd | kShf}};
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

Modifiers without_fn(Modifiers modifiers) { return modifiers.without(Modifier::Fn); }

bool is_paste(const PlatformProfile& p, Chord c) { return listed(p.paste, c); }
bool is_copy(const PlatformProfile& p, Chord c) { return listed(p.copy, c); }
bool is_consequential(const PlatformProfile& p, Chord c) { return listed(p.consequential, c); }

bool is_system(const PlatformProfile& p, Chord c) {
  const Modifiers m = without_fn(c.modifiers);
  for (Modifiers need : p.system_modifiers)
    if (m.holds(need)) return true;
  if (c.key && std::find(p.system_keys.begin(), p.system_keys.end(), *c.key) != p.system_keys.end()) return true;
  return listed(p.system, c);
}

bool is_file_manager(const PlatformProfile& p, std::string_view app_id) { return in_list(p.file_managers, app_id); }
bool is_panel_service(const PlatformProfile& p, std::string_view app_id) { return in_list(p.panel_services, app_id); }

bool is_native_toolkit(const PlatformProfile& p, platform::Toolkit toolkit) {
  return std::find(p.native_toolkits.begin(), p.native_toolkits.end(), toolkit) != p.native_toolkits.end();
}

}  // namespace computer::profile
