// The X11 desktop on a real X server: tests/x11/desktop.sh runs this program on a headless desktop
// of its own (Xvfb, openbox, the accessibility bus) and the tests drive two copies of a small GTK
// app through the desktop seam, checking what arrived through the app's own log and through
// accessibility.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "computer/blocked.h"
#include "computer/ops/ops.h"
#include "computer/platform/call_desktop.h"
#include "computer/platform/clock.h"
#include "computer/platform/keys.h"
#include "computer/x11/atspi.h"
#include "computer/x11/connection.h"
#include "computer/x11/properties.h"
#include "computer/x11/x11_desktop.h"
#include "support/accessibility_print.h"
#include "support/fixtures.h"
#include "support/x11_fixture_app.h"

namespace {

using computer::Rect;
using computer::platform::Key;
using computer::platform::Modifier;
using computer::platform::Modifiers;
using computer::platform::MouseButton;
using computer::platform::Pid;
using computer::platform::Role;
using computer::platform::WatchedKind;
namespace ops = computer::ops;
using computer::x11::X11Desktop;
using namespace std::chrono_literals;

using testing_support::eventually;
using testing_support::Place;
using App = testing_support::FixtureApp;

pid_t spawn(const std::vector<std::string>& argv) { return testing_support::spawn_child(argv); }
void stop(pid_t pid) { testing_support::stop_child(pid); }

#ifdef TALVENMIR_X11_FIXTURE_GTK4
// The GTK 4 keypad started with the words after its log, stopped when it goes out of scope.
struct Keypad : App {
  Keypad(const std::string& log_path, std::vector<std::string> words) {
    log = log_path;
    testing_support::write_file(log, "");
    words.insert(words.begin(), {TALVENMIR_X11_FIXTURE_GTK4, log});
    pid = spawn(words);
  }
  ~Keypad() { stop(pid); }
  Keypad(const Keypad&) = delete;
  Keypad& operator=(const Keypad&) = delete;
};
#endif

class X11Desk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reason_ = testing_support::x11_skip_reason();
    if (!reason_.empty()) return;
    tmp_ = new testing_support::TempDir();
#ifdef TALVENMIR_X11_FIXTURE
    for (int i = 0; i < 2; ++i) {
      App& a = i == 0 ? main_ : other_;
      a.log = (*tmp_) / ("app" + std::to_string(i) + ".log");
      testing_support::write_file(a.log, "");
      a.pid = spawn(
          {TALVENMIR_X11_FIXTURE, a.log, i == 0 ? "Fixture" : "Other", i == 0 ? "40" : "330", i == 0 ? "40" : "260"});
    }
#endif
    desk_ = X11Desktop::open({.own_pid = getpid(), .lock = [] { return std::optional<bool>(false); }}).release();
    if (!desk_) {
      reason_ = "the X display has no XTest or XInput 2.2";
      return;
    }
    // Both windows up, placed where asked, and their accessibility on the bus.
    const bool up = eventually(
        [] {
          auto wins = desk_->windows();
          int seen = 0;
          for (const auto& w : wins)
            if (w.pid && (*w.pid == main_.pid || *w.pid == other_.pid)) ++seen;
          return seen >= 2 && main_.has("ready") && other_.has("ready");
        },
        15s);
    if (!up) reason_ = "the fixture apps did not come up";
  }

  static void TearDownTestSuite() {
    delete desk_;
    desk_ = nullptr;
    stop(main_.pid);
    stop(other_.pid);
    delete tmp_;
  }

  void SetUp() override {
    if (!reason_.empty()) GTEST_SKIP() << reason_;
  }

  // Activates the app and waits until it is in front and its window above the other copy's.
  static bool bring_front(const App& a) {
    if (!desk_->activate(a.pid)) return false;
    return eventually([&] {
      if (desk_->frontmost_pid() != a.pid) return false;
      for (const auto& w : ops::window_list(*desk_))
        if (w.pid == main_.pid || w.pid == other_.pid) return w.pid == a.pid;
      return false;
    });
  }

  static bool move(double x, double y) { return desk_->post_move({.to = {x, y}}); }
  static bool click(double x, double y, MouseButton button = MouseButton::Left) {
    bool ok = move(x, y);
    std::this_thread::sleep_for(30ms);
    ok = desk_->post_button({.button = button, .down = true, .at = {x, y}}) && ok;
    std::this_thread::sleep_for(20ms);
    ok = desk_->post_button({.button = button, .down = false, .at = {x, y}}) && ok;
    std::this_thread::sleep_for(40ms);
    return ok;
  }
  static bool chord(Key key, Modifiers mods) {
    bool ok = desk_->post_key({.key = key, .down = true, .modifiers = mods});
    std::this_thread::sleep_for(15ms);
    ok = desk_->post_key({.key = key, .down = false, .modifiers = mods}) && ok;
    std::this_thread::sleep_for(25ms);
    return ok;
  }
  static bool type(const std::string& text) { return desk_->post_text(text); }
  // Focuses the main app's entry and empties it.
  static void focus_field(const std::string& name) {
    ASSERT_TRUE(bring_front(main_));
    auto p = main_.place(name);
    ASSERT_TRUE(p);
    ASSERT_TRUE(click(p->cx(), p->cy()));
    ASSERT_TRUE(chord(Key{'a'}, Modifier::Ctrl));
    ASSERT_TRUE(chord(Key::Backspace, {}));
  }
  static std::optional<ops::FocusInfo> focus_when(const std::function<bool(const ops::FocusInfo&)>& ok) {
    std::optional<ops::FocusInfo> last;
    eventually([&] {
      last = ops::focused_element(*desk_);
      return last && ok(*last);
    });
    return last;
  }

  static inline std::string reason_;
  static inline testing_support::TempDir* tmp_ = nullptr;
  static inline X11Desktop* desk_ = nullptr;
  static inline App main_, other_;
};

TEST_F(X11Desk, ListsWindowsFrontToBackWithTheirApps) {
  ASSERT_TRUE(bring_front(other_));
  auto wins = ops::window_list(*desk_);
  std::vector<Pid> order;
  for (const auto& w : wins)
    if (w.pid == main_.pid || w.pid == other_.pid) order.push_back(w.pid);
  ASSERT_EQ(order, (std::vector<Pid>{other_.pid, main_.pid}));
  const auto main_win = std::find_if(wins.begin(), wins.end(), [](const auto& w) { return w.pid == main_.pid; });
  EXPECT_EQ(main_win->name, "Fixture");
  EXPECT_EQ(main_win->kind, computer::platform::WindowKind::Normal);
  // The frame holds the widgets the app says it shows.
  auto name = main_.place("name");
  ASSERT_TRUE(name);
  EXPECT_TRUE(ops::contains_point(main_win->bounds, name->cx(), name->cy()));

  auto front = ops::frontmost_app(*desk_);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->id, "x11:Desk-fixture");
  ASSERT_TRUE(bring_front(main_));
  wins = ops::window_list(*desk_);
  order.clear();
  for (const auto& w : wins)
    if (w.pid == main_.pid || w.pid == other_.pid) order.push_back(w.pid);
  EXPECT_EQ(order, (std::vector<Pid>{main_.pid, other_.pid}));

  // Our own process names its own app; a process without windows has none.
  auto own = desk_->process(getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->app_id, std::string(computer::x11::kOwnAppId));
  auto displays = desk_->displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(displays[0].bounds, (Rect{0, 0, 1280, 800}));
}

TEST_F(X11Desk, ClicksDoubleClicksDragsAndScrollsArrive) {
  ASSERT_TRUE(bring_front(main_));
  auto send = main_.place("send");
  auto pad = main_.place("pad");
  ASSERT_TRUE(send && pad);
  main_.clear_log();
  ASSERT_TRUE(click(send->cx(), send->cy()));
  EXPECT_TRUE(eventually([] { return main_.has("clicked Send"); }));
  EXPECT_EQ(desk_->pointer(), (computer::platform::Point{std::round(send->cx()), std::round(send->cy())}));

  main_.clear_log();
  ASSERT_TRUE(click(pad->x + 20, pad->y + 20));
  ASSERT_TRUE(click(pad->x + 20, pad->y + 20));
  EXPECT_TRUE(eventually([] { return main_.has_prefix("double 1"); }));

  main_.clear_log();
  ASSERT_TRUE(click(pad->x + 30, pad->y + 30, MouseButton::Right));
  EXPECT_TRUE(eventually([] { return main_.has_prefix("release 3"); }));

  // A drag: press, moves with the button held, release elsewhere.
  main_.clear_log();
  std::this_thread::sleep_for(400ms);  // past the double-click time
  ASSERT_TRUE(move(pad->x + 10, pad->y + 10));
  ASSERT_TRUE(desk_->post_button({.down = true, .at = {pad->x + 10, pad->y + 10}}));
  for (int i = 1; i <= 5; ++i) {
    std::this_thread::sleep_for(16ms);
    ASSERT_TRUE(desk_->post_move({.to = {pad->x + 10 + i * 20, pad->y + 10 + i * 10}, .drag = true}));
  }
  ASSERT_TRUE(desk_->post_button({.down = false, .at = {pad->x + 110, pad->y + 60}}));
  EXPECT_TRUE(eventually([] { return main_.has("press 1 10 10") && main_.has("release 1 110 60"); }))
      << testing::PrintToString(main_.lines());

  main_.clear_log();
  ASSERT_TRUE(move(pad->cx(), pad->cy()));
  for (auto [v, h] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
    ASSERT_TRUE(desk_->post_scroll({.vertical = v, .horizontal = h, .at = {pad->cx(), pad->cy()}}));
  EXPECT_TRUE(eventually([] {
    return main_.has("scroll up") && main_.has("scroll down") && main_.has("scroll left") && main_.has("scroll right");
  })) << testing::PrintToString(main_.lines());
}

TEST_F(X11Desk, TypesUnicodeAndChordsReadBackThroughAccessibility) {
  focus_field("name");
  const std::string text = "Hello, wörld € ✓ 日本 😀";
  ASSERT_TRUE(type(text));
  auto info = focus_when([&](const ops::FocusInfo& f) { return f.value == text; });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value, text);
  EXPECT_EQ(info->role, Role::TextField);
  EXPECT_EQ(info->label, "Name");
  ASSERT_TRUE(info->app);
  EXPECT_EQ(info->app->id, "x11:Desk-fixture");
  EXPECT_EQ(info->default_button, "Send");
  // The caret at the end, in UTF-16 units: the emoji counts two.
  EXPECT_EQ(info->selection, (computer::platform::TextRange{22, 0}));
  // Characters typed through borrowed keys again, once those keys are given back.
  ASSERT_TRUE(type("€😀"));
  info = focus_when([&](const ops::FocusInfo& f) { return f.value == text + "€😀"; });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value, text + "€😀");

  // ctrl+a selects all of it: the chord arrived as a chord.
  ASSERT_TRUE(chord(Key{'a'}, Modifier::Ctrl));
  info = focus_when([](const ops::FocusInfo& f) { return f.selection && f.selection->length > 0; });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->selection, (computer::platform::TextRange{0, 25}));
  // No modifier stays held after a chord.
  main_.clear_log();
  ASSERT_TRUE(type("x"));
  EXPECT_TRUE(eventually([] { return main_.has("key x"); })) << testing::PrintToString(main_.lines());
}

TEST_F(X11Desk, PasswordEntryIsTheSecureFieldAndItsValueIsNeverRead) {
  focus_field("password");
  ASSERT_TRUE(type("hunter2"));
  auto info = focus_when([](const ops::FocusInfo& f) { return f.role == Role::SecureText; });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->role, Role::SecureText);
  EXPECT_FALSE(info->value);
  EXPECT_FALSE(info->selection);
  EXPECT_FALSE(info->label);

  auto p = main_.place("password");
  auto hit =
      desk_->element_at(static_cast<float>(p->cx()), static_cast<float>(p->cy()), computer::platform::kReadTimeout);
  ASSERT_TRUE(hit);
  EXPECT_EQ(desk_->role(*hit, computer::platform::kReadTimeout), Role::SecureText);
  auto value = desk_->text(*hit, computer::platform::TextKind::Value, computer::platform::kReadTimeout);
  EXPECT_FALSE(value.has_value());
  EXPECT_FALSE(desk_->selected_range(*hit, computer::platform::kReadTimeout).has_value());
}

// A stopped app answers nothing: the read is a failure once its time-out has passed (not the
// bus's own 25 s), and reads answer again once it runs, its late answers dropped.
TEST_F(X11Desk, AnAppThatDoesNotAnswerFailsTheReadWithinItsTimeOut) {
  focus_field("name");
  ASSERT_TRUE(focus_when([](const ops::FocusInfo& f) { return f.role == Role::TextField; }));
  const auto name = main_.place("name");
  ASSERT_TRUE(name);
  ASSERT_EQ(kill(main_.pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{main_.pid};
  const auto t0 = std::chrono::steady_clock::now();
  auto focused = desk_->focused_element(300ms);
  auto hit = desk_->element_at(static_cast<float>(name->cx()), static_cast<float>(name->cy()), 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(focused);
  EXPECT_EQ(focused.error(), computer::platform::ReadFailure::Unanswered);
  EXPECT_FALSE(hit);
  EXPECT_LT(took, 5s);
  kill(main_.pid, SIGCONT);
  EXPECT_TRUE(focus_when([](const ops::FocusInfo& f) { return f.role == Role::TextField; }));
}

// Reads from several threads at once share one connection to the bus: each gets its own answers.
TEST_F(X11Desk, ReadsSideBySideEachGetTheirAnswer) {
  focus_field("name");
  ASSERT_TRUE(focus_when([](const ops::FocusInfo& f) { return f.role == Role::TextField; }));
  std::atomic<int> answered{0}, asked{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        ++asked;
        if (auto roles = ops::focused_roles(*desk_); roles && roles->role == Role::TextField) ++answered;
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered.load(), asked.load());
}

TEST_F(X11Desk, ElementAtPointStaysInTheTopmostWindow) {
  ASSERT_TRUE(bring_front(main_));
  auto name = main_.place("name");
  auto combo = main_.place("combo");
  auto send = main_.place("send");
  ASSERT_TRUE(name && combo && send);
  struct Case {
    Place at;
    Role role;
    std::optional<std::string> label;
  };
  for (const Case& c : {Case{*name, Role::TextField, "Name"}, Case{*combo, Role::PopUpButton, std::nullopt},
                        Case{*send, Role::Button, "Send"}}) {
    auto info = ops::element_at_point(*desk_, c.at.cx(), c.at.cy());
    ASSERT_TRUE(info) << c.label.value_or("");
    EXPECT_EQ(info->role, c.role);
    if (c.label) {
      EXPECT_EQ(info->label, c.label);
    }
    ASSERT_TRUE(info->app);
    EXPECT_EQ(desk_->process(main_.pid)->app_id, info->app->id);
  }
  // With the other copy in front, a point of the main app's entry it covers belongs to the other.
  ASSERT_TRUE(bring_front(other_));
  auto other_pad = other_.place("pad");
  ASSERT_TRUE(other_pad);
  auto hit = desk_->element_at(static_cast<float>(other_pad->cx()), static_cast<float>(other_pad->cy()),
                               computer::platform::kReadTimeout);
  ASSERT_TRUE(hit);
  EXPECT_EQ(desk_->element_pid(*hit), other_.pid);
  // An open menu is listed as a menu of its app.
  ASSERT_TRUE(bring_front(main_));
  auto menu = main_.place("menu");
  ASSERT_TRUE(click(menu->x + 15, menu->cy()));
  EXPECT_TRUE(eventually([] { return ops::menu_open(*desk_); }));
  // Its item in the menu bar reads as selected, through the menu bar's children.
  const auto item_selected = [] {
    const auto bar = desk_->menu_bar(desk_->application(main_.pid), computer::platform::kReadTimeout);
    if (!bar) return false;
    const auto items = desk_->children(*bar, computer::platform::kAppReadTimeout);
    if (!items) return false;
    return std::any_of(items->begin(), items->end(), [](const computer::platform::Element& item) {
      return desk_->selected(item, computer::platform::kAppReadTimeout) == true;
    });
  };
  EXPECT_TRUE(eventually(item_selected));
  ASSERT_TRUE(chord(Key::Escape, {}));
  EXPECT_TRUE(eventually([] { return !ops::menu_open(*desk_); }));
  EXPECT_FALSE(item_selected());
}

TEST_F(X11Desk, ElementAtPointFindsTheTextOfATabbedPage) {
  // The toolkit's own lookup stops at the tab container: its pages lie outside its tabs.
  ASSERT_TRUE(bring_front(main_));
  auto tab = main_.place("tab");
  auto page = main_.place("page");
  ASSERT_TRUE(tab && page);
  struct Case {
    double x, y;
    Role role;
    std::string label;
  };
  for (const Case& c : {Case{page->cx(), page->cy(), Role::TextArea, "First text"},
                        Case{page->x + 5, page->y + page->h - 5, Role::TextArea, "First text"},
                        Case{tab->cx(), tab->cy(), Role::Tab, "First page"}}) {
    auto info = ops::element_at_point(*desk_, c.x, c.y);
    ASSERT_TRUE(info) << c.label;
    EXPECT_EQ(info->role, c.role) << c.label;
    EXPECT_EQ(info->label, c.label);
    ASSERT_TRUE(info->app);
    EXPECT_EQ(info->app->id, "x11:Desk-fixture");
  }
}

TEST_F(X11Desk, ElementAtPointInAWindowThatAnswersWindowRelativePlaces) {
#ifndef TALVENMIR_X11_FIXTURE_GTK4
  GTEST_SKIP() << "the GTK 4 fixture app is not built (no GTK 4)";
#else
  Keypad keypad((*tmp_) / "keypad.log", {});
  ASSERT_TRUE(eventually([&] { return keypad.has("ready") && desk_->activate(keypad.pid); }, 10s));
  ASSERT_TRUE(eventually([&] { return desk_->frontmost_pid() == keypad.pid; }));
  // Its window is not at the screen's corner, where window-relative places would pass for
  // screen places.
  for (const auto& w : ops::window_list(*desk_)) {
    if (w.pid == keypad.pid) {
      ASSERT_TRUE(w.bounds.x > 20 || w.bounds.y > 20);
    }
  }
  for (const char* key : {"7", "5", "3"}) {
    auto at = keypad.place(std::string("key") + key);
    ASSERT_TRUE(at) << key;
    auto info = ops::element_at_point(*desk_, at->cx(), at->cy());
    ASSERT_TRUE(info) << key;
    EXPECT_EQ(info->label, key);
    EXPECT_TRUE(info->role == Role::Button || info->role == Role::StaticText) << info->role;
    ASSERT_TRUE(info->app);
    EXPECT_EQ(info->app->id, desk_->process(keypad.pid)->app_id);
  }
#endif
}

// GTK 4's own lookup answers none over a tile nobody has read yet, and its grid lists hundreds of
// tiles (321 here): the point is searched across all of them. The icon of a tile is the tile, judged by the
// tile's name; a button showing only an icon has no label (GTK 4 names it for its image's class).
TEST_F(X11Desk, AnIconInALongGtk4GridIsItsTileAndAnIconButtonHasNoLabel) {
#ifndef TALVENMIR_X11_FIXTURE_GTK4
  GTEST_SKIP() << "the GTK 4 fixture app is not built (no GTK 4)";
#else
  Keypad keypad((*tmp_) / "tiles.log", {"icon", "grid", "2000"});
  // Laid out: the grid below the keys (the places written before the window is laid out coincide).
  const auto laid_out = [&] {
    const auto tile = keypad.place("tile11"), key = keypad.place("key1");
    return tile && key && keypad.place("icon") && tile->y > key->y + key->h;
  };
  ASSERT_TRUE(eventually([&] { return laid_out() && desk_->activate(keypad.pid); }, 10s));
  ASSERT_TRUE(eventually([&] { return desk_->frontmost_pid() == keypad.pid; }));
  std::optional<Rect> window;
  for (const auto& w : ops::window_list(*desk_))
    if (w.pid == keypad.pid) window = w.bounds;
  ASSERT_TRUE(window);
  // On a tile's icon, and between its icon and its name (on the box that holds them).
  struct Spot {
    const char* tile;
    const char* name;
    bool below_icon;
  };
  for (const auto& [tile, name, below_icon] :
       {Spot{"tile11", "Tile 0012", false}, Spot{"tile2", "Tile 0003", false}, Spot{"tile5", "Tile 0006", true}}) {
    auto at = keypad.place(tile);
    ASSERT_TRUE(at) << tile;
    if (below_icon) at = Place{at->x, at->y + at->h, at->w, 4};
    // Where the keypad draws it, inside its window (the grid scrolls sideways).
    ASSERT_TRUE(at->cx() > window->x && at->cx() < window->x + window->width && at->cy() > window->y &&
                at->cy() < window->y + window->height)
        << tile;
    // A read searches the tiles; on a slow machine (the sanitizers, a loaded desktop) it may run out
    // of the read's time, and is then no element, never another one. What it read stays on the bus
    // (GTK 4 then answers the lookup itself), so a later read gets through.
    std::optional<ops::ElementInfo> info;
    EXPECT_TRUE(eventually(
        [&] {
          info = ops::element_at_point(*desk_, at->cx(), at->cy());
          if (!info) return false;
          EXPECT_EQ(info->label, name) << tile;
          return true;
        },
        10s))
        << tile;
    ASSERT_TRUE(info) << tile;
    EXPECT_EQ(info->role, Role::Cell) << tile;
    EXPECT_EQ(info->label, name);
  }
  auto at = keypad.place("icon");
  ASSERT_TRUE(at);
  auto info = ops::element_at_point(*desk_, at->cx(), at->cy());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->role, Role::Button);
  EXPECT_EQ(info->label, std::nullopt);
#endif
}

// GTK 4 says "showing" of its windows only; every element below says "visible". Its focused
// entry, a few boxes below the window, is found, and a password entry reads as one.
TEST_F(X11Desk, TheFocusedEntryOfAGtk4WindowIsFound) {
#ifndef TALVENMIR_X11_FIXTURE_GTK4
  GTEST_SKIP() << "the GTK 4 fixture app is not built (no GTK 4)";
#else
  struct Case {
    const char* mode;
    Role role;
  };
  for (const Case& c : {Case{"entries", Role::TextField}, Case{"password", Role::SecureText}, Case{"search", Role::TextField}}) {
    SCOPED_TRACE(c.mode);
    Keypad keypad((*tmp_) / (std::string("keypad-") + c.mode + ".log"), {c.mode});
    ASSERT_TRUE(eventually([&] { return keypad.has("ready") && desk_->activate(keypad.pid); }, 10s));
    ASSERT_TRUE(eventually([&] { return desk_->frontmost_pid() == keypad.pid; }));
    const auto focus = focus_when([&](const ops::FocusInfo& f) { return f.role == c.role; });
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->role, c.role);
    ASSERT_TRUE(focus->app);
    EXPECT_EQ(focus->app->id, desk_->process(keypad.pid)->app_id);
  }
#endif
}

// A search field of the app's own making hands its text, and the focus, to a GtkText that GTK 4
// keeps off the bus: nothing of the window says it is focused, and the field is where the keys
// go. Once the focus moves to a control that says it has it, that control is the focus.
TEST_F(X11Desk, AGtk4FieldThatHandsItsFocusInsideHasItOnlyWhileNothingElseDoes) {
#ifndef TALVENMIR_X11_FIXTURE_GTK4
  GTEST_SKIP() << "the GTK 4 fixture app is not built (no GTK 4)";
#else
  Keypad keypad((*tmp_) / "keypad-search.log", {"search"});
  ASSERT_TRUE(eventually([&] { return keypad.has("ready") && desk_->activate(keypad.pid); }, 10s));
  ASSERT_TRUE(eventually([&] { return desk_->frontmost_pid() == keypad.pid; }));
  const auto field = focus_when([](const ops::FocusInfo& f) { return f.role == Role::TextField; });
  ASSERT_TRUE(field);
  EXPECT_EQ(field->role, Role::TextField);
  ASSERT_TRUE(type("xy"));
  const auto typed = focus_when([](const ops::FocusInfo& f) { return f.value == "xy"; });
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->value, "xy");
  ASSERT_TRUE(chord(Key::Tab, {}));
  const auto moved = focus_when([](const ops::FocusInfo& f) { return f.role != Role::TextField; });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->role, Role::Button);
  // And back: the control says it lost the focus, and the field has it again.
  ASSERT_TRUE(chord(Key::Tab, Modifiers{Modifier::Shift}));
  const auto back = focus_when([](const ops::FocusInfo& f) { return f.role == Role::TextField; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, "xy");
#endif
}

// A GTK 4 app too large to walk within a read (a list of 4,000 rows, on one level) offers no
// search for its focus: the focus its rows take is known from what the app announces on the bus,
// within the read's time.
TEST_F(X11Desk, TheFocusOfAGtk4AppTooLargeToWalkIsKnown) {
#ifndef TALVENMIR_X11_FIXTURE_GTK4
  GTEST_SKIP() << "the GTK 4 fixture app is not built (no GTK 4)";
#else
  Keypad keypad((*tmp_) / "keypad-rows.log", {"entries", "list", "4000"});
  ASSERT_TRUE(eventually([&] { return keypad.has("ready") && desk_->activate(keypad.pid); }, 20s));
  ASSERT_TRUE(eventually([&] { return desk_->frontmost_pid() == keypad.pid; }));
  // The connection that hears the announcements is open before the focus moves.
  (void)desk_->focused_element(computer::platform::kReadTimeout);
  // Tab from the entries into the list's rows, one move at a time.
  const auto moves = [&] {
    std::ifstream in(keypad.log);
    std::vector<std::string> seen;
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("focus ")) seen.push_back(l);
    return seen;
  };
  for (int tab = 0; tab < 12 && (moves().empty() || moves().back() != "focus GtkListBoxRow"); ++tab) {
    const std::size_t before = moves().size();
    ASSERT_TRUE(chord(Key::Tab, {}));
    ASSERT_TRUE(eventually([&] { return moves().size() > before; }, 5s));
  }
  ASSERT_EQ(moves().back(), "focus GtkListBoxRow");
  // Read as the checks read it: within the read's time, asked again while it comes late.
  const auto row = focus_when([](const ops::FocusInfo& f) { return f.role != Role::TextField && f.role != Role::SecureText; });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->app->id, desk_->process(keypad.pid)->app_id);
#endif
}

// GTK 4 types every pop-up a plain menu, tooltips included: a tooltip up over an app with a list
// of thousands of rows is no menu, read without going through the list. A listing alone reads no
// app; the list a call's checks make reads the keypad within the time it is given.
TEST_F(X11Desk, AGtk4TooltipOverALongListIsNoMenu) {
#ifndef TALVENMIR_X11_FIXTURE_GTK4
  GTEST_SKIP() << "the GTK 4 fixture app is not built (no GTK 4)";
#else
  Keypad keypad((*tmp_) / "keypad-list.log", {"tooltips", "list", "4000"});
  ASSERT_TRUE(eventually([&] { return keypad.has("ready") && desk_->activate(keypad.pid); }, 20s));
  ASSERT_TRUE(eventually([&] { return desk_->frontmost_pid() == keypad.pid; }));
  computer::x11::Accessibility ax({}, getpid());
  // Asked again with twice the time while the read runs out, as a call's checks ask: on a busy
  // machine reading past a list of 4,000 rows may take longer than one read's time.
  const auto asked = [](const auto& read) {
    constexpr auto t0 = computer::platform::kAppReadTimeout;
    auto got = read(t0);
    for (auto t = 2 * t0; !got && got.error() == computer::platform::ReadFailure::Unanswered && t <= 8 * t0; t *= 2)
      got = read(t);
    return got;
  };
  const auto shows_menu = [&](auto t) { return ax.shows_menu(keypad.pid, t); };
  EXPECT_EQ(asked(shows_menu), false);
  const auto key = keypad.place("key5");
  ASSERT_TRUE(key);
  // The tooltip: a second window of the keypad's, mapped under the pointer after a hover.
  std::optional<computer::platform::WindowKind> kind;
  const auto tooltip = [&] {
    kind.reset();
    int seen = 0;
    const auto listed = desk_->settled_windows(2s);
    if (!listed) return false;
    for (const auto& w : *listed) {
      if (!w.pid || *w.pid != keypad.pid) continue;
      ++seen;
      if (w.bounds && w.bounds->height < 60) kind = w.kind;
    }
    return seen >= 2 && kind.has_value();
  };
  ASSERT_TRUE(move(key->cx() - 5, key->cy()));
  ASSERT_TRUE(move(key->cx(), key->cy()));
  ASSERT_TRUE(eventually(tooltip, 10s)) << "the tooltip did not show";
  EXPECT_EQ(asked(shows_menu), false);
  EXPECT_EQ(asked([&](auto t) { return ax.shows_only_tooltips(keypad.pid, t); }), true);
  EXPECT_EQ(kind, computer::platform::WindowKind::Floating);
#endif
}

// GTK 4 lists a menu it shows (a popover) under the widget it is attached to: a context menu of a
// long list is found inside the list, and its pop-up is an open menu.
TEST_F(X11Desk, AGtk4MenuInsideALongListIsAMenu) {
#ifndef TALVENMIR_X11_FIXTURE_GTK4
  GTEST_SKIP() << "the GTK 4 fixture app is not built (no GTK 4)";
#else
  Keypad keypad((*tmp_) / "keypad-menu.log", {"list", "4000", "menu"});
  ASSERT_TRUE(eventually([&] { return keypad.has("ready"); }, 20s));
  computer::x11::Accessibility ax({}, getpid());
  std::optional<computer::platform::WindowKind> kind;
  EXPECT_TRUE(eventually(
      [&] {
        kind.reset();
        for (const auto& w : desk_->windows())
          if (w.pid && *w.pid == keypad.pid && w.kind == computer::platform::WindowKind::Menu) kind = w.kind;
        return kind.has_value();
      },
      10s));
  // Read within the desktop's own time for it, once the app is on the bus.
  EXPECT_TRUE(eventually([&] { return ax.shows_menu(keypad.pid, computer::platform::kAppReadTimeout) == true; }));
  EXPECT_EQ(ax.shows_only_tooltips(keypad.pid, 2s), false);
  bool settled_menu = false;
  const auto listed = desk_->settled_windows(2s);
  ASSERT_TRUE(listed);
  for (const auto& w : *listed)
    if (w.pid && *w.pid == keypad.pid && w.kind == computer::platform::WindowKind::Menu) settled_menu = true;
  EXPECT_TRUE(settled_menu);
#endif
}

// The error handler is the process's: an error another connection causes meanwhile (a window
// gone under another thread's listing) is that connection's, never the one being checked.
TEST_F(X11Desk, XErrorsStayOnTheConnectionThatCausedThem) {
  auto checked = computer::x11::Connection::open("");
  auto other = computer::x11::Connection::open("");
  ASSERT_TRUE(checked && other);
  auto bad_request = [](::Display* dpy) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, None, &a);  // answers BadWindow
  };
  int other_error = 0;
  EXPECT_EQ(checked->errors_of([&] { other_error = other->errors_of([&] { bad_request(other->get()); }); }), 0);
  EXPECT_NE(other_error, 0);
  EXPECT_NE(checked->errors_of([&] { bad_request(checked->get()); }), 0);
  EXPECT_EQ(other->errors_of([] {}), 0);
}

TEST_F(X11Desk, ScreenshotShowsOnlyTheApprovedAppsVisiblePixels) {
  ASSERT_TRUE(bring_front(other_));
  auto content = desk_->shareable_content(1s);
  ASSERT_TRUE(content.answered && content.value);
  const auto& displays = content.value->displays;
  ASSERT_FALSE(displays.empty());
  computer::platform::ShareableApp app;
  for (const auto& a : content.value->apps)
    if (a.pid == main_.pid) app = a;
  ASSERT_EQ(app.pid, main_.pid);
  std::optional<Rect> main_frame, other_frame;
  for (const auto& w : content.value->windows) {
    if (w.pid == main_.pid) main_frame = w.frame;
    if (w.pid == other_.pid) other_frame = w.frame;
  }
  ASSERT_TRUE(main_frame && other_frame);
  computer::platform::CaptureRequest req{.display_id = displays[0].id, .include_apps = {app}, .shows_cursor = false};
  // GTK fades a window into its backdrop look once another is in front: compared once it has
  // settled (two pictures alike).
  auto shot = desk_->capture(req, 1s);
  ASSERT_TRUE(shot.answered && shot.value);
  computer::platform::Canvas canvas = *shot.value;  // kept: `shot` is reused below
  ASSERT_TRUE(eventually([&] {
    auto again = desk_->capture(req, 1s);
    if (!again.value) return false;
    const bool same = *again.value == canvas;
    canvas = std::move(*again.value);
    return same;
  }));
  ASSERT_EQ(canvas.width, 1280u);
  auto lit = [&](double x, double y) {
    const auto* p = canvas.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return p[0] + p[1] + p[2] > 0;
  };
  // The main app's uncovered part shows; the part under the other app's window and the other
  // app's own window are blank.
  EXPECT_TRUE(lit(main_frame->x + 20, main_frame->y + 60));
  ASSERT_GT(main_frame->x + main_frame->width, other_frame->x + 10);
  ASSERT_GT(main_frame->y + main_frame->height, other_frame->y + 10);
  EXPECT_FALSE(lit(other_frame->x + 5, other_frame->y + 5));
  EXPECT_FALSE(lit(other_frame->x + other_frame->width - 5, other_frame->y + other_frame->height - 5));
  EXPECT_FALSE(lit(1275, 795));

  // A region of the display, at its own size.
  req.source_rect = Rect{main_frame->x, main_frame->y, 100, 50};
  shot = desk_->capture(req, 1s);
  ASSERT_TRUE(shot.value);
  EXPECT_EQ(shot.value->width, 100u);
  EXPECT_EQ(shot.value->height, 50u);
  // The same pixels as that part of the whole display.
  std::size_t differ = 0;
  for (std::uint32_t y = 0; y < 50; ++y)
    for (std::uint32_t x = 0; x < 100; ++x) {
      const auto* a = shot.value->pixel(x, y);
      const auto* b =
          canvas.pixel(static_cast<std::uint32_t>(main_frame->x) + x, static_cast<std::uint32_t>(main_frame->y) + y);
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++differ;
    }
  EXPECT_EQ(differ, 0u);
}

TEST_F(X11Desk, ScreenshotDrawsThePointerWhenAsked) {
  // Over the main app's window, where the picture is drawn.
  ASSERT_TRUE(bring_front(main_));
  auto pad = main_.place("pad");
  ASSERT_TRUE(pad);
  ASSERT_TRUE(move(pad->x + 40, pad->y + 40));
  computer::platform::ShareableApp app{main_.pid, "", ""};
  const auto displays = desk_->displays();
  computer::platform::CaptureRequest req{.display_id = displays[0].id,
                                         .include_apps = {app},
                                         .source_rect = Rect{pad->x + 20, pad->y + 20, 60, 60},
                                         .shows_cursor = false};
  auto without = desk_->capture(req, 1s);
  req.shows_cursor = true;
  auto with = desk_->capture(req, 1s);
  ASSERT_TRUE(without.value && with.value);
  EXPECT_NE(without.value->rgb, with.value->rgb);
}

TEST_F(X11Desk, ClipboardTextCounterAndPasswordManagerHint) {
  focus_field("name");
  ASSERT_TRUE(type("copy me"));
  const std::int64_t before = desk_->clipboard_change_count();
  ASSERT_TRUE(chord(Key{'a'}, Modifier::Ctrl));
  ASSERT_TRUE(chord(Key{'c'}, Modifier::Ctrl));
  EXPECT_TRUE(eventually([&] { return desk_->clipboard_change_count() > before; }));
  ops::ClipboardState clip;
  EXPECT_TRUE(eventually([&] {
    clip = ops::clipboard(*desk_);
    return clip.text == "copy me";
  }));
  EXPECT_EQ(clip.text, "copy me");
  EXPECT_FALSE(clip.concealed);

  const std::int64_t count = desk_->clipboard_change_count();
  ASSERT_TRUE(chord(Key::F5, {}));
  EXPECT_TRUE(eventually([] { return main_.has("offered password"); }));
  EXPECT_TRUE(eventually([&] {
    clip = ops::clipboard(*desk_);
    return clip.concealed;
  }));
  EXPECT_TRUE(clip.concealed);
  EXPECT_GT(clip.change_count, count);
}

// Selecting text makes the app the owner of PRIMARY, which a middle click pastes: counted apart
// from the CLIPBOARD.
TEST_F(X11Desk, SelectingTextIsCountedAsAnOwnerOfThePrimarySelection) {
  focus_field("name");
  ASSERT_TRUE(type("select me"));
  ASSERT_TRUE(eventually([] { return main_.has("key e"); }));
  const auto primary = desk_->primary_change_count();
  ASSERT_TRUE(primary);
  const std::int64_t clipboard = desk_->clipboard_change_count();
  ASSERT_TRUE(chord(Key{'a'}, Modifier::Ctrl));
  EXPECT_TRUE(eventually([&] { return desk_->primary_change_count() > primary; }));
  EXPECT_EQ(desk_->clipboard_change_count(), clipboard);
}

// A window manager with no client windows sets an empty client list: a list of no windows, read
// without touching data the server never sent.
TEST_F(X11Desk, AnEmptyWindowListPropertyIsAnEmptyList) {
  auto conn = computer::x11::Connection::open("");
  ASSERT_TRUE(conn);
  ::Display* dpy = conn->get();
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  const Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  XChangeProperty(dpy, w, list, XA_WINDOW, 32, PropModeReplace, nullptr, 0);
  XSync(dpy, False);
  EXPECT_TRUE(computer::x11::prop_cards(dpy, w, list, XA_WINDOW).empty());
  EXPECT_FALSE(computer::x11::prop_card(dpy, w, list, XA_WINDOW));
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
}

TEST_F(X11Desk, DocksAreTheSystemsAndRefused) {
#ifdef TALVENMIR_X11_FIXTURE
  App dock;
  dock.log = (*tmp_) / "dock.log";
  testing_support::write_file(dock.log, "");
  dock.pid = spawn({TALVENMIR_X11_FIXTURE, dock.log, "Dock", "900", "600", "dock"});
  struct Stop {
    pid_t p;
    ~Stop() { stop(p); }
  } guard{dock.pid};
  // The fixture is mapped first and moved after: it is looked at once it sits where it was put.
  std::optional<ops::WindowInfo> listed;
  ASSERT_TRUE(eventually(
      [&] {
        listed.reset();
        for (const auto& w : ops::window_list(*desk_))
          if (w.pid == dock.pid && w.bounds.x == 900 && w.bounds.y == 600) listed = w;
        return listed.has_value();
      },
      5s));
  EXPECT_EQ(listed->kind, computer::platform::WindowKind::Panel);
  const auto target = ops::target_at(*desk_, listed->bounds.x + 10, listed->bounds.y + 10);
  EXPECT_EQ(target.kind, ops::PointTarget::Kind::MenuBar);
#endif
}

// A copy of the fixture app in one of its modes (the fixture's own words), stopped at the end.
struct ModeApp {
  App app;
  ModeApp(const testing_support::TempDir& dir, const std::string& mode) {
    app.log = dir / ("mode-" + std::to_string(++count) + ".log");
    testing_support::write_file(app.log, "");
    app.pid = spawn({TALVENMIR_X11_FIXTURE, app.log, "Mode " + mode, "60", "60", mode});
  }
  ~ModeApp() { stop(app.pid); }
  ModeApp(const ModeApp&) = delete;
  ModeApp& operator=(const ModeApp&) = delete;
  static inline int count = 0;
};

// Brings a mode app in front with its window up and its accessibility on the bus. Its focus is
// read as a call's checks read it (asked again with more time while the call lasts): an app with
// tens of thousands of cells, started on a busy machine, may take longer than one read's time to
// answer its first reads, and is up all the same.
bool up_in_front(X11Desktop& desk, const App& a) {
  if (!eventually([&] { return a.has("ready"); }, 20s)) return false;
  return eventually(
      [&] {
        desk.activate(a.pid);
        if (desk.frontmost_pid() != a.pid) return false;
        computer::platform::CallDesktop reads(desk, computer::platform::system_clock(),
                                              std::chrono::steady_clock::now() + 10s);
        return reads.focused_element(computer::platform::kAppReadTimeout).has_value();
      },
      30s);
}

// A window's long list or table is never read for a menu bar (none can be inside it): with or
// without a menu bar beside it, the answer comes, and the open-menu test finds none open.
TEST_F(X11Desk, LongListsNeitherHideAMenuBarNorMakeItsAbsenceUnknown) {
#ifdef TALVENMIR_X11_FIXTURE
  struct Case {
    std::string mode;
    bool bar;
  };
  // A file chooser's table of 2,000 files lists 8,004 children; the last table lists more than
  // any list is read whole.
  for (const Case& c : {Case{"nobar,rows=2000,cols=4", false}, Case{"rows=1001", true},
                        Case{"nobar,rows=10000", false}, Case{"nobar,rows=8300,cols=8", false}}) {
    SCOPED_TRACE(c.mode);
    ModeApp m(*tmp_, c.mode);
    ASSERT_TRUE(up_in_front(*desk_, m.app));
    // The first read answers.
    const auto bar = desk_->menu_bar(desk_->application(m.app.pid), computer::platform::kAppReadTimeout);
    if (c.bar) {
      ASSERT_TRUE(bar) << static_cast<int>(bar.error());
      EXPECT_EQ(desk_->role(*bar, computer::platform::kReadTimeout), Role::MenuBar);
    } else {
      ASSERT_FALSE(bar);
      EXPECT_EQ(bar.error(), computer::platform::ReadFailure::Unset);
    }
    // Time after time, as before every action.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Closed) << i;
    // The focus, on the name entry beside the list, is told.
    const auto focus = ops::focused_element(*desk_);
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->label, "Name");
    EXPECT_EQ(focus->role, Role::TextField);
    EXPECT_EQ(focus->default_button, "Send");
  }
#endif
}

// A list of ten thousand rows with the focus on a row deep in it is the focus: its rows are not
// walked, and the focus is known.
TEST_F(X11Desk, AFocusedLongListIsTheFocus) {
#ifdef TALVENMIR_X11_FIXTURE
  ModeApp m(*tmp_, "nobar,rows=10000,focus=9000");
  ASSERT_TRUE(up_in_front(*desk_, m.app));
  const auto focus = ops::focused_element(*desk_);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->label, "Rows");
  EXPECT_EQ(focus->default_button, "Send");
#endif
}

// What was learnt of a window's menu bar holds only while the window's elements stay as they were.
TEST_F(X11Desk, AMenuBarAddedAfterTheFirstReadIsSeen) {
#ifdef TALVENMIR_X11_FIXTURE
  ModeApp m(*tmp_, "late-bar");
  ASSERT_TRUE(up_in_front(*desk_, m.app));
  const auto none = desk_->menu_bar(desk_->application(m.app.pid), computer::platform::kAppReadTimeout);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), computer::platform::ReadFailure::Unset);
  EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Closed);
  ASSERT_TRUE(chord(Key::F6, {}));
  ASSERT_TRUE(eventually([&] { return m.app.has("added menu bar"); }));
  std::string first_item;
  EXPECT_TRUE(eventually([&] {
    const auto bar = desk_->menu_bar(desk_->application(m.app.pid), computer::platform::kAppReadTimeout);
    if (!bar) return false;
    const auto items = desk_->children(*bar, computer::platform::kReadTimeout);
    if (!items || items->empty()) return false;
    first_item =
        desk_->text(items->front(), computer::platform::TextKind::Title, computer::platform::kReadTimeout).value_or("");
    return true;
  }));
  EXPECT_EQ(first_item, "File");
#endif
}

// A pop-up is an open menu by its window type: GTK 3 types a menu bar's menu a drop-down menu. A
// combo box's list is typed a combo list, no menu by its type, but it holds the grab while open,
// as every open menu does, and is one. The app's accessible roles say so too: the open menu bar
// item, and the list's menu.
TEST_F(X11Desk, AMenuIsAMenuByItsTypeAndAComboListIsNot) {
  ASSERT_TRUE(bring_front(main_));
  const auto popup_of_main = [](std::optional<computer::platform::WindowKind>& kind) {
    kind.reset();
    for (const auto& w : desk_->windows())
      if (w.pid && *w.pid == main_.pid && w.bounds && w.bounds->height < 200) kind = w.kind;
    return kind.has_value();
  };
  computer::x11::Accessibility ax({}, getpid());
  const auto shows_menu = [&] { return ax.shows_menu(main_.pid, computer::platform::kReadTimeout); };
  EXPECT_EQ(shows_menu(), false);

  std::optional<computer::platform::WindowKind> kind;
  auto menu = main_.place("menu");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(click(menu->x + 15, menu->cy()));
  ASSERT_TRUE(eventually([&] { return popup_of_main(kind); })) << "the File menu did not open";
  EXPECT_EQ(kind, computer::platform::WindowKind::Menu);
  EXPECT_TRUE(eventually([&] { return shows_menu() == true; }));
  ASSERT_TRUE(chord(Key::Escape, {}));
  ASSERT_TRUE(eventually([&] { return !popup_of_main(kind); }));
  EXPECT_TRUE(eventually([&] { return shows_menu() == false; }));

  auto combo = main_.place("combo");
  ASSERT_TRUE(combo);
  // Looked at while the button is held: a release on the list that opened under the pointer
  // chooses its item and closes it.
  ASSERT_TRUE(move(combo->cx(), combo->cy()));
  ASSERT_TRUE(desk_->post_button({.button = MouseButton::Left, .down = true, .at = {combo->cx(), combo->cy()}}));
  const bool opened = eventually([&] { return popup_of_main(kind); });
  const bool list_is_menu = eventually([&] { return shows_menu() == true; });
  ASSERT_TRUE(desk_->post_button({.button = MouseButton::Left, .down = false, .at = {combo->cx(), combo->cy()}}));
  ASSERT_TRUE(opened) << "the combo box's list did not open";
  EXPECT_EQ(kind, computer::platform::WindowKind::Menu);
  EXPECT_TRUE(list_is_menu);
  if (popup_of_main(kind)) {
    ASSERT_TRUE(chord(Key::Escape, {}));
  }
  EXPECT_TRUE(eventually([&] { return !popup_of_main(kind); }));
  // An app that is not on the bus: the type's word stands.
  EXPECT_EQ(ax.shows_menu(getpid(), computer::platform::kReadTimeout).error(), computer::platform::ReadFailure::Unset);
  // GTK 3's toolkit says it is no GTK 4: its pop-ups typed as menus are menus, unread.
  EXPECT_EQ(ax.shows_only_tooltips(main_.pid, computer::platform::kReadTimeout), false);
}

// While another client holds the keyboard or the pointer, every event posted goes to it (a menu
// drawn inside its window holds both, and shows no window): a menu is open. A button this program
// pressed and holds makes the server hold the pointer for the window the press went to: that is no
// other program's menu, and a drag goes on.
TEST_F(X11Desk, AHoldOfAnotherClientIsAnOpenMenuAndOurOwnPressIsNot) {
  ASSERT_TRUE(bring_front(main_));
  ASSERT_FALSE(desk_->foreign_grab());
  EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Closed);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const Window root = DefaultRootWindow(other);
  const std::function<int()> holds[] = {
      [&] { return XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime); },
      [&] { return XGrabPointer(other, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime); },
  };
  for (std::size_t i = 0; i < std::size(holds); ++i) {
    SCOPED_TRACE(i == 0 ? "the keyboard" : "the pointer");
    ASSERT_EQ(holds[i](), GrabSuccess);
    XSync(other, False);
    EXPECT_TRUE(desk_->foreign_grab());
    EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Open);
    XUngrabKeyboard(other, CurrentTime);
    XUngrabPointer(other, CurrentTime);
    XSync(other, False);
    EXPECT_FALSE(desk_->foreign_grab());
  }
  XCloseDisplay(other);

  auto pad = main_.place("pad");
  ASSERT_TRUE(pad);
  ASSERT_TRUE(move(pad->x + 10, pad->y + 10));
  ASSERT_TRUE(desk_->post_button({.down = true, .at = {pad->x + 10, pad->y + 10}}));
  EXPECT_FALSE(desk_->foreign_grab());
  EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Closed);
  ASSERT_TRUE(desk_->post_button({.down = false, .at = {pad->x + 10, pad->y + 10}}));
}

// Any X client sets any class: a terminal that calls itself the Mousepad editor is still the
// terminal, named by the desktop file that runs its program, and blocked.
TEST_F(X11Desk, ATerminalWithAnEditorsClassIsTheTerminal) {
  const char* xterm = "/usr/bin/xterm";
  if (access(xterm, X_OK) != 0) GTEST_SKIP() << "missing: xterm (scripts/deps installs it)";
  const pid_t pid = spawn({xterm, "-class", "Mousepad", "-name", "mousepad", "-T", "Notes", "-e", "sleep", "60"});
  ASSERT_GT(pid, 0);
  struct Stop {
    pid_t p;
    ~Stop() { stop(p); }
  } guard{pid};
  std::optional<computer::platform::Process> process;
  ASSERT_TRUE(eventually(
      [&] {
        process = desk_->process(pid);
        return process && process->app_id;
      },
      10s));
  EXPECT_EQ(process->app_id, "debian-xterm");
  EXPECT_TRUE(computer::blocked::is_blocked(*process->app_id, process->name.value_or("")));
  // In front, it is the terminal the checks see.
  ASSERT_TRUE(desk_->activate(pid));
  std::optional<computer::RunningApp> front;
  ASSERT_TRUE(eventually([&] {
    front = ops::frontmost_app(*desk_);
    return desk_->frontmost_pid() == pid && front;
  }));
  EXPECT_EQ(front->id, "debian-xterm");
  EXPECT_TRUE(computer::blocked::is_blocked(front->id, front->name));
}

TEST_F(X11Desk, LockSourceAnswersAndNoAnswerCountsAsLocked) {
  EXPECT_FALSE(ops::screen_locked(*desk_));
  auto silent = X11Desktop::open({.lock = [] { return std::optional<bool>(); }});
  ASSERT_TRUE(silent);
  EXPECT_TRUE(ops::screen_locked(*silent));
  auto locked = X11Desktop::open({.lock = [] { return std::optional<bool>(true); }});
  EXPECT_TRUE(ops::screen_locked(*locked));
  // The real chain answers on this desktop: at the least the X screen saver's state, which is off.
  EXPECT_EQ(computer::x11::default_lock_source("")(), std::optional<bool>(false));
}

TEST_F(X11Desk, WatchTellsTheUsersInputFromOurs) {
  const char* xephyr = "/usr/bin/Xephyr";
  if (access(xephyr, X_OK) != 0) GTEST_SKIP() << "missing: Xephyr (xserver-xephyr)";
  testing_support::TempDir dir;
  const std::string fd_file = dir / "display";
  // Xephyr writes its display number to a file through a shell redirection of its -displayfd.
  const pid_t pid =
      spawn({"/bin/sh", "-c",
             std::string("exec ") + xephyr + " -displayfd 5 -screen 400x300 -nolisten tcp -title Nested 5>" + fd_file});
  ASSERT_GT(pid, 0);
  struct Stop {
    pid_t p;
    ~Stop() { stop(p); }
  } guard{pid};
  std::string number;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(fd_file);
        number.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !number.empty() && number.back() == '\n';
      },
      5s));
  number.pop_back();
  // The Xephyr window on the outer desktop.
  std::optional<Rect> frame;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& w : ops::window_list(*desk_))
          if (w.pid == pid || w.name.find("Nested") != std::string::npos) frame = w.bounds;
        return frame.has_value();
      },
      5s));
  std::unique_ptr<X11Desktop> inner;
  ASSERT_TRUE(eventually([&] {
    inner = X11Desktop::open({.display = ":" + number, .lock = [] { return std::optional<bool>(false); }});
    return inner != nullptr;
  })) << computer::x11::unsupported_reason(":" + number);
  auto tap = inner->open_input_tap();
  ASSERT_TRUE(tap);
  auto drain = [&] {
    while (tap->next(50ms)) {
    }
  };
  drain();
  // The user's input: posted on the outer desktop into the Xephyr window, it reaches the nested
  // server from Xephyr's own devices.
  const double ux = frame->x + frame->width / 2, uy = frame->y + frame->height / 2;
  ASSERT_TRUE(click(ux, uy));
  bool user_seen = false, own_in_user = false;
  for (int i = 0; i < 50; ++i) {
    auto e = tap->next(100ms);
    if (!e) break;
    if (e->kind == WatchedKind::ButtonDown) {
      user_seen = true;
      own_in_user = e->own;
    }
  }
  EXPECT_TRUE(user_seen);
  EXPECT_FALSE(own_in_user);
  drain();
  // Ours: XTest on the nested server.
  ASSERT_TRUE(inner->post_button({.down = true, .at = {10, 10}}));
  ASSERT_TRUE(inner->post_button({.down = false, .at = {10, 10}}));
  bool own_seen = false, all_own = true;
  for (int i = 0; i < 50; ++i) {
    auto e = tap->next(100ms);
    if (!e) break;
    if (e->kind == WatchedKind::ButtonDown) own_seen = true;
    all_own = all_own && e->own;
  }
  EXPECT_TRUE(own_seen);
  EXPECT_TRUE(all_own);
}

}  // namespace
