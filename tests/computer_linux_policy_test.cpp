// The action checks under the Linux profile, on a simulated desktop whose scene asks for it: Linux
// apps on the blocked list, ctrl+v judged as the paste it is here, Super, ctrl+alt and Print
// refused, a middle click judged as a paste of the primary selection, and Linux editors' text
// areas taking Return.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "computer/actions.h"
#include "computer/checks.h"
#include "computer/profile.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "support/sim_scene.h"

namespace {

using namespace computer;
using namespace computer::actions;
using namespace computer::sim;
using testing_support::sim_app;
using testing_support::sim_element;
using testing_support::sim_window;

constexpr Pid kOwn = 100, kEdit = 101, kTerm = 102, kPass = 103, kWeb = 104;
const RunningApp kEditApp{"org.gnome.gedit", "Text Editor"};

// The editor (front, in the session) with a focused text field and a button; a terminal, a
// password manager and a browser beside it; this program's own window.
//   editor    7   100,100 400x300: field 110,110 (focused); page 110,150 (a text area); button 110,300
//   terminal  8   600,100 300x300
//   passwords 9   100,450 300x200
//   browser  10   600,450 300x200
//   own      12   1100,700 150x80
Scene linux_scene(bool linux_profile = true) {
  Scene s;
  if (linux_profile) s.profile = &profile::linux_profile();
  s.own_pid = kOwn;
  s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
  s.apps = {sim_app(kOwn, "eu.talvenmir.desktop", "Talvenmir"), sim_app(kEdit, kEditApp.id, kEditApp.name),
            sim_app(kTerm, "x11:XTerm", "XTerm"), sim_app(kPass, "org.keepassxc.KeePassXC", "KeePassXC"),
            sim_app(kWeb, "firefox-esr", "Firefox ESR")};
  s.front = kEdit;
  s.windows = {sim_window(12, kOwn, {1100, 700, 150, 80}), sim_window(7, kEdit, {100, 100, 400, 300}),
               sim_window(8, kTerm, {600, 100, 300, 300}), sim_window(9, kPass, {100, 450, 300, 200}),
               sim_window(10, kWeb, {600, 450, 300, 200})};
  SimElement field = sim_element("field", kEdit, 7, Role::TextField, {110, 110, 200, 24});
  field.value = "hello";
  field.focused = true;
  s.elements = {sim_element("win7", kEdit, 7, Role::Window, {100, 100, 400, 300}, "w"), field,
                sim_element("page", kEdit, 7, Role::TextArea, {110, 150, 300, 120}),
                sim_element("ok", kEdit, 7, Role::Button, {110, 300, 80, 30}, "OK")};
  s.clipboard = {5, {"UTF8_STRING"}, std::string("harmless words")};
  s.primary = 7;
  return s;
}

struct Desk {
  explicit Desk(bool linux_profile = true) : d(linux_scene(linux_profile), clock) {
    ctx.apps = {kEditApp};
    ctx.display = ScreenGeometry{0, 0, 1280, 800, 1280, 800};
    ctx.clipboard_count = 5;
    ctx.primary_count = 7;
  }
  std::string check(std::string_view tool, std::string_view args) {
    auto action = parse_action(tool, args, 1280, 800);
    EXPECT_TRUE(action.has_value()) << tool << " " << args;
    if (!action) return "unparsed";
    const CheckOutcome o = check_action(p, *action, ctx, typed);
    if (const auto* r = std::get_if<Run>(&o)) return "run " + std::to_string(r->level);
    if (const auto* a = std::get_if<NeedsApproval>(&o)) return "approval " + std::to_string(a->level);
    if (const auto* n = std::get_if<NeedsApp>(&o)) return "app " + n->app.id;
    if (const auto* r = std::get_if<Refusal>(&o)) return "refused " + r->code;
    return "never " + std::get<Never>(o).code;
  }
  VirtualClock clock{0};
  SimDesktop d;
  ops::ComputerPlatform p{d};
  TypedText typed;
  ActionContext ctx;
};

// The editor's text area has the focus, and the editor is the app of that id.
void writing_in(Desk& d, const std::string& id) {
  d.d.edit([&](Scene& s) {
    s.element("field")->focused = false;
    s.element("page")->focused = true;
    s.app(kEdit)->id = id;
  });
  d.ctx.apps = {{id, kEditApp.name}};
}

// The editor's app is the app of that id.
void app_is(Desk& d, const std::string& id) {
  d.d.edit([&](Scene& s) { s.app(kEdit)->id = id; });
  d.ctx.apps = {{id, kEditApp.name}};
}

// The editor's window says it is the app of that id.
void claims(Desk& d, const std::string& id) {
  d.d.edit([&](Scene& s) { s.app(kEdit)->claimed_id = id; });
}

std::string at(double x, double y) {
  return R"({"coordinate": [)" + std::to_string(x) + ", " + std::to_string(y) + "]}";
}
std::string keys(std::string_view t) { return R"({"text": ")" + std::string(t) + R"("})"; }

TEST(LinuxPolicy, RefusesWhatALinuxDesktopMustNeverLetThrough) {
  struct Row {
    std::string name;
    std::function<void(Desk&)> setup;
    std::string tool, args, expected;
  };
  const std::vector<Row> rows = {
      {"a terminal", nullptr, "left_click", at(650, 150), "refused blocked_app"},
      {"a password manager", nullptr, "left_click", at(150, 500), "refused blocked_app"},
      {"a browser", nullptr, "left_click", at(650, 500), "refused blocked_app"},
      {"this program's window", nullptr, "left_click", at(1150, 720), "refused outside"},
      {"ctrl+v with a clipboard copied elsewhere", [](Desk& d) { d.ctx.clipboard_count = 4; }, "key", keys("ctrl+v"),
       "refused clipboard_outside"},
      {"shift+Insert with a clipboard copied elsewhere", [](Desk& d) { d.ctx.clipboard_count = 4; }, "key",
       keys("shift+insert"), "refused clipboard_outside"},
      {"ctrl+v with this task's clipboard", nullptr, "key", keys("ctrl+v"), "run 1"},
      {"Super with a letter", nullptr, "key", keys("cmd+e"), "refused blocked_shortcut"},
      {"ctrl+alt+Delete", nullptr, "key", keys("ctrl+alt+delete"), "refused blocked_shortcut"},
      {"ctrl+alt+t", nullptr, "key", keys("ctrl+alt+t"), "refused blocked_shortcut"},
      {"alt+Tab", nullptr, "key", keys("alt+tab"), "refused blocked_shortcut"},
      {"alt+F4", nullptr, "key", keys("alt+f4"), "refused blocked_shortcut"},
      {"Super alone", nullptr, "key", keys("super"), "refused blocked_shortcut"},
      {"Print", nullptr, "key", keys("print"), "refused blocked_shortcut"},
      {"SysRq", nullptr, "key", keys("alt+sysrq"), "refused blocked_shortcut"},
      {"the menu key", nullptr, "key", keys("menu"), "refused blocked_shortcut"},
      {"cmd+c is Super+c here, never a copy", nullptr, "key", keys("cmd+c"), "refused blocked_shortcut"},
      {"Print Screen as the key is named", nullptr, "key", keys("Print"), "refused blocked_shortcut"},
      {"ctrl+q quits", nullptr, "key", keys("ctrl+q"), "approval 2"},
      {"Return in a text area of an editor named by its desktop file",
       [](Desk& d) { writing_in(d, "org.gnome.gedit"); }, "key", keys("Return"), "run 1"},
      {"a line typed into a text area of an editor named by its desktop file",
       [](Desk& d) { writing_in(d, "org.gnome.TextEditor"); }, "type", keys("one\\ntwo"), "run 1"},
      {"Return in a text area of an office writer named by its window class",
       [](Desk& d) { writing_in(d, "x11:libreoffice-writer"); }, "key", keys("Return"), "run 1"},
      {"Return in a text area of an app not known to write", [](Desk& d) { writing_in(d, "x11:Chatter"); }, "key",
       keys("Return"), "approval 2"},
      {"a click on an unlabelled field of a text editor", nullptr, "left_click", at(150, 120), "run 1"},
      {"the same in a chat app named by its desktop file", [](Desk& d) { app_is(d, "signal-desktop"); }, "left_click",
       at(150, 120), "approval 2"},
      {"the same in a chat app from Flathub", [](Desk& d) { app_is(d, "org.gnome.Fractal"); }, "left_click",
       at(150, 120), "approval 2"},
      {"the same in a chat app named by its window class", [](Desk& d) { app_is(d, "x11:TelegramDesktop"); },
       "left_click", at(150, 120), "approval 2"},
      {"the same in a chat app whose last name part is the entry", [](Desk& d) { app_is(d, "com.slack.Slack"); },
       "left_click", at(150, 120), "approval 2"},
      // A program no desktop file runs whose window names a chat app's desktop file (a chat app
      // started through a wrapper, its binary named off the list): the stricter word, a chat app.
      {"the same in a program whose window claims a chat app",
       [](Desk& d) {
         app_is(d, "x11:chat-bin");
         claims(d, "signal-desktop");
       },
       "left_click", at(150, 120), "approval 2"},
      {"the same in a program whose window claims another editor",
       [](Desk& d) {
         app_is(d, "x11:chat-bin");
         claims(d, "org.xfce.mousepad");
       },
       "left_click", at(150, 120), "run 1"},
      // Return makes a new line only where the app and its window's claim both write.
      {"Return in an editor whose window claims a chat app",
       [](Desk& d) {
         writing_in(d, "org.gnome.gedit");
         claims(d, "signal-desktop");
       },
       "key", keys("Return"), "approval 2"},
      {"a line typed into an editor whose window claims an unknown app",
       [](Desk& d) {
         writing_in(d, "org.gnome.gedit");
         claims(d, "x11:Chatter");
       },
       "type", keys("one\\ntwo"), "refused one_move"},
      {"Return in an editor whose window claims another editor",
       [](Desk& d) {
         writing_in(d, "org.gnome.gedit");
         claims(d, "org.xfce.mousepad");
       },
       "key", keys("Return"), "run 1"},
      {"Return in an unknown program whose window claims an editor",
       [](Desk& d) {
         writing_in(d, "x11:chat-bin");
         claims(d, "org.gnome.gedit");
       },
       "key", keys("Return"), "approval 2"},
      {"a middle click into a text field", nullptr, "middle_click", at(150, 120), "refused clipboard_outside"},
      {"a middle click on a button: judged as the click it is", nullptr, "middle_click", at(140, 310), "approval 2"},
      {"a middle click on a button once another program set the primary selection",
       [](Desk& d) { d.d.edit([](Scene& s) { s.primary = 8; }); }, "middle_click", at(140, 310),
       "refused clipboard_outside"},
      {"a middle click where the primary selection cannot be told",
       [](Desk& d) { d.d.edit([](Scene& s) { s.primary.reset(); }); }, "middle_click", at(140, 310),
       "refused clipboard_outside"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Desk desk;
    if (row.setup) row.setup(desk);
    EXPECT_EQ(desk.check(row.tool, row.args), row.expected);
    EXPECT_TRUE(desk.d.take_posted().empty());
  }
}

// Each desktop is judged by its own profile, whichever was made first and while both live.
TEST(LinuxPolicy, EachDesktopIsJudgedByItsOwnProfile) {
  Desk linux_desk;
  Desk scene_desk(false);
  Desk later_linux_desk;
  for (Desk* d : {&linux_desk, &scene_desk, &later_linux_desk}) d->ctx.clipboard_count = 4;
  // The scene profile pastes with cmd+v, which is a Super chord on Linux.
  EXPECT_EQ(scene_desk.check("key", keys("cmd+v")), "refused clipboard_outside");
  EXPECT_NE(scene_desk.check("key", keys("ctrl+v")), "refused clipboard_outside");
  for (Desk* d : {&linux_desk, &later_linux_desk}) {
    EXPECT_EQ(d->check("key", keys("ctrl+v")), "refused clipboard_outside");
    EXPECT_EQ(d->check("key", keys("cmd+v")), "refused blocked_shortcut");
  }
}

}  // namespace
