#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "computer/blocked.h"
#include "computer/program_ids.h"

namespace blocked = computer::blocked;
namespace ids = computer::ids;

namespace {

struct Case {
  const char* id;
  const char* name;
  std::optional<std::string> group;
};

}  // namespace

TEST(Blocked, ClassifiesAppsIntoTheirGroups) {
  const Case cases[] = {
      {"com.apple.Terminal", "Terminal", "terminals"},
      {"COM.APPLE.TERMINAL", "", "terminals"},  // ids ignore ASCII case
      {"com.github.wez.wezterm", "WezTerm", "terminals"},
      {"exe:wt.exe", "", "terminals"},
      {"EXE:WT.EXE", "", "terminals"},  // the id is lower-cased before the program file is taken
      {"pkg:Microsoft.WindowsTerminal_8wekyb3d8bbwe:wt.exe", "", "terminals"},
      {"pkg:Microsoft.WindowsTerminal_8wekyb3d8bbwe", "", "terminals"},  // by the package alone
      {"pkg:CanonicalGroupLimited.Ubuntu_79rhkp1fndgsc", "", "terminals"},
      {"com.jetbrains.intellij.ce", "IntelliJ IDEA", "developerTools"},
      {"office:vbe", "", "developerTools"},
      {"exe:code.exe", "", "developerTools"},
      {"exe:Code - Insiders.exe", "", "developerTools"},
      {"exe:notepad++.exe", "", "developerTools"},
      {"exe:code.exe:4711", "", "developerTools"},            // the text after the last ":" is not the name
      {"exe:C:\\Program Files\\Code.exe", "", std::nullopt},  // only "c" is left as the name
      {"com.example.notes", "Password Vault", "passwords"},
      {"win:elevated:regedit", "", "systemSettings"},
      {"com.apple.systempreferences", "System Settings", "systemSettings"},
      {"com.example.app", "Bank Setup", "installers"},  // installers come before money
      {"com.example.app", "My Bank", "money"},          // through the name
      {"com.example.mywalletapp", "", "money"},         // a keyword inside a longer word
      {"com.example.app", "ÜBERBANK", "money"},         // names are lower-cased beyond ASCII
      {"com.coinbase.pro", "", "money"},
      {"com.google.Chrome.canary", "Chrome Canary", "browsers"},
      {"com.google.chrome", "", "browsers"},  // prefixes are matched lower-cased
      {"org.mozilla.firefox", "Firefox", "browsers"},
      {"com.teamviewer.something", "", "remoteControl"},
      {"com.example.viewer", "VNC Viewer", "remoteControl"},
      {"eu.talvenmir.desktop", "Talvenmir", "talvenmir"},
      {"EU.Talvenmir.Desktop", "", "talvenmir"},
      {"eu.talvenmir.helper", "", "talvenmir"},
      {"com.example.other", "Talvenmir", "talvenmir"},
      {"exe:talvenmir-desktop.exe", "", "talvenmir"},
      {"com.apple.TextEdit", "TextEdit", std::nullopt},
      {"com.apple.finder", "Finder", std::nullopt},
      {"exe", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.name);
    auto g = blocked::group_of(c.id, c.name);
    EXPECT_EQ(g ? std::optional<std::string>(std::string(*g)) : std::nullopt, c.group);
    EXPECT_EQ(blocked::is_blocked(c.id, c.name), c.group.has_value());
  }
}

TEST(Blocked, BlankIdsAreAlwaysBlocked) {
  for (const char* id : {"", " ", " \t\n", "\u00a0\u2003"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(blocked::group_of(id, "TextEdit").has_value());
    EXPECT_TRUE(blocked::is_blocked(id, "TextEdit"));
  }
  EXPECT_FALSE(blocked::is_blocked(" com.apple.TextEdit ", "TextEdit"));
}

TEST(Blocked, BuiltInListHasEveryGroupAndMemberInOrder) {
  const char* const want[] = {"terminals", "developerTools", "passwords",     "systemSettings", "installers",
                              "money",     "browsers",       "remoteControl", "talvenmir"};
  const auto& l = blocked::list();
  ASSERT_EQ(l.groups.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& g = l.groups[i];
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(g.key, want[i]);
    EXPECT_FALSE(g.ids.empty() && g.prefixes.empty() && g.keywords.empty());
    // Every member reaches its own group: no earlier group shadows it, and none is spelled so it
    // can never match.
    for (const auto& id : g.ids) EXPECT_EQ(blocked::group_of(id, ""), g.key) << id;
    for (const auto& prefix : g.prefixes) EXPECT_EQ(blocked::group_of(prefix + "x", ""), g.key) << prefix;
    for (const auto& k : g.keywords) EXPECT_EQ(blocked::group_of("org.example.listed", "a " + k), g.key) << k;
    for (const auto& exe : g.windows.exes) EXPECT_EQ(blocked::group_of("exe:" + exe, ""), g.key) << exe;
    for (const auto& package : g.windows.packages)
      EXPECT_EQ(blocked::group_of("pkg:" + package + "_x", ""), g.key) << package;
  }
  // Parsed once: every call answers the same list.
  EXPECT_EQ(&blocked::list(), &l);
}

TEST(Blocked, DocumentIsStrictJsonWithTheThreeKeys) {
  auto text = blocked::document();
  EXPECT_TRUE(text.starts_with("{\n  \"_comment\": "));
  EXPECT_NE(text.find("\"version\": 1"), std::string_view::npos);
  EXPECT_TRUE(blocked::parse_list(text).has_value());
  EXPECT_FALSE(blocked::parse_list(R"({"groups":[{"key":"a","ids":[],"prefixes":[],"keywords":[]}]})").has_value());
  EXPECT_FALSE(blocked::parse_list(R"({"groups":[],"groups":[]})").has_value());
  EXPECT_FALSE(blocked::parse_list(R"({"groups":[]} x)").has_value());
}

TEST(BlockedIds, ProgramFileAndPackageOfWindowsIds) {
  struct IdCase {
    const char* id;
    std::optional<std::string_view> exe, package;
  };
  const IdCase cases[] = {
      {"exe:code.exe", "code.exe", std::nullopt},
      {"exe:code.exe:12", "code.exe", std::nullopt},
      {"exe:c:\\x\\code.exe", "c", std::nullopt},
      {"exe:", "", std::nullopt},
      {"pkg:Pub.App_abc:app.exe", "app.exe", "Pub.App"},
      {"pkg:Pub.App_abc", std::nullopt, "Pub.App"},
      {"pkg:Pub.App", std::nullopt, "Pub.App"},
      {"pkg:A_b_c:x:y", "x:y", "A_b"},
      {"pkg:", std::nullopt, ""},
      {"ex", std::nullopt, std::nullopt},
      {"EXE:code.exe", std::nullopt, std::nullopt},
      {"com.apple.Terminal", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ids::exe_name(c.id), c.exe);
    EXPECT_EQ(ids::package_name(c.id), c.package);
  }
}

TEST(BlockedIds, ProgramFileNamesCompareNormalised) {
  EXPECT_EQ(blocked::normalize_exe_name("Proton Pass.EXE"), "proton_pass.exe");
  EXPECT_EQ(blocked::normalize_exe_name("notepad++.exe"), "notepad__.exe");
  EXPECT_EQ(blocked::normalize_exe_name("a-b_c.9"), "a-b_c.9");
  EXPECT_EQ(blocked::normalize_exe_name("\u00fc.exe"), "_.exe");  // one character, one "_"
  EXPECT_TRUE(blocked::same_exe_name("Code - Insiders.exe", "code_-_insiders.EXE"));
  EXPECT_TRUE(blocked::same_exe_name("\u00fc.exe", "\u00e9.exe"));
  EXPECT_FALSE(blocked::same_exe_name("code.exe", "code.ex"));
}

TEST(Blocked, LinuxAppsByDesktopIdOrWindowClass) {
  const Case cases[] = {
      {"x11:XTerm", "XTerm", "terminals"},
      {"debian-uxterm", "UXTerm", "terminals"},
      {"org.gnome.Terminal", "Terminal", "terminals"},
      {"x11:kitty", "kitty", "terminals"},
      {"x11:jetbrains-idea", "IntelliJ IDEA", "developerTools"},
      {"com.visualstudio.code", "Visual Studio Code", "developerTools"},
      {"org.keepassxc.KeePassXC", "KeePassXC", "passwords"},
      {"x11:Seahorse", "Passwords and Keys", "passwords"},
      {"x11:Polkit-gnome-authentication-agent-1", "", "systemSettings"},
      {"x11:Lightdm-gtk-greeter", "", "systemSettings"},
      {"org.gnome.Software", "Software", "installers"},
      {"firefox-esr", "Firefox ESR", "browsers"},
      {"x11:Chromium", "Chromium", "browsers"},
      {"org.remmina.Remmina", "Remmina", "remoteControl"},
      {"x11:VirtualBox Manager", "VirtualBox", "remoteControl"},
      {"x11:Talvenmir", "", "talvenmir"},
      // Names only match whole: a class that merely contains one is not on the list.
      {"x11:Desk-fixture", "Desk-fixture", std::nullopt},
      {"org.gnome.gedit", "Text Editor", std::nullopt},
      {"x11:Footnotes", "Footnotes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.name);
    auto g = blocked::group_of(c.id, c.name);
    EXPECT_EQ(g ? std::optional<std::string>(std::string(*g)) : std::nullopt, c.group);
  }
  // No earlier group shadows a Linux name.
  for (const auto& g : blocked::list().groups) {
    for (const auto& n : g.linux_names) {
      if (n.back() == '*') continue;
      EXPECT_EQ(blocked::group_of("x11:" + n, ""), g.key) << n;
    }
  }
  // A document without Linux names still parses.
  EXPECT_TRUE(blocked::parse_list(
      R"({"groups":[{"key":"a","ids":[],"prefixes":[],"keywords":[],"windows":{"exes":[],"packages":[]}}]})"));
}
