// The whole windowed app on a real X server: tests/x11/desktop.sh runs this program on a headless
// desktop of its own (Xvfb, openbox, the accessibility bus). The GTK shell runs in this process
// with the computer-use host the app's main builds, and a session drives the GTK fixture app:
// status, begin (the bar and the frame around the fixture's window), a screenshot that shows the
// fixture, a click on its "Send" button read back from the fixture's own log, and the end. Then a
// GTK 4 keypad whose keys have tooltips: a tooltip under the pointer is no open menu.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "computer/ops/capture.h"
#include "support/windowed_app.h"
#include "util/base64.h"
// Last: it brings Xlib's macros.
#include "support/x11_popups.h"

namespace {

using computer::Rect;
using jsonx::Json;
using testing_support::eventually;
using testing_support::has_rect;
using testing_support::windows_of;
using namespace std::chrono_literals;

constexpr const char* kFixtureId = "x11:Desk-fixture";

// Everything the driver saw, checked on the main thread once the app has quit.
struct Seen {
  Json status, set, begun, shot, ask, clicked, ended, status_after;
  computer::platform::Canvas picture;
  Rect display, fixture;
  std::vector<Rect> overlays;  // the bar, then the four frame windows
  std::vector<Rect> own_during, own_after;
  bool send_clicked = false;
  std::string fixture_log;
};

// The GTK 4 keypad's session: the pointer moved onto a key through the session, the key's tooltip
// mapped under it, then a click on the key.
struct TooltipSeen {
  Json begun, moved, clicked;
  bool tooltip_shown = false, key_clicked = false;
  std::string log;
};

#ifdef TALVENMIR_X11_FIXTURE_GTK4
std::string tooltip_session(testing_support::WindowedDriver& d, const std::string& log, TooltipSeen& seen) {
  testing_support::FixtureApp keypad;
  keypad.log = log;
  testing_support::write_file(keypad.log, "");
  keypad.pid = testing_support::spawn_child({TALVENMIR_X11_FIXTURE_GTK4, keypad.log, "tooltips"});
  struct Stop {
    pid_t pid;
    ~Stop() { testing_support::stop_child(pid); }
  } stop{keypad.pid};
  const std::string why = [&]() -> std::string {
    if (!eventually([&] { return keypad.has("ready") && !windows_of(d.desk, keypad.pid).empty(); }, 20s))
      return "the keypad did not come up";
    const auto app = computer::ops::app_by_pid(d.desk, keypad.pid);
    if (!app) return "the keypad is not an app";
    seen.begun = d.call("computer_begin", Json{{"apps", Json::array({{{"id", app->id}, {"name", "Keypad"}}})},
                                               {"words", testing_support::bar_words()}});
    if (!seen.begun.contains("width")) return "computer_begin failed";
    if (!eventually([&] { return d.desk.frontmost_pid() == keypad.pid; }, 10s))
      return "the keypad never came to the front";
    const auto key = keypad.place("key5");
    if (!key) return "the keypad did not say where its keys are";
    // The screenshot is the display's size here (checked above): its points are the screen's.
    const std::string at = testing_support::at(key->cx(), key->cy());
    seen.moved = d.act("hover", "mouse_move", at);
    // GTK 4 maps the tooltip after a short hover.
    seen.tooltip_shown = eventually([&] { return testing_support::popups_of(keypad.pid) > 0; }, 5s);
    if (!seen.tooltip_shown) return "";
    keypad.clear_log();
    seen.clicked = d.act("key5", "left_click", at);
    seen.key_clicked = eventually([&] { return keypad.has("clicked 5"); }, 5s);
    d.call("computer_end");
    return "";
  }();
  for (const auto& l : keypad.all_lines()) seen.log += l + "\n";
  return why;
}
#endif

TEST(X11App, AWholeSessionOnTheFixtureThroughTheWindowedApp) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
#ifdef TALVENMIR_X11_FIXTURE
  testing_support::TempDir home;
  testing_support::use_home(home);

  testing_support::FixtureApp fixture;
  fixture.log = home / "fixture.log";
  testing_support::write_file(fixture.log, "");
  fixture.pid = testing_support::spawn_child({TALVENMIR_X11_FIXTURE, fixture.log, "Fixture", "40", "120"});
  ASSERT_GT(fixture.pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { testing_support::stop_child(pid); }
  } stop_fixture{fixture.pid};

  Seen seen;
  TooltipSeen tip;
  std::string tip_failure;
  const std::string failure = testing_support::run_windowed_app([&](testing_support::WindowedDriver& d) {
    auto call = [&](const std::string& cmd, const Json& args = Json::object()) { return d.call(cmd, args); };
    auto act = [&](const std::string& call_id, const std::string& name, const std::string& arguments,
                   const std::optional<std::string>& approval = std::nullopt) {
      return d.act(call_id, name, arguments, approval);
    };
    computer::platform::Desktop* desk = &d.desk;
    const std::string why = [&]() -> std::string {
      // The fixture's window is up, its widgets placed.
      if (!eventually([&] { return fixture.has("ready") && !windows_of(*desk, fixture.pid).empty(); }, 20s))
        return "the fixture did not come up";
      seen.status = call("computer_status");
      seen.set = call("computer_set", Json{{"enabled", true}});
      seen.begun = call("computer_begin",
                        Json{{"apps", Json::array({{{"id", kFixtureId}, {"name", "Fixture"}}})},
                             {"words", testing_support::bar_words()}});
      if (!seen.begun.contains("width")) return "computer_begin failed";
      seen.display = desk->displays().at(0).bounds;
      // The fixture in front, and the bar and the four frame windows around its window.
      const Rect bar{seen.display.x + (seen.display.width - 560) / 2, seen.display.y + 34, 560, 46};
      eventually(
          [&] {
            const auto wins = windows_of(*desk, fixture.pid);
            const auto front = computer::ops::frontmost_app(*desk);
            if (wins.empty() || !front || front->id != kFixtureId) return false;
            seen.fixture = wins.front();
            seen.overlays = {bar};
            for (const Rect& r : computer::frame_rects(seen.fixture)) seen.overlays.push_back(r);
            seen.own_during = windows_of(*desk, getpid());
            for (const Rect& r : seen.overlays)
              if (!has_rect(seen.own_during, r)) return false;
            return true;
          },
          10s);

      seen.shot = act("shot", "screenshot", "{}");
      if (seen.shot["image"].is_string()) {
        auto bytes = base64::decode(seen.shot["image"].get<std::string>());
        if (bytes) {
          if (auto picture = computer::ops::capture::decode_jpeg(*bytes)) seen.picture = std::move(*picture);
        }
      }

      // "Send" is a consequential button: asked for, then approved with its token.
      auto send = fixture.place("send");
      if (!send) return "the fixture did not say where its button is";
      const double sx = seen.begun["width"].get<double>() / seen.display.width;
      const double sy = seen.begun["height"].get<double>() / seen.display.height;
      const std::string at = "{\"coordinate\": [" + std::to_string(static_cast<int>(send->cx() * sx)) + ", " +
                             std::to_string(static_cast<int>(send->cy() * sy)) + "]}";
      fixture.clear_log();
      // The action asks for approval and runs once approved. A read of the button that does not
      // answer in time on a loaded machine leaves the two looks at it unequal: the approved click
      // is then refused as stale and, as that answer says, taken again after a new screenshot.
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) act("look" + std::to_string(attempt), "screenshot", "{}");
        const std::string id = "send" + std::to_string(attempt);
        seen.ask = act(id, "left_click", at);
        if (seen.ask["status"] == "ok") break;  // done without approval: checked below
        if (!seen.ask["token"].is_string()) continue;
        seen.clicked = act(id, "left_click", at, seen.ask["token"].get<std::string>());
        if (seen.clicked["status"] == "ok") break;
      }
      seen.send_clicked = eventually([&] { return fixture.has("clicked Send"); }, 5s);

      seen.ended = call("computer_end");
      eventually(
          [&] {
            seen.own_after = windows_of(*desk, getpid());
            for (const Rect& r : seen.overlays)
              if (has_rect(seen.own_after, r)) return false;
            return true;
          },
          10s);
      seen.status_after = call("computer_status");
      return "";
    }();
    for (const auto& l : fixture.all_lines()) seen.fixture_log += l + "\n";
#ifdef TALVENMIR_X11_FIXTURE_GTK4
    if (why.empty()) tip_failure = tooltip_session(d, home / "keypad.log", tip);
#endif
    return why;
  });
  ASSERT_EQ(failure, "") << seen.fixture_log;

  // Supported, with the permissions: accessibility through the bus, the screen always readable.
  std::vector<std::string> keys;
  for (auto it = seen.status.begin(); it != seen.status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "reason", "os", "accessibility", "screenRecording", "enabled",
                                            "mode", "always", "blockedGroups", "running"}))
      << seen.status;
  EXPECT_EQ(seen.status["supported"], true) << seen.status;
  EXPECT_TRUE(seen.status["reason"].is_null()) << seen.status;
  EXPECT_EQ(seen.status["os"], "linux");
  EXPECT_EQ(seen.status["accessibility"], true);
  EXPECT_EQ(seen.status["screenRecording"], true);
  EXPECT_EQ(seen.status["running"], false);
  EXPECT_EQ(seen.set["enabled"], true) << seen.set;

  // The screenshot at the size begin announced, the display's shape.
  ASSERT_EQ(seen.begun, (Json{{"width", 1280}, {"height", 800}})) << seen.begun;
  ASSERT_EQ(seen.overlays.size(), 5u) << "the fixture's window was never in front";
  EXPECT_EQ(seen.overlays[0], (Rect{360, 34, 560, 46}));
  for (const Rect& r : seen.overlays)
    EXPECT_TRUE(has_rect(seen.own_during, r))
        << "no window of ours at " << r.x << "," << r.y << " " << r.width << "x" << r.height;

  EXPECT_EQ(seen.shot["status"], "ok") << seen.shot;
  EXPECT_EQ(seen.shot["content"],
            "Done. The screenshot shows only the apps allowed for this task (Desk-fixture); everything else is blank.");
  ASSERT_EQ(seen.picture.width, 1280u) << "the screenshot is not a JPEG of the display";
  ASSERT_EQ(seen.picture.height, 800u);
  auto brightness = [&](double x, double y) {
    const auto* p = seen.picture.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return p[0] + p[1] + p[2];
  };
  // The fixture's window shows; around it, the desktop and the app's own window are blank.
  const Rect& f = seen.fixture;
  int lit = 0, samples = 0;
  for (double y = f.y + 120; y < f.y + f.height - 10; y += 23)
    for (double x = f.x + 10; x < f.x + f.width - 10; x += 29, ++samples)
      if (brightness(x, y) > 300) ++lit;
  EXPECT_GT(lit, samples * 3 / 4) << lit << " of " << samples << " points of the fixture's window are lit";
  EXPECT_LT(brightness(f.x + f.width + 40, f.y + 60), 30);
  EXPECT_LT(brightness(1270, 790), 30);
  // The bar is never in the picture.
  EXPECT_LT(brightness(640, 57), 30);

  EXPECT_EQ(seen.ask["status"], "needs_approval") << seen.ask;
  EXPECT_EQ(seen.ask["actionClass"], "consequential") << seen.ask;
  // The button's name, unless its read did not answer in time (the click is asked for either way).
  if (!seen.ask["label"].is_null()) {
    EXPECT_EQ(seen.ask["label"], "Send") << seen.ask;
  }
  EXPECT_EQ(seen.clicked["status"], "ok") << seen.clicked;
  EXPECT_TRUE(seen.send_clicked) << seen.fixture_log;

  EXPECT_TRUE(seen.ended.is_null()) << seen.ended;
  for (const Rect& r : seen.overlays)
    EXPECT_FALSE(has_rect(seen.own_after, r))
        << "still on the screen: " << r.x << "," << r.y << " " << r.width << "x" << r.height;
  EXPECT_EQ(seen.status_after["running"], false);

#ifdef TALVENMIR_X11_FIXTURE_GTK4
  // A tooltip under the pointer is no open menu: the click runs.
  ASSERT_EQ(tip_failure, "") << tip.log;
  EXPECT_EQ(tip.moved["status"], "ok") << tip.moved;
  ASSERT_TRUE(tip.tooltip_shown) << "no tooltip mapped under the pointer";
  EXPECT_EQ(tip.clicked["status"], "ok") << tip.clicked;
  EXPECT_TRUE(tip.key_clicked) << tip.log;
#endif
#endif
}

}  // namespace
