#include <gtest/gtest.h>

#include "computer/platform/desktop.h"
#include "computer/profile.h"

namespace {

using namespace computer::profile;
namespace mod = computer::platform::modifier;
constexpr std::uint8_t kCtrl = mod::kControl, kShift = mod::kShift, kAlt = mod::kOption, kSuper = mod::kCommand,
                       kFn = mod::kFn;

TEST(LinuxProfile, JudgesChordsAsALinuxDesktopMeansThem) {
  const PlatformProfile& p = linux_profile();
  struct Case {
    Chord chord;
    bool paste, copy, system, consequential;
  };
  const Case cases[] = {
      {{9, kCtrl}, true, false, false, false},                   // ctrl+v
      {{9, kCtrl | kShift}, true, false, false, false},          // ctrl+shift+v
      {{114, kShift}, true, false, false, false},                // shift+Insert
      {{9, kCtrl | kFn}, true, false, false, false},             // fn is dropped
      {{9, kSuper}, false, false, true, false},                  // cmd+v is Super+v here: the system's
      {{9, 0}, false, false, false, false},                      // a plain "v"
      {{8, kCtrl}, false, true, false, false},                   // ctrl+c
      {{7, kCtrl}, false, true, false, false},                   // ctrl+x
      {{8, kCtrl | kShift}, false, true, false, false},          // ctrl+shift+c (terminals' copy)
      {{117, kCtrl | kAlt}, false, false, true, false},          // ctrl+alt+Delete
      {{17, kCtrl | kAlt | kShift}, false, false, true, false},  // ctrl+alt+anything
      {{48, kAlt}, false, false, true, false},                   // alt+Tab
      {{118, kAlt}, false, false, true, false},                  // alt+F4
      {{kPrintKey, 0}, false, false, true, false},
      {{kMenuKey, kShift}, false, false, true, false},
      {{12, kCtrl}, false, false, false, true},    // ctrl+q
      {{1, kCtrl}, false, false, false, true},     // ctrl+s
      {{13, kCtrl}, false, false, false, true},    // ctrl+w
      {{36, kCtrl}, false, false, false, true},    // ctrl+Return
      {{117, kShift}, false, false, false, true},  // shift+Delete
      {{36, 0}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chord.key) + " mods " + std::to_string(c.chord.modifiers));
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
