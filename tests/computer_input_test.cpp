// Input posting on the simulated desktop with a virtual clock: the exact events and pauses of each
// pointer and key action, the pre-press check, the drag's cancel, and that no button or key this
// program pressed stays held.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "computer/actions.h"
#include "computer/checks.h"
#include "computer/input.h"
#include "computer/ops/ops.h"
#include "computer/sim/scene_input.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "support/sim_scene.h"

namespace {

using namespace computer;
using namespace computer::actions;
using namespace computer::sim;
using ops::InputPoster;
using ops::PointerOutcome;
using platform::Modifier;
using platform::Modifiers;
using platform::MouseButton;
using KeyId = platform::Key;

constexpr Pid kOwn = 100;
constexpr Pid kEdit = 101;
constexpr Pid kNotes = 102;
constexpr Pid kFinder = 103;
constexpr Pid kServer = 50;

const RunningApp kEditApp{"com.apple.TextEdit", "TextEdit"};
const RunningApp kFinderApp{"com.apple.finder", "Finder"};

using platform::WindowKind;
using testing_support::sim_app;
using testing_support::sim_element;
using testing_support::sim_window;

// TextEdit (front) at 100,100 400x300 with a text field; the Finder at 100,450 400x300 with a
// file; Notes (not in the session) at 600,100; the menu bar; a second display to the right.
Scene scene() {
  Scene s;
  s.own_pid = kOwn;
  s.displays = {{1, {0, 0, 1280, 800}, 1.0}, {2, {1280, 0, 1024, 768}, 1.0}};
  s.apps = {sim_app(kOwn, "eu.talvenmir.desktop", "Talvenmir"), sim_app(kEdit, kEditApp.id, "TextEdit"),
            sim_app(kNotes, "com.apple.Notes", "Notes"), sim_app(kFinder, kFinderApp.id, "Finder"),
            sim_app(kServer, std::nullopt, "Window Server")};
  s.front = kEdit;
  s.windows = {sim_window(1, kServer, {0, 0, 1280, 24}, WindowKind::Panel), sim_window(7, kEdit, {100, 100, 400, 300}),
               sim_window(8, kNotes, {600, 100, 400, 300}), sim_window(9, kFinder, {100, 450, 400, 300})};
  SimElement w7 = sim_element("win7", kEdit, 7, Role::Window, {100, 100, 400, 300});
  SimElement field = sim_element("field", kEdit, 7, Role::TextField, {110, 110, 200, 24});
  field.value = "";
  field.focused = true;
  SimElement w9 = sim_element("win9", kFinder, 9, Role::Window, {100, 450, 400, 300});
  SimElement file = sim_element("file", kFinder, 9, Role::Cell, {110, 460, 100, 20});
  file.title = "report.txt";
  s.elements = {w7, field, sim_element("area", kEdit, 7, Role::TextArea, {110, 150, 300, 100}), w9, file};
  return s;
}

struct Desk {
  explicit Desk(Scene s = scene()) : d(std::move(s), clock) {
    pctx.watch = &watch;
    pctx.apps = {kEditApp, kFinderApp};
    ctx.apps = pctx.apps;
    ctx.display = geometry;
  }
  PointerOutcome post(std::string_view tool, std::string_view args) {
    auto action = parse_action(tool, args, geometry.shot_width, geometry.shot_height);
    EXPECT_TRUE(action.has_value()) << tool;
    return ops::post_pointer_action(poster, *action, geometry, pctx);
  }
  CheckOutcome check(std::string_view tool, std::string_view args) {
    auto action = parse_action(tool, args, geometry.shot_width, geometry.shot_height);
    EXPECT_TRUE(action.has_value()) << tool;
    ctx.left_button_held = poster.left_button_held();
    return check_action(platform, *action, ctx, typed);
  }
  // The events posted since the last call, one line each, with their times.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : d.take_posted()) {
      // Every event the program posts is its own to the watch, and tagged so in the driver's log.
      EXPECT_EQ(sim::scene_input::posted_json(r.event)["tag"], 0x54564D52);
      out.push_back(std::to_string(r.time_ms) + " " + std::visit(Line{}, r.event));
    }
    return out;
  }
  struct Line {
    static std::string point(platform::Point p) {
      char s[64];
      std::snprintf(s, sizeof s, "%g,%g", p.x, p.y);
      return s;
    }
    static std::string mods(Modifiers m) {
      std::string out;
      for (auto [mod, name] : {std::pair{Modifier::Super, "super"}, std::pair{Modifier::Ctrl, "ctrl"},
                               std::pair{Modifier::Alt, "alt"}, std::pair{Modifier::Shift, "shift"}})
        if (m.has(mod)) out += (out.empty() ? " " : "+") + std::string(name);
      return out;
    }
    static std::string key(KeyId k) {
      if (auto c = platform::key_char(k)) return std::string(1, static_cast<char>(*c));
      if (k == KeyId::Escape) return "esc";
      if (k == KeyId::ShiftLeft) return "shift_l";
      return "#" + std::to_string(static_cast<int>(k));
    }
    std::string operator()(const platform::PointerMove& m) const { return (m.drag ? "drag " : "move ") + point(m.to); }
    std::string operator()(const platform::ButtonEvent& b) const {
      static constexpr const char* kButtons[] = {"left", "right", "middle"};
      return std::string(b.down ? "press " : "release ") + kButtons[static_cast<int>(b.button)] + " c" +
             std::to_string(b.clicks) + mods(b.modifiers) + " " + point(b.at);
    }
    std::string operator()(const platform::KeyEvent& k) const {
      return std::string(k.down ? "key down " : "key up ") + key(k.key) + mods(k.modifiers);
    }
    std::string operator()(const TextStroke& t) const {
      return std::string(t.down ? "text down " : "text up ") + t.text;
    }
    std::string operator()(const platform::ScrollEvent& s) const {
      return "scroll " + std::to_string(s.vertical) + " " + std::to_string(s.horizontal) + mods(s.modifiers) + " " +
             point(s.at);
    }
  };

  VirtualClock clock{0};
  SimDesktop d;
  ops::ComputerPlatform platform{d};
  InputPoster poster{platform, clock};
  InputWatch watch;
  ops::PointerContext pctx;
  ActionContext ctx;
  TypedText typed;
  ScreenGeometry geometry{0, 0, 1280, 800, 1280, 800};
};

using Lines = std::vector<std::string>;

const PointerOutcome kDone{PointerOutcome::Kind::Done, {}};
const PointerOutcome kStopped{PointerOutcome::Kind::Stopped, {}};
const PointerOutcome kFailed{PointerOutcome::Kind::Failed, {}};

TEST(Posting, TripleClick) {
  Desk desk;
  EXPECT_EQ(desk.post("triple_click", R"({"coordinate": [150, 120]})"), kDone);
  EXPECT_EQ(desk.events(), (Lines{"0 move 150,120", "30 press left c1 150,120", "50 release left c1 150,120",
                                  "90 press left c2 150,120", "110 release left c2 150,120",
                                  "150 press left c3 150,120", "170 release left c3 150,120"}));
  EXPECT_EQ(desk.clock.now_ms(), 210u);
  EXPECT_TRUE(desk.poster.held_buttons().empty());
}

TEST(Posting, EachPressIsPrecededByATargetCheck) {
  Desk desk;
  struct Counting final : ops::ComputerPlatform {
    Counting(platform::Desktop& d, InputWatch& w) : ops::ComputerPlatform(d), watch(w) {}
    InputWatch& watch;
    bool pause_in_second = false;
    int asked = 0;
    ops::PointTarget target_at(double x, double y) override {
      // The user takes over while the second press's target is being read.
      if (++asked == 2 && pause_in_second) watch.paused = true;
      return ops::ComputerPlatform::target_at(x, y);
    }
  } counting(desk.d, desk.watch);
  InputPoster poster(counting, desk.clock);
  auto triple = parse_action("triple_click", R"({"coordinate": [150, 120]})", 1280, 800);
  EXPECT_EQ(ops::post_pointer_action(poster, *triple, desk.geometry, desk.pctx), kDone);
  EXPECT_EQ(counting.asked, 3);
  desk.events();
  // A pause that comes while a press's check reads the screen stops that press: the flag is looked
  // at again once the reads are done.
  counting.asked = 0;
  counting.pause_in_second = true;
  EXPECT_EQ(ops::post_pointer_action(poster, *triple, desk.geometry, desk.pctx), kStopped);
  EXPECT_EQ(desk.events(), (Lines{"210 move 150,120", "240 press left c1 150,120", "260 release left c1 150,120"}));
  EXPECT_EQ(counting.asked, 2);
}

TEST(Posting, AClickWhoseTargetChangedPostsOnlyTheMove) {
  Desk desk;
  // Notes comes over the point after the checks ran.
  desk.d.edit([](Scene& s) {
    s.window(8)->bounds = {100, 100, 400, 300};
    std::swap(s.windows[1], s.windows[2]);
  });
  EXPECT_EQ(desk.post("left_click", R"({"coordinate": [150, 120]})"), kStopped);
  EXPECT_EQ(desk.events(), (Lines{"0 move 150,120"}));
  // A menu opened: the same.
  Desk menu;
  menu.d.edit([](Scene& s) {
    s.windows.insert(s.windows.begin(), sim_window(30, kEdit, {700, 24, 100, 100}, WindowKind::Menu));
  });
  EXPECT_EQ(menu.post("right_click", R"({"coordinate": [150, 120]})"), kStopped);
  EXPECT_EQ(menu.events(), (Lines{"0 move 150,120"}));
}

TEST(Posting, ClickButtonsModifiersAndThePointer) {
  Desk desk;
  desk.d.edit([](Scene& s) { s.pointer = {200, 200}; });
  EXPECT_EQ(desk.post("middle_click", R"({"text": "shift"})"), kDone);
  EXPECT_EQ(desk.events(),
            (Lines{"0 move 200,200", "30 press middle c1 shift 200,200", "50 release middle c1 shift 200,200"}));
  EXPECT_EQ(desk.post("right_click", R"({"coordinate": [150, 120]})"), kDone);
  EXPECT_EQ(desk.events(), (Lines{"90 move 150,120", "120 press right c1 150,120", "140 release right c1 150,120"}));
}

TEST(Posting, ScrollOfThree) {
  Desk desk;
  EXPECT_EQ(desk.post("scroll", R"({"coordinate": [150, 120], "scroll_direction": "down", "scroll_amount": 3})"),
            kDone);
  EXPECT_EQ(desk.events(),
            (Lines{"0 move 150,120", "20 scroll -1 0 150,120", "35 scroll -1 0 150,120", "50 scroll -1 0 150,120"}));
  EXPECT_EQ(desk.clock.now_ms(), 65u);
  EXPECT_EQ(desk.post("scroll",
                      R"({"coordinate": [150, 120], "scroll_direction": "right", "scroll_amount": 1, "text": "cmd"})"),
            kDone);
  EXPECT_EQ(desk.events(), (Lines{"65 move 150,120", "85 scroll 0 -1 super 150,120"}));
}

TEST(Posting, HoldKeyTimes) {
  Desk desk;
  EXPECT_TRUE(ops::hold_key(desk.poster, KeyCombo{KeyId{'a'}, Modifier::Shift}, 0));
  EXPECT_EQ(desk.events(), (Lines{"0 key down a shift", "15 key up a shift"}));
  EXPECT_EQ(desk.clock.now_ms(), 40u);
  EXPECT_TRUE(ops::hold_key(desk.poster, KeyCombo{KeyId{'a'}, {}}, 2000));
  EXPECT_EQ(desk.events(), (Lines{"40 key down a", "2040 key up a"}));
  EXPECT_EQ(desk.clock.now_ms(), 2065u);
  // A chord of modifiers only posts nothing.
  EXPECT_TRUE(ops::hold_key(desk.poster, KeyCombo{std::nullopt, Modifier::Super}, 100));
  EXPECT_TRUE(desk.events().empty());
  EXPECT_TRUE(desk.poster.held_keys().empty());
}

TEST(Posting, AnEmojiGoesAsOneSurrogatePairInOneChunk) {
  Desk desk;
  const std::string text = "hi \xF0\x9F\x98\x80 there, 12 units";  // U+1F600
  const auto steps = describe_keys(Type{text});
  ASSERT_FALSE(steps.empty());
  // The emoji sits inside the first chunk, whole.
  EXPECT_NE(steps[0].text.find("\xF0\x9F\x98\x80"), std::string::npos);
  for (const auto& s : steps) EXPECT_TRUE(ops::type_chunk(desk.poster, s.text));
  const Lines lines = desk.events();
  ASSERT_EQ(lines.size(), steps.size() * 2);
  EXPECT_EQ(lines[0], "0 text down " + steps[0].text);
  EXPECT_EQ(lines[1], "0 text up " + steps[0].text);
  EXPECT_EQ(lines[2].substr(0, 3), "12 ");
  EXPECT_EQ(desk.d.value_of("field"), text);
}

TEST(Posting, CursorPositionEdges) {
  struct Case {
    platform::Point pointer;
    std::string expected;
  } cases[] = {
      {{150, 120}, "The pointer is at (150, 120)."},
      {{1279.6, 10.2}, "The pointer is at (1280, 10)."},  // rounds up to the shot width
      {{1280, 10}, "The pointer is outside the screenshot."},
      {{1400, 100}, "The pointer is outside the screenshot."},  // on the other display
      {{-0.1, 100}, "The pointer is outside the screenshot."},
      {{10, 800}, "The pointer is outside the screenshot."},
  };
  for (const auto& c : cases) {
    Desk desk;
    desk.d.edit([&](Scene& s) { s.pointer = c.pointer; });
    EXPECT_EQ(desk.post("cursor_position", "{}"), (PointerOutcome{PointerOutcome::Kind::Text, c.expected}))
        << c.pointer.x;
    EXPECT_TRUE(desk.events().empty());
  }
  // A display of zero size maps nothing.
  Desk desk;
  desk.geometry = ScreenGeometry{0, 0, 0, 0, 1280, 800};
  EXPECT_EQ(desk.post("cursor_position", "{}").text, "The pointer is outside the screenshot.");
}

TEST(Posting, WaitAndMove) {
  Desk desk;
  EXPECT_EQ(desk.post("wait", R"({"duration": 2})"), kDone);
  EXPECT_EQ(desk.clock.now_ms(), 2000u);
  EXPECT_TRUE(desk.events().empty());
  EXPECT_EQ(desk.post("mouse_move", R"({"coordinate": [640, 400]})"), kDone);
  EXPECT_EQ(desk.events(), (Lines{"2000 move 640,400"}));
  EXPECT_EQ(desk.clock.now_ms(), 2000u);  // no pause after a move
  // Actions this part does not post answer Done and post nothing.
  EXPECT_EQ(desk.post("key", R"({"text": "a"})"), kDone);
  EXPECT_TRUE(desk.events().empty());
}

TEST(Posting, AFailedPostFailsTheActionButTheRestStillGoesOut) {
  Desk desk;
  desk.d.edit([](Scene& s) { s.failing_posts = {2}; });  // the first press
  EXPECT_EQ(desk.post("triple_click", R"({"coordinate": [150, 120]})"), kFailed);
  EXPECT_EQ(desk.events().size(), 6u);
  EXPECT_EQ(desk.d.posts_tried(), 7u);
  // A failed key-up: hold_key answers false, and the key is still known to be down.
  Desk key;
  key.d.edit([](Scene& s) { s.failing_posts = {2}; });
  EXPECT_FALSE(ops::hold_key(key.poster, KeyCombo{KeyId{'a'}, Modifier::Super}, 15));
  EXPECT_EQ(key.poster.held_keys(), (std::vector<KeyId>{KeyId{'a'}}));
  // The end of the session lets it go, with the modifiers it went down with.
  EXPECT_TRUE(key.poster.release_all());
  EXPECT_EQ(key.events(), (Lines{"0 key down a super", "40 key up a super"}));
  // A text chunk whose down fails still posts its up.
  Desk text;
  text.d.edit([](Scene& s) { s.failing_posts = {1}; });
  EXPECT_FALSE(ops::type_chunk(text.poster, "abc"));
  EXPECT_EQ(text.events(), (Lines{"0 text up abc"}));
}

TEST(Posting, DragSteps) {
  Desk desk;
  EXPECT_EQ(desk.post("left_click_drag", R"({"start_coordinate": [120, 160], "coordinate": [240, 220]})"), kDone);
  Lines expected = {"0 move 120,160", "30 press left c1 120,160"};
  for (int k = 1; k <= 12; ++k) {
    char line[80];
    std::snprintf(line, sizeof line, "%d drag %g,%g", 30 + 16 * k, 120 + 10.0 * k, 160 + 5.0 * k);
    expected.emplace_back(line);
  }
  expected.emplace_back("252 release left c1 240,220");
  EXPECT_EQ(desk.events(), expected);
  EXPECT_TRUE(desk.poster.held_buttons().empty());
}

TEST(Posting, ADragEndingOverAnotherAppIsCancelled) {
  Desk desk;
  EXPECT_EQ(desk.post("left_click_drag", R"({"start_coordinate": [120, 160], "coordinate": [700, 200]})"), kStopped);
  Lines lines = desk.events();
  ASSERT_EQ(lines.size(), 2u + 12u + 4u);
  const Lines tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (Lines{"252 key down esc", "267 key up esc", "292 move 120,160", "322 release left c1 120,160"}));
  EXPECT_TRUE(desk.poster.held_buttons().empty());
  // A refused start presses nothing.
  EXPECT_EQ(desk.post("left_click_drag", R"({"start_coordinate": [700, 200], "coordinate": [120, 160]})"), kStopped);
  EXPECT_EQ(desk.events(), (Lines{"322 move 700,200"}));
}

// ---- what is held never stays held --------------------------------------------------------------------

TEST(Held, AButtonIsReleasedAfterARefusedUp) {
  Desk desk;
  ASSERT_EQ(std::get<actions::Run>(desk.check("left_mouse_down", R"({"coordinate": [150, 200]})")).level, 1);
  EXPECT_EQ(desk.post("left_mouse_down", R"({"coordinate": [150, 200]})"), kDone);
  EXPECT_EQ(desk.events(), (Lines{"0 press left c1 150,200"}));
  EXPECT_TRUE(desk.poster.left_button_held());
  EXPECT_EQ(desk.poster.left_press_point(), (platform::Point{150, 200}));
  // The release over Notes is refused: nothing of the up goes out, the drag is cancelled instead.
  auto up = parse_action("left_mouse_up", R"({"coordinate": [700, 200]})", 1280, 800);
  const CheckOutcome o = desk.check("left_mouse_up", R"({"coordinate": [700, 200]})");
  ASSERT_TRUE(std::holds_alternative<Refusal>(o));
  EXPECT_TRUE(desk.events().empty());
  EXPECT_TRUE(release_after_refusal(desk.poster, *up));
  EXPECT_EQ(desk.events(), (Lines{"0 key down esc", "15 key up esc", "40 move 150,200", "70 release left c1 150,200"}));
  EXPECT_FALSE(desk.poster.left_button_held());
  // Nothing held: a refusal posts nothing at all.
  EXPECT_FALSE(release_after_refusal(desk.poster, *up));
  auto click = parse_action("left_click", R"({"coordinate": [700, 200]})", 1280, 800);
  EXPECT_FALSE(release_after_refusal(desk.poster, *click));
  EXPECT_TRUE(desk.events().empty());
}

TEST(Held, AStoppedUpCancelsTheDrag) {
  Desk desk;
  EXPECT_EQ(desk.post("left_mouse_down", R"({"coordinate": [150, 200]})"), kDone);
  desk.watch.paused = true;  // the user took over between the check and the release
  EXPECT_EQ(desk.post("left_mouse_up", R"({"coordinate": [160, 210]})"), kStopped);
  EXPECT_EQ(desk.events(), (Lines{"0 press left c1 150,200", "0 key down esc", "15 key up esc", "40 move 150,200",
                                  "70 release left c1 150,200"}));
  EXPECT_TRUE(desk.poster.held_buttons().empty());
}

TEST(Held, APressAndUpWithoutAPointActWhereThePointerIs) {
  Desk desk;
  desk.d.edit([](Scene& s) { s.pointer = {150, 200}; });
  EXPECT_EQ(desk.post("left_mouse_down", "{}"), kDone);
  EXPECT_EQ(desk.post("left_mouse_up", "{}"), kDone);
  EXPECT_EQ(desk.events(), (Lines{"0 press left c1 150,200", "0 release left c1 150,200"}));
  EXPECT_FALSE(desk.poster.left_button_held());
}

TEST(Held, DownMoveUpInTheFileManagerIsJudgedAsADrag) {
  Desk desk;
  desk.d.edit([](Scene& s) { s.front = kFinder; });
  // The press on a file needs approval.
  EXPECT_EQ(std::get<NeedsApproval>(desk.check("left_mouse_down", R"({"coordinate": [120, 465]})")).level, 2);
  desk.ctx.approved = true;
  ASSERT_TRUE(std::holds_alternative<actions::Run>(desk.check("left_mouse_down", R"({"coordinate": [120, 465]})")));
  EXPECT_EQ(desk.post("left_mouse_down", R"({"coordinate": [120, 465]})"), kDone);
  desk.ctx.approved = false;
  // With the button held, a move is a drag: consequential in the file manager, not a look.
  EXPECT_EQ(std::get<NeedsApproval>(desk.check("mouse_move", R"({"coordinate": [300, 600]})")).level, 2);
  // And the release there as well.
  EXPECT_EQ(std::get<NeedsApproval>(desk.check("left_mouse_up", R"({"coordinate": [300, 600]})")).level, 2);
  desk.events();
  EXPECT_TRUE(desk.poster.release_all());
  EXPECT_EQ(desk.events().back(), "70 release left c1 120,465");
}

TEST(Held, AHeldMoveAcrossTheMenuBarIsRefused) {
  Desk desk;
  desk.d.edit([](Scene& s) { s.pointer = {150, 300}; });
  EXPECT_EQ(std::get<actions::Run>(desk.check("mouse_move", R"({"coordinate": [150, 130]})")).level, 0);
  EXPECT_EQ(desk.post("left_mouse_down", "{}"), kDone);
  desk.events();
  // Held, the move drags: its end is judged as a press on the text field there.
  EXPECT_EQ(std::get<actions::Run>(desk.check("mouse_move", R"({"coordinate": [150, 130]})")).level, 1);
  // A menu-bar window on the path (at its seventh twelfth) refuses it.
  desk.d.edit([](Scene& s) {
    s.windows.insert(s.windows.begin(), sim_window(31, kServer, {140, 200, 20, 5}, WindowKind::Panel));
  });
  const CheckOutcome o = desk.check("mouse_move", R"({"coordinate": [150, 130]})");
  ASSERT_TRUE(std::holds_alternative<Refusal>(o));
  EXPECT_EQ(std::get<Refusal>(o).code, "no_menus");
  // A release there is the same drag.
  const CheckOutcome up = desk.check("left_mouse_up", R"({"coordinate": [150, 130]})");
  ASSERT_TRUE(std::holds_alternative<Refusal>(up));
  EXPECT_EQ(std::get<Refusal>(up).code, "no_menus");
  // Where the pointer is, nothing is crossed.
  EXPECT_EQ(std::get<actions::Run>(desk.check("left_mouse_up", "{}")).level, 1);
  EXPECT_TRUE(desk.events().empty());
  EXPECT_TRUE(desk.poster.release_all());
}

TEST(Held, KeyHoldReleasesWhateverHappens) {
  Desk desk;
  {
    ops::KeyHold hold(desk.poster, KeyId::ShiftLeft, Modifier::Shift);
    EXPECT_TRUE(hold.pressed());
    EXPECT_EQ(desk.poster.held_keys(), (std::vector<KeyId>{KeyId::ShiftLeft}));
  }
  EXPECT_TRUE(desk.poster.held_keys().empty());
  EXPECT_EQ(desk.events(), (Lines{"0 key down shift_l shift", "0 key up shift_l shift"}));
}

TEST(Held, TheEndOfASessionReleasesEverything) {
  Desk desk;
  EXPECT_TRUE(desk.poster.post_button(MouseButton::Middle, true, 1, {}, {150, 200}));
  EXPECT_TRUE(desk.poster.post_button(MouseButton::Left, true, 1, {}, {160, 210}));
  EXPECT_TRUE(desk.poster.post_key(KeyId{'q'}, true, Modifier::Super | Modifier::Alt));
  desk.events();
  EXPECT_TRUE(desk.poster.release_all());
  EXPECT_EQ(desk.events(), (Lines{"0 key down esc", "15 key up esc", "40 move 160,210", "70 release left c1 160,210",
                                  "70 release middle c1 150,200", "70 key up q super+alt"}));
  EXPECT_TRUE(desk.poster.held_buttons().empty());
  EXPECT_TRUE(desk.poster.held_keys().empty());
  // Nothing left: nothing posted.
  EXPECT_TRUE(desk.poster.release_all());
  EXPECT_TRUE(desk.events().empty());
}

TEST(Typed, NoteTypedRecordsUnderTheLock) {
  InputWatch watch;
  note_typed(watch.typed, ActionStep::of_text("hello"));
  note_typed(watch.typed, ActionStep::key(KeyCombo{KeyId::Backspace, {}}));
  EXPECT_EQ(watch.typed.lock()->own_text, "hell");
}

}  // namespace
