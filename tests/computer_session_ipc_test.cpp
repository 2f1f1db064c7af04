// Computer use end to end through the headless driver on the simulated desktop: status and
// preferences, approvals, a session with its bar and frame, the user's input through the watch,
// the bar's actions and the session's end.
#include <gtest/gtest.h>

#include "computer/act.h"
#include "computer/messages.h"
#include "support/fixtures.h"

namespace {

using jsonx::Json;
using testing_support::Driver;
using testing_support::TempDir;

Json parse(const std::string& text) { return *jsonx::parse_record(text); }

const char* kScene = R"({
  "displays": [{"id": 1, "x": 0, "y": 0, "width": 1512, "height": 982},
               {"id": 2, "x": 1512, "y": 0, "width": 1280, "height": 800}],
  "apps": [{"pid": 100, "id": "eu.talvenmir.desktop", "name": "Talvenmir"},
           {"pid": 101, "id": "com.apple.TextEdit", "name": "TextEdit"},
           {"pid": 102, "id": "com.apple.mail", "name": "Mail"},
           {"pid": 103, "id": "com.apple.Terminal", "name": "Terminal"},
           {"pid": 104, "id": "com.apple.dock", "name": "Dock"},
           {"pid": 105, "id": "com.apple.Notes", "name": "apple notes"}],
  "ownPid": 100,
  "front": 101,
  "windows": [{"number": 7, "pid": 101, "title": "Notes", "x": 100, "y": 200, "width": 800, "height": 600},
              {"number": 8, "pid": 102, "title": "Inbox", "x": 300, "y": 200, "width": 400, "height": 300}],
  "permissions": {"accessibility": true, "screenRecording": true},
  "now": 1000
})";

class SessionIpc : public ::testing::Test {
 protected:
  SessionIpc() : d({"--data", tmp / "data", "--home", tmp.path()}) {
    EXPECT_EQ(d.send(Json{{"desktop", {{"scene", parse(kScene)}}}})["ok"], true);
  }

  Json call(const std::string& cmd, const Json& args = Json::object(), const std::string& window = "main") {
    return d.send(Json{{"id", ++id}, {"cmd", cmd}, {"args", args}, {"window", window}});
  }
  Json ok(const std::string& cmd, const Json& args = Json::object(), const std::string& window = "main") {
    Json a = call(cmd, args, window);
    EXPECT_EQ(a["ok"], true) << cmd << ": " << a.dump();
    return a["json"];
  }
  Json err(const std::string& cmd, const Json& args = Json::object()) {
    Json a = call(cmd, args);
    EXPECT_EQ(a["ok"], false) << cmd << ": " << a.dump();
    return a["error"];
  }
  Json log() { return d.send(Json{{"log", true}})["log"]; }
  Json user(const Json& events) { return d.send(Json{{"desktop", {{"user", events}}}}); }
  void advance(int ms) { d.send(Json{{"desktop", {{"advance", ms}}}}); }

  // Polls computer_events until `pred` holds (the watch thread sees user input a moment later).
  Json events_until(const std::function<bool(const Json&)>& pred) {
    Json e;
    for (int i = 0; i < 200; ++i) {
      e = ok("computer_events");
      if (pred(e)) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return e;
  }

  static Json words() {
    return Json{{"using", "Using"}, {"takeOver", "Take over"}, {"giveBack", "Give back"},
                {"stop", "Stop"},   {"hint", "Esc twice"},     {"paused", "Paused"}};
  }
  Json begin(const Json& apps) { return call("computer_begin", Json{{"apps", apps}, {"words", words()}}); }

  TempDir tmp;
  Driver d;
  int id = 0;
};

TEST_F(SessionIpc, StatusSetAndRequest) {
  Json s = ok("computer_status");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "reason", "os", "accessibility", "screenRecording", "enabled",
                                            "mode", "always", "blockedGroups", "running"}));
  EXPECT_EQ(s["supported"], true);
  EXPECT_TRUE(s["reason"].is_null());
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["blockedGroups"].size(), 9u);
  EXPECT_EQ(s["blockedGroups"].back(), "talvenmir");

  // No change, no file.
  ok("computer_set");
  EXPECT_FALSE(std::filesystem::exists(tmp / "data/computer.json"));
  EXPECT_EQ(ok("computer_set", Json{{"mode", nullptr}})["mode"], "auto");
  EXPECT_FALSE(std::filesystem::exists(tmp / "data/computer.json"));

  // An unknown mode changes nothing, not even enabled.
  EXPECT_EQ(err("computer_set", Json{{"enabled", true}, {"mode", "Ask"}}),
            (Json{{"code", "bad_mode"}, {"message", "Unknown mode."}}));
  EXPECT_EQ(ok("computer_status")["enabled"], false);

  Json set = ok("computer_set", Json{{"enabled", true}, {"mode", "ask"}});
  EXPECT_EQ(set["enabled"], true);
  EXPECT_EQ(set["mode"], "ask");
  EXPECT_NE(testing_support::read_file(tmp / "data/computer.json").find("\"mode\": \"ask\""), std::string::npos);

  EXPECT_EQ(err("computer_request", Json{{"kind", "Accessibility"}}),
            (Json{{"code", "bad_kind"}, {"message", "Unknown permission."}}));
  EXPECT_EQ(ok("computer_request", Json{{"kind", "screen_recording"}})["screenRecording"], true);

  EXPECT_EQ(err("computer_open_settings", Json{{"kind", "screen_recording"}}),
            (Json{{"code", "io"}, {"message", "Settings did not open."}}));
  EXPECT_EQ(err("computer_open_settings", Json{{"kind", "x"}})["code"], "io");
  log();
  EXPECT_TRUE(ok("computer_open_settings", Json{{"kind", "accessibility"}}).is_null());
  EXPECT_EQ(log(), (Json::array({Json{{"settings", "accessibility"}}})));
}

TEST_F(SessionIpc, CandidatesAndApprovals) {
  ok("computer_set", Json{{"enabled", true}});
  // The front window belongs to TextEdit.
  Json c = ok("computer_candidates");
  EXPECT_EQ(c["previous"],
            (Json{{"id", "com.apple.TextEdit"}, {"name", "TextEdit"}, {"blocked", nullptr}, {"always", false}}));
  EXPECT_EQ(c["alwaysRunning"], Json::array());

  // Allowed always without a session: saved last, answered null.
  EXPECT_TRUE(
      ok("computer_allow", Json{{"app", {{"id", "com.apple.mail"}, {"name", "Post"}}}, {"always", true}}).is_null());
  ok("computer_allow", Json{{"app", Json::array({"com.apple.Notes", "N"})}, {"always", true}});
  c = ok("computer_candidates");
  ASSERT_EQ(c["alwaysRunning"].size(), 2u);
  // Sorted by lower-cased name: "apple notes" before "Mail"; the platform's names, not the page's.
  EXPECT_EQ(c["alwaysRunning"][0]["name"], "apple notes");
  EXPECT_EQ(c["alwaysRunning"][1],
            (Json{{"id", "com.apple.mail"}, {"name", "Mail"}, {"blocked", nullptr}, {"always", true}}));

  EXPECT_EQ(err("computer_allow", Json{{"app", {{"id", "com.example.gone"}, {"name", "Gone"}}}, {"always", false}}),
            (Json{{"code", "no_app"}, {"message", "That app is not open."}}));
  EXPECT_EQ(
      err("computer_allow", Json{{"app", {{"id", "com.apple.Terminal"}, {"name", "My shell"}}}, {"always", true}}),
      (Json{{"code", "blocked_app"}, {"message", "Talvenmir never uses Terminal."}}));
  Json bad = call("computer_allow", Json{{"app", Json::array({"a"})}, {"always", true}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_NE(bad["error"].get<std::string>().find("struct AppIn with 2 elements"), std::string::npos);

  // A terminal in front is still offered as previous, with its group.
  d.send(Json{{"desktop", {{"scene", [] {
                              Json s = parse(kScene);
                              s["front"] = 103;
                              s["windows"].insert(
                                  s["windows"].begin(),
                                  Json{{"number", 9}, {"pid", 103}, {"x", 0}, {"y", 0}, {"width", 51}, {"height", 51}});
                              return s;
                            }()}}}});
  c = ok("computer_candidates");
  EXPECT_EQ(c["previous"]["id"], "com.apple.Terminal");
  EXPECT_EQ(c["previous"]["blocked"], "terminals");

  Json st = ok("computer_revoke", Json{{"id", "com.apple.mail"}});
  ASSERT_EQ(st["always"].size(), 1u);
  EXPECT_EQ(st["always"][0]["id"], "com.apple.Notes");
  // Revoking an unknown id still answers the status.
  EXPECT_EQ(ok("computer_revoke", Json{{"id", "nope"}})["always"].size(), 1u);
  // Declines without a session change nothing.
  EXPECT_TRUE(ok("computer_decline", Json{{"id", "com.apple.mail"}}).is_null());
}

TEST_F(SessionIpc, BeginErrorsInOrder) {
  EXPECT_EQ(begin(Json::array({{{"id", "com.apple.TextEdit"}, {"name", "T"}}}))["error"],
            (Json{{"code", "off"}, {"message", "Computer control is off in Settings."}}));
  ok("computer_set", Json{{"enabled", true}});
  EXPECT_EQ(begin(Json::array())["error"],
            (Json{{"code", "no_app"}, {"message", "None of the apps for this task is open."}}));
  EXPECT_EQ(begin(Json::array({{{"id", "com.apple.Terminal"}, {"name", "T"}}}))["error"]["code"], "no_app");
  d.send(Json{{"desktop", {{"scene", [] {
                              Json s = parse(kScene);
                              s["permissions"]["screenRecording"] = false;
                              return s;
                            }()}}}});
  EXPECT_EQ(begin(Json::array({{{"id", "com.apple.TextEdit"}, {"name", "T"}}}))["error"],
            (Json{{"code", "permissions"}, {"message", "The accessibility bus is not available: turn on accessibility in Settings, then try again."}}));
  Json refused = parse(kScene);
  refused["faults"] = Json{{"tap", "refuse"}};
  d.send(Json{{"desktop", {{"scene", refused}}}});
  EXPECT_EQ(begin(Json::array({{{"id", "com.apple.TextEdit"}, {"name", "T"}}}))["error"],
            (Json{{"code", "watch"}, {"message", "The system did not let Talvenmir watch for your mouse and keys."}}));
  EXPECT_EQ(ok("computer_status")["running"], false);
}

TEST_F(SessionIpc, ASessionFromBeginToEnd) {
  ok("computer_set", Json{{"enabled", true}});
  log();
  Json shot = begin(Json::array({{{"id", "com.apple.TextEdit"}, {"name", "Text"}},
                                 {{"id", "com.apple.TextEdit"}, {"name", "again"}},
                                 {{"id", "com.apple.Terminal"}, {"name", "T"}},
                                 {{"id", "com.apple.mail"}, {"name", "M"}}}));
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["json"], (Json{{"width", 1280}, {"height", 831}}));
  EXPECT_EQ(ok("computer_status")["running"], true);

  // The bar and the four frame windows were built and placed; the bar on top of display 1.
  Json l = log();
  std::map<std::string, Json> built;
  std::vector<std::string> ops;
  for (const auto& e : l) {
    if (e.contains("window")) built[e["window"]["label"].get<std::string>()] = e["window"];
    if (e.contains("windowOp"))
      ops.push_back(e["windowOp"]["label"].get<std::string>() + ":" + e["windowOp"]["op"].get<std::string>());
  }
  for (const char* label :
       {"computer-bar", "computer-frame-top", "computer-frame-bottom", "computer-frame-left", "computer-frame-right"})
    EXPECT_TRUE(built.count(label)) << label << " in " << l.dump();
  EXPECT_EQ(built["computer-bar"]["url"], "computer/bar.html");
  for (const auto& [label, w] : built) {
    EXPECT_EQ(w["alwaysOnTop"], true) << label;
    EXPECT_EQ(w["focusable"], false) << label;
    EXPECT_EQ(w["focused"], false) << label;
    EXPECT_EQ(w["visible"], false) << label;
    EXPECT_EQ(w["decorations"], false) << label;
  }
  EXPECT_EQ(built["computer-frame-top"]["url"], "computer/frame.html");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "computer-frame-top:ignore_cursor_events"), ops.end()) << l.dump();

  Json state = ok("computer_bar_state", Json::object(), "computer-bar");
  EXPECT_EQ(state["words"], words());
  EXPECT_EQ(state["app"], "TextEdit");
  EXPECT_EQ(state["active"], true);
  // The bar's commands belong to the bar's window.
  EXPECT_EQ(call("computer_bar_state")["ok"], false);

  Json e = ok("computer_events");
  EXPECT_EQ(e, (Json{{"active", true},
                     {"paused", false},
                     {"byUser", false},
                     {"stop", false},
                     {"resumes", 0},
                     {"front", nullptr}}));

  // The user's own click pauses the session.
  user(Json{{"kind", "mouse"}, {"type", 1}, {"x", 500}, {"y", 500}});
  e = events_until([](const Json& x) { return x["paused"] == true; });
  EXPECT_EQ(e["paused"], true);
  EXPECT_EQ(e["byUser"], true);

  ok("computer_bar", Json{{"action", "give_back"}}, "computer-bar");
  e = ok("computer_events");
  EXPECT_EQ(e["paused"], false);
  EXPECT_EQ(e["byUser"], false);
  EXPECT_EQ(e["resumes"], 1);
  EXPECT_EQ(call("computer_bar", Json{{"action", "Stop"}}, "computer-bar")["error"],
            (Json{{"code", "bad_action"}, {"message", "Unknown action."}}));
  ok("computer_control", Json{{"action", "take_over"}});
  ok("computer_control", Json{{"action", "take_over"}});
  ok("computer_control", Json{{"action", "give_back"}});
  EXPECT_EQ(ok("computer_events")["resumes"], 2);

  // Escape twice 1,501 ms apart: no stop; then 1,500 ms apart: stop.
  user(Json{{"kind", "key"}, {"type", 10}, {"keyCode", 53}});
  events_until([](const Json& x) { return x["paused"] == true; });
  advance(1501);
  user(Json{{"kind", "key"}, {"type", 10}, {"keyCode", 53}});
  // A marker key after the second Escape shows the watch has handled it.
  user(Json{{"kind", "key"}, {"type", 10}, {"keyCode", 0}, {"text", "a"}});
  for (int i = 0; i < 100 && d.send(Json{{"desktop", {{"user", Json::array()}}}})["queued"] != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ok("computer_events")["stop"], false);
  advance(1500);
  user(Json{{"kind", "key"}, {"type", 10}, {"keyCode", 53}});
  e = events_until([](const Json& x) { return x["stop"] == true; });
  EXPECT_EQ(e["stop"], true);

  // A blocked app in front pauses without byUser and is reported with its group.
  ok("computer_bar", Json{{"action", "give_back"}}, "computer-bar");
  d.send(Json{{"desktop", {{"scene", [] {
                              Json s = parse(kScene);
                              s["front"] = 103;
                              return s;
                            }()}}}});
  e = ok("computer_events");
  EXPECT_EQ(e["paused"], true);
  EXPECT_EQ(e["byUser"], false);
  EXPECT_EQ(e["front"]["blocked"], "terminals");

  log();
  EXPECT_TRUE(ok("computer_end").is_null());
  EXPECT_EQ(ok("computer_status")["running"], false);
  std::vector<std::string> closed;
  for (const auto& x : log())
    if (x.contains("windowOp") && x["windowOp"]["op"] == "close") closed.push_back(x["windowOp"]["label"]);
  EXPECT_EQ(closed, (std::vector<std::string>{"computer-bar", "computer-frame-top", "computer-frame-bottom",
                                              "computer-frame-left", "computer-frame-right"}));
  EXPECT_EQ(ok("computer_events"), (Json{{"active", false},
                                         {"paused", false},
                                         {"byUser", false},
                                         {"stop", false},
                                         {"resumes", 0},
                                         {"front", nullptr}}));
  // Without a session every bar action is accepted silently.
  EXPECT_TRUE(ok("computer_bar", Json{{"action", " stop"}}, "computer-bar").is_null());
  Json after = ok("computer_bar_state", Json::object(), "computer-bar");
  EXPECT_EQ(after["words"], words());
  EXPECT_TRUE(after["app"].is_null());
}

TEST_F(SessionIpc, TurningComputerUseOffAsksTheSessionToStop) {
  ok("computer_set", Json{{"enabled", true}});
  ASSERT_EQ(begin(Json::array({{{"id", "com.apple.mail"}, {"name", "M"}}}))["ok"], true);
  EXPECT_EQ(ok("computer_set", Json{{"enabled", false}})["running"], true);
  EXPECT_EQ(ok("computer_events")["stop"], true);
  EXPECT_EQ(err("computer_restart"), (Json{{"code", "busy"}, {"message", "A task is using the computer."}}));
  ok("computer_end");
}

}  // namespace

namespace {

const char* kActScene = R"({
  "displays": [{"id": 1, "x": 0, "y": 0, "width": 1280, "height": 800}],
  "apps": [{"pid": 100, "id": "eu.talvenmir.desktop", "name": "Talvenmir"},
           {"pid": 101, "id": "com.apple.TextEdit", "name": "TextEdit"},
           {"pid": 103, "id": "com.apple.Terminal", "name": "Terminal"}],
  "ownPid": 100,
  "front": 101,
  "windows": [{"number": 7, "pid": 101, "title": "Notes", "x": 100, "y": 100, "width": 400, "height": 300, "color": "#ff0000"},
              {"number": 10, "pid": 103, "title": "sh", "x": 600, "y": 450, "width": 300, "height": 300}],
  "elements": [
    {"name": "win7", "pid": 101, "window": 7, "role": "AXWindow", "title": "Notes",
     "bounds": {"x": 100, "y": 100, "width": 400, "height": 300}, "children": ["field", "send", "bold"]},
    {"name": "field", "pid": 101, "window": 7, "role": "AXTextField", "value": "hello", "focused": true,
     "bounds": {"x": 110, "y": 110, "width": 200, "height": 24}},
    {"name": "send", "pid": 101, "window": 7, "role": "AXButton", "title": "Send",
     "bounds": {"x": 110, "y": 300, "width": 80, "height": 30}},
    {"name": "bold", "pid": 101, "window": 7, "role": "AXButton", "title": "Bold",
     "bounds": {"x": 110, "y": 260, "width": 80, "height": 30}}
  ],
  "permissions": {"accessibility": true, "screenRecording": true},
  "now": 1000
})";

class ActIpc : public SessionIpc {
 protected:
  ActIpc() {
    d.send(Json{{"desktop", {{"scene", parse(kActScene)}}}});
    ok("computer_set", Json{{"enabled", true}});
    EXPECT_EQ(begin(Json::array({{{"id", "com.apple.TextEdit"}, {"name", "TextEdit"}}}))["ok"], true);
    posted();
  }
  Json act(const std::string& call_id, const std::string& name, const std::string& arguments,
           const std::optional<std::string>& approval = std::nullopt) {
    Json args{{"callId", call_id}, {"name", name}, {"arguments", arguments}, {"ask", false}};
    if (approval) args["approval"] = *approval;
    return call("computer_act", args);
  }
  Json posted() { return d.send(Json{{"desktop", {{"posted", true}}}})["posted"]; }
  // The scene of this fixture with the faults given.
  void with_faults(const Json& faults, const std::function<void(Json&)>& change = nullptr) {
    Json scene = parse(kActScene);
    scene["faults"] = faults;
    if (change) change(scene);
    ASSERT_EQ(d.send(Json{{"desktop", {{"scene", scene}}}})["ok"], true);
  }
  // The desktop's virtual clock.
  std::uint64_t now() { return d.send(Json{{"desktop", {{"advance", 0}}}})["now"].get<std::uint64_t>(); }
  // An act call with how long it took on the desktop's clock.
  std::pair<Json, std::uint64_t> timed_act(const std::string& call_id, const std::string& name,
                                           const std::string& arguments,
                                           const std::optional<std::string>& approval = std::nullopt) {
    const std::uint64_t start = now();
    Json a = act(call_id, name, arguments, approval);
    EXPECT_EQ(a["ok"], true) << a.dump();
    return {a["json"], now() - start};
  }
  static std::uint64_t call_time(const std::string& name, const std::string& arguments) {
    auto action = computer::actions::parse_action(name, arguments, 1280, 800);
    EXPECT_TRUE(action) << name;
    return static_cast<std::uint64_t>(
        (computer::actions::kActTime +
         computer::actions::requested_pauses(action ? *action : computer::actions::ComputerAction{}))
            .count());
  }
};

const std::string kBold = R"({"coordinate": [150, 275]})";

TEST_F(ActIpc, LookActAndRefuse) {
  Json shot = act("c1", "screenshot", "{}");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  std::vector<std::string> keys;
  for (auto it = shot["json"].begin(); it != shot["json"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "code", "content", "actionClass", "app", "image", "label",
                                            "typed", "logKind", "token"}));
  EXPECT_EQ(shot["json"]["status"], "ok");
  EXPECT_EQ(shot["json"]["actionClass"], "look");
  EXPECT_EQ(shot["json"]["content"],
            "Done. The screenshot shows only the apps allowed for this task (TextEdit); everything else is blank.");
  EXPECT_TRUE(shot["json"]["image"].is_string());
  EXPECT_TRUE(posted().empty());

  // A plain button: level 1, run at once; the click is read back with our tag.
  Json click = act("c2", "left_click", R"({"coordinate": [150, 275]})");
  EXPECT_EQ(click["json"]["status"], "ok") << click.dump();
  EXPECT_EQ(click["json"]["actionClass"], "act");
  EXPECT_EQ(click["json"]["logKind"], "click");
  Json events = posted();
  ASSERT_FALSE(events.empty());
  int downs = 0;
  for (const auto& e : events) {
    EXPECT_NE(e["tag"], 0);
    if (e["type"] == 1) {
      ++downs;
      EXPECT_EQ(e["x"], 150.0);
      EXPECT_EQ(e["y"], 275.0);
    }
  }
  EXPECT_EQ(downs, 1);
  // Our own input never pauses the session.
  EXPECT_EQ(ok("computer_events")["paused"], false);

  // Typing into the focused field.
  Json typed = act("c3", "type", R"({"text": "abc"})");
  EXPECT_EQ(typed["json"]["status"], "ok") << typed.dump();
  EXPECT_EQ(typed["json"]["typed"], 3);
  EXPECT_FALSE(posted().empty());

  // A click on a blocked app's window: refused, nothing posted.
  Json refused = act("c4", "left_click", R"({"coordinate": [700, 500]})");
  EXPECT_EQ(refused["json"]["status"], "refused") << refused.dump();
  EXPECT_TRUE(refused["json"]["image"].is_null());
  EXPECT_TRUE(posted().empty());

  // A parse error: nothing done, nothing posted.
  Json bad = act("c5", "left_click", R"({"coordinate": [1280, 10]})");
  EXPECT_EQ(bad["json"]["status"], "error");
  EXPECT_EQ(bad["json"]["code"], "bad_call");
  EXPECT_TRUE(posted().empty());

  // The user's input pauses: every action is refused until give_back.
  user(Json{{"kind", "mouse"}, {"type", 5}, {"x", 1}, {"y", 1}});
  events_until([](const Json& x) { return x["paused"] == true; });
  Json paused = act("c6", "left_click", R"({"coordinate": [150, 275]})");
  EXPECT_EQ(paused["json"]["status"], "refused");
  EXPECT_TRUE(posted().empty());

  ok("computer_end");
  EXPECT_EQ(act("c7", "screenshot", "{}")["error"],
            (Json{{"code", "not_running"}, {"message", "No task is using the computer."}}));
}

// An app that answers every read in 60 ms: a type call ends by its own time and tells the page how
// far it got, which the page tells from a whole type by its status and typed count.
TEST_F(ActIpc, ASlowAppEndsATypeCallByItsTimeWithWhatWasTyped) {
  Json scene = parse(kActScene);
  scene["faults"] = Json{{"slow", 60}};
  ASSERT_EQ(d.send(Json{{"desktop", {{"scene", scene}}}})["ok"], true);
  const std::string text(2000, 'x');
  Json r = act("c1", "type", Json{{"text", text}}.dump());
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& a = r["json"];
  EXPECT_EQ(a["status"], "refused");
  EXPECT_EQ(a["code"], "unverifiable");
  ASSERT_TRUE(a["typed"].is_number_unsigned()) << a.dump();
  const auto typed = a["typed"].get<std::uint64_t>();
  EXPECT_GT(typed, 0u);
  EXPECT_LT(typed, 2000u);
  EXPECT_EQ(a["content"], std::string(computer::msg::kTooSlow) + " " + std::to_string(typed) +
                              " of 2000 characters went through before it stopped.");
  EXPECT_TRUE(a["image"].is_null());
  std::uint64_t sent = 0;
  for (const auto& e : posted())
    if (e["kind"] == "text" && e["type"] == 10) sent += e["text"].get<std::string>().size();
  EXPECT_EQ(sent, typed);
}

// Reads that come later than they may take: the menu bar's walk (400 ms against its 300), the
// focused element's role (700 ms against 500), and on a loaded machine every read (400 ms). Each
// is asked again, with more time, within the call's: the actions run, and within their time.
TEST_F(ActIpc, ASlowReadIsAskedAgainAndTheActionRuns) {
  const Json late_bar{{"ax", Json::array({{{"element", "app:101"}, {"attribute", "AXMenuBar"}, {"late", 400}}})}};
  const Json late_role{{"ax", Json::array({{{"element", "field"}, {"attribute", "AXRole"}, {"late", 700}}})}};
  struct Case {
    Json faults;
    std::string name, args;
  };
  for (const Case& c : std::vector<Case>{{late_bar, "left_click", kBold},
                                         {late_bar, "key", R"({"text": "a"})"},
                                         {late_bar, "type", R"({"text": "xy"})"},
                                         {late_role, "key", R"({"text": "a"})"},
                                         {late_role, "type", R"({"text": "xy"})"},
                                         {Json{{"slow", 400}}, "left_click", kBold}}) {
    SCOPED_TRACE(c.faults.dump() + " " + c.name);
    with_faults(c.faults);
    auto [a, took] = timed_act("c-" + c.name, c.name, c.args);
    EXPECT_EQ(a["status"], "ok") << a.dump();
    EXPECT_FALSE(posted().empty());
    EXPECT_LE(took, call_time(c.name, c.args));
  }
}

// A menu bar that never answers: asked again until the call's time for reads is up, then the
// action is refused, saying the app was too slow; nothing is posted, and the call ends in its time.
// A look is not refused for it, and does not wait for it.
TEST_F(ActIpc, AReadThatNeverAnswersRefusesActingWithinTheCallsTime) {
  with_faults(Json{{"ax", Json::array({{{"element", "app:101"}, {"attribute", "AXMenuBar"}, {"timeout", true}}})}});
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"left_click", kBold}, {"key", R"({"text": "a"})"}, {"type", R"({"text": "xy"})"}}) {
    auto [a, took] = timed_act("c-" + name, name, args);
    EXPECT_EQ(a["status"], "refused") << name;
    EXPECT_EQ(a["code"], "unverifiable") << name;
    EXPECT_EQ(a["content"], std::string(computer::msg::kTooSlow) + " Nothing was done.") << name;
    EXPECT_TRUE(posted().empty()) << name;
    EXPECT_GE(took, static_cast<std::uint64_t>(computer::actions::kActTime.count()) - 1000) << name;
    EXPECT_LE(took, call_time(name, args)) << name;
  }
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"screenshot", "{}"}, {"cursor_position", "{}"}, {"zoom", R"({"region": [0, 0, 640, 400]})"}}) {
    auto [a, took] = timed_act("c-" + name, name, args);
    EXPECT_EQ(a["status"], "ok") << name << ": " << a.dump();
    EXPECT_TRUE(a["image"].is_string()) << name;
    EXPECT_TRUE(posted().empty()) << name;
    EXPECT_LT(took, 1000u) << name;
  }
}

// A menu item that has the keyboard focus ("Delete all"), in a menu no window says is one: its
// role comes late. Neither Space nor the item's letter goes out, whether the role comes on a
// second ask or never.
TEST_F(ActIpc, KeysOnAFocusedMenuItemWhoseRoleComesLatePostNothing) {
  const auto on_item = [](Json& scene) {
    for (auto& e : scene["elements"]) e.erase("focused");
    scene["elements"].push_back(Json{{"name", "item"},
                                     {"pid", 101},
                                     {"window", 7},
                                     {"role", "AXMenuItem"},
                                     {"title", "Delete all"},
                                     {"focused", true},
                                     {"bounds", {{"x", 150}, {"y", 200}, {"width", 100}, {"height", 20}}}});
  };
  // Every read takes 600 ms: the role's read (500 ms) comes on its second ask.
  with_faults(Json{{"slow", 600}}, on_item);
  for (const char* keys : {"space", "d"}) {
    const Json a = timed_act(std::string("late-") + keys, "key", Json{{"text", keys}}.dump()).first;
    EXPECT_EQ(a["status"], "refused") << keys;
    EXPECT_EQ(a["code"], "no_menus") << keys;
    EXPECT_EQ(a["content"], computer::msg::kOpenMenuMessage) << keys;
    EXPECT_TRUE(posted().empty()) << keys;
  }
  // The role never comes.
  with_faults(Json{{"ax", Json::array({{{"element", "item"}, {"attribute", "AXRole"}, {"timeout", true}}})}}, on_item);
  for (const char* keys : {"space", "d"}) {
    auto [a, took] = timed_act(std::string("never-") + keys, "key", Json{{"text", keys}}.dump());
    EXPECT_EQ(a["status"], "refused") << keys;
    EXPECT_EQ(a["code"], "unverifiable") << keys;
    EXPECT_TRUE(posted().empty()) << keys;
    EXPECT_LE(took, call_time("key", Json{{"text", keys}}.dump())) << keys;
  }
}

// An app that offers no accessibility at all (on X11, one not on the accessibility bus) stays as
// usable as before: nothing of it can be read, so no read of it came late. Its clicks are asked
// and then run; where its keys would go cannot be told. An app that is on the bus but could not
// be read is refused.
TEST_F(ActIpc, AnAppWithoutAccessibilityKeepsWorking) {
  const Json off_bus{
      {"ax", Json::array({{{"element", "system"}, {"attribute", "AXFocusedApplication"}, {"code", -25208}},
                          {{"element", "system"}, {"attribute", "AXFocusedUIElement"}, {"code", -25208}},
                          {{"element", "app:101"}, {"attribute", "AXMenuBar"}, {"code", -25208}}})},
      {"hit", {{"code", -25208}}}};
  with_faults(off_bus);
  EXPECT_EQ(timed_act("s", "screenshot", "{}").first["status"], "ok");
  const Json asked = timed_act("c1", "left_click", kBold).first;
  EXPECT_EQ(asked["status"], "needs_approval") << asked.dump();
  EXPECT_EQ(asked["actionClass"], "consequential");
  EXPECT_TRUE(posted().empty());
  const Json done = timed_act("c1", "left_click", kBold, asked["token"].get<std::string>()).first;
  EXPECT_EQ(done["status"], "ok") << done.dump();
  EXPECT_FALSE(posted().empty());
  const Json key = timed_act("k", "key", R"({"text": "a"})").first;
  EXPECT_EQ(key["code"], "no_focus") << key.dump();
  EXPECT_TRUE(posted().empty());

  // On the bus, but its focus could not be read: a menu may have it.
  with_faults(
      Json{{"ax", Json::array({{{"element", "system"}, {"attribute", "AXFocusedApplication"}, {"code", -25204}}})}});
  const Json unread = timed_act("c2", "left_click", kBold).first;
  EXPECT_EQ(unread["code"], "no_menus") << unread.dump();
  EXPECT_EQ(unread["content"], computer::msg::kMenuUnknownMessage);
  EXPECT_TRUE(posted().empty());
}

TEST_F(ActIpc, AConsequentialClickWaitsForItsOwnApproval) {
  const std::string send = R"({"coordinate": [150, 315]})";
  auto ask_for = [&](const std::string& call_id) {
    Json a = act(call_id, "left_click", send);
    EXPECT_EQ(a["json"]["status"], "needs_approval") << a.dump();
    EXPECT_EQ(a["json"]["actionClass"], "consequential");
    EXPECT_EQ(a["json"]["label"], "Send");
    EXPECT_EQ(a["json"]["content"], "");
    EXPECT_TRUE(posted().empty());
    return a["json"]["token"].get<std::string>();
  };
  const Json stale{{"status", "refused"}, {"code", "approval_stale"}};
  auto is_stale = [&](const Json& a) {
    EXPECT_EQ(a["json"]["status"], "refused") << a.dump();
    EXPECT_EQ(a["json"]["code"], "approval_stale") << a.dump();
    EXPECT_TRUE(posted().empty());
  };

  std::string token = ask_for("s1");
  EXPECT_EQ(token.size(), 32u);
  is_stale(act("other", "left_click", send, token));  // another callId
  is_stale(act("s1", "left_click", send, token));     // the token was taken by the try before

  token = ask_for("s2");
  is_stale(act("s2", "left_click", R"({"coordinate": [150, 316]})", token));  // one changed byte

  token = ask_for("s3");
  Json done = act("s3", "left_click", send, token);
  EXPECT_EQ(done["json"]["status"], "ok") << done.dump();
  EXPECT_FALSE(posted().empty());
  is_stale(act("s3", "left_click", send, token));  // used once only
}

}  // namespace
