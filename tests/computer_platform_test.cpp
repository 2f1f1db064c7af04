// The platform operations of computer use, run on the simulated desktop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "computer/ops/ops.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "support/accessibility_print.h"

namespace {

using namespace computer;
using namespace computer::sim;
using ops::PointTarget;
using platform::Toolkit;
using Kind = ops::PointTarget::Kind;
using platform::WindowKind;

constexpr Pid kOwn = 100;
constexpr Pid kEdit = 101;
constexpr Pid kOverlay = 102;
constexpr Pid kServer = 50;  // the desktop's own windows: a process without an app id
constexpr Pid kBare = 103;   // a process without an app id
constexpr Pid kPanel = 104;

const RunningApp kEditApp{"com.apple.TextEdit", "TextEdit"};

SimElement element(std::string name, Pid pid, std::uint32_t window, Role role, Rect bounds) {
  SimElement e;
  e.name = std::move(name);
  e.pid = pid;
  e.window = window;
  e.role = role;
  e.bounds = bounds;
  return e;
}

SimWindow window(std::uint32_t number, Pid pid, Rect bounds, WindowKind kind = WindowKind::Normal,
                 std::string title = {}) {
  SimWindow w;
  w.number = number;
  w.pid = pid;
  w.bounds = bounds;
  w.kind = kind;
  w.title = std::move(title);
  return w;
}

SimApp app(Pid pid, std::optional<std::string> id, std::optional<std::string> name) {
  SimApp a;
  a.pid = pid;
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

// TextEdit with one window (7) at 100,100 400x300 holding a text field; the process of the
// desktop's own windows; and a process without an app id.
Scene desk() {
  Scene s;
  s.own_pid = kOwn;
  s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
  s.apps = {app(kOwn, "eu.talvenmir.desktop", "Talvenmir"), app(kEdit, kEditApp.id, kEditApp.name),
            app(kServer, std::nullopt, "Window Server"), app(kBare, std::nullopt, "helper")};
  s.front = kEdit;
  s.windows = {window(7, kEdit, {100, 100, 400, 300}, WindowKind::Normal, "Notes")};
  SimElement win = element("win7", kEdit, 7, Role::Window, {100, 100, 400, 300});
  win.title = "Notes";
  win.children = {"field"};
  SimElement field = element("field", kEdit, 7, Role::TextField, {110, 110, 200, 20});
  field.value = "hello";
  field.focused = true;
  s.elements = {win, field};
  return s;
}

struct Fixture {
  explicit Fixture(Scene s) : d(std::move(s), clock) {}
  VirtualClock clock{0};
  SimDesktop d;
};

// ---- target at a point ---------------------------------------------------------------------------

TEST(TargetAt, EdgesAndTheDesktopsOwnWindows) {
  Scene s = desk();
  s.windows.insert(s.windows.begin(), {window(20, kServer, {0, 0, 1280, 24}, WindowKind::Panel),
                                       window(21, kServer, {140, 140, 128, 128}, WindowKind::SystemOverlay),
                                       window(22, kServer, {300, 300, 129, 20}, WindowKind::SystemOverlay),
                                       window(23, kServer, {450, 120, 20, 20}, WindowKind::System),
                                       window(24, kOwn, {400, 360, 60, 30}, WindowKind::Floating),
                                       window(25, kBare, {110, 350, 40, 40}, WindowKind::Normal)});
  Fixture f(s);
  const PointTarget edit{Kind::App, kEditApp};
  const PointTarget nothing{};
  struct Case {
    double x, y;
    PointTarget want;
  };
  const Case cases[] = {
      {100, 100, edit},
      {499.99, 399.99, edit},
      {500, 150, nothing},  // right edge is outside
      {150, 400, nothing},  // bottom edge is outside
      {99.99, 150, nothing},
      {640, 10, {Kind::MenuBar, std::nullopt}},  // the menu bar
      {150, 150, edit},                          // a small overlay is looked through
      {350, 310, nothing},                       // 129 wide: not small
      {455, 125, nothing},                       // small but not drawn above the panels
      {410, 370, {Kind::Own, std::nullopt}},     // this program's window
      {120, 360, nothing},                       // a process without an app id
      {std::nan(""), 150, nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::target_at(f.d, c.x, c.y), c.want) << c.x << "," << c.y;
  // The element at the point was never needed: no overlay covers a display.
  for (const auto& r : f.d.reads()) EXPECT_NE(r.question, Question::ElementAtPoint);
}

TEST(TargetAt, AFullDisplayOverlayIsLookedThroughOnlyForAnotherAppsElement) {
  Scene s = desk();
  s.apps.push_back(app(kOverlay, "com.example.Dimmer", "Dimmer"));
  SimWindow cover = window(30, kOverlay, {0.5, -0.5, 1280, 800.9}, WindowKind::Floating);
  cover.click_through = true;  // hit testing reaches TextEdit's field below
  s.windows.insert(s.windows.begin(), cover);
  Fixture f(s);
  EXPECT_EQ(ops::target_at(f.d, 150, 120), (PointTarget{Kind::App, kEditApp}));
  // Where nothing of TextEdit lies under the overlay, the element is the overlay's own... here none.
  EXPECT_EQ(ops::target_at(f.d, 900, 700), (PointTarget{Kind::App, RunningApp{"com.example.Dimmer", "Dimmer"}}));

  // When the element under the point is the overlay's, the overlay is the answer.
  f.d.edit([](Scene& sc) {
    sc.window(30)->click_through = false;
    SimElement e = element("dim", kOverlay, 30, Role::Group, {0, 0, 1280, 800});
    sc.elements.push_back(e);
  });
  EXPECT_EQ(ops::target_at(f.d, 150, 120), (PointTarget{Kind::App, RunningApp{"com.example.Dimmer", "Dimmer"}}));

  // Not covering the display (2 points short): never looked through, no element read.
  f.d.edit([](Scene& sc) {
    sc.window(30)->bounds = {0, 0, 1278, 800};
    sc.window(30)->click_through = true;
  });
  f.d.take_reads();
  EXPECT_EQ(ops::target_at(f.d, 150, 120), (PointTarget{Kind::App, RunningApp{"com.example.Dimmer", "Dimmer"}}));
  EXPECT_TRUE(f.d.reads().empty());
}

TEST(TargetAt, MenusAndMacroEditors) {
  Scene s = desk();
  s.windows.insert(s.windows.begin(), {window(40, kEdit, {120, 120, 100, 100}, WindowKind::Menu),
                                       window(41, kBare, {600, 100, 100, 100}, WindowKind::Normal, "Makros")});
  Fixture f(s);
  EXPECT_EQ(ops::target_at(f.d, 130, 130), (PointTarget{Kind::Menu, kEditApp}));
  // A macro editor's window answers the pseudo app, whoever owns it.
  EXPECT_EQ(ops::target_at(f.d, 650, 150), (PointTarget{Kind::App, ops::macro_editor_app()}));
}

TEST(MacroEditorTitle, Table) {
  struct Case {
    const char* title;
    bool want;
  };
  const Case cases[] = {
      {"Makros", true},
      {"MACROS", true},
      {"makra", true},
      {"Macro's", true},
      {"Microsoft Visual Basic for Applications - Book1", true},
      {"visual   basic", true},
      {"macros for x", false},
      {"Macros Editor", false},
      {"Visual", false},
      {"", false},
      {"basic visual", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::is_macro_editor_title(c.title), c.want) << c.title;
}

TEST(Words, RunsOfLettersAndDigitsLowerCased) {
  EXPECT_EQ(ops::words_of("Don't SEND-it, Ω2 ½ ok"),
            (std::vector<std::string>{"don", "t", "send", "it", "ω2", "½", "ok"}));
  const std::string_view phrases[] = {"place order", "", "  "};
  EXPECT_TRUE(ops::has_phrase("Please PLACE your order; place   order now", phrases));
  EXPECT_FALSE(ops::has_phrase("order place", phrases));
  EXPECT_FALSE(ops::has_phrase("", phrases));
  const ops::PhraseWords split = ops::phrase_words(phrases);
  EXPECT_TRUE(ops::has_phrase("PLACE ORDER", split));
  EXPECT_FALSE(ops::has_phrase("placeorder", split));
}

// ---- window list ---------------------------------------------------------------------------------

TEST(WindowList, BrokenRecordsAreLeftOutAndNumbersSaturate) {
  Scene s = desk();
  auto raw = [](platform::WindowRecord r) {
    SimWindow w;
    w.record = std::move(r);
    return w;
  };
  const Rect b{0, 0, 10, 10};
  const WindowKind app = WindowKind::Normal;
  s.windows = {
      raw({.number = 1, .pid = 101, .kind = app, .alpha = {}, .bounds = {}, .owner = "A", .title = {}}),    // no bounds
      raw({.number = 2, .pid = {}, .kind = app, .alpha = {}, .bounds = b, .owner = "A", .title = {}}),      // no pid
      raw({.number = 3, .pid = 101, .kind = {}, .alpha = {}, .bounds = b, .owner = "A", .title = {}}),      // no kind
      raw({.number = 4, .pid = 101, .kind = app, .alpha = 0.005, .bounds = b, .owner = "A", .title = {}}),  // invisible
      raw({.number = 5, .pid = 101, .kind = app, .alpha = 0.01, .bounds = b, .owner = {}, .title = {}}),    // kept
      raw({.number = {}, .pid = 101, .kind = app, .alpha = {}, .bounds = b, .owner = "A", .title = "T"}),   // number 0
      raw({.number = 1e20,
           .pid = -1e12,
           .kind = WindowKind::Floating,
           .alpha = {},
           .bounds = b,
           .owner = {},
           .title = {}}),
      raw({.number = std::nan(""),
           .pid = std::nan(""),
           .kind = WindowKind::Lowered,
           .alpha = {},
           .bounds = b,
           .owner = {},
           .title = {}}),
      raw({.number = -5,
           .pid = 3e9,
           .kind = WindowKind::SystemOverlay,
           .alpha = {},
           .bounds = b,
           .owner = {},
           .title = {}}),
  };
  Fixture f(s);
  const auto list = ops::window_list(f.d);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].number, 5u);
  EXPECT_EQ(list[0].owner, "");
  EXPECT_EQ(list[1].number, 0u);
  EXPECT_EQ(list[1].name, "T");
  EXPECT_EQ(list[2].number, 4294967295u);
  EXPECT_EQ(list[2].pid, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(list[2].kind, WindowKind::Floating);
  EXPECT_EQ(list[3].number, 0u);
  EXPECT_EQ(list[3].pid, 0);
  EXPECT_EQ(list[3].kind, WindowKind::Lowered);
  EXPECT_EQ(list[4].number, 0u);
  EXPECT_EQ(list[4].pid, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(list[4].kind, WindowKind::SystemOverlay);
}

TEST(WindowList, OwnRectsAppWindowAndWindowAt) {
  Scene s = desk();
  s.windows.insert(s.windows.begin(),
                   {window(50, kOwn, {0, 760, 560, 46}, WindowKind::Floating),
                    window(51, kServer, {120, 120, 50, 50}, WindowKind::SystemOverlay),
                    window(52, kEdit, {600, 100, 50, 50}, WindowKind::Menu), window(53, kOwn, {10, 10, 5, 5})});
  Fixture f(s);
  EXPECT_EQ(ops::own_window_rects(f.d), (std::vector<Rect>{{0, 760, 560, 46}, {10, 10, 5, 5}}));
  EXPECT_EQ(ops::app_window(f.d, "com.apple.TextEdit"), 7u);  // normal windows only
  EXPECT_EQ(ops::app_window(f.d, "com.apple.textedit"), std::nullopt);
  EXPECT_EQ(ops::window_at(f.d, 130, 130), 7u);  // the desktop's small window is skipped
  EXPECT_EQ(ops::window_at(f.d, 12, 12), 53u);   // our own are not
  EXPECT_EQ(ops::window_at(f.d, 1000, 600), std::nullopt);
}

// ---- apps ----------------------------------------------------------------------------------------

TEST(Apps, RunningAppsAndActivation) {
  Scene s = desk();
  s.apps.push_back(app(kOverlay, "com.example.NoName", std::nullopt));
  s.windows.push_back(window(60, kOverlay, {800, 100, 100, 100}));
  Fixture f(s);
  EXPECT_EQ(ops::frontmost_app(f.d), kEditApp);
  EXPECT_EQ(ops::app_by_pid(f.d, kOverlay), (RunningApp{"com.example.NoName", "com.example.NoName"}));
  EXPECT_EQ(ops::app_by_pid(f.d, kBare), std::nullopt);
  EXPECT_EQ(ops::find_running_app(f.d, "com.example.NoName"), kOverlay);
  EXPECT_FALSE(ops::activate_app(f.d, "com.example.Missing"));
  EXPECT_TRUE(ops::activate_app(f.d, "com.example.NoName"));
  EXPECT_EQ(ops::frontmost_app(f.d), (RunningApp{"com.example.NoName", "com.example.NoName"}));
  f.d.edit([](Scene& sc) { sc.front = kBare; });
  EXPECT_EQ(ops::frontmost_app(f.d), std::nullopt);
}

// ---- labels and the element at a point -----------------------------------------------------------

TEST(ElementLabel, Table) {
  const std::string sixty(60, 'x');
  const std::string sixty_one(61, 'y');
  struct Case {
    Role role, subrole;
    std::optional<std::string> title, description, value, help;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {Role::Button, Role::Absent, "  Send \n now ", "d", {}, {}, "Send now"},
      {Role::Button, Role::Absent, sixty_one, "Desc", {}, {}, "Desc"},  // too long: the next text
      {Role::Button, Role::Absent, sixty, {}, {}, {}, sixty},
      {Role::Button, Role::Absent, " \t ", {}, "Val", {}, "Val"},             // blank title
      {Role::TextField, Role::Absent, {}, {}, "typed text", "Help", "Help"},  // a text role's value is skipped
      {Role::StaticText, Role::Absent, {}, {}, "Static", {}, "Static"},
      {Role::SecureText, Role::Absent, "Password", {}, {}, {}, std::nullopt},  // never a label
      {Role::TextField, Role::SecureText, "Password", {}, {}, {}, std::nullopt},
      {Role::Button, Role::Absent, {}, {}, {}, {}, std::nullopt},
      {Role::Button,
       Role::Absent,
       "\xC3\xA9" + std::string(59, 'e'),
       {},
       {},
       {},
       "\xC3\xA9" + std::string(59, 'e')},  // characters,
                                            // not bytes
  };
  for (const auto& c : cases) {
    Scene s = desk();
    SimElement e = element("e", kEdit, 7, c.role, {300, 300, 10, 10});
    e.subrole = c.subrole;
    e.title = c.title;
    e.description = c.description;
    e.value = c.value;
    e.help = c.help;
    s.elements.push_back(e);
    Fixture f(s);
    auto info = ops::element_at(f.d, 305, 305);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, c.want) << c.role << " " << c.title.value_or("-");
    EXPECT_EQ(info->role, c.role);
    EXPECT_EQ(info->app, kEditApp);
    // A secure field's value is never read.
    if (c.role == Role::SecureText || c.subrole == Role::SecureText) {
      for (const auto& r : f.d.reads()) EXPECT_NE(r.question, Question::Value);
    }
  }
}

TEST(ElementAt, MacroEditorWindowAndMissingPid) {
  Scene s = desk();
  s.element("win7")->title = "Microsoft Visual Basic for Applications";
  Fixture f(s);
  auto info = ops::element_at(f.d, 150, 115);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->app, ops::macro_editor_app());
  EXPECT_FALSE(ops::element_at(f.d, 900, 700));  // nothing there
  EXPECT_FALSE(ops::element_at(f.d, 1e300, -1e300));
  EXPECT_FALSE(ops::element_at(f.d, std::nan(""), 115));
  f.d.edit([](Scene& sc) { sc.hit_fault = ReadFault{.failure = ReadFailure::Unanswered}; });
  EXPECT_FALSE(ops::element_at(f.d, 150, 115));
}

// A read of the role or of a label that does not answer leaves the element unknown (judged most
// carefully); a missing or unsupported property does not.
TEST(ElementAt, AReadThatDoesNotAnswerLeavesTheElementUnknown) {
  struct Case {
    Question question;
    ReadFault fault;
    bool known;
  };
  const Case cases[] = {
      {Question::Role, ReadFault{.timeout = true}, false},
      {Question::Role, ReadFault{.failure = ReadFailure::Unanswered}, false},
      {Question::Title, ReadFault{.timeout = true}, false},
      {Question::Description, ReadFault{.failure = ReadFailure::Unanswered}, false},
      {Question::Title, ReadFault{.failure = ReadFailure::Unset}, true},
      {Question::Help, ReadFault{.failure = ReadFailure::Unsupported}, true},
      {Question::Subrole, ReadFault{.failure = ReadFailure::Invalid}, true},
  };
  for (const Case& c : cases) {
    Scene s = desk();
    SimElement e = element("e", kEdit, 7, Role::Button, {300, 300, 10, 10});
    e.description = "Send";
    s.elements.push_back(e);
    s.read_faults[{"e", c.question}] = c.fault;
    Fixture f(s);
    auto info = ops::element_at(f.d, 305, 305);
    EXPECT_EQ(info.has_value(), c.known) << c.question << " " << c.fault.failure;
    if (info) {
      EXPECT_EQ(info->label, "Send") << c.question;
    }
  }
}

// ---- the focused element -------------------------------------------------------------------------

TEST(FocusedElement, ReadsTheTextFieldAndItsApp) {
  Scene s = desk();
  s.element("field")->selection = TextRange{1, 2};
  s.element("field")->title = "Name";
  SimElement ok = element("ok", kEdit, 7, Role::Button, {400, 350, 60, 20});
  ok.title = "Save";
  s.elements.push_back(ok);
  s.element("win7")->default_button = "ok";
  Fixture f(s);
  auto focus = ops::focused_element(f.d);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->role, Role::TextField);
  EXPECT_EQ(focus->toolkit, Toolkit::Native);
  EXPECT_EQ(focus->app, kEditApp);
  EXPECT_EQ(focus->element_app, kEditApp);
  EXPECT_EQ(focus->label, "Name");
  EXPECT_EQ(focus->value, "hello");
  EXPECT_EQ(focus->selection, (TextRange{1, 2}));
  EXPECT_EQ(focus->default_button, "Save");
}

// The open-menu test reads the focus's roles alone: the same roles as the whole focus, from four
// reads, and unknown exactly when the whole focus is.
TEST(FocusedRoles, SameAsTheWholeFocusFromFourReads) {
  Scene s = desk();
  s.element("field")->title = "Name";
  Fixture f(s);
  f.d.take_reads();
  auto roles = ops::focused_roles(f.d);
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (ops::FocusRoles{Role::TextField, Role::Absent}));
  std::vector<Question> read;
  for (const auto& r : f.d.take_reads()) read.push_back(r.question);
  EXPECT_EQ(read,
            (std::vector<Question>{Question::FocusedApp, Question::FocusedElement, Question::Role, Question::Subrole}));

  const ReadFault faults[] = {{ReadFailure::Unset, false},
                              {ReadFailure::Unsupported, false},
                              {ReadFailure::Invalid, false},
                              {ReadFailure::Unanswered, false},
                              {.timeout = true}};
  for (Question question : {Question::FocusedApp, Question::FocusedElement}) {
    for (const ReadFault& fault : faults) {
      Scene faulty = desk();
      faulty.read_faults[{"system", question}] = fault;
      Fixture g(faulty);
      const auto whole = ops::focused_element(g.d);
      const auto alone = ops::focused_roles(g.d);
      ASSERT_EQ(whole.has_value(), alone.has_value()) << question << " " << fault.failure;
      if (whole) {
        EXPECT_EQ(*alone, (ops::FocusRoles{whole->role, whole->subrole})) << question;
      }
    }
  }
}

TEST(FocusedElement, SecureFieldsAndLongValues) {
  Scene s = desk();
  s.element("field")->role = Role::SecureText;
  s.element("field")->value = "hunter2";
  s.element("field")->selection = TextRange{0, 7};
  Fixture f(s);
  auto focus = ops::focused_element(f.d);
  ASSERT_TRUE(focus);
  EXPECT_FALSE(focus->value);
  EXPECT_FALSE(focus->selection);
  EXPECT_FALSE(focus->label);
  for (const auto& r : f.d.reads()) {
    EXPECT_NE(r.question, Question::Value);
    EXPECT_NE(r.question, Question::SelectedRange);
  }

  // A long value is cut to 512 characters (an emoji counts one); a negative selection is absent.
  std::string longer;
  for (int i = 0; i < 600; ++i) longer += "\xF0\x9F\x98\x80";
  f.d.edit([&](Scene& sc) {
    sc.element("field")->role = Role::TextArea;
    sc.element("field")->value = longer;
    sc.element("field")->selection = TextRange{-1, 3};
  });
  focus = ops::focused_element(f.d);
  ASSERT_TRUE(focus && focus->value);
  EXPECT_EQ(focus->value->size(), 512u * 4);
  EXPECT_FALSE(focus->selection);
}

TEST(FocusedElement, ErrorsOfTheFirstTwoReads) {
  struct Case {
    Question question;
    ReadFault fault;
    bool unknown;
    bool has_app;
  };
  const Case cases[] = {
      {Question::FocusedApp, {ReadFailure::Unset, false}, false, false},
      {Question::FocusedApp, {ReadFailure::Unsupported, false}, false, false},
      {Question::FocusedApp, {ReadFailure::Invalid, false}, true, false},
      {Question::FocusedApp, {.timeout = true}, true, false},
      {Question::FocusedElement, {ReadFailure::Unset, false}, false, true},
      {Question::FocusedElement, {ReadFailure::Invalid, false}, true, false},
  };
  for (const auto& c : cases) {
    Scene s = desk();
    s.read_faults[{"system", c.question}] = c.fault;
    Fixture f(s);
    auto focus = ops::focused_element(f.d);
    EXPECT_EQ(!focus, c.unknown) << c.question << " " << c.fault.failure;
    if (!focus) continue;
    EXPECT_EQ(focus->app.has_value(), c.has_app);
    EXPECT_EQ(focus->role, Role::Absent);
    EXPECT_EQ(focus->toolkit, Toolkit::Absent);
    EXPECT_FALSE(focus->value);
  }
  // A time-out costs the messaging time-out of the system-wide element, on the clock.
  Scene s = desk();
  s.read_faults[{"system", Question::FocusedApp}] = ReadFault{.timeout = true};
  Fixture f(s);
  EXPECT_FALSE(ops::focused_element(f.d));
  EXPECT_EQ(f.clock.now_ms(), 500u);
}

// The reads after the focused element that walk the app (its role, the focused window, the
// default button and its label) may be cut short mid-walk: the focus, or its default button, is
// then unknown, never "none".
TEST(FocusedElement, AReadCutShortAfterTheFocusIsUnknown) {
  Scene s = desk();
  s.element("win7")->children = {"field", "send"};
  s.element("win7")->default_button = "send";
  SimElement send = element("send", kEdit, 7, Role::Button, {400, 360, 80, 24});
  send.title = "Send";
  s.elements.push_back(send);
  struct Case {
    std::string element;
    Question question;
    bool focus_known;
    bool button_unknown;
  };
  const Case cases[] = {
      {"field", Question::Role, false, false},
      {"field", Question::Subrole, false, false},
      {"app:101", Question::FocusedWindow, false, false},
      {"win7", Question::Title, false, false},
      {"win7", Question::DefaultButton, true, true},
      {"send", Question::Title, true, true},
      {"nothing", Question::Role, true, false},  // no fault: all seen
  };
  for (const Case& c : cases) {
    Scene faulty = s;
    faulty.read_faults[{c.element, c.question}] = ReadFault{.timeout = true};
    Fixture f(faulty);
    const auto focus = ops::focused_element(f.d);
    ASSERT_EQ(focus.has_value(), c.focus_known) << c.element << " " << c.question;
    if (!focus) continue;
    EXPECT_EQ(focus->default_button_unknown, c.button_unknown) << c.element << " " << c.question;
    EXPECT_EQ(focus->default_button, c.button_unknown ? std::nullopt : std::optional<std::string>("Send"))
        << c.element << " " << c.question;
  }
  // The open-menu test's own focus read fails the same way, and tells a known focused element whose
  // roles came late from a focus that could not be told at all.
  for (const auto& [element, question, gap] :
       {std::tuple{"field", Question::Role, ops::FocusGap::Roles}, std::tuple{"field", Question::Subrole, ops::FocusGap::Roles},
        std::tuple{"system", Question::FocusedElement, ops::FocusGap::Focus},
        std::tuple{"system", Question::FocusedApp, ops::FocusGap::Focus}}) {
    Scene faulty = s;
    faulty.read_faults[{element, question}] = ReadFault{.timeout = true};
    Fixture f(faulty);
    const auto roles = ops::focused_roles(f.d);
    ASSERT_FALSE(roles) << element << " " << question;
    EXPECT_EQ(roles.error(), gap) << element << " " << question;
  }
}

TEST(FocusedElement, MacroEditorWindowReplacesTheElementApp) {
  Scene s = desk();
  s.element("win7")->title = "Makros";
  s.element("field")->focused = false;  // no focused element: the window still counts
  Fixture f(s);
  auto focus = ops::focused_element(f.d);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->app, kEditApp);
  EXPECT_EQ(focus->element_app, ops::macro_editor_app());
  EXPECT_EQ(focus->toolkit, Toolkit::Absent);
}

// A chain of `depth` elements, the outermost of role `top_role`, the innermost focused.
Scene chain(int depth, Role top_role) {
  Scene s = desk();
  s.elements.clear();
  for (int i = 0; i < depth; ++i) {
    SimElement e = element("n" + std::to_string(i), kEdit, 7, i == 0 ? top_role : Role::Group, {100, 100, 400, 300});
    if (i + 1 < depth) e.children = {"n" + std::to_string(i + 1)};
    s.elements.push_back(e);
  }
  s.elements.back().focused = true;  // the deepest is focused
  return s;
}

TEST(FocusedElement, Toolkits) {
  {
    // An Electron bundle: "web" without asking the app element.
    Scene s = desk();
    s.app(kEdit)->bundle = "/Applications/Slack.app";
    s.app(kEdit)->frameworks = {"Electron Framework.framework"};
    Fixture f(s);
    EXPECT_EQ(ops::focused_element(f.d)->toolkit, Toolkit::Web);
    for (const auto& r : f.d.reads()) {
      EXPECT_NE(r.question, Question::WebEngine);
      EXPECT_NE(r.question, Question::WebEngineFallback);
      EXPECT_NE(r.question, Question::Parent);
    }
  }
  {
    Scene s = desk();
    s.app(kEdit)->exe = "/Library/Java/JavaVirtualMachines/x/Contents/Home/bin/JAVA";
    Fixture f(s);
    EXPECT_EQ(ops::focused_element(f.d)->toolkit, Toolkit::Java);
  }
  {
    // An app that answers the web-engine switch at all (even with a value of no readable type) is a
    // web app.
    Scene s = desk();
    s.app(kEdit)->attrs[Question::WebEngine] = SimAttr{Untyped{}};
    Fixture f(s);
    EXPECT_EQ(ops::focused_element(f.d)->toolkit, Toolkit::Web);
  }
  {
    // The first switch does not answer in time; the second answers.
    Scene s = desk();
    s.app(kEdit)->attrs[Question::WebEngineFallback] = SimAttr{false};
    s.read_faults[{"app:101", Question::WebEngine}] = ReadFault{.timeout = true};
    Fixture f(s);
    EXPECT_EQ(ops::focused_element(f.d)->toolkit, Toolkit::Web);
    EXPECT_EQ(f.clock.now_ms(), 300u);  // the app element's time-out
  }
  // A web area as the 16th element of the chain (the focused element is the 1st) is seen; as the
  // 17th it is not.
  {
    Fixture f(chain(16, Role::WebArea));
    EXPECT_EQ(ops::focused_element(f.d)->toolkit, Toolkit::Web);
  }
  {
    Fixture f(chain(17, Role::WebArea));
    EXPECT_EQ(ops::focused_element(f.d)->toolkit, Toolkit::Native);
  }
}

// ---- menus, lock, panels, clipboard --------------------------------------------------------------

// The desk with a menu bar of two items, "file" not selected and "edit" saying nothing.
Scene desk_with_menu_bar() {
  Scene s = desk();
  SimElement bar = element("bar", kEdit, 0, Role::MenuBar, {0, 0, 1280, 24});
  bar.window.reset();
  bar.children = {"file", "edit"};
  SimElement file = element("file", kEdit, 0, Role::MenuBarItem, {10, 0, 40, 24});
  file.window.reset();
  file.selected = false;
  SimElement edit = element("edit", kEdit, 0, Role::MenuBarItem, {50, 0, 40, 24});
  edit.window.reset();
  s.elements.insert(s.elements.end(), {bar, file, edit});
  return s;
}

TEST(MenuOpen, MenuWindowOrSelectedMenuBarItem) {
  Scene s = desk_with_menu_bar();
  Fixture f(s);
  EXPECT_FALSE(ops::menu_open(f.d));
  f.d.edit([](Scene& sc) { sc.element("edit")->selected = true; });
  EXPECT_TRUE(ops::menu_open(f.d));
  f.d.edit([](Scene& sc) { sc.windows.push_back(window(70, kBare, {0, 0, 5, 5}, WindowKind::Menu)); });
  EXPECT_TRUE(ops::menu_open(f.d));
}

// A read of the menu bar, its items or an item's state that did not answer (a walk cut short, a
// time-out mid-walk) leaves the menu unknown, which counts as open; only "none" or "not
// selected" says closed.
TEST(MenuOpen, AReadCutShortCountsAsOpen) {
  const Scene s = desk_with_menu_bar();
  struct Case {
    std::string element;
    Question question;
    ReadFault fault;
    bool open;
  };
  const Case cases[] = {
      {"app:101", Question::MenuBar, {.timeout = true}, true},
      {"app:101", Question::MenuBar, {.failure = ReadFailure::Unanswered}, true},
      {"app:101", Question::MenuBar, {.failure = ReadFailure::Unset}, false},
      {"bar", Question::Children, {.failure = ReadFailure::Unanswered}, true},
      {"bar", Question::Children, {.timeout = true}, true},
      {"file", Question::Selected, {.timeout = true}, true},
      {"file", Question::Selected, {.failure = ReadFailure::Unsupported}, false},
  };
  for (const Case& c : cases) {
    Scene faulty = s;
    faulty.read_faults[{c.element, c.question}] = c.fault;
    Fixture f(faulty);
    EXPECT_EQ(ops::menu_open(f.d), c.open) << c.element << " " << c.question << " " << c.fault.failure;
  }
}

TEST(ScreenLocked, ADesktopThatCannotTellIsLocked) {
  struct Case {
    std::optional<bool> desktop;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true},  // no answer (as at the login window)
      {true, true},
      {false, false},
  };
  for (const auto& c : cases) {
    Scene s = desk();
    s.locked = c.desktop;
    Fixture f(s);
    EXPECT_EQ(ops::screen_locked(f.d), c.want) << c.desktop.value_or(false);
  }
}

TEST(PanelInsideApp, ToleranceOfOnePoint) {
  const std::vector<RunningApp> apps = {kEditApp};
  struct Case {
    std::optional<Rect> panel;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true},  // no panel at all
      {Rect{150, 150, 200, 100}, true},
      {Rect{99, 99, 402, 302}, true},     // 1 point over every edge
      {Rect{98, 150, 200, 100}, false},   // 2 points out on the left
      {Rect{150, 150, 200, 252}, false},  // 2 points out at the bottom
  };
  for (const auto& c : cases) {
    Scene s = desk();
    s.apps.push_back(app(kPanel, std::string(computer::profile::scene_profile().panel_services.front()), "Open and Save Panel Service"));
    if (c.panel) s.windows.insert(s.windows.begin(), window(80, kPanel, *c.panel, WindowKind::Floating));
    Fixture f(s);
    EXPECT_EQ(ops::panel_inside_app(f.d, apps), c.want);
  }
  // A panel with no window of a session app to sit in.
  Scene s = desk();
  s.apps.push_back(app(kPanel, std::string(computer::profile::scene_profile().panel_services.front()), "Panel"));
  s.windows.insert(s.windows.begin(), window(80, kPanel, {150, 150, 10, 10}, WindowKind::Floating));
  Fixture f(s);
  EXPECT_FALSE(ops::panel_inside_app(f.d, {RunningApp{"com.other", "Other"}}));
}

TEST(Clipboard, ConcealedMarkersAndTheCut) {
  struct Case {
    std::vector<std::string> types;
    bool concealed;
  };
  const Case cases[] = {
      {{"public.utf8-plain-text"}, false},         {{"public.utf8-plain-text", "org.nspasteboard.ConcealedType"}, true},
      {{"org.nspasteboard.TransientType"}, true},  {{"org.nspasteboard.AutoGeneratedType"}, true},
      {{"com.agilebits.onepassword"}, true},       {{"x-kde-passwordManagerHint"}, true},
      {{"org.nspasteboard.concealedtype"}, false},
  };
  for (const auto& c : cases) {
    Scene s = desk();
    s.clipboard = {42, c.types, "harmless"};
    Fixture f(s);
    const auto state = ops::clipboard(f.d);
    EXPECT_EQ(state.concealed, c.concealed);
    EXPECT_EQ(state.change_count, 42);
    EXPECT_EQ(state.text, "harmless");
  }
  Scene s = desk();
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "\xC3\xA9";
  s.clipboard = {1, {"public.utf8-plain-text"}, big};
  Fixture f(s);
  EXPECT_EQ(ops::clipboard(f.d).text->size(), 4096u * 2);
  EXPECT_EQ(ops::clipboard_change_count(f.d), 1);
  f.d.edit([](Scene& sc) { sc.clipboard.text.reset(); });
  EXPECT_FALSE(ops::clipboard(f.d).text);
}

// ---- text positions ------------------------------------------------------------------------------

TEST(SelectionParts, ClampedAndNeverSplittingAPair) {
  const std::string v =
      "ab\xF0\x9F\x98\x80"
      "cd";  // a b 😀 c d: 6 UTF-16 units
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    platform::TextRange sel;
    std::string before, selected, after;
  };
  const Case cases[] = {
      {{0, 0}, "", "", v},
      {{1, 1},
       "a",
       "b",
       "\xF0\x9F\x98\x80"
       "cd"},
      {{3, 0}, "ab", "\xF0\x9F\x98\x80", "cd"},  // caret inside the pair: the pair is taken whole
      {{2, 1}, "ab", "\xF0\x9F\x98\x80", "cd"},
      {{3, 2},
       "ab",
       "\xF0\x9F\x98\x80"
       "c",
       "d"},
      {{4, 100}, "ab\xF0\x9F\x98\x80", "cd", ""},
      {{100, 5}, v, "", ""},
      {{kMax, kMax}, v, "", ""},
      {{-5, 2},
       "",
       "ab",
       "\xF0\x9F\x98\x80"
       "cd"},
      {{2, -1},
       "ab",
       "",
       "\xF0\x9F\x98\x80"
       "cd"},
      {{5, kMax},
       "ab\xF0\x9F\x98\x80"
       "c",
       "d",
       ""},
  };
  for (const auto& c : cases) {
    const auto parts = ops::selection_parts(v, c.sel);
    EXPECT_EQ(parts.before, c.before) << c.sel.location << "+" << c.sel.length;
    EXPECT_EQ(parts.selected, c.selected) << c.sel.location << "+" << c.sel.length;
    EXPECT_EQ(parts.after, c.after) << c.sel.location << "+" << c.sel.length;
  }
}

TEST(CursorText, InsideOutsideAndUnmappable) {
  const Rect display{0, 0, 1512, 982};
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    platform::Point p;
    Rect display;
    std::uint32_t w, h;
    std::string want;
  };
  const std::string out = "The pointer is outside the screenshot.";
  const Case cases[] = {
      {{0, 0}, display, 1280, 831, "The pointer is at (0, 0)."},
      {{756, 491}, display, 1280, 831, "The pointer is at (640, 416)."},
      // 0.4 pixel short of the right edge rounds to the width itself.
      {{1512 - 0.4 * 1512 / 1280, 10}, display, 1280, 831, "The pointer is at (1280, 8)."},
      {{1512, 10}, display, 1280, 831, out},
      {{-0.1, 10}, display, 1280, 831, out},
      {{10, 982}, display, 1280, 831, out},
      {{2000, 10}, display, 1280, 831, out},         // on another display
      {{10, 10}, Rect{0, 0, 0, 0}, 1280, 831, out},  // a display of zero size
      {{10, 10}, Rect{0, 0, 1512, 0}, 1280, 831, out},
      {{std::nan(""), 10}, display, 1280, 831, out},
      {{10, kInf}, display, 1280, 831, out},
      {{-kInf, 10}, display, 1280, 831, out},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::cursor_text(c.p, c.display, c.w, c.h), c.want) << c.p.x << "," << c.p.y;
}

TEST(ComputerPlatform, TheTableCallsTheOperations) {
  Fixture f(desk());
  ops::ComputerPlatform table(f.d);
  // Each entry answers as the operation it stands for, at points whose answers differ (the
  // field, the window around it, a point that is only inside with x and y swapped, the desktop),
  // so an entry wired to another operation or with its coordinates swapped shows.
  const platform::Point points[] = {{150, 115}, {450, 150}, {150, 450}, {900, 700}};
  ASSERT_NE(ops::element_at_point(f.d, 150, 115), ops::element_at_point(f.d, 450, 150));
  ASSERT_NE(ops::window_at(f.d, 450, 150), ops::window_at(f.d, 150, 450));
  for (const auto& p : points) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_EQ(table.target_at(p.x, p.y), ops::target_at(f.d, p.x, p.y));
    EXPECT_EQ(table.window_at(p.x, p.y), ops::window_at(f.d, p.x, p.y));
    EXPECT_EQ(table.element_at_point(p.x, p.y), ops::element_at_point(f.d, p.x, p.y));
  }
  EXPECT_EQ(table.frontmost_app(), ops::frontmost_app(f.d));
  EXPECT_EQ(table.pointer_location(), ops::pointer_location(f.d));
  EXPECT_EQ(table.focused_element(), ops::focused_element(f.d));
  EXPECT_EQ(table.focused_roles(), ops::focused_roles(f.d));
  EXPECT_EQ(table.clipboard(), ops::clipboard(f.d));
  EXPECT_EQ(table.screen_locked(), ops::screen_locked(f.d));
  EXPECT_EQ(table.app_window(kEditApp.id), ops::app_window(f.d, kEditApp.id));
  EXPECT_EQ(table.menu_open(), ops::menu_open(f.d));
  EXPECT_EQ(table.panel_inside_app({kEditApp}), ops::panel_inside_app(f.d, {kEditApp}));
  EXPECT_EQ(table.reserved_query(), ops::reserved_query());

  // A test double replaces one operation and keeps the rest.
  struct Locked final : ops::ComputerPlatform {
    using ComputerPlatform::ComputerPlatform;
    bool screen_locked() override { return true; }
  } locked(f.d);
  EXPECT_TRUE(locked.screen_locked());
  EXPECT_EQ(locked.app_window("com.apple.TextEdit"), 7u);
}

}  // namespace
