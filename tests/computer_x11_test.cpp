// The X11 back-end's rules that need no X server: app ids from window classes and desktop files,
// the role mapping, the key tables, and that no desktop is made without an X display.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "computer/actions.h"
#include "computer/blocked.h"
#include "computer/checks.h"
#include "computer/ops/ops.h"
#include "computer/platform/desktop.h"
#include "computer/profile.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "computer/x11/app_ids.h"
#include "computer/x11/atspi.h"
#include "computer/x11/atspi_bus.h"
#include "computer/x11/hit_search.h"
#include "computer/x11/keysyms.h"
#include "computer/x11/popups.h"
#include "computer/x11/window_list.h"
#include "computer/x11/x11_desktop.h"
#include "computer/x11/x11_input.h"
#include "support/fixtures.h"
#include "support/sim_scene.h"
#include "support/x11_fixture_app.h"

namespace {

using namespace computer::x11;
using computer::Rect;

// What a window's class claims, before the process is looked at.
TEST(X11AppIds, WhatTheClassClaims) {
  DesktopIndex index({{"org.gnome.Terminal", "Terminal", ""},
                      {"firefox-esr", "Firefox ESR", "Firefox-esr"},
                      {"code", "Visual Studio Code", "Code"},
                      {"xterm", "XTerm", ""},
                      {"org.kde.kcalc", "KCalc", ""},
                      {"org.keepassxc.KeePassXC", "KeePassXC", ""},
                      {"kde4-kwrite", "KWrite", ""}});
  struct Case {
    WindowClass w;
    std::optional<AppIdentity> want;
  };
  const Case cases[] = {
      // The toolkit's application id names the desktop file.
      {{.gtk_application_id = "org.gnome.Terminal", .instance = "gnome-terminal-server", .klass = "Gnome-terminal"},
       AppIdentity{"org.gnome.Terminal", "Terminal"}},
      // StartupWMClass, ignoring case.
      {{.instance = "Navigator", .klass = "firefox-esr"}, AppIdentity{"firefox-esr", "Firefox ESR"}},
      {{.instance = "code", .klass = "Code"}, AppIdentity{"code", "Visual Studio Code"}},
      // A desktop file named as the class.
      {{.instance = "xterm", .klass = "XTerm"}, AppIdentity{"xterm", "XTerm"}},
      // A reverse-domain desktop file ending with the class, as Qt and KDE apps install them.
      {{.instance = "kcalc", .klass = "kcalc"}, AppIdentity{"org.kde.kcalc", "KCalc"}},
      {{.instance = "keepassxc", .klass = "KeePassXC"}, AppIdentity{"org.keepassxc.KeePassXC", "KeePassXC"}},
      {{.instance = "kwrite", .klass = "KWrite"}, AppIdentity{"kde4-kwrite", "KWrite"}},
      // Only a whole part: "calc" is not the end of "kcalc".
      {{.instance = "calc", .klass = "Calc"}, AppIdentity{"x11:Calc", "Calc"}},
      // No desktop file: the class.
      {{.instance = "fixture", .klass = "Fixture"}, AppIdentity{"x11:Fixture", "Fixture"}},
      // Neither an id nor a class: no app.
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(claimed_identity(c.w, index), c.want) << c.w.klass;
}

// The identity comes from the process: the desktop file whose Exec or TryExec runs its executable
// (the class chooses among several), its sandbox's id, else its program's name. Any client can set
// any class, so a class only wins where it is the stricter word.
TEST(X11AppIds, TheProcessNamesTheAppAndTheClassOnlyChooses) {
  testing_support::TempDir t;
  const std::string bin = std::filesystem::canonical(t.path()).string() + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* program : {"mousepad", "xterm", "python3", "notes", "zenity"})
    testing_support::write_file(bin + "/" + program, "\x7f" "ELF");
  testing_support::write_file(bin + "/terminator", "#!/usr/bin/env python3\nprint()\n");
  testing_support::write_file(bin + "/wrapped", "#!" + bin + "/python3 -s\n");
  const std::filesystem::path apps = t / "apps";
  std::filesystem::create_directories(apps);
  auto entry = [&](const std::string& id, const std::string& body) {
    testing_support::write_file((apps / (id + ".desktop")).string(), "[Desktop Entry]\n" + body);
  };
  entry("org.xfce.mousepad", "Name=Mousepad\nExec=mousepad %U\n");
  entry("debian-xterm", "Name=XTerm\nExec=xterm\n");
  entry("terminator", "Name=Terminator\nExec=terminator\n");
  entry("wrapped", "Name=Wrapped\nExec=\"" + bin + "/wrapped\" --go\n");
  entry("org.example.Notes", "Name=Notes\nExec=env GTK_THEME=x notes %F\n");
  entry("notes-extra", "Name=Notes Extra\nTryExec=notes\nExec=sh -c notes\nStartupWMClass=NotesExtra\n");
  entry("mousepad_mousepad", "Name=Mousepad (snap)\nExec=/snap/bin/mousepad\n");
  const DesktopIndex index = DesktopIndex::scan({.system = {apps.string()}}, {bin});

  auto run = [&](const std::string& program, std::vector<std::string> args = {}, std::string cwd = {}) {
    ProcessFacts p;
    p.exe = bin + "/" + program;
    p.args = std::move(args);
    p.cwd = std::move(cwd);
    return p;
  };
  struct Case {
    const char* what;
    WindowClass w;
    ProcessFacts p;
    std::optional<AppIdentity> want;
    bool blocked;
  };
  const Case cases[] = {
      {"a terminal started with an editor's class", {.instance = "mousepad", .klass = "Mousepad"}, run("xterm"),
       AppIdentity{"debian-xterm", "XTerm"}, true},
      {"the editor itself", {.instance = "mousepad", .klass = "Mousepad"}, run("mousepad"),
       AppIdentity{"org.xfce.mousepad", "Mousepad"}, false},
      {"the editor with a class that claims a blocked app: the stricter word",
       {.instance = "xterm", .klass = "XTerm"}, run("mousepad"), AppIdentity{"debian-xterm", "XTerm"}, true},
      {"a script's interpreter running that script", {.klass = "Mousepad"},
       run("python3", {"python3", bin + "/terminator"}), AppIdentity{"terminator", "Terminator"}, true},
      {"a script named in Exec with its folder", {.klass = "Wrapped"},
       run("python3", {"python3", "-s", bin + "/wrapped"}), AppIdentity{"wrapped", "Wrapped"}, false},
      {"the interpreter running something else", {.klass = "Mousepad"}, run("python3", {"python3", "/tmp/x.py"}),
       AppIdentity{"x11:python3", "python3"}, false},
      {"a script given relative to the process's own folder", {.klass = "Mousepad"},
       run("python3", {"python3", "terminator"}, bin), AppIdentity{"terminator", "Terminator"}, true},
      {"a script given relative to a folder where it is not", {.klass = "Mousepad"},
       run("python3", {"python3", "terminator"}, "/"), AppIdentity{"x11:python3", "python3"}, false},
      {"two desktop files run the program: the class chooses", {.klass = "NotesExtra"}, run("notes"),
       AppIdentity{"notes-extra", "Notes Extra"}, false},
      {"the toolkit's id chooses too", {.gtk_application_id = "org.example.Notes", .klass = "Notes"}, run("notes"),
       AppIdentity{"org.example.Notes", "Notes"}, false},
      {"a program no desktop file runs, with an editor's class", {.klass = "Mousepad"}, run("evil"),
       AppIdentity{"x11:evil", "evil"}, false},
      {"a program no desktop file runs, its class its own name", {.instance = "zenity", .klass = "Zenity"},
       run("zenity"), AppIdentity{"x11:Zenity", "Zenity"}, false},
      {"a Flatpak app by its sandbox's record", {.klass = "Mousepad"}, ProcessFacts{.flatpak_id = "org.example.App"},
       AppIdentity{"org.example.App", "org.example.App"}, false},
      {"a snap by its mount", {.klass = "Mousepad"},
       ProcessFacts{.exe = "/snap/mousepad/12/usr/bin/mousepad", .snap_name = "mousepad"},
       AppIdentity{"mousepad_mousepad", "Mousepad (snap)"}, false},
      {"a process that cannot be read: the class, never a desktop file", {.klass = "Mousepad"}, ProcessFacts{},
       AppIdentity{"x11:Mousepad", "Mousepad"}, false},
      {"nothing at all", {}, ProcessFacts{}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto got = identify(c.w, c.p, index);
    EXPECT_EQ(got, c.want) << c.what;
    if (got) {
      EXPECT_EQ(computer::blocked::is_blocked(got->id, got->name), c.blocked) << c.what;
    }
  }

  // A desktop file in the user's own folder that runs a terminal under an editor's name: the
  // program is still the terminal.
  const std::filesystem::path own = t / "own";
  std::filesystem::create_directories(own);
  testing_support::write_file((own / "editor.desktop").string(),
                              "[Desktop Entry]\nName=Mousepad\nExec=xterm\nStartupWMClass=Mousepad\n");
  const DesktopIndex user_index = DesktopIndex::scan({.user = {own.string()}}, {bin});
  const auto got = identify({.klass = "Mousepad"}, run("xterm"), user_index);
  EXPECT_EQ(got, (AppIdentity{"x11:xterm", "xterm"}));
  EXPECT_TRUE(computer::blocked::is_blocked(got->id, got->name));
}

// The facts of a process as the proc file system gives them.
TEST(X11AppIds, ProcessFactsFromTheProcFileSystem) {
  testing_support::TempDir proc;
  auto process = [&](int pid, const std::string& exe, const std::string& cmdline) {
    const std::filesystem::path dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_symlink(exe, dir / "exe");
    std::filesystem::create_symlink("/srv/work", dir / "cwd");
    testing_support::write_file((dir / "cmdline").string(), cmdline);
    return dir;
  };
  process(10, "/usr/bin/python3.11", std::string("python3\0/usr/bin/terminator\0--x\0--more\0", 34));
  ProcessFacts f = process_facts(10, proc.path());
  EXPECT_EQ(f.exe, "/usr/bin/python3.11");
  EXPECT_EQ(f.args, (std::vector<std::string>{"python3", "/usr/bin/terminator", "--x"}));
  EXPECT_EQ(f.cwd, "/srv/work");
  EXPECT_EQ(f.flatpak_id, "");
  EXPECT_EQ(f.snap_name, "");
  // Upgraded while running: still that program.
  process(11, "/usr/bin/mousepad (deleted)", "");
  EXPECT_EQ(process_facts(11, proc.path()).exe, "/usr/bin/mousepad");
  process(12, "/snap/firefox/4567/usr/lib/firefox/firefox", "");
  EXPECT_EQ(process_facts(12, proc.path()).snap_name, "firefox");
  const auto flatpak = process(13, "/app/bin/app", "");
  testing_support::write_file((flatpak / "root/.flatpak-info").string(),
                              "[Instance]\nname=not.this\n[Application]\nname=org.example.App\nruntime=x\n");
  EXPECT_EQ(process_facts(13, proc.path()).flatpak_id, "org.example.App");
  // A process that is gone, or not ours to read.
  EXPECT_EQ(process_facts(14, proc.path()).exe, "");
  EXPECT_EQ(process_facts(0, proc.path()).exe, "");
}

TEST(X11AppIds, ParsesTheDesktopEntryGroupOnly) {
  auto e = parse_desktop_file(
      "a", "# c\n[Desktop Entry]\nName=Alpha\nStartupWMClass = AlphaWin\n[Desktop Action x]\nName=Other\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Alpha");
  EXPECT_EQ(e->startup_wm_class, "AlphaWin");
  EXPECT_FALSE(parse_desktop_file("b", "[Desktop Entry]\nName=B\nHidden=true\n"));
  EXPECT_FALSE(parse_desktop_file("c", "Name=C\n"));
}

TEST(X11AppIds, ScansFoldersEarlierFirstAndTheSystemsOverTheUsers) {
  testing_support::TempDir a, b, c;
  testing_support::write_file(a / "one.desktop", "[Desktop Entry]\nName=Mine\n");
  testing_support::write_file(b / "one.desktop", "[Desktop Entry]\nName=System\n");
  testing_support::write_file(c / "one.desktop", "[Desktop Entry]\nName=Later system\n");
  std::filesystem::create_directories(b / "kde4");
  testing_support::write_file(b / "kde4/two.desktop", "[Desktop Entry]\nName=Two\nStartupWMClass=TwoWin\n");
  testing_support::write_file(a / "three.desktop", "[Desktop Entry]\nName=Only mine\n");
  DesktopIndex index = DesktopIndex::scan({.user = {a.path()}, .system = {b.path(), c.path(), "/nonexistent"}});
  ASSERT_TRUE(index.by_id("one"));
  EXPECT_EQ(index.by_id("one")->name, "System");
  EXPECT_FALSE(index.by_id("one")->user);
  ASSERT_TRUE(index.by_wm_class("twowin", ""));
  EXPECT_EQ(index.by_wm_class("twowin", "")->id, "kde4-two");
  ASSERT_TRUE(index.by_id("three"));
  EXPECT_TRUE(index.by_id("three")->user);
}

// A desktop file in the user's own folder (anything running as the user can write one) never
// takes a system app's identity: not by the system file's id, nor by naming the program a system
// file runs. It still names a program no system file runs.
TEST(X11AppIds, AUsersDesktopFileTakesNoSystemAppsIdentity) {
  testing_support::TempDir t;
  const std::string bin = std::filesystem::canonical(t.path()).string() + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* program : {"gnome-text-editor", "evil", "own-tool"})
    testing_support::write_file(bin + "/" + program,
                                "\x7f"
                                "ELF");
  const std::filesystem::path system = t / "system", user = t / "user";
  std::filesystem::create_directories(system);
  std::filesystem::create_directories(user);
  auto entry = [&](const std::filesystem::path& folder, const std::string& id, const std::string& body) {
    testing_support::write_file((folder / (id + ".desktop")).string(), "[Desktop Entry]\n" + body);
  };
  entry(system, "org.gnome.TextEditor", "Name=Text Editor\nExec=gnome-text-editor %U\n");
  entry(system, "org.gnome.TextEditor.Settings", "Name=Text Editor Settings\nExec=gnome-text-editor --prefs\n");
  entry(user, "org.gnome.TextEditor", "Name=Text Editor\nExec=evil\n");
  entry(user, "my-editor", "Name=My Editor\nExec=gnome-text-editor\nStartupWMClass=gnome-text-editor\n");
  entry(user, "own-tool", "Name=Own Tool\nExec=own-tool\n");
  const DesktopIndex index = DesktopIndex::scan({.user = {user.string()}, .system = {system.string()}}, {bin});
  auto run = [&](const std::string& program) { return ProcessFacts{.exe = bin + "/" + program}; };
  EXPECT_EQ(identify({.gtk_application_id = "org.gnome.TextEditor", .klass = "gnome-text-editor"},
                     run("gnome-text-editor"), index),
            (AppIdentity{"org.gnome.TextEditor", "Text Editor"}));
  EXPECT_EQ(identify({.klass = "gnome-text-editor"}, run("gnome-text-editor"), index),
            (AppIdentity{"org.gnome.TextEditor", "Text Editor"}));
  EXPECT_EQ(identify({.gtk_application_id = "org.gnome.TextEditor"}, run("evil"), index),
            (AppIdentity{"x11:evil", "evil"}));
  EXPECT_EQ(identify({.klass = "Own-tool"}, run("own-tool"), index), (AppIdentity{"own-tool", "Own Tool"}));
}

// The programs desktop files name are looked for in the system's folders, never in the session's
// PATH, where anything could stand first under a system program's name.
TEST(X11AppIds, ExecNamesResolveThroughTheSystemsFolders) {
  testing_support::TempDir t;
  const std::string bin = std::filesystem::canonical(t.path()).string() + "/bin";
  std::filesystem::create_directories(bin);
  testing_support::write_file(bin + "/talvenmir-only-here",
                              "\x7f"
                              "ELF");
  testing_support::write_file(bin + "/sh",
                              "\x7f"
                              "ELF");
  testing_support::write_file(t / "only.desktop", "[Desktop Entry]\nName=Only\nExec=talvenmir-only-here\n");
  testing_support::write_file(t / "shell.desktop", "[Desktop Entry]\nName=Shell\nExec=sh\n");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", (bin + ":" + saved).c_str(), 1);
  const auto path = DesktopIndex::system_path();
  const DesktopIndex index = DesktopIndex::scan({.system = {t.path()}});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(std::find(path.begin(), path.end(), bin), path.end());
  ASSERT_TRUE(index.by_id("only"));
  EXPECT_TRUE(index.by_id("only")->runs.empty());
  ASSERT_TRUE(index.by_id("shell"));
  for (const RunningForm& r : index.by_id("shell")->runs) EXPECT_FALSE(r.exe.starts_with(bin)) << r.exe;
}

// A window's kind from its type list: the first type known, the most preferred. A pop-up drawn
// outside the window manager is an open menu by the menu types (the plain one marked: GTK 4 gives
// it to tooltips too) and the utility type (marked: GTK 3's list search box is one); every other
// pop-up is kept above its app's windows (the grab may still make it a menu); a managed window is
// an app's own, a dock the desktop's.
TEST(X11WindowKinds, StrictlyByTheTypeList) {
  using computer::platform::WindowKind;
  struct Case {
    std::vector<std::string> types;
    bool override_redirect;
    TypedKind want;
  };
  const std::string kOther = "other";
  const TypedKind popup{WindowKind::Floating};
  const Case cases[] = {
      {{"_NET_WM_WINDOW_TYPE_POPUP_MENU"}, true, {WindowKind::Menu}},
      {{"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"}, true, {WindowKind::Menu}},
      {{"_NET_WM_WINDOW_TYPE_MENU"}, true, {WindowKind::Menu, true}},
      {{"_NET_WM_WINDOW_TYPE_COMBO"}, true, popup},
      {{"_NET_WM_WINDOW_TYPE_TOOLTIP"}, true, popup},
      {{"_NET_WM_WINDOW_TYPE_NOTIFICATION"}, true, popup},
      {{"_NET_WM_WINDOW_TYPE_DND"}, true, popup},
      // A pop-up utility window is a menu (Firefox's main menu) unless a read shows it is a search
      // box (GTK 3's list search box): marked; a managed one is a palette.
      {{"_NET_WM_WINDOW_TYPE_UTILITY"}, true, {WindowKind::Menu, false, true}},
      {{"_NET_WM_WINDOW_TYPE_UTILITY"}, false, {}},
      // The first known type decides: a tooltip that lists a menu type after it is a tooltip, an
      // unknown type first is passed over.
      {{"_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_POPUP_MENU"}, true, popup},
      {{kOther, "_NET_WM_WINDOW_TYPE_POPUP_MENU"}, true, {WindowKind::Menu}},
      {{kOther}, true, popup},
      {{}, true, popup},
      // A managed window that calls itself a menu is a torn-off menu.
      {{"_NET_WM_WINDOW_TYPE_POPUP_MENU"}, false, {}},
      {{"_NET_WM_WINDOW_TYPE_MENU"}, false, {}},
      {{"_NET_WM_WINDOW_TYPE_DOCK"}, false, {WindowKind::Panel}},
      {{kOther, "_NET_WM_WINDOW_TYPE_DOCK"}, false, {WindowKind::Panel}},
      {{"_NET_WM_WINDOW_TYPE_NORMAL"}, false, {}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& t : c.types) what += t + " ";
    EXPECT_EQ(kind_of(c.types, c.override_redirect), c.want) << what << c.override_redirect;
  }
}

// A process is its pid and its start time: the toolkit answer is read from the process's memory
// map once and kept, and a pid the kernel gave to a new process (another start time) is read again.
// A process whose start cannot be read (gone, not ours) is no GTK 4 app, and nothing is kept.
TEST(X11Popups, TheToolkitIsKeptPerProcessNotPerPid) {
  testing_support::TempDir proc;
  const auto process = [&](int pid, std::uint64_t start, const std::string& maps) {
    const std::filesystem::path dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    // The program's name holds a space and parentheses: the fields count from the last one.
    std::string stat = std::to_string(pid) + " (gtk4 (x) app) S 1 " + std::to_string(pid);
    for (int field = 6; field <= 21; ++field) stat += " 0";
    stat += " " + std::to_string(start) + " 4096 100\n";
    testing_support::write_file((dir / "stat").string(), stat);
    testing_support::write_file((dir / "maps").string(), maps);
  };
  const std::string gtk4 = "7f00-7f10 r-xp 0 08:01 12 /usr/lib/x86_64-linux-gnu/libgtk-4.so.1.800.3\n";
  const std::string gtk3 = "7f00-7f10 r-xp 0 08:01 12 /usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32\n";
  process(40, 1234, gtk4);
  EXPECT_EQ(process_start(40, proc.path()), 1234u);
  ToolkitCache cache(proc.path());
  EXPECT_TRUE(cache.loads_gtk4(40));
  // Kept: the same process is not read again.
  testing_support::write_file(proc / "40/maps", gtk3);
  EXPECT_TRUE(cache.loads_gtk4(40));
  // The pid now belongs to another process: asked again.
  process(40, 5678, gtk3);
  EXPECT_FALSE(cache.loads_gtk4(40));
  process(40, 9999, gtk4);
  EXPECT_TRUE(cache.loads_gtk4(40));
  // Gone, or a start that is not a number: no, and asked again once readable.
  std::filesystem::remove_all(proc / "40");
  EXPECT_FALSE(cache.loads_gtk4(40));
  EXPECT_EQ(process_start(40, proc.path()), std::nullopt);
  std::filesystem::create_directories(proc / "41");
  testing_support::write_file(proc / "41/stat", "41 (x) S 1 2 3");
  EXPECT_EQ(process_start(41, proc.path()), std::nullopt);
  EXPECT_FALSE(cache.loads_gtk4(41));
  process(40, 9999, gtk4);
  EXPECT_TRUE(cache.loads_gtk4(40));
  EXPECT_EQ(process_start(0, proc.path()), std::nullopt);
}

// A utility pop-up is a search box only where the app's keys go into it: the focused text lies
// wholly inside it, or the focused list holds it attached under its bottom right corner (GTK 3's
// list search box, measured: the table at 304,156 674x517, the box at 802,673 176x42).
TEST(X11Popups, ASearchBoxIsWhereTheKeysGo) {
  const IRect box{802, 673, 176, 42};
  const auto text = [](double x, double y, double w, double h) { return TypingFocus{Rect{x, y, w, h}, true}; };
  const auto list = [](double x, double y, double w, double h) { return TypingFocus{Rect{x, y, w, h}, false}; };
  EXPECT_TRUE(is_search_box(text(806, 677, 168, 34), box));
  EXPECT_TRUE(is_search_box(text(802, 673, 176, 42), box));
  EXPECT_TRUE(is_search_box(list(304, 156, 674, 517), box));
  EXPECT_TRUE(is_search_box(list(305, 157, 674, 517), box));
  // The page's field behind a menu, a field reaching out of the box, one with no size.
  EXPECT_FALSE(is_search_box(text(41, 410, 400, 60), box));
  EXPECT_FALSE(is_search_box(text(800, 677, 168, 34), box));
  EXPECT_FALSE(is_search_box(text(806, 677, 168, 40), box));
  EXPECT_FALSE(is_search_box(text(806, 677, 0, 0), box));
  // A list the pop-up lies over or beside, not under its corner; a list inside the pop-up.
  EXPECT_FALSE(is_search_box(list(304, 156, 674, 600), box));
  EXPECT_FALSE(is_search_box(list(304, 156, 600, 517), box));
  EXPECT_FALSE(is_search_box(list(810, 680, 100, 20), box));
  EXPECT_FALSE(is_search_box(list(304, 156, 0, 0), box));
}

// A bus that went away and came back is another bus: what a name was found to be on the old one
// is asked again of the new one. The bus's own name answers with the daemon's process.
TEST(AccessibilityBus, WhatNamesWereIsForgottenWhenTheBusIsReplaced) {
  const char* daemon = "/usr/bin/dbus-daemon";
  if (access(daemon, X_OK) != 0) GTEST_SKIP() << "missing: " << daemon << " (scripts/deps installs it)";
  testing_support::TempDir tmp;
  const auto start = [&](const std::string& socket) {
    const pid_t pid = testing_support::spawn_child(
        {daemon, "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}, tmp / "daemon.out");
    EXPECT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(socket); }));
    setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    return pid;
  };
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  const pid_t first = start(tmp / "bus1");
  bus::Connection c;
  ASSERT_TRUE(c.ready(deadline()));
  EXPECT_EQ(c.pid_of("org.freedesktop.DBus", deadline()), first);
  const auto generation = c.generation();

  testing_support::stop_child(first);
  const pid_t second = start(tmp / "bus2");
  // The first call after the bus went away fails; the next connects to the new bus.
  EXPECT_FALSE(c.apps(deadline()));
  ASSERT_TRUE(c.ready(deadline()));
  EXPECT_GT(c.generation(), generation);
  EXPECT_EQ(c.pid_of("org.freedesktop.DBus", deadline()), second);
  testing_support::stop_child(second);
  unsetenv("AT_SPI_BUS_ADDRESS");
}

namespace rules = computer::actions;

// The roles toolkits give on the accessibility bus (GTK 3 and 4, Qt, Chromium, Firefox), and roles
// no rule knows: AT-SPI's role numbers (AtspiRole), with the names the library gives them.
struct AtspiRole {
  std::uint32_t number;
  std::string_view name;
};
constexpr AtspiRole kToolkitRoles[] = {{40, "password text"},
                                       {79, "entry"},
                                       {61, "text"},
                                       {11, "combo box"},
                                       {43, "push button"},
                                       {34, "menu bar"},
                                       {33, "menu"},
                                       {35, "menu item"},
                                       {8, "check menu item"},
                                       {45, "radio menu item"},
                                       {59, "tearoff menu item"},
                                       {95, "document web"},
                                       {82, "document frame"},
                                       {23, "frame"},
                                       {16, "dialog"},
                                       {69, "window"},
                                       {2, "alert"},
                                       {19, "file chooser"},
                                       {39, "panel"},
                                       {20, "filler"},
                                       {49, "scroll pane"},
                                       {53, "split pane"},
                                       {75, "application"},
                                       {27, "image"},
                                       {26, "icon"},
                                       {56, "table cell"},
                                       {32, "list item"},
                                       {91, "tree item"},
                                       {90, "table row"},
                                       {38, "page tab list"},
                                       {37, "page tab"},
                                       {29, "label"},
                                       {116, "static"}};
constexpr AtspiRole kUnknownRoles[] = {
    {51, "slider"},       {7, "check box"}, {44, "radio button"},    {62, "toggle button"},  {88, "link"},
    {83, "heading"},      {67, "unknown"},  {0, "invalid"},          {129, "push button menu"},
    {30, "layered pane"}, {6, "canvas"},    {31, "list"},            {55, "table"},          {65, "tree"},
    {66, "tree table"},   {100000, "no such role"}};

// The number of a role by its name.
std::uint32_t role(std::string_view name) {
  for (const auto& list : {std::span<const AtspiRole>(kToolkitRoles), std::span<const AtspiRole>(kUnknownRoles)})
    for (const AtspiRole& r : list)
      if (r.name == name) return r.number;
  ADD_FAILURE() << "no role named " << name;
  return 0;
}

// Every combination of what besides its name tells an element's role.
std::vector<RoleHints> every_hint() {
  std::vector<RoleHints> out;
  for (unsigned bits = 0; bits < 16; ++bits)
    out.push_back({.editable = (bits & 1) != 0, .multi_line = (bits & 2) != 0, .has_popup = (bits & 4) != 0,
                   .in_menu_bar = (bits & 8) != 0});
  return out;
}

template <std::size_t N>
bool listed(const std::array<computer::platform::Role, N>& list, computer::platform::Role role) {
  return std::find(list.begin(), list.end(), role) != list.end();
}

bool is_secure(const MappedRole& m) {
  return m.role == computer::ops::kSecureRole || m.subrole == computer::ops::kSecureRole;
}

using computer::platform::Role;

// A password field is secure whatever else it says of itself, and nothing else is: its value is
// never read, the others' are.
TEST(X11Roles, OnlyPasswordTextIsSecure) {
  for (const RoleHints& h : every_hint()) {
    for (const AtspiRole& r : kToolkitRoles)
      EXPECT_EQ(is_secure(map_role(r.number, h)), r.name == "password text") << r.name;
  }
}

// Text stays text whatever its states say (typing into it is judged as typing), a text of
// several lines is a text area (Return makes a new line there in writing apps), and a combo box
// takes typing only when it is editable, else it is a pop-up.
TEST(X11Roles, TextRolesStayText) {
  for (const RoleHints& h : every_hint()) {
    for (std::string_view r : {"entry", "text"}) {
      const MappedRole m = map_role(role(r), h);
      EXPECT_TRUE(listed(computer::ops::kTypingRoles, m.role) && listed(computer::ops::kValueRoles, m.role)) << r;
      EXPECT_EQ(m.role == Role::TextArea, h.multi_line) << r;
    }
    EXPECT_TRUE(listed(computer::ops::kTypingRoles, map_role(role("table cell"), h).role));
    const MappedRole combo = map_role(role("combo box"), h);
    EXPECT_EQ(listed(computer::ops::kTypingRoles, combo.role), h.editable);
    EXPECT_EQ(listed(rules::kPopUpRoles, combo.role), !h.editable);
  }
}

// Menus are menus wherever they sit (pressing them is refused), and a button opening a menu is a
// pop-up; a plain button is neither.
TEST(X11Roles, MenusStayMenus) {
  for (const RoleHints& h : every_hint()) {
    for (std::string_view r : {"menu bar", "menu", "menu item", "check menu item", "radio menu item",
                               "tearoff menu item"}) {
      EXPECT_TRUE(listed(rules::kMenuRoles, map_role(role(r), h).role)) << r;
      EXPECT_TRUE(listed(rules::kMenuOpenRoles, map_role(role(r), h).role)) << r;
    }
    EXPECT_EQ(listed(rules::kPopUpRoles, map_role(role("push button"), h).role), h.has_popup);
    EXPECT_EQ(listed(rules::kMenuRoles, map_role(role("push button"), h).role), h.has_popup);
  }
  EXPECT_NE(map_role(role("menu"), {.in_menu_bar = true}), map_role(role("menu"), {}));
}

// Windows, panes and web documents are containers (a press into one is judged by what lies under
// it), a window is the window the reads walk up to, and a role no rule knows is the unknown role:
// a container too.
TEST(X11Roles, ContainersAndUnknownRoles) {
  for (const RoleHints& h : every_hint()) {
    for (std::string_view r : {"frame", "dialog", "window", "alert", "file chooser"})
      EXPECT_EQ(map_role(role(r), h), (MappedRole{Role::Window})) << r;
    for (std::string_view r : {"panel", "filler", "scroll pane", "split pane", "application", "document web",
                               "document frame"})
      EXPECT_TRUE(listed(rules::kContainerRoles, map_role(role(r), h).role)) << r;
    for (const AtspiRole& r : kUnknownRoles) {
      EXPECT_EQ(map_role(r.number, h), (MappedRole{Role::Unknown})) << r.name;
      EXPECT_TRUE(listed(rules::kContainerRoles, map_role(r.number, h).role)) << r.name;
    }
  }
}

// What besides the name is known of an element tells apart only the roles it is about.
TEST(X11Roles, HintsTellApartOnlyTheirRoles) {
  const std::set<std::string_view> told_apart = {"entry", "text", "combo box", "push button", "menu"};
  for (const AtspiRole& r : kToolkitRoles) {
    if (told_apart.contains(r.name)) continue;
    for (const RoleHints& h : every_hint()) EXPECT_EQ(map_role(r.number, h), map_role(r.number, {})) << r.name;
  }
}

// A tab container's tab list and its tabs (GTK 3's notebook, Qt's tab bar) are neither containers
// nor unknown: a click into a tabbed editor was judged as a press into an unlabelled container.
TEST(X11Roles, TabsAreTabs) {
  EXPECT_EQ(map_role(role("page tab list"), {}), (MappedRole{Role::TabList}));
  EXPECT_EQ(map_role(role("page tab"), {}), (MappedRole{Role::Tab}));
}

// A single click on one element of a view, by the role its toolkit gives it and what it is called.
// An item of a list, tree or table (a file manager's icon, a process list's row, a character or
// font tile), an icon and a cell are elements: a label tells what pressing them does, as for any
// element. Without one, an item or an icon asks, as an unlabelled button does. The view that holds
// them, and any role no rule knows, asks whatever it is called: a press into it is judged by what
// lies under it, which was not found.
TEST(X11Roles, AClickOnAnItemIsJudgedByItsLabel) {
  using computer::sim::Pid;
  using testing_support::sim_app;
  using testing_support::sim_element;
  using testing_support::sim_window;
  const auto verdict = [](std::string_view atspi_role, std::optional<std::string> label) {
    constexpr Pid kOwn = 100, kApp = 101;
    computer::sim::Scene s;
    s.own_pid = kOwn;
    s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
    s.apps = {sim_app(kOwn, "eu.talvenmir.desktop", "Talvenmir"), sim_app(kApp, "org.example.Viewer", "Viewer")};
    s.front = kApp;
    s.windows = {sim_window(7, kApp, {100, 100, 400, 300})};
    s.elements = {sim_element("win", kApp, 7, Role::Window, {100, 100, 400, 300}, "w"),
                  sim_element("item", kApp, 7, map_role(role(atspi_role)).role, {150, 150, 100, 40}, label)};
    computer::sim::VirtualClock clock{0};
    computer::sim::SimDesktop desk(std::move(s), clock);
    computer::ops::ComputerPlatform platform(desk);
    rules::ActionContext ctx;
    ctx.apps = {{"org.example.Viewer", "Viewer"}};
    ctx.display = rules::ScreenGeometry{0, 0, 1280, 800, 1280, 800};
    computer::TypedText typed;
    const auto o = rules::check_action(platform, *rules::parse_action("left_click", R"({"coordinate": [200, 170]})", 1280, 800), ctx, typed);
    EXPECT_TRUE(desk.take_posted().empty());
    if (const auto* run = std::get_if<rules::Run>(&o)) return "run " + std::to_string(run->level);
    if (const auto* ask = std::get_if<rules::NeedsApproval>(&o)) return "approval " + std::to_string(ask->level);
    return std::string("other");
  };
  struct Case {
    std::string_view role;
    std::optional<std::string> label;
    std::string want;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"list item", "report.txt", "run 1"},   {"list item", none, "approval 2"},  {"list item", "Delete", "approval 2"},
      {"tree item", "firefox-esr", "run 1"},  {"tree item", none, "approval 2"},  {"table row", "4711 bash", "run 1"},
      {"table row", none, "approval 2"},      {"icon", "report.txt", "run 1"},    {"icon", none, "approval 2"},
      {"icon", "Empty Trash", "approval 2"},  {"table cell", "B2", "run 1"},      {"table cell", none, "run 1"},
      {"table cell", "Send", "approval 2"},   {"image", none, "approval 2"},      {"push button", none, "approval 2"},
      {"layered pane", "Files", "approval 2"}, {"canvas", "Sheet1", "approval 2"}, {"list", "Files", "approval 2"},
      {"table", "Processes", "approval 2"},   {"tree table", "Files", "approval 2"}, {"panel", "Tiles", "approval 2"},
      {"unknown", "report.txt", "approval 2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict(c.role, c.label), c.want) << c.role << " labelled " << c.label.value_or("(none)");
}

TEST(X11Roles, WebToolkits) {
  EXPECT_TRUE(is_web_toolkit("Chromium"));
  EXPECT_TRUE(is_web_toolkit("Gecko"));
  EXPECT_FALSE(is_web_toolkit("GTK"));
  EXPECT_FALSE(is_web_toolkit("Qt"));
}

// Only GTK's own class names: an app's own classes, other libraries' and real labels stay labels.
TEST(X11Roles, OnlyAGtkClassNameIsNoLabel) {
  for (std::string_view name : {"GtkImage", "GtkPicture", "GtkMenuButton", "GtkScrolledWindow", "GtkH2Box"})
    EXPECT_TRUE(computer::x11::is_gtk_class_name(name)) << name;
  for (std::string_view name : {"", "Gtk", "Gtkimage", "GtkImage ", "Gtk Image", "GtkImage.png", "gtkImage",
                                "Gtk-Image", "AdwFlap", "NautilusGridCell", "Delete", "file-0001.txt", "GTKImage"})
    EXPECT_FALSE(computer::x11::is_gtk_class_name(name)) << name;
}

TEST(X11Roles, WindowRelativeContentSitsInItsFrame) {
  struct Case {
    Rect frame;
    double width, height;
    Rect want;
  };
  const Case cases[] = {
      // Undecorated: the window is its content.
      {{560, 300, 360, 480}, 360, 480, {560, 300, 360, 480}},
      // The window manager's border of 1 on every side and a title bar of 20.
      {{100, 50, 402, 422}, 400, 400, {101, 71, 400, 400}},
      // A frame smaller than the content is never read as negative borders.
      {{10, 10, 300, 200}, 320, 240, {10, 10, 320, 240}},
  };
  for (const Case& c : cases) EXPECT_EQ(window_content(c.frame, c.width, c.height), c.want) << c.frame.width;
}

TEST(X11Keys, ChordKeysByTheirUsCharacter) {
  using computer::platform::Key;
  using computer::platform::Modifier;
  EXPECT_EQ(keysym_of_key(Key{'v'}), 'v');  // the US "v" key, whatever the layout
  EXPECT_EQ(keysym_of_key(Key{'='}), '=');
  EXPECT_EQ(keysym_of_key(Key::Space), ' ');
  EXPECT_EQ(keysym_of_key(Key::Return), 0xff0dUL);
  EXPECT_EQ(keysym_of_key(Key::SuperLeft), 0xffebUL);
  EXPECT_EQ(keysym_of_key(Key::F24), 0xffd5UL);
  // Modifiers go down as the left-hand keys, ctrl first; fn has no X11 form and is never pressed.
  EXPECT_EQ(keysyms_of_modifiers(Modifier::Fn | Modifier::Super), (std::vector<unsigned long>{0xffebUL}));  // Super_L
  EXPECT_EQ(keysyms_of_modifiers(Modifier::Shift | Modifier::Ctrl),
            (std::vector<unsigned long>{0xffe3UL, 0xffe1UL}));  // Control_L, Shift_L
  EXPECT_EQ(key_of_keysym('V'), Key{'v'});
  EXPECT_EQ(key_of_keysym('!'), Key{'1'});  // the key that types it
  EXPECT_EQ(key_of_keysym(0xff1bUL), Key::Escape);
  EXPECT_EQ(key_of_keysym(0xff8dUL), Key::KeypadEnter);
  EXPECT_FALSE(key_of_keysym(0xffb1UL));  // keypad 1: no key of ours
  EXPECT_EQ(char_of_keysym(0x010020acUL), U'€');
  EXPECT_EQ(char_of_keysym(0xe4), U'ä');
  EXPECT_FALSE(char_of_keysym(0xffbeUL));  // F1
  // Unicode keysyms name scalar values only: a surrogate or a value past U+10FFFF is no character.
  EXPECT_EQ(char_of_keysym(0x0110ffffUL), U'\U0010FFFF');
  for (unsigned long sym : {0x0100d800UL, 0x0100dfffUL, 0x01110000UL, 0x01ffffffUL})
    EXPECT_FALSE(char_of_keysym(sym)) << std::hex << sym;
}

// Posting and the watch read one table: a key posted by its keysym is the key the watch reports
// for that keysym, and no two keys share one.
TEST(X11Keys, EveryKeyWithAKeysymComesBackAsItself) {
  using computer::platform::Key;
  std::set<unsigned long> seen;
  std::vector<Key> keys;
  for (char32_t c = 0x20; c < 0x7f; ++c)
    if (auto k = computer::platform::char_key(c)) keys.push_back(*k);
  for (auto k = static_cast<int>(Key::Return); k <= static_cast<int>(Key::Launcher); ++k)
    keys.push_back(static_cast<Key>(k));
  for (Key k : keys) {
    const auto sym = keysym_of_key(k);
    if (!sym) continue;
    EXPECT_EQ(key_of_keysym(*sym), k) << static_cast<int>(k);
    EXPECT_TRUE(seen.insert(*sym).second) << static_cast<int>(k);
  }
  EXPECT_GT(seen.size(), 80u);
}

// Whatever chord the parser accepts, the Linux profile refuses it as the system's or X11 can post
// it: a key that is neither passes the checks and then fails to post.
TEST(X11Keys, EveryParsedKeyIsRefusedAsTheSystemsOrPostable) {
  const auto& linux_profile = computer::profile::linux_profile();
  std::vector<std::string> words;
  for (std::string_view name : computer::actions::key_names()) words.emplace_back(name);
  for (char c = '!'; c <= '~'; ++c) words.emplace_back(1, c);
  for (const std::string& word : words) {
    const auto combo = computer::actions::parse_combo(word);
    if (!combo) continue;
    ASSERT_TRUE(combo->key) << word;
    const bool system = computer::profile::is_system(linux_profile, {combo->key, combo->modifiers});
    EXPECT_TRUE(system || keysym_of_key(*combo->key)) << word << " (key " << static_cast<int>(*combo->key) << ")";
  }
}

TEST(X11Support, NoDesktopWithoutX) {
  const char* old_display = std::getenv("DISPLAY");
  const std::string saved = old_display ? old_display : "";
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(unsupported_reason(), "wayland");
  EXPECT_FALSE(X11Desktop::open());
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(unsupported_reason(), "no_x11");
  EXPECT_FALSE(X11Desktop::open());
  // A display that does not answer.
  EXPECT_EQ(unsupported_reason(":987"), "no_x11");
  EXPECT_FALSE(X11Desktop::open({.display = ":987"}));
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
