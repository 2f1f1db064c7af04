// The simulated desktop: input applied to the scene, the recorder, the read log, fault injection,
// the input watch and the renderer.
#include <gtest/gtest.h>

#include <limits>

#include "computer/platform/keys.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"

namespace {

using namespace computer;
using namespace computer::sim;
using platform::Key;
using platform::Modifier;
using platform::Modifiers;

constexpr Pid kEdit = 101;
constexpr Pid kMail = 102;

Scene two_apps() {
  Scene s;
  s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
  s.apps = {{.pid = kEdit, .id = "com.apple.TextEdit", .name = "TextEdit"},
            {.pid = kMail, .id = "com.apple.mail", .name = "Mail"}};
  s.front = kEdit;
  s.windows = {{.number = 7, .pid = kEdit, .title = "Notes", .bounds = {100, 100, 400, 300}, .color = {255, 0, 0}},
               {.number = 8, .pid = kMail, .title = "Inbox", .bounds = {300, 200, 400, 300}, .color = {0, 0, 255}}};
  s.elements = {
      {.name = "win7",
       .pid = kEdit,
       .window = 7,
       .role = Role::Window,
       .title = "Notes",
       .bounds = Rect{100, 100, 400, 300},
       .children = {"name", "body"}},
      {.name = "name",
       .pid = kEdit,
       .window = 7,
       .role = Role::TextField,
       .value = "",
       .bounds = Rect{110, 110, 200, 20},
       .focused = true},
      {.name = "body",
       .pid = kEdit,
       .window = 7,
       .role = Role::TextArea,
       .value = "",
       .bounds = Rect{110, 140, 380, 200}},
      {.name = "win8",
       .pid = kMail,
       .window = 8,
       .role = Role::Window,
       .title = "Inbox",
       .bounds = Rect{300, 200, 400, 300}},
  };
  return s;
}

platform::KeyEvent key(Key k, Modifiers modifiers = {}, bool down = true) { return {k, down, modifiers}; }

platform::ButtonEvent press(double x, double y) {
  return {.button = platform::MouseButton::Left, .clicks = 1, .at = {x, y}};
}

void type_ascii(SimDesktop& d, std::string_view s) {
  for (char c : s) {
    auto k = platform::us_key(static_cast<unsigned char>(c));
    ASSERT_TRUE(k) << c;
    const Modifiers m = k->shift ? Modifiers(Modifier::Shift) : Modifiers();
    ASSERT_TRUE(d.post_key(key(k->key, m)));
    ASSERT_TRUE(d.post_key(key(k->key, m, false)));
  }
}

TEST(SimDesktop, KeysGoToTheFocusedTextElementAndTabMovesOn) {
  VirtualClock clock;
  SimDesktop d(two_apps(), clock);
  type_ascii(d, "Hi there!");
  ASSERT_TRUE(d.post_key(key(Key::Backspace)));
  ASSERT_TRUE(d.post_key(key(Key::Tab)));
  type_ascii(d, "ok");
  ASSERT_TRUE(d.post_key(key(Key::Return)));
  ASSERT_TRUE(d.post_text("caf\xC3\xA9 \xF0\x9F\x98\x80"));  // café and an emoji
  EXPECT_EQ(d.value_of("name"), "Hi there");
  EXPECT_EQ(d.value_of("body"), "ok\ncaf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(d.focused_name(kEdit), "body");
  // The caret counts UTF-16 units: the emoji is two.
  EXPECT_EQ(d.scene().element("body")->selection, (TextRange{10, 0}));
  // Shift+Tab goes back; a chord types nothing.
  ASSERT_TRUE(d.post_key(key(Key::Tab, Modifier::Shift)));
  ASSERT_TRUE(d.post_key(key(Key{'a'}, Modifier::Super)));
  EXPECT_EQ(d.focused_name(kEdit), "name");
  EXPECT_EQ(d.value_of("name"), "Hi there");
}

TEST(SimDesktop, TypingReplacesTheSelectionAndDeleteErasesAWholeCharacter) {
  VirtualClock clock;
  Scene s = two_apps();
  s.element("name")->value =
      "a\xF0\x9F\x98\x80"
      "bcd";
  s.element("name")->selection = TextRange{3, 2};  // "bc"
  SimDesktop d(s, clock);
  ASSERT_TRUE(d.post_text("X"));
  EXPECT_EQ(d.value_of("name"),
            "a\xF0\x9F\x98\x80"
            "Xd");
  d.edit([](Scene& sc) { sc.element("name")->selection = TextRange{3, 0}; });
  ASSERT_TRUE(d.post_key(key(Key::Backspace)));
  EXPECT_EQ(d.value_of("name"), "aXd");
  // A selection that starts inside the pair and runs past the end is taken whole and clamped.
  d.edit([](Scene& sc) {
    sc.element("name")->value =
        "a\xF0\x9F\x98\x80"
        "b";
    sc.element("name")->selection = TextRange{2, 1000};
  });
  ASSERT_TRUE(d.post_text("Z"));
  EXPECT_EQ(d.value_of("name"), "aZ");
  // Offsets no text has are clamped, never added up past the range of the type.
  d.edit([](Scene& sc) {
    sc.element("name")->selection =
        TextRange{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  });
  ASSERT_TRUE(d.post_text("!"));
  EXPECT_EQ(d.value_of("name"), "aZ!");
}

TEST(SimDesktop, ChordReactions) {
  VirtualClock clock;
  Scene s = two_apps();
  s.element("name")->value = "secret-free text";
  s.element("name")->selection = TextRange{0, 6};
  s.chords = {{.pid = kEdit, .modifiers = Modifier::Super, .key = Key{'c'}, .action = Reaction::Copy},
              {.modifiers = Modifier::Super, .key = Key{'v'}, .action = Reaction::Paste},
              {.pid = kEdit, .modifiers = Modifier::Super, .key = Key{'q'}, .action = Reaction::Quit},
              {.modifiers = Modifier::Super, .key = Key::Tab, .action = Reaction::Raise, .other = kMail},
              {.modifiers = Modifier::Ctrl,
               .key = Key{'m'},
               .action = Reaction::OpenMenu,
               .menu = SimWindow{
                   .number = 90, .pid = kEdit, .kind = platform::WindowKind::Menu, .bounds = {120, 110, 100, 200}}}};
  s.clipboard.change_count = 5;
  SimDesktop d(s, clock);

  ASSERT_TRUE(d.post_key(key(Key{'c'}, Modifier::Super)));
  EXPECT_EQ(d.clipboard().change_count, 6);
  EXPECT_EQ(d.clipboard().text, "secret");

  ASSERT_TRUE(d.post_key(key(Key{'m'}, Modifier::Ctrl)));
  ASSERT_TRUE(d.post_key(key(Key{'m'}, Modifier::Ctrl)));
  ASSERT_EQ(d.windows().size(), 3u);
  EXPECT_EQ(d.windows().front().kind, platform::WindowKind::Menu);
  d.edit([](Scene& sc) { sc.windows.erase(sc.windows.begin()); });

  // Paste puts the clipboard at the caret; cut takes the selection out.
  d.edit([](Scene& sc) { sc.element("name")->selection = TextRange{16, 0}; });
  ASSERT_TRUE(d.post_key(key(Key{'v'}, Modifier::Super)));
  EXPECT_EQ(d.value_of("name"), "secret-free textsecret");
  d.edit([](Scene& sc) {
    sc.chords.push_back({.modifiers = Modifier::Super, .key = Key{'x'}, .action = Reaction::Cut});
    sc.element("name")->selection = TextRange{6, 5};
  });
  ASSERT_TRUE(d.post_key(key(Key{'x'}, Modifier::Super)));
  EXPECT_EQ(d.value_of("name"), "secret textsecret");
  EXPECT_EQ(d.clipboard().text, "-free");
  EXPECT_EQ(d.clipboard().change_count, 7);

  ASSERT_TRUE(d.post_key(key(Key::Tab, Modifier::Super)));
  EXPECT_EQ(d.frontmost_pid(), kMail);
  // Mail's window is now in front of TextEdit's.
  EXPECT_EQ(d.windows()[0].number, 8.0);

  // Quit is tied to TextEdit; Mail is in front, so nothing quits.
  ASSERT_TRUE(d.post_key(key(Key{'q'}, Modifier::Super)));
  EXPECT_TRUE(d.process(kEdit));
  ASSERT_TRUE(d.activate(kEdit));
  ASSERT_TRUE(d.post_key(key(Key{'q'}, Modifier::Super)));
  EXPECT_FALSE(d.process(kEdit));
  EXPECT_EQ(d.frontmost_pid(), kMail);
  EXPECT_FALSE(d.scene().element("name"));
}

TEST(SimDesktop, ASecureFieldIsNeverCopied) {
  VirtualClock clock;
  Scene s = two_apps();
  s.element("name")->role = Role::SecureText;
  s.element("name")->value = "hunter22";
  s.element("name")->selection = TextRange{0, 8};
  s.chords = {{.modifiers = Modifier::Super, .key = Key{'c'}, .action = Reaction::Copy}};
  SimDesktop d(s, clock);
  ASSERT_TRUE(d.post_key(key(Key{'c'}, Modifier::Super)));
  EXPECT_EQ(d.clipboard().change_count, 0);
  EXPECT_FALSE(d.clipboard().text);
}

TEST(SimDesktop, RecorderKeepsEventsAndVirtualTimeAndAFailingPostIsNotDelivered) {
  VirtualClock clock(5000);
  Scene s = two_apps();
  s.failing_posts = {2};
  SimDesktop d(s, clock);
  ASSERT_TRUE(d.post_move({.to = {150, 150}}));
  clock.advance(std::chrono::milliseconds(30));
  EXPECT_FALSE(d.post_button(press(400, 300)));
  ASSERT_TRUE(d.post_button(press(150, 160)));
  auto posted = d.take_posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].time_ms, 5000u);
  EXPECT_EQ(posted[0].event, PostedInput(platform::PointerMove{.to = {150, 150}}));
  EXPECT_EQ(posted[1].time_ms, 5030u);
  EXPECT_EQ(posted[1].event, PostedInput(press(150, 160)));
  EXPECT_EQ(d.posts_tried(), 3u);
  EXPECT_TRUE(d.take_posted().empty());
  // The failed press did not reach Mail's window: TextEdit stayed in front.
  EXPECT_EQ(d.frontmost_pid(), kEdit);
  EXPECT_EQ(d.pointer(), (platform::Point{150, 160}));
}

// Text goes out as the scenes' system types it: a key-down and a key-up carrying the string, each
// a post of its own (for the posts a scene makes fail), the text going in with the down.
TEST(SimDesktop, TextIsAKeyDownAndAKeyUpThatCountAsTwoPosts) {
  VirtualClock clock;
  Scene s = two_apps();
  s.failing_posts = {1, 4};
  SimDesktop d(s, clock);
  EXPECT_FALSE(d.post_text("ab"));  // the down fails: nothing goes in
  EXPECT_FALSE(d.post_text("cd"));  // the up fails: the text went in
  ASSERT_TRUE(d.post_text("e"));
  EXPECT_EQ(d.value_of("name"), "cde");
  const auto posted = d.take_posted();
  std::vector<PostedInput> events;
  for (const auto& p : posted) events.push_back(p.event);
  EXPECT_EQ(events, (std::vector<PostedInput>{TextStroke{"ab", false}, TextStroke{"cd", true}, TextStroke{"e", true},
                                              TextStroke{"e", false}}));
  EXPECT_EQ(d.posts_tried(), 6u);
}

TEST(SimDesktop, ClicksActivateTheAppAndFocusTheTextElement) {
  VirtualClock clock;
  Scene s = two_apps();
  s.elements.push_back(
      {.name = "to", .pid = kMail, .window = 8, .role = Role::TextField, .bounds = Rect{600, 210, 80, 20}});
  SimDesktop d(s, clock);
  ASSERT_TRUE(d.post_button(press(650, 215)));
  EXPECT_EQ(d.frontmost_pid(), kMail);
  EXPECT_EQ(d.focused_name(kMail), "to");
  ASSERT_TRUE(d.post_button(press(150, 200)));
  EXPECT_EQ(d.frontmost_pid(), kEdit);
  EXPECT_EQ(d.focused_name(kEdit), "body");
}

TEST(SimDesktop, ReadLogAndInjectedFaults) {
  VirtualClock clock(0);
  Scene s = two_apps();
  s.read_faults[{"name", Question::Value}] = ReadFault{.timeout = true};
  s.read_faults[{"name", Question::Title}] = ReadFault{.failure = ReadFailure::Unanswered};
  SimDesktop d(s, clock);
  auto app = d.focused_app(platform::kReadTimeout);
  ASSERT_TRUE(app);
  auto focused = d.focused_element(platform::kReadTimeout);
  ASSERT_TRUE(focused);
  const platform::Element el = *focused;
  EXPECT_EQ(d.element_pid(el), kEdit);
  auto v = d.text(el, platform::TextKind::Value, std::chrono::milliseconds(500));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), ReadFailure::Unanswered);
  EXPECT_EQ(clock.now_ms(), 500u);
  EXPECT_EQ(d.text(el, platform::TextKind::Title, platform::kReadTimeout).error(), ReadFailure::Unanswered);
  EXPECT_EQ(d.role(el, platform::kReadTimeout), Role::TextField);
  // A text field is no app: it has no focused window.
  EXPECT_EQ(d.focused_window(el, platform::kReadTimeout).error(), ReadFailure::Unsupported);
  const std::vector<ReadRecord> expected = {{"system", Question::FocusedApp}, {"system", Question::FocusedElement},
                                            {"name", Question::Value},        {"name", Question::Title},
                                            {"name", Question::Role},         {"name", Question::FocusedWindow}};
  EXPECT_EQ(d.take_reads(), expected);
  EXPECT_TRUE(d.reads().empty());
}

// A slow app: every read takes its time on the clock, and one slower than its time-out fails as a
// time-out does, after the time-out.
TEST(SimDesktop, SlowReadsTakeTheirTimeAndTimeOutPastTheirLimit) {
  VirtualClock clock(0);
  Scene s = two_apps();
  s.slow_reads = std::chrono::milliseconds(60);
  SimDesktop d(s, clock);
  auto focused = d.focused_element(platform::kReadTimeout);
  ASSERT_TRUE(focused);
  EXPECT_EQ(clock.now_ms(), 60u);
  ASSERT_TRUE(d.element_at(350, 250, platform::kReadTimeout));
  EXPECT_EQ(clock.now_ms(), 120u);
  auto late = d.role(*focused, std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ReadFailure::Unanswered);
  EXPECT_EQ(clock.now_ms(), 170u);
  EXPECT_EQ(d.element_at(350, 250, std::chrono::milliseconds(60)).error(), ReadFailure::Unanswered);
  EXPECT_EQ(clock.now_ms(), 230u);
}

// One late question: it alone takes its time, answering as it would, or failing as a time-out
// does once it is as late as its time-out; every other read is as quick as ever.
TEST(SimDesktop, ALateQuestionTakesItsOwnTime) {
  VirtualClock clock(0);
  Scene s = two_apps();
  s.read_faults[{"name", Question::Role}] = ReadFault{.late = std::chrono::milliseconds(400)};
  s.hit_fault = ReadFault{.late = std::chrono::milliseconds(100)};
  SimDesktop d(s, clock);
  auto focused = d.focused_element(platform::kReadTimeout);
  ASSERT_TRUE(focused);
  EXPECT_EQ(clock.now_ms(), 0u);
  EXPECT_EQ(d.role(*focused, platform::kReadTimeout), Role::TextField);
  EXPECT_EQ(clock.now_ms(), 400u);
  EXPECT_EQ(d.role(*focused, std::chrono::milliseconds(400)).error(), ReadFailure::Unanswered);
  EXPECT_EQ(clock.now_ms(), 800u);
  EXPECT_TRUE(d.element_at(350, 250, platform::kReadTimeout));
  EXPECT_EQ(clock.now_ms(), 900u);
  EXPECT_EQ(d.element_at(350, 250, std::chrono::milliseconds(50)).error(), ReadFailure::Unanswered);
  EXPECT_EQ(clock.now_ms(), 950u);
}

TEST(SimDesktop, HitTestingTakesTheTopmostWindowAndTheDeepestElement) {
  VirtualClock clock;
  SimDesktop d(two_apps(), clock);
  // 350,250 lies in both windows; TextEdit's is in front.
  auto hit = d.element_at(350, 250, platform::kReadTimeout);
  ASSERT_TRUE(hit);
  auto again = d.element_at(350, 251, platform::kReadTimeout);
  ASSERT_TRUE(again);
  EXPECT_TRUE(d.same_element(*hit, *again));
  EXPECT_EQ(d.role(*hit, platform::kReadTimeout), Role::TextArea);
  auto other = d.element_at(650, 450, platform::kReadTimeout);
  ASSERT_TRUE(other);
  EXPECT_EQ(d.element_pid(*other), kMail);
  EXPECT_EQ(d.element_at(5, 5, platform::kReadTimeout).error(), ReadFailure::Unset);
}

// A tree as deep as the scene is long: the hit test walks down without a frame a level.
TEST(SimDesktop, HitTestingGoesDownADeepTree) {
  VirtualClock clock;
  Scene s = two_apps();
  constexpr int kDepth = 200'000;
  s.element("win7")->children = {"name", "body", "d0"};
  for (int i = 0; i < kDepth; ++i) {
    SimElement e{.name = "d" + std::to_string(i),
                 .pid = kEdit,
                 .window = 7,
                 .role = Role::Group,
                 .bounds = Rect{400, 300, 50, 50}};
    if (i + 1 < kDepth) e.children = {"d" + std::to_string(i + 1)};
    s.elements.push_back(std::move(e));
  }
  s.elements.back().role = Role::Button;
  SimDesktop d(std::move(s), clock);
  auto hit = d.element_at(420, 320, platform::kReadTimeout);
  ASSERT_TRUE(hit);
  EXPECT_EQ(d.role(*hit, platform::kReadTimeout), Role::Button);
}

TEST(SimDesktop, TheWatchSeesOwnInputOnlyWhileOpenAndTheUsersInputQueued) {
  VirtualClock clock;
  SimDesktop d(two_apps(), clock);
  ASSERT_TRUE(d.post_key(key(Key{'a'})));  // nobody watches yet
  d.user_input(key(Key{'a'}));             // waits for a watch
  EXPECT_EQ(d.pending_watch_events(), 1u);
  auto tap = d.open_input_tap();
  ASSERT_TRUE(tap);
  ASSERT_TRUE(d.post_key(key(Key{'a'}, {}, false)));  // key-up is not watched
  ASSERT_TRUE(d.post_move({.to = {10, 20}}));
  auto first = tap->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->own);
  EXPECT_EQ(first->key, Key{'a'});
  EXPECT_EQ(first->character, U'a');
  auto second = tap->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->own);
  EXPECT_EQ(second->kind, platform::WatchedKind::Move);
  EXPECT_EQ(second->location, (platform::Point{10, 20}));
  // A scroll line happens where the pointer is.
  ASSERT_TRUE(d.post_scroll({.vertical = -1}));
  auto third = tap->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, platform::WatchedKind::Scroll);
  EXPECT_EQ(third->location, (platform::Point{10, 20}));
  EXPECT_FALSE(tap->next(std::chrono::milliseconds(0)));
  // The user's key went into the focused field as well.
  EXPECT_EQ(d.value_of("name"), "aa");
}

// A run that acts for a long time and never takes its logs keeps only the newest records, and the
// take says how many went; the user's input waiting for a watch that never opens is bounded too.
TEST(SimDesktop, ALongRunThatNeverTakesItsLogsKeepsOnlyTheNewest) {
  VirtualClock clock;
  SimDesktop d(two_apps(), clock);
  constexpr std::size_t kOver = 5;
  for (std::size_t i = 0; i < SimDesktop::kKeptRecords + kOver; ++i)
    ASSERT_TRUE(d.post_move({.to = {static_cast<double>(i % 1000), static_cast<double>(i / 1000)}}));
  std::uint64_t dropped = 0;
  const auto posted = d.take_posted(&dropped);
  ASSERT_EQ(posted.size(), SimDesktop::kKeptRecords);
  EXPECT_EQ(dropped, kOver);
  EXPECT_EQ(posted.front().event, PostedInput(platform::PointerMove{.to = {static_cast<double>(kOver), 0}}));
  EXPECT_TRUE(d.take_posted(&dropped).empty());
  EXPECT_EQ(dropped, 0u);

  for (std::size_t i = 0; i < SimDesktop::kKeptRecords + kOver; ++i) (void)d.focused_app(platform::kReadTimeout);
  (void)d.focused_element(platform::kReadTimeout);
  const auto reads = d.take_reads(&dropped);
  ASSERT_EQ(reads.size(), SimDesktop::kKeptRecords);
  EXPECT_EQ(dropped, kOver + 1);
  EXPECT_EQ(reads.back(), (ReadRecord{"system", Question::FocusedElement}));

  for (std::size_t i = 0; i < SimDesktop::kKeptUserInput + kOver; ++i)
    d.user_input(platform::PointerMove{.to = {static_cast<double>(i % 1000), static_cast<double>(i / 1000)}});
  EXPECT_EQ(d.pending_watch_events(), SimDesktop::kKeptUserInput);
  auto tap = d.open_input_tap();
  ASSERT_TRUE(tap);
  auto oldest = tap->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->location, (platform::Point{static_cast<double>(kOver), 0}));
}

TEST(SimDesktop, RendererPaintsOnlyIncludedWindowsBackToFront) {
  VirtualClock clock;
  Scene s = two_apps();
  Canvas bitmap(2, 1);
  bitmap.pixel(0, 0)[1] = 255;  // green, then white
  bitmap.pixel(1, 0)[0] = bitmap.pixel(1, 0)[1] = bitmap.pixel(1, 0)[2] = 255;
  s.windows[1].bitmap = bitmap;
  SimDesktop d(s, clock);
  Canvas both = d.render(1, std::nullopt, {kEdit, kMail}, {});
  ASSERT_EQ(both.width, 1280u);
  ASSERT_EQ(both.height, 800u);
  auto px = [](const Canvas& c, std::uint32_t x, std::uint32_t y) {
    const auto* p = c.pixel(x, y);
    return Rgb{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(both, 350, 250), (Rgb{255, 0, 0}));  // TextEdit in front
  EXPECT_EQ(px(both, 450, 450), (Rgb{0, 255, 0}));  // left half of Mail's bitmap
  EXPECT_EQ(px(both, 550, 450), (Rgb{255, 255, 255}));
  EXPECT_EQ(px(both, 50, 50), kBlank);
  EXPECT_EQ(px(both, 499, 399), (Rgb{255, 0, 0}));
  EXPECT_EQ(px(both, 500, 399), (Rgb{255, 255, 255}));

  Canvas mail_only = d.render(1, std::nullopt, {kMail}, {});
  EXPECT_EQ(px(mail_only, 350, 250), (Rgb{0, 255, 0}));
  EXPECT_EQ(px(mail_only, 150, 150), kBlank);
  Canvas excepted = d.render(1, std::nullopt, {kEdit, kMail}, {8});
  EXPECT_EQ(px(excepted, 650, 450), kBlank);

  // A region at twice the pixel density.
  d.edit([](Scene& sc) { sc.displays[0].scale = 2.0; });
  Canvas zoom = d.render(1, Rect{90, 95, 20, 10}, {kEdit}, {});
  ASSERT_EQ(zoom.width, 40u);
  ASSERT_EQ(zoom.height, 20u);
  EXPECT_EQ(px(zoom, 19, 19), kBlank);
  EXPECT_EQ(px(zoom, 20, 9), kBlank);
  EXPECT_EQ(px(zoom, 20, 10), (Rgb{255, 0, 0}));
}

TEST(SimDesktop, CaptureFaultsAndTheFallbackDisplay) {
  VirtualClock clock(0);
  Scene s = two_apps();
  SimDesktop d(s, clock);
  platform::CaptureRequest req;
  req.display_id = 99;  // unplugged: the first display is captured
  req.include_apps = {{kEdit, "com.apple.TextEdit", "TextEdit"}};
  auto shot = d.capture(req, std::chrono::milliseconds(6000));
  ASSERT_TRUE(shot.answered);
  ASSERT_TRUE(shot.value);
  EXPECT_EQ(shot.value->width, 1280u);
  auto content = d.shareable_content(std::chrono::milliseconds(6000));
  ASSERT_TRUE(content.answered && content.value);
  EXPECT_EQ(content.value->apps.size(), 2u);
  EXPECT_EQ(content.value->windows.size(), 2u);

  d.edit([](Scene& sc) {
    sc.capture.content_timeout = true;
    sc.capture.image_null = true;
  });
  EXPECT_FALSE(d.shareable_content(std::chrono::milliseconds(6000)).answered);
  EXPECT_EQ(clock.now_ms(), 6000u);
  auto none = d.capture(req, std::chrono::milliseconds(6000));
  EXPECT_TRUE(none.answered);
  EXPECT_FALSE(none.value);
}

}  // namespace
