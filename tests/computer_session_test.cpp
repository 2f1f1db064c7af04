// The session's parts on their own: the input watch's rules as a table of events, the frame's
// geometry and placement, the overlay windows' navigation filter, screenshot sizes, and the
// session's threads when begins overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "computer/act.h"
#include "computer/messages.h"
#include "computer/secrets.h"
#include "computer/session.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"
#include "support/inprocess_app.h"
#include "util/text.h"

namespace {

using computer::InputWatch;
using computer::Rect;
using computer::platform::Key;
using computer::platform::WatchedEvent;
using computer::platform::WatchedKind;
using jsonx::Json;

constexpr WatchedKind kDown = WatchedKind::ButtonDown, kMove = WatchedKind::Move;

WatchedEvent key(std::optional<Key> k, std::optional<char32_t> c = std::nullopt) {
  WatchedEvent e;
  e.kind = WatchedKind::KeyDown;
  e.key = k;
  e.character = c;
  return e;
}
WatchedEvent letter(char32_t c) { return key(Key{'a'}, c); }
WatchedEvent pointer(WatchedKind kind, double x, double y) {
  WatchedEvent e;
  e.kind = kind;
  e.location = {x, y};
  return e;
}

computer::Digest digest_of(InputWatch& w, std::string_view word) {
  auto lk = w.typed.lock();
  return computer::secrets::word_digest(lk->key, computer::secrets::normalize_word(word));
}
bool seen(InputWatch& w, std::string_view word) {
  const auto d = digest_of(w, word);
  auto lk = w.typed.lock();
  return lk->seen.count(d) == 1;
}
std::string buf(InputWatch& w) {
  auto lk = w.typed.lock();
  return lk->buf;
}

// ---- the input watch -----------------------------------------------------------------------------

struct EscapeRow {
  std::vector<std::uint64_t> times;
  bool stop;
};

TEST(InputWatch, DoubleEscapeWindow) {
  const std::vector<EscapeRow> rows = {
      {{1000, 2500}, true},   // 1,500 ms apart
      {{1000, 2501}, false},  // 1,501 ms apart
      {{1000}, false},        // the first Escape of a session
      {{5000, 4000}, true},   // the clock went back
      {{1000, 2501, 3000}, true},
  };
  for (const auto& row : rows) {
    InputWatch w;
    for (auto t : row.times) computer::on_input_event(key(Key::Escape), w, t);
    EXPECT_EQ(w.stop.load(), row.stop) << row.times.size() << " escapes, last at " << row.times.back();
    EXPECT_TRUE(w.paused.load());
    EXPECT_TRUE(w.by_user.load());
  }
}

TEST(InputWatch, TypedWordsAreCommittedAsDigests) {
  InputWatch w;
  {
    auto lk = w.typed.lock();
    lk->key.fill(7);
  }
  for (char c : std::string("password")) computer::on_input_event(letter(static_cast<unsigned char>(c)), w, 1);
  computer::on_input_event(key(Key::Return), w, 2);
  EXPECT_TRUE(seen(w, "password"));
  EXPECT_EQ(buf(w), "");

  // h e l x, Backspace, p, o, r, t, e, r, s, Space: "helporters" (Backspace removes the x).
  for (char c : std::string("helx")) computer::on_input_event(letter(static_cast<unsigned char>(c)), w, 3);
  computer::on_input_event(key(Key::Backspace), w, 4);
  for (char c : std::string("porters")) computer::on_input_event(letter(static_cast<unsigned char>(c)), w, 5);
  EXPECT_EQ(buf(w), "helporters");
  computer::on_input_event(letter(U' '), w, 6);
  EXPECT_TRUE(seen(w, "helporters"));

  // A modifier change alone commits the word being typed.
  for (char c : std::string("modifiers")) computer::on_input_event(letter(static_cast<unsigned char>(c)), w, 7);
  WatchedEvent flags;
  flags.kind = WatchedKind::ModifiersChanged;
  computer::on_input_event(flags, w, 8);
  EXPECT_TRUE(seen(w, "modifiers"));

  // A click commits too.
  for (char c : std::string("clicking")) computer::on_input_event(letter(static_cast<unsigned char>(c)), w, 9);
  computer::on_input_event(pointer(kDown, 5, 5), w, 10);
  EXPECT_TRUE(seen(w, "clicking"));
}

TEST(InputWatch, TheWordBufferStopsGrowingPast255Bytes) {
  InputWatch w;
  for (int i = 0; i < 255; ++i) computer::on_input_event(letter(U'a'), w, 1);
  computer::on_input_event(letter(U'\U0001F600'), w, 1);  // 4 bytes, buf had 255
  computer::on_input_event(letter(U'b'), w, 1);           // dropped: buf holds 259
  EXPECT_EQ(buf(w).size(), 259u);
  EXPECT_EQ(buf(w).substr(255), "\U0001F600");
  computer::on_input_event(key(Key::Return), w, 1);
  computer::on_input_event(letter(U'b'), w, 1);
  EXPECT_EQ(buf(w), "b");
  // A control character, a C1 control and a no-break space each commit.
  for (char32_t c : {U'\x01', U'\x85', U'\xA0'}) {
    computer::on_input_event(letter(c), w, 1);
    EXPECT_EQ(buf(w), "") << static_cast<std::uint32_t>(c);
    computer::on_input_event(letter(U'x'), w, 1);
  }
}

// A tap may hand over a value that is no character (a keysym past Unicode from another client):
// the word buffer the secret test reads stays valid UTF-8, and such a value ends the word.
TEST(InputWatch, ValuesThatAreNoCharacterKeepTheWordBufferValid) {
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFF}}) {
    InputWatch w;
    for (char ch : std::string("abc")) computer::on_input_event(letter(static_cast<unsigned char>(ch)), w, 1);
    computer::on_input_event(letter(c), w, 1);
    computer::on_input_event(letter(U'd'), w, 1);
    EXPECT_TRUE(text::valid_utf8(buf(w))) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(buf(w), "d") << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(InputWatch, OwnEventsAndUnwatchedTypesChangeNothing) {
  InputWatch w;
  WatchedEvent own = letter(U'a');
  own.own = true;
  EXPECT_EQ(computer::on_input_event(own, w, 1), computer::WatchOutcome::Ignored);
  WatchedEvent up = letter(U'a');
  up.kind = WatchedKind::KeyUp;
  EXPECT_EQ(computer::on_input_event(up, w, 1), computer::WatchOutcome::Ignored);
  EXPECT_EQ(buf(w), "");
  EXPECT_FALSE(w.paused.load());
  WatchedEvent off;
  off.kind = WatchedKind::TapOff;
  EXPECT_EQ(computer::on_input_event(off, w, 1), computer::WatchOutcome::Reenable);
  EXPECT_FALSE(w.paused.load());
}

TEST(InputWatch, ArmedFilterLetsOurOwnWindowsBe) {
  struct Row {
    bool armed;
    WatchedEvent event;
    bool pauses;
  };
  const Rect bar{100, 50, 560, 46};
  const std::vector<Row> rows = {
      {true, pointer(kMove, 1, 1), false},    {true, pointer(kDown, 100, 50), false},  // the bar's corner is inside
      {true, pointer(kDown, 660, 60), true},                                           // x = rect.x + width is outside
      {true, pointer(kDown, 900, 900), true}, {true, letter(U'a'), true},              // keys always count
      {false, pointer(kMove, 1, 1), true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    InputWatch w;
    computer::actions::set_input_filter(w, rows[i].armed, {bar});
    computer::on_input_event(rows[i].event, w, 1);
    EXPECT_EQ(w.paused.load(), rows[i].pauses) << "row " << i;
  }
}

TEST(InputWatch, APauseThatWasNotTheUsersKeepsByUserFalse) {
  InputWatch w;
  w.paused.exchange(true);  // a blocked app came to the front
  computer::on_input_event(letter(U'a'), w, 1);
  EXPECT_TRUE(w.paused.load());
  EXPECT_FALSE(w.by_user.load());
}

TEST(InputWatch, PoisonedLocksSkipOnlyTheirWork) {
  InputWatch w;
  try {
    auto lk = w.typed.lock();
    lk->buf = "half";
    throw std::runtime_error("fails while holding the lock");
  } catch (const std::runtime_error&) {
  }
  computer::on_input_event(letter(U'a'), w, 1);
  EXPECT_EQ(buf(w), "half");  // no text work on a half-done value
  EXPECT_TRUE(w.paused.load());

  InputWatch armed;
  computer::actions::set_input_filter(armed, true, {Rect{0, 0, 100, 100}});
  try {
    auto lk = armed.own_rects.lock();
    throw std::runtime_error("fails");
  } catch (const std::runtime_error&) {
  }
  computer::on_input_event(pointer(kDown, 10, 10), armed, 1);
  EXPECT_TRUE(armed.paused.load());  // counts as the user's input
}

// ---- geometry and the overlay windows ------------------------------------------------------------

TEST(Frame, RectanglesAroundAWindow) {
  auto r = computer::frame_rects({100, 200, 800, 600});
  EXPECT_EQ(r[0], (Rect{97, 197, 806, 3}));
  EXPECT_EQ(r[1], (Rect{97, 800, 806, 3}));
  EXPECT_EQ(r[2], (Rect{97, 200, 3, 600}));
  EXPECT_EQ(r[3], (Rect{900, 200, 3, 600}));
  auto z = computer::frame_rects({10, 20, 0, 0});
  EXPECT_EQ(z[0], (Rect{7, 17, 6, 3}));
  EXPECT_EQ(z[1], (Rect{7, 20, 6, 3}));
  EXPECT_EQ(z[2], (Rect{7, 20, 3, 1}));
  EXPECT_EQ(z[3], (Rect{10, 20, 3, 1}));
  for (const auto& x : computer::frame_rects({0, 0, -50, NAN})) {
    EXPECT_GE(x.width, 1);
    EXPECT_GE(x.height, 1);
  }
}

TEST(Frame, ShotSizes) {
  struct Row {
    double w, h;
    std::uint32_t sw, sh;
  };
  for (const auto& row : std::vector<Row>{{1512, 982, 1280, 831},
                                          {1280, 800, 1280, 800},
                                          {1024, 768, 1024, 768},
                                          {2560, 1440, 1280, 720},
                                          {3000, 1, 1280, 1},
                                          {1080, 1920, 1080, 1920},
                                          {1280, 1e9, 1, 4096},
                                          {1e9, 1e9, 1280, 1280},
                                          {0, 0, 1, 1}}) {
    auto s = computer::shot_size_for({0, 0, row.w, row.h});
    EXPECT_EQ(s, (computer::ShotSize{row.sw, row.sh})) << row.w << "x" << row.h;
  }
}

TEST(Frame, OverlayNavigationOnlyToOurOwnPages) {
  EXPECT_TRUE(computer::overlay_navigation_allowed("tvasset://localhost/computer/bar.html"));
  for (const char* url :
       {"tvasset://other/computer/bar.html", "about:blank", "https://talvenmir.eu/", "file:///etc/passwd",
        "http://localhost/computer/bar.html", "tvasset://localhost:8080/x", "x"})
    EXPECT_FALSE(computer::overlay_navigation_allowed(url)) << url;
  auto o = computer::overlay_options("computer-bar", "computer/bar.html");
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(o.focused);
  EXPECT_FALSE(o.focusable);
  EXPECT_TRUE(o.all_workspaces);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_FALSE(o.shadow);
  EXPECT_FALSE(o.on_download("https://example.com/file.zip"));
}

std::vector<std::string> ops(shell::headless::HeadlessPlatform& p) {
  std::vector<std::string> out;
  for (const auto& e : p.take_log()) {
    if (e.contains("window")) out.push_back(e["window"]["label"].get<std::string>() + " build");
    if (e.contains("windowOp"))
      out.push_back(e["windowOp"]["label"].get<std::string>() + " " + e["windowOp"]["op"].get<std::string>());
  }
  return out;
}

TEST(Frame, PlacementTouchesTheWindowsOnlyWhenItChanged) {
  shell::headless::HeadlessPlatform p({});
  computer::ComputerControl control("/nonexistent/computer.json", computer::default_prefs());
  auto watch = std::make_shared<InputWatch>();
  computer::place_frame(p, control, Rect{100, 200, 800, 600}, watch);
  auto first = ops(p);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 5),
            (std::vector<std::string>{"computer-frame-top build", "computer-frame-top ignore_cursor_events",
                                      "computer-frame-top set_size", "computer-frame-top set_position",
                                      "computer-frame-top order_front"}));
  computer::place_frame(p, control, Rect{100, 200, 800, 600}, watch);
  EXPECT_TRUE(ops(p).empty());
  // No window: hidden, never closed.
  computer::place_frame(p, control, std::nullopt, watch);
  EXPECT_EQ(ops(p), (std::vector<std::string>{"computer-frame-top hide", "computer-frame-bottom hide",
                                              "computer-frame-left hide", "computer-frame-right hide"}));
  computer::place_frame(p, control, Rect{100, 200, 800, 600}, watch);
  EXPECT_EQ(ops(p).size(), 16u);  // found again, not built
  // The same rectangle in a new session is placed again; NaN always counts as a change.
  auto next = std::make_shared<InputWatch>();
  computer::place_frame(p, control, Rect{100, 200, 800, 600}, next);
  EXPECT_EQ(ops(p).size(), 16u);
  computer::place_frame(p, control, Rect{NAN, 200, 800, 600}, next);
  computer::place_frame(p, control, Rect{NAN, 200, 800, 600}, next);
  EXPECT_EQ(ops(p).size(), 32u);
  // A placement queued before the session ended does nothing.
  next->stop.exchange(true);
  computer::place_frame(p, control, Rect{1, 2, 3, 4}, next);
  EXPECT_TRUE(ops(p).empty());
}

// ---- the session's threads -----------------------------------------------------------------------

computer::sim::Scene scene() {
  computer::sim::Scene s;
  s.displays = {{1, {0, 0, 1512, 982}, 2.0}, {2, {1512, 0, 1280, 800}, 1.0}};
  s.apps.push_back({.pid = 100, .id = "eu.talvenmir.desktop", .name = "Talvenmir"});
  s.apps.push_back({.pid = 101, .id = "com.apple.TextEdit", .name = "TextEdit"});
  s.apps.push_back({.pid = 102, .id = "com.apple.mail", .name = "Mail"});
  s.front = 101;
  computer::sim::SimWindow w;
  w.number = 7;
  w.pid = 102;
  w.bounds = {1600, 100, 400, 300};  // Mail's window lies on display 2
  s.windows.push_back(w);
  return s;
}

class SessionThreads : public ::testing::Test {
 protected:
  SessionThreads()
      : desktop(scene(), clock),
        platform({tmp.path() + "/home", tmp.path() + "/data", std::nullopt}),
        app(platform, [this](const shell::AppHandle& a) { a->state().manage(host); }) {
    host->desktop = &desktop;
    host->clock = &clock;
    host->warn = [this](std::string_view line) {
      std::lock_guard lk(mu);
      warnings.emplace_back(line);
    };
    control = app.app()->state().get<computer::ComputerControl>();
    computer::change_prefs(*control, [](computer::Prefs& p) { p.enabled = true; });
  }
  ~SessionThreads() override { computer::end_session(*control); }

  const computer::BarWords words{"u", "t", "g", "s", "h", "p"};
  testing_support::TempDir tmp;
  computer::sim::VirtualClock clock;
  computer::sim::SimDesktop desktop;
  shell::headless::HeadlessPlatform platform;
  std::shared_ptr<computer::Host> host = std::make_shared<computer::Host>();
  testing_support::InProcessApp app;
  std::shared_ptr<computer::ComputerControl> control;
  std::mutex mu;
  std::vector<std::string> warnings;
};

// The desktop is opened by the first computer-use call, not at start-up, and once only.
class LazyDesktop : public ::testing::Test {
 protected:
  LazyDesktop()
      : desktop(scene(), clock),
        platform({tmp.path() + "/home", tmp.path() + "/data", std::nullopt}),
        app(platform, [this](const shell::AppHandle& a) { a->state().manage(host); }) {
    host->clock = &clock;
    host->open_desktop = [this](computer::Host& h) {
      ++opened;
      if (hold) held.wait();
      // Long enough for the other first calls to arrive while it opens.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (available)
        h.desktop = &desktop;
      else
        h.reason = "wayland";
    };
  }

  testing_support::TempDir tmp;
  computer::sim::VirtualClock clock;
  computer::sim::SimDesktop desktop;
  shell::headless::HeadlessPlatform platform;
  std::shared_ptr<computer::Host> host = std::make_shared<computer::Host>();
  std::atomic<int> opened{0};
  std::atomic<bool> available{true};
  std::atomic<bool> hold{false};
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  testing_support::InProcessApp app;
};

TEST_F(LazyDesktop, StartUpAndOtherCommandsLeaveItClosed) {
  EXPECT_TRUE(app.json("device_id").is_string());
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(host->desktop, nullptr);
}

TEST_F(LazyDesktop, FirstCallsThatRaceOpenItOnceAndAllFindIt) {
  std::vector<Json> answers(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const char* cmd = i % 2 ? "computer_status" : "computer_candidates";
    threads.emplace_back([this, &answers, i, cmd] { answers[i] = app.json(cmd); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i % 2) {
      EXPECT_EQ(answers[i]["supported"], true) << answers[i];
    } else {
      // The app in front of ours on the simulated desktop, where a host without one has none.
      EXPECT_EQ(answers[i]["previous"]["id"], "com.apple.mail") << answers[i];
    }
  }
  EXPECT_EQ(app.json("computer_status")["supported"], true);
  EXPECT_EQ(opened.load(), 1);
}

// Opening waits on the display server: it happens on the blocking pool, so a desktop that is slow
// to open holds no worker that other commands need.
TEST_F(LazyDesktop, ASlowOpeningHoldsUpOnlyTheCallsThatNeedIt) {
  hold = true;
  std::vector<std::future<std::optional<shell::Answer>>> waiting;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i <= workers; ++i) {
    waiting.push_back(std::async(std::launch::async, [this] {
      return testing_support::call_as_main_page_within(app.app(), "computer_status", Json::object(),
                                                       std::chrono::seconds(30));
    }));
  }
  for (int i = 0; i < 400 && opened.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto other =
      testing_support::call_as_main_page_within(app.app(), "list_grants", Json::object(), std::chrono::seconds(10));
  const bool answered_while_opening = other.has_value();
  release.set_value();
  EXPECT_TRUE(answered_while_opening);
  for (auto& w : waiting) {
    auto a = w.get();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(testing_support::answer_json(*a)["supported"], true);
  }
  EXPECT_EQ(opened.load(), 1);
}

TEST_F(LazyDesktop, NoDesktopIsReportedWithItsReasonAndNotOpenedAgain) {
  available = false;
  for (int i = 0; i < 2; ++i) {
    Json status = app.json("computer_status");
    EXPECT_EQ(status["supported"], false) << status;
    EXPECT_EQ(status["reason"], "wayland") << status;
  }
  EXPECT_EQ(opened.load(), 1);
}

// Toolkits that ask the accessibility bus's switch (Qt, the web engines) export nothing while it
// is off: asking for accessibility turns it on with the desktop open too.
TEST_F(LazyDesktop, AskingForAccessibilityTurnsTheBusSwitchOn) {
  std::atomic<int> turned{0};
  host->turn_accessibility_on = [&turned] { ++turned; };
  EXPECT_EQ(app.json("computer_request", Json{{"kind", "screen_recording"}})["supported"], true);
  EXPECT_EQ(turned.load(), 0);
  EXPECT_EQ(app.json("computer_request", Json{{"kind", "accessibility"}})["supported"], true);
  EXPECT_EQ(turned.load(), 1);
  EXPECT_EQ(desktop.scene().permission_requests, (std::vector<std::string>{"screen_recording", "accessibility"}));
}

TEST_F(SessionThreads, TheDisplayOfTheFirstAppsWindowSetsTheShotSize) {
  auto begun = computer::begin_task(app.app(), control, host, {{"com.apple.mail", "M"}}, words);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(*begun, (computer::ShotSize{1280, 800}));
  auto lk = control->session.lock();
  EXPECT_EQ((*lk)->display_id, 2u);
}

TEST_F(SessionThreads, OverlappingBeginsLeaveOneSessionAndOneOfEachThread) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([this] {
      auto r = computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words);
      EXPECT_TRUE(r);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(computer::live_watch_threads(), 1);
  EXPECT_EQ(computer::live_frame_threads(), 1);
  {
    auto lk = control->session.lock();
    EXPECT_TRUE(lk->has_value());
  }
  const auto started = std::chrono::steady_clock::now();
  computer::end_session(*control);
  // The follower is woken, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(computer::live_watch_threads(), 0);
  EXPECT_EQ(computer::live_frame_threads(), 0);
}

TEST_F(SessionThreads, NoRandomBytesNoSession) {
  host->random = [](void*, std::size_t) { return false; };
  auto r = computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BridgeError::internal());
  auto lk = control->session.lock();
  EXPECT_FALSE(lk->has_value());
}

TEST_F(SessionThreads, AFailedActivationIsWarnedAboutWithItsIdEscaped) {
  desktop.edit([](computer::sim::Scene& s) { s.apps.push_back({.pid = 103, .id = "com.x\nfake", .name = "X"}); });
  host->activation_timeout = std::chrono::milliseconds(50);
  platform.set_accepting(false);  // the main thread takes no task: no bar, no activation
  auto r = computer::begin_task(app.app(), control, host, {{"com.x\nfake", "X"}}, words);
  ASSERT_TRUE(r);
  platform.set_accepting(true);
  std::lock_guard lk(mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0],
      "WARN computer_begin: activation refused, unavailable or timed out for bundle_id=com.x\\x0afake; continuing.\n");
}

TEST_F(SessionThreads, TheWatchStopsWithinOneSlice) {
  ASSERT_TRUE(computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words));
  desktop.user_input(computer::platform::KeyEvent{.key = Key::Escape, .down = true});
  std::shared_ptr<InputWatch> w;
  {
    auto lk = control->session.lock();
    w = (*lk)->watch;
  }
  for (int i = 0; i < 200 && !w->paused.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(w->paused.load());
  EXPECT_EQ(w->last_escape_ms.load(), clock.now_ms());
  const auto started = std::chrono::steady_clock::now();
  computer::end_session(*control);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_TRUE(w->stop.load());
}

TEST_F(SessionThreads, ThreadNamesFitTheSystemsLimit) {
  ASSERT_TRUE(computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words));
  std::set<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
    names.insert(testing_support::read_file(t.path().string() + "/comm"));
  EXPECT_TRUE(names.count("computer-watch\n"));
  EXPECT_TRUE(names.count("computer-frame\n"));
}

TEST_F(SessionThreads, TheFollowerEndsByItself) {
  host->follower_period = std::chrono::milliseconds(5);
  auto wait_gone = [] {
    for (int i = 0; i < 400 && computer::live_frame_threads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return computer::live_frame_threads() == 0;
  };
  struct Row {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Row> rows = {
      {"stop set", [this] { (*control->session.lock())->watch->stop.exchange(true); }},
      {"no session", [this] { control->session.lock()->reset(); }},
      {"the main thread takes no task", [this] { platform.set_accepting(false); }},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words)) << row.name;
    EXPECT_EQ(computer::live_frame_threads(), 1) << row.name;
    row.end();
    EXPECT_TRUE(wait_gone()) << row.name;
    platform.set_accepting(true);
    computer::end_session(*control);
  }
}

// The headless platform only records a restart and the process goes on: the call is then answered,
// as update_install's is, rather than left waiting for a process that never ends.
TEST_F(SessionThreads, RestartIsRefusedDuringASessionAndAnsweredWhereTheProcessGoesOn) {
  ASSERT_TRUE(computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words));
  Json busy = app.json("computer_restart");
  EXPECT_EQ(busy, (Json{{"rejected", {{"code", "busy"}, {"message", "A task is using the computer."}}}}));
  EXPECT_FALSE(platform.restarted());
  computer::end_session(*control);

  EXPECT_EQ(app.json("computer_restart"), Json(nullptr));
  EXPECT_TRUE(platform.restarted());
}

TEST_F(SessionThreads, AControlReleasedWhileItsFollowerRunsIsNoCrash) {
  host->follower_period = std::chrono::milliseconds(1);
  for (int i = 0; i < 20; ++i) {
    auto own = std::make_shared<computer::ComputerControl>(tmp / "own.json", computer::default_prefs());
    computer::change_prefs(*own, [](computer::Prefs& p) { p.enabled = true; });
    ASSERT_TRUE(computer::begin_task(app.app(), own, host, {{"com.apple.TextEdit", "T"}}, words));
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    // The follower may hold the last reference for a moment and end the control on its own
    // thread; it then leaves itself to finish instead of joining itself.
    own.reset();
    for (int j = 0; j < 400 && computer::live_frame_threads() > 0; ++j)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(computer::live_frame_threads(), 0);
  }
}

TEST_F(SessionThreads, EventsReportTheFrontAppOnlyWhenItMatters) {
  desktop.edit([](computer::sim::Scene& s) {
    s.apps.push_back({.pid = 103, .id = "com.apple.Terminal", .name = "Terminal"});
    s.apps.push_back({.pid = 104, .id = "com.apple.appkit.xpc.openAndSavePanelService", .name = "Open"});
  });
  ASSERT_TRUE(computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words));
  struct Row {
    computer::platform::Pid front;
    std::optional<std::string> reported;
    bool paused;
  };
  const std::vector<Row> rows = {
      {101, std::nullopt, false},  // the session's app
      {100, std::nullopt, false},  // this program
      {104, std::nullopt, false},  // the open and save panels
      {102, "com.apple.mail", false}, {103, "com.apple.Terminal", true},
  };
  for (const auto& row : rows) {
    desktop.edit([&](computer::sim::Scene& s) { s.front = row.front; });
    auto e = computer::poll_events(*control, desktop);
    EXPECT_TRUE(e.active);
    EXPECT_EQ(e.front ? std::optional<std::string>(e.front->id) : std::nullopt, row.reported) << row.front;
    EXPECT_EQ(e.paused, row.paused) << row.front;
    EXPECT_FALSE(e.by_user);
  }
  auto e = computer::poll_events(*control, desktop);
  EXPECT_EQ(e.front->blocked, "terminals");
}

TEST_F(SessionThreads, GiveBackAndRefocus) {
  ASSERT_TRUE(computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words));
  std::shared_ptr<InputWatch> w = (*control->session.lock())->watch;
  // Paused: refocus does nothing.
  ASSERT_TRUE(computer::control_action(*control, *host, "take_over"));
  desktop.edit([](computer::sim::Scene& s) { s.front = 102; });
  auto before = clock.now_ms();
  ASSERT_TRUE(computer::control_action(*control, *host, "refocus"));
  EXPECT_EQ(desktop.frontmost_pid(), 102);
  EXPECT_EQ(clock.now_ms(), before);
  // give_back brings the target back and waits 250 ms.
  ASSERT_TRUE(computer::control_action(*control, *host, "give_back"));
  EXPECT_EQ(desktop.frontmost_pid(), 101);
  EXPECT_EQ(clock.now_ms(), before + 250);
  EXPECT_EQ(w->resumes.load(), 1u);
  // Not paused, target in front: nothing to wait for; resumes unchanged.
  ASSERT_TRUE(computer::control_action(*control, *host, "give_back"));
  EXPECT_EQ(clock.now_ms(), before + 250);
  EXPECT_EQ(w->resumes.load(), 1u);
  for (const char* bad : {"Stop", "take over", " stop", ""}) {
    auto r = computer::control_action(*control, *host, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), BridgeError("bad_action", "Unknown action.")) << bad;
  }
  // The bar's actions disarm the filter of our own windows.
  computer::actions::set_input_filter(*w, true, {Rect{0, 0, 10, 10}});
  ASSERT_TRUE(computer::control_action(*control, *host, "stop"));
  EXPECT_FALSE(w->armed.load());
  EXPECT_TRUE(w->stop.load());
}

// The desktop as another module: each of its window and process reads takes the session's lock
// for a moment, as a lock of its own would be taken. Held by the caller across the read, that lock
// is taken inside itself, which the lock-order check ends the test for.
namespace P = computer::platform;
class DesktopTakingTheSessionLock final : public computer::platform::Desktop {
  using Pid = computer::platform::Pid;

 public:
  DesktopTakingTheSessionLock(computer::platform::Desktop& d, computer::ComputerControl& control)
      : d_(d), control_(control) {}
  int reads = 0;

  Pid own_pid() const override { return d_.own_pid(); }
  const computer::profile::PlatformProfile& profile() const override { return d_.profile(); }
  std::vector<P::Process> processes() override { return touch(), d_.processes(); }
  std::optional<P::Process> process(Pid pid) override { return touch(), d_.process(pid); }
  std::optional<Pid> frontmost_pid() override { return touch(), d_.frontmost_pid(); }
  bool activate(Pid pid) override { return d_.activate(pid); }
  bool path_exists(const std::string& path) override { return d_.path_exists(path); }
  std::vector<P::WindowRecord> windows() override { return touch(), d_.windows(); }
  std::optional<std::vector<P::WindowRecord>> settled_windows(P::Millis t) override {
    return touch(), d_.settled_windows(t);
  }
  std::vector<P::Display> displays() override { return d_.displays(); }
  P::Point pointer() override { return d_.pointer(); }
  std::optional<bool> screen_locked() override { return d_.screen_locked(); }
  P::Permissions permissions() override { return d_.permissions(); }
  void request_permission(std::string_view kind) override { d_.request_permission(kind); }
  P::Read<P::Element> focused_app(P::Millis t) override { return d_.focused_app(t); }
  P::Read<P::Element> focused_element(P::Millis t) override { return d_.focused_element(t); }
  P::Read<P::Element> element_at(float x, float y, P::Millis t) override { return d_.element_at(x, y, t); }
  using Desktop::application;
  P::Element application(Pid pid, P::Millis t) override { return d_.application(pid, t); }
  P::Read<P::Role> role(const P::Element& e, P::Millis t) override { return d_.role(e, t); }
  P::Read<P::Role> subrole(const P::Element& e, P::Millis t) override { return d_.subrole(e, t); }
  P::Read<std::string> text(const P::Element& e, P::TextKind k, P::Millis t) override { return d_.text(e, k, t); }
  P::Read<P::TextRange> selected_range(const P::Element& e, P::Millis t) override { return d_.selected_range(e, t); }
  P::Read<bool> selected(const P::Element& e, P::Millis t) override { return d_.selected(e, t); }
  P::Read<std::vector<P::Element>> children(const P::Element& e, P::Millis t) override { return d_.children(e, t); }
  P::Read<P::Element> parent(const P::Element& e, P::Millis t) override { return d_.parent(e, t); }
  P::Read<P::Element> window_of(const P::Element& e, P::Millis t) override { return d_.window_of(e, t); }
  P::Read<P::Element> default_button(const P::Element& w, P::Millis t) override { return d_.default_button(w, t); }
  P::Read<P::Element> focused_window(const P::Element& a, P::Millis t) override { return d_.focused_window(a, t); }
  P::Read<P::Element> menu_bar(const P::Element& a, P::Millis t) override { return d_.menu_bar(a, t); }
  P::Read<bool> document_menu(const P::Element& a, P::Millis t) override { return d_.document_menu(a, t); }
  P::Read<bool> web_engine(const P::Element& a, P::Millis t) override { return d_.web_engine(a, t); }
  std::optional<Pid> element_pid(const P::Element& e) override { return d_.element_pid(e); }
  bool same_element(const P::Element& a, const P::Element& b) override { return d_.same_element(a, b); }
  std::int64_t clipboard_change_count() override { return d_.clipboard_change_count(); }
  P::ClipboardContents clipboard() override { return d_.clipboard(); }
  std::optional<std::int64_t> primary_change_count() override { return d_.primary_change_count(); }
  bool post_move(const P::PointerMove& m) override { return d_.post_move(m); }
  bool post_button(const P::ButtonEvent& e) override { return d_.post_button(e); }
  bool post_key(const P::KeyEvent& e) override { return d_.post_key(e); }
  bool post_text(std::string_view text) override { return d_.post_text(text); }
  bool post_scroll(const P::ScrollEvent& e) override { return d_.post_scroll(e); }
  std::unique_ptr<P::InputTap> open_input_tap() override { return d_.open_input_tap(); }
  bool capture_supported() override { return d_.capture_supported(); }
  P::Awaited<P::ShareableContent> shareable_content(P::Millis t) override { return d_.shareable_content(t); }
  P::Awaited<P::Canvas> capture(const P::CaptureRequest& r, P::Millis t) override { return d_.capture(r, t); }

 private:
  void touch() {
    ++reads;
    auto lk = control_.session.lock();
  }
  computer::platform::Desktop& d_;
  computer::ComputerControl& control_;
};

// The bar's events and state and the frame's place read the desktop (its window list waits on the
// X server and the processes it reads) without holding the session's lock.
TEST_F(SessionThreads, TheSessionLockIsNotHeldAcrossDesktopReads) {
  ASSERT_TRUE(computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words));
  desktop.edit([](computer::sim::Scene& s) { s.front = 102; });
  DesktopTakingTheSessionLock other(desktop, *control);
  const auto e = computer::poll_events(*control, other);
  EXPECT_TRUE(e.active);
  EXPECT_EQ(e.front ? std::optional<std::string>(e.front->id) : std::nullopt, "com.apple.mail");
  EXPECT_TRUE(computer::bar_state(*control, &other).app.has_value());
  (void)computer::refresh_frame(platform, control, other);
  EXPECT_GE(other.reads, 3);
}

// ---- one action call -----------------------------------------------------------------------------

class ActCalls : public SessionThreads {
 protected:
  ActCalls() {
    using namespace computer::sim;
    Scene s;
    s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
    s.apps.push_back({.pid = 100, .id = "eu.talvenmir.desktop", .name = "Talvenmir"});
    s.apps.push_back({.pid = 101, .id = "com.apple.TextEdit", .name = "TextEdit"});
    s.apps.push_back({.pid = 105, .id = "com.apple.Notes", .name = "Notes"});
    s.front = 101;
    SimWindow w7;
    w7.number = 7;
    w7.pid = 101;
    w7.bounds = {100, 100, 400, 300};
    SimWindow w11;
    w11.number = 11;
    w11.pid = 105;
    w11.bounds = {700, 100, 300, 300};
    s.windows = {w7, w11};
    SimElement win;
    win.name = "win7";
    win.pid = 101;
    win.window = 7;
    win.role = Role::Window;
    win.bounds = Rect{100, 100, 400, 300};
    win.children = {"field"};
    SimElement field;
    field.name = "field";
    field.pid = 101;
    field.window = 7;
    field.role = Role::TextArea;
    field.value = "hello world";
    field.selection = computer::platform::TextRange{0, 5};
    field.focused = true;
    field.bounds = Rect{110, 110, 300, 200};
    s.elements = {win, field};
    s.clipboard = {5, {"public.utf8-plain-text"}, std::string("x")};
    s.primary = 3;
    // cmd+c copies in TextEdit; cmd+b brings Notes to the front; cmd+a selects, which sets the
    // primary selection.
    constexpr computer::platform::Modifiers kSuper = computer::platform::Modifier::Super;
    s.chords.push_back({.pid = 101, .modifiers = kSuper, .key = Key{'c'}, .action = Reaction::Copy});
    s.chords.push_back({.pid = 101, .modifiers = kSuper, .key = Key{'b'}, .action = Reaction::Raise, .other = 105});
    s.chords.push_back(
        {.pid = 101, .modifiers = kSuper, .key = Key{'a'}, .action = Reaction::Custom, .custom = [](Scene& sc) {
           sc.primary = *sc.primary + 1;
         }});
    desktop.set_scene(s);
    auto r = computer::begin_task(app.app(), control, host, {{"com.apple.TextEdit", "T"}}, words);
    EXPECT_TRUE(r);
    desktop.take_posted();
  }
  computer::actions::ActResult act(const std::string& name, const std::string& args, std::uint8_t cls = 255) {
    auto r = computer::actions::act(*control, *host, "call", name, args, std::nullopt, false, cls);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error().message);
    return r ? *r : computer::actions::ActResult{};
  }
};

TEST_F(ActCalls, AKeySequenceStoppedPartWaySaysHowFarItGot) {
  auto r = act("key", R"({"text": "a b cmd+b d e"})");
  EXPECT_EQ(r.status, "refused");
  EXPECT_TRUE(r.content.ends_with(" 3 of 5 keys went through before it stopped.")) << r.content;
  EXPECT_FALSE(r.typed.has_value());
  EXPECT_EQ(r.log_kind, "key");
}

// An app that answers every read in 60 ms: each step's check reads the focus again, so typing
// 2,000 characters would take minutes. The call stops before the post that would fall past its
// time and says how much went through; what it says went through is what the field holds.
TEST_F(ActCalls, ASlowAppStopsATypeAtTheCallsTimeAndSaysHowMuchWent) {
  desktop.edit([](computer::sim::Scene& s) { s.slow_reads = std::chrono::milliseconds(60); });
  const std::string text(2000, 'a');
  const std::string args = Json{{"text", text}}.dump();
  const auto limit = computer::actions::kActTime + computer::actions::requested_pauses(computer::actions::Type{text});
  const std::uint64_t start = clock.now_ms();
  auto r = act("type", args);
  EXPECT_EQ(r.status, "refused");
  EXPECT_EQ(r.code, "unverifiable");
  ASSERT_TRUE(r.typed.has_value());
  const std::uint64_t typed = *r.typed;
  EXPECT_GT(typed, 0u);
  EXPECT_LT(typed, 2000u);
  EXPECT_EQ(r.content, std::string(computer::msg::kTooSlow) + " " + std::to_string(typed) +
                           " of 2000 characters went through before it stopped.");
  EXPECT_EQ(r.log_kind, "type");
  EXPECT_FALSE(r.image.has_value());
  EXPECT_EQ(desktop.value_of("field"), std::string(typed, 'a') + " world");
  // Nothing went out after the call's time, the call ended in it, and it did not give up early.
  const auto posted = desktop.take_posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_LE(posted.back().time_ms - start, static_cast<std::uint64_t>(limit.count()));
  EXPECT_LE(clock.now_ms() - start, static_cast<std::uint64_t>(limit.count()));
  EXPECT_GE(clock.now_ms() - start, static_cast<std::uint64_t>(computer::actions::kActTime.count()));
}

// Whatever an action's checks read, and however slowly the app answers (a read of 300 ms, one
// that takes its whole time-out, one that never answers within the call), every read goes through
// the call's one view of the desktop: the call ends within its time, and nothing is posted after
// it.
TEST_F(ActCalls, EveryReadOfEveryActionIsWithinTheCallsTime) {
  const std::vector<std::pair<const char*, const char*>> actions = {
      {"screenshot", "{}"},
      {"cursor_position", "{}"},
      {"wait", R"({"duration": 1})"},
      {"zoom", R"({"region": [100, 100, 400, 300]})"},
      {"mouse_move", R"({"coordinate": [300, 200]})"},
      {"left_click", R"({"coordinate": [300, 200]})"},
      {"right_click", R"({"coordinate": [300, 200]})"},
      {"middle_click", R"({"coordinate": [300, 200]})"},
      {"double_click", R"({"coordinate": [300, 200]})"},
      {"triple_click", R"({"coordinate": [300, 200]})"},
      {"left_mouse_down", R"({"coordinate": [300, 200]})"},
      {"left_mouse_up", R"({"coordinate": [300, 200]})"},
      {"left_click_drag", R"({"start_coordinate": [200, 150], "coordinate": [300, 250]})"},
      // Long enough that their steps' checks, each reading again, reach the end of the call.
      {"scroll", R"({"coordinate": [300, 200], "scroll_direction": "down", "scroll_amount": 30})"},
      {"type", R"({"text": "a text long enough that checking every one of its characters takes longer than a call"})"},
      {"key", R"({"text": "a b c d e f g h i j k l m n o p q r Return esc"})"},
      {"hold_key", R"({"text": "a", "duration": 1})"},
  };
  for (const auto slow : {std::chrono::milliseconds(300), std::chrono::milliseconds(3000),
                          std::chrono::milliseconds(3'600'000)}) {
    desktop.edit([slow](computer::sim::Scene& s) { s.slow_reads = slow; });
    for (const auto& [name, args] : actions) {
      SCOPED_TRACE(std::string(name) + " " + args + " with reads of " + std::to_string(slow.count()) + " ms");
      const auto parsed = computer::actions::parse_action(name, args, 1280, 800);
      ASSERT_TRUE(parsed) << parsed.error();
      const auto limit = computer::actions::kActTime + computer::actions::requested_pauses(*parsed);
      desktop.take_posted();
      const std::uint64_t start = clock.now_ms();
      const auto r = computer::actions::act(*control, *host, "call", name, args, std::nullopt, false, 255);
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      EXPECT_LE(clock.now_ms() - start, static_cast<std::uint64_t>(limit.count()));
      for (const auto& p : desktop.take_posted())
        EXPECT_LE(p.time_ms - start, static_cast<std::uint64_t>(limit.count()));
      // A refused press leaves nothing held for the next row.
      computer::release_held_input(*host);
    }
  }
}

// Every read takes 300 ms, so one check of a key takes seconds: a check that starts with little of
// the call's time left reads only as long as that lasts. The call ends in its time, whatever the
// reads it was making, and says why it stopped.
TEST_F(ActCalls, ACheckNeverRunsTheCallPastItsTime) {
  desktop.edit([](computer::sim::Scene& s) { s.slow_reads = std::chrono::milliseconds(300); });
  for (const char* keys : {"a", "a b c d e f g h"}) {
    SCOPED_TRACE(keys);
    const std::string args = Json{{"text", keys}}.dump();
    const auto limit = computer::actions::kActTime +
                       computer::actions::requested_pauses(*computer::actions::parse_action("key", args, 1280, 800));
    const std::uint64_t start = clock.now_ms();
    auto r = act("key", args);
    EXPECT_LE(clock.now_ms() - start, static_cast<std::uint64_t>(limit.count()));
    EXPECT_GE(clock.now_ms() - start, static_cast<std::uint64_t>(computer::actions::kActTime.count()));
    EXPECT_TRUE(desktop.take_posted().empty());
    EXPECT_EQ(r.status, "refused");
    EXPECT_EQ(r.code, "unverifiable") << r.content;
    EXPECT_TRUE(r.content.starts_with(computer::msg::kTooSlow)) << r.content;
  }
}

// A read that never answers runs the call's time for reads out. A refusal that rests on what could
// not be read says the app was too slow; one that rests on what was read (a point on an app not
// allowed, a key sequence that moves on, a blocked shortcut) keeps its own code and words, though a
// read that did not decide it ran out. A read refused at once (not slow) is no time's fault: its
// refusal keeps its own words too. Nothing is posted in any row.
TEST_F(ActCalls, OnlyRefusalsThatRestOnAnUnknownSayTheAppWasTooSlow) {
  using computer::sim::Question;
  using computer::sim::ReadFault;
  using computer::sim::Scene;
  const std::string slow(computer::msg::kTooSlow);
  struct Case {
    std::string name;
    std::function<void(Scene&)> fault;
    std::string tool, args;
    std::string code, content;
  };
  const auto focus_late = [](Scene& s) { s.read_faults[{"system", Question::FocusedElement}] = {.timeout = true}; };
  const auto button_late = [](Scene& s) { s.read_faults[{"win7", Question::DefaultButton}] = {.timeout = true}; };
  const auto element_late = [](Scene& s) { s.hit_fault = ReadFault{.timeout = true}; };
  const std::vector<Case> cases = {
      {"the focus never came: a key", focus_late, "key", R"({"text": "a"})", "unverifiable", slow + " Nothing was done."},
      {"the focus never came: text", focus_late, "type", R"({"text": "a"})", "unverifiable",
       slow + " Nothing was done."},
      {"the focus was refused at once: a key",
       [](Scene& s) { s.read_faults[{"system", Question::FocusedElement}] = {computer::platform::ReadFailure::Invalid}; },
       "key", R"({"text": "a"})", "no_focus", "Talvenmir could not tell where the keys would go. Nothing was done."},
      {"the default button never came: Tab before a letter", button_late, "key", R"({"text": "tab a"})", "one_move",
       "Tab and Escape end a call: send what comes after them in a new call, once the focus has moved. Nothing was "
       "done."},
      {"the element under the start never came: a drag onto an app not allowed", element_late, "left_click_drag",
       R"({"start_coordinate": [150, 150], "coordinate": [800, 200]})", "outside",
       std::string(computer::msg::kOutsideMessage)},
      {"the focus never came: a blocked shortcut", focus_late, "key", R"({"text": "ctrl+up"})", "blocked_shortcut",
       "That shortcut is not allowed: it reaches outside the allowed apps. Nothing was done."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.edit([&](Scene& s) {
      s.read_faults.clear();
      s.hit_fault.reset();
      c.fault(s);
    });
    const auto r = act(c.tool, c.args);
    EXPECT_EQ(r.status, "refused");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.content, c.content);
    EXPECT_TRUE(desktop.take_posted().empty());
  }
}

// A big app with its menu open: the X server lists the menu window, and the app's focus search
// never comes back. Escape goes out and closes the menu, within the call's time; every other key
// is refused for the open menu and posts nothing.
TEST_F(ActCalls, EscapeReachesAnOpenMenuWhenTheFocusCannotBeRead) {
  using computer::sim::Question;
  desktop.edit([](computer::sim::Scene& s) {
    computer::sim::SimWindow menu;
    menu.number = 30;
    menu.pid = 101;
    menu.bounds = {150, 120, 200, 300};
    menu.kind = computer::platform::WindowKind::Menu;
    s.windows.insert(s.windows.begin(), menu);
    s.read_faults[{"system", Question::FocusedElement}] = {.timeout = true};
  });
  const auto other = act("key", R"({"text": "d"})");
  EXPECT_EQ(other.status, "refused");
  EXPECT_EQ(other.code, "no_menus");
  EXPECT_TRUE(desktop.take_posted().empty());
  const std::uint64_t start = clock.now_ms();
  const auto escape = act("key", R"({"text": "escape"})");
  EXPECT_EQ(escape.status, "ok") << escape.content;
  const auto posted = desktop.take_posted();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& p : posted) {
    const auto* key = std::get_if<computer::platform::KeyEvent>(&p.event);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key, Key::Escape);
  }
  const auto limit = computer::actions::kActTime +
                     computer::actions::requested_pauses(*computer::actions::parse_action("key", R"({"text": "escape"})", 1280, 800));
  EXPECT_LE(clock.now_ms() - start, static_cast<std::uint64_t>(limit.count()));
}

// Each scroll line looks at the point again before it goes out: on a slow app the call's time
// runs out part-way, and no line goes out after it.
TEST_F(ActCalls, ASlowAppStopsAScrollAtTheCallsTime) {
  desktop.edit([](computer::sim::Scene& s) { s.slow_reads = std::chrono::milliseconds(200); });
  const char* args = R"({"coordinate": [300, 200], "scroll_direction": "down", "scroll_amount": 30})";
  const std::uint64_t start = clock.now_ms();
  auto r = act("scroll", args);
  EXPECT_EQ(r.status, "refused");
  EXPECT_EQ(r.code, "unverifiable");
  EXPECT_EQ(r.content, std::string(computer::msg::kTooSlow) + " It stopped before its next press or scroll line.");
  const auto posted = desktop.take_posted();
  std::size_t lines = 0;
  for (const auto& p : posted) lines += std::holds_alternative<computer::platform::ScrollEvent>(p.event) ? 1 : 0;
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, 30u);
  ASSERT_FALSE(posted.empty());
  const auto limit = computer::actions::kActTime +
                     computer::actions::requested_pauses(computer::actions::Scroll{.point = {}, .amount = 30});
  EXPECT_LE(posted.back().time_ms - start, static_cast<std::uint64_t>(limit.count()));
  EXPECT_LE(clock.now_ms() - start, static_cast<std::uint64_t>(limit.count()));
}

// The call's time comes on top of the pauses the action asks for: long holds and long texts on a
// prompt app go through whole.
TEST_F(ActCalls, TheCallsTimeIsBeyondThePausesTheActionAsksFor) {
  const std::uint64_t start = clock.now_ms();
  auto held = act("hold_key", R"({"text": "a b c d e f g h i j k l", "duration": 5})");
  EXPECT_EQ(held.status, "ok") << held.content;
  EXPECT_GE(clock.now_ms() - start, 60000u);
  auto typed = act("type", Json{{"text", std::string(2000, 'b')}}.dump());
  EXPECT_EQ(typed.status, "ok") << typed.content;
  EXPECT_EQ(typed.typed, std::optional<std::uint64_t>(2000));
}

// The user moves the mouse while a step's check is still reading the app: the watch pauses the
// session at once (the check does not hold the typed record's lock while it reads), and the step
// whose check was running is not posted.
TEST_F(ActCalls, TheUsersInputDuringAStepsCheckStopsTheStepBeforeItsPost) {
  std::shared_ptr<InputWatch> watch = (*control->session.lock())->watch;
  std::atomic<bool> done{false};
  std::atomic<bool> paused_in_time{false};
  auto* desk = &desktop;
  desktop.edit([&](computer::sim::Scene& s) {
    s.after_read = [&, desk, watch] {
      if (done.load() || desk->posts_tried() == 0) return;
      done.store(true);
      desk->user_input(computer::platform::PointerMove{.to = {300, 300}});
      // The watch thread takes the event at once unless something holds it up: wait for it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!watch->paused.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      paused_in_time.store(watch->paused.load());
    };
  });
  auto r = act("type", Json{{"text", std::string(40, 'c')}}.dump());
  EXPECT_TRUE(paused_in_time.load());
  EXPECT_EQ(r.status, "refused");
  EXPECT_EQ(r.code, "paused");
  EXPECT_EQ(r.typed, std::optional<std::uint64_t>(16));
  EXPECT_EQ(desktop.value_of("field"), std::string(16, 'c') + " world");
}

TEST_F(ActCalls, WaitsScreenshotsAndTheirSentences) {
  const auto before = clock.now_ms();
  auto r = act("wait", R"({"duration": 2})");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.content,
            "Done. The screenshot shows only the apps allowed for this task (TextEdit); everything else is blank.");
  EXPECT_TRUE(r.image.has_value());
  EXPECT_GE(clock.now_ms() - before, 2000u);

  auto never = act("screenshot", "{}", 3);
  EXPECT_EQ(never.status, "never");
  EXPECT_EQ(never.code, "never");
  EXPECT_EQ(never.content, "You need to do this part yourself.");
  EXPECT_FALSE(never.image.has_value());

  desktop.edit([](computer::sim::Scene& s) {
    std::erase_if(s.apps, [](const computer::sim::SimApp& a) { return a.pid == 101; });
    std::erase_if(s.windows, [](const computer::sim::SimWindow& w) { return w.pid == 101; });
    s.front = 105;
  });
  auto gone = act("screenshot", "{}");
  EXPECT_EQ(gone.status, "ok");
  EXPECT_EQ(gone.content, "Done. None of the allowed apps is open any more, so there is no screenshot.");
  EXPECT_FALSE(gone.image.has_value());
}

TEST_F(ActCalls, OurOwnCopyMovesTheSessionsClipboardCount) {
  const auto before = (*control->session.lock())->clipboard_count;
  auto r = act("key", R"({"text": "cmd+c"})");
  EXPECT_EQ(r.status, "ok") << r.content;
  const auto after = (*control->session.lock())->clipboard_count;
  EXPECT_NE(after, before);
  EXPECT_EQ(after, desktop.clipboard_change_count());
}

TEST_F(ActCalls, OurOwnSelectionMovesTheSessionsPrimaryCountAndNoOneElsesDoes) {
  EXPECT_EQ((*control->session.lock())->primary_count, std::optional<std::int64_t>(3));
  // Another program takes the primary selection between two calls: not the task's.
  desktop.edit([](computer::sim::Scene& s) { s.primary = 9; });
  EXPECT_EQ(act("screenshot", "{}").status, "ok");
  EXPECT_EQ((*control->session.lock())->primary_count, std::optional<std::int64_t>(3));
  auto r = act("key", R"({"text": "cmd+a"})");
  EXPECT_EQ(r.status, "ok") << r.content;
  EXPECT_EQ((*control->session.lock())->primary_count, std::optional<std::int64_t>(10));
}

TEST_F(ActCalls, AnotherAppInFrontNeedsToBeAdded) {
  desktop.edit([](computer::sim::Scene& s) { s.front = 105; });
  auto r = act("left_click", R"({"coordinate": [800, 200]})");
  EXPECT_EQ(r.status, "needs_app");
  EXPECT_EQ(r.action_class, "look");
  EXPECT_EQ(r.log_kind, "app");
  ASSERT_TRUE(r.app.has_value());
  EXPECT_EQ(r.app->id, "com.apple.Notes");
  EXPECT_TRUE((*control->session.lock())->watch->armed.load());
  EXPECT_TRUE(desktop.take_posted().empty());
}

TEST_F(ActCalls, ParseErrorsLeaveThePendingApprovalAndTheFilterAlone) {
  (*control->session.lock())->pending = computer::PendingApproval{"t", "c", {}, {}};
  std::shared_ptr<InputWatch> w = (*control->session.lock())->watch;
  computer::actions::set_input_filter(*w, true, {Rect{0, 0, 1, 1}});
  auto r = act("left_click", R"({"coordinate": "x"})");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.code, "bad_call");
  EXPECT_EQ(r.log_kind, "app");
  EXPECT_TRUE(w->armed.load());
  EXPECT_TRUE((*control->session.lock())->pending.has_value());
}

#ifndef NDEBUG
TEST(LockOrder, TakingTheSessionLockInsideThePrefsLockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        computer::ComputerControl c("/nonexistent/computer.json", computer::default_prefs());
        auto prefs = c.prefs.lock();
        auto session = c.session.lock();
      },
      "lock order broken: session taken while holding prefs");
  computer::ComputerControl c("/nonexistent/computer.json", computer::default_prefs());
  auto session = c.session.lock();
  auto prefs = c.prefs.lock();  // the one nesting allowed
  SUCCEED();
}
#endif

}  // namespace
