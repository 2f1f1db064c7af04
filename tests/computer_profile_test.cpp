#include <gtest/gtest.h>

#include "computer/platform/desktop.h"
#include "computer/profile.h"

namespace {

using namespace computer::profile;
using computer::platform::Key;
using computer::platform::Modifier;
using computer::platform::Modifiers;
constexpr Modifiers kNone{}, kCtrl = Modifier::Ctrl, kShift = Modifier::Shift, kAlt = Modifier::Alt,
                             kSuper = Modifier::Super, kFn = Modifier::Fn;
constexpr Key kV{'v'}, kC{'c'}, kX{'x'}, kQ{'q'}, kS{'s'}, kW{'w'}, kT{'t'};

TEST(LinuxProfile, JudgesChordsAsALinuxDesktopMeansThem) {
  const PlatformProfile& p = linux_profile();
  struct Case {
    Chord chord;
    bool paste, copy, system, consequential;
  };
  const Case cases[] = {
      {{kV, kCtrl}, true, false, false, false},                  // ctrl+v
      {{kV, kCtrl | kShift}, true, false, false, false},         // ctrl+shift+v
      {{Key::Insert, kShift}, true, false, false, false},        // shift+Insert
      {{kV, kCtrl | kFn}, true, false, false, false},            // fn is dropped
      {{kV, kSuper}, false, false, true, false},                 // cmd+v is Super+v here: the system's
      {{kV, kNone}, false, false, false, false},                 // a plain "v"
      {{kC, kCtrl}, false, true, false, false},                  // ctrl+c
      {{kX, kCtrl}, false, true, false, false},                  // ctrl+x
      {{kC, kCtrl | kShift}, false, true, false, false},         // ctrl+shift+c (terminals' copy)
      {{Key::Delete, kCtrl | kAlt}, false, false, true, false},  // ctrl+alt+Delete
      {{kT, kCtrl | kAlt | kShift}, false, false, true, false},  // ctrl+alt+anything
      {{Key::Tab, kAlt}, false, false, true, false},             // alt+Tab
      {{Key::F4, kAlt}, false, false, true, false},              // alt+F4
      {{Key::Print, kNone}, false, false, true, false},
      {{Key::Menu, kShift}, false, false, true, false},
      {{kQ, kCtrl}, false, false, false, true},            // ctrl+q
      {{kS, kCtrl}, false, false, false, true},            // ctrl+s
      {{kW, kCtrl}, false, false, false, true},            // ctrl+w
      {{Key::Return, kCtrl}, false, false, false, true},   // ctrl+Return
      {{Key::Delete, kShift}, false, false, false, true},  // shift+Delete
      {{Key::Return, kNone}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(*c.chord.key)) + " mods " + std::to_string(c.chord.modifiers.bits()));
    EXPECT_EQ(is_paste(p, c.chord), c.paste);
    EXPECT_EQ(is_copy(p, c.chord), c.copy);
    EXPECT_EQ(is_system(p, c.chord), c.system);
    EXPECT_EQ(is_consequential(p, c.chord), c.consequential);
  }
  EXPECT_TRUE(p.middle_click_pastes);
}

TEST(LinuxProfile, FileManagersToolkitsAndThePortal) {
  const PlatformProfile& p = linux_profile();
  EXPECT_TRUE(is_file_manager(p, "org.gnome.Nautilus"));
  EXPECT_TRUE(is_file_manager(p, "x11:Thunar"));
  EXPECT_FALSE(is_file_manager(p, "org.gnome.gedit"));
  // GTK's and Qt's elements read as the native toolkit's; a web engine's, Java's and no focused
  // element are not native.
  EXPECT_TRUE(is_native_toolkit(p, computer::platform::Toolkit::Native));
  EXPECT_FALSE(is_native_toolkit(p, computer::platform::Toolkit::Web));
  EXPECT_FALSE(is_native_toolkit(p, computer::platform::Toolkit::Java));
  EXPECT_FALSE(is_native_toolkit(p, computer::platform::Toolkit::Absent));
  EXPECT_TRUE(is_panel_service(p, "xdg-desktop-portal-gtk"));
  EXPECT_FALSE(is_panel_service(p, "org.gnome.Nautilus"));
}

}  // namespace
