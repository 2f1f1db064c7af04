// The headless driver's desktop control lines: a scene set through the driver and the platform's
// view of it read back; the lines' readers on their own.
#include <gtest/gtest.h>

#include <map>

#include "computer/ops/ops.h"
#include "computer/sim/control.h"
#include "support/accessibility_print.h"
#include "support/fixtures.h"

namespace {

using jsonx::Json;

Json parse(const std::string& text) { return *jsonx::parse_record(text); }

const char* kScene = R"({
  "displays": [{"id": 1, "x": 0, "y": 0, "width": 1280, "height": 800}],
  "apps": [{"pid": 100, "id": "eu.talvenmir.desktop", "name": "Talvenmir"},
           {"pid": 101, "id": "com.apple.TextEdit", "name": "TextEdit"},
           {"pid": 102, "id": "com.apple.mail", "name": "Mail"}],
  "ownPid": 100,
  "front": 101,
  "windows": [{"number": 9, "pid": 100, "title": "bar", "layer": 3, "x": 360, "y": 34, "width": 560, "height": 46},
              {"number": 7, "pid": 101, "title": "Notes", "x": 100, "y": 100, "width": 400, "height": 300, "color": "#ff0000"},
              {"number": 8, "pid": 102, "title": "Inbox", "x": 300, "y": 200, "width": 400, "height": 300, "alpha": 1}],
  "elements": [
    {"name": "w7", "pid": 101, "window": 7, "role": "AXWindow", "title": "Notes",
     "bounds": {"x": 100, "y": 100, "width": 400, "height": 300}, "children": ["pw", "ok"], "defaultButton": "ok"},
    {"name": "pw", "pid": 101, "window": 7, "role": "AXSecureTextField", "value": "hunter22", "selection": [0, 8],
     "bounds": {"x": 110, "y": 110, "width": 200, "height": 20}, "focused": true},
    {"name": "ok", "pid": 101, "window": 7, "role": "AXButton", "title": "Save",
     "bounds": {"x": 400, "y": 360, "width": 60, "height": 20}}
  ],
  "pointer": {"x": 10, "y": 20},
  "clipboard": {"text": "4111", "count": 12, "types": ["public.utf8-plain-text", "org.nspasteboard.ConcealedType"]},
  "locked": false,
  "permissions": {"accessibility": true, "screenRecording": false},
  "clock": "virtual",
  "now": 1000,
  "chords": [{"pid": 101, "modifiers": 1, "key": 48, "do": "raise", "app": 102}],
  "faults": {"ax": [{"element": "ok", "attribute": "AXDescription", "code": -25204}], "posts": [3]}
})";

TEST(DesktopLines, ASceneSetThroughTheDriverIsWhatThePlatformSees) {
  testing_support::TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  Json set = d.send(Json{{"id", 1}, {"desktop", {{"scene", parse(kScene)}}}});
  EXPECT_EQ(set, (Json{{"id", 1}, {"ok", true}}));

  Json view = d.send(Json{{"id", 2}, {"desktop", {{"view", {{"x", 420}, {"y", 365}}}}}})["view"];
  EXPECT_EQ(view["front"], (Json{{"id", "com.apple.TextEdit"}, {"name", "TextEdit"}}));
  ASSERT_EQ(view["windows"].size(), 3u);
  EXPECT_EQ(view["windows"][1]["owner"], "TextEdit");
  EXPECT_EQ(view["target"]["kind"], "app");
  EXPECT_EQ(view["target"]["app"]["id"], "com.apple.TextEdit");
  EXPECT_EQ(view["windowAt"], 7);
  EXPECT_EQ(view["element"]["role"], "AXButton");
  EXPECT_EQ(view["element"]["label"], "Save");
  // The secure field has the focus: no value, no selection, no label.
  EXPECT_EQ(view["focus"]["role"], "AXSecureTextField");
  EXPECT_TRUE(view["focus"]["value"].is_null());
  EXPECT_TRUE(view["focus"]["selection"].is_null());
  EXPECT_TRUE(view["focus"]["label"].is_null());
  EXPECT_EQ(view["focus"]["defaultButton"], "Save");
  EXPECT_EQ(view["clipboard"], (Json{{"text", "4111"}, {"count", 12}, {"concealed", true}}));
  EXPECT_EQ(view["locked"], false);
  EXPECT_EQ(view["pointer"], (Json{{"x", 10.0}, {"y", 20.0}}));

  // The read log proves the secure field's value was never asked for.
  Json reads = d.send(Json{{"desktop", {{"reads", true}}}})["reads"];
  ASSERT_FALSE(reads.empty());
  for (const auto& r : reads) {
    if (r["element"] == "pw") {
      EXPECT_NE(r["attribute"], "AXValue");
    }
  }
  EXPECT_TRUE(d.send(Json{{"desktop", {{"reads", true}}}})["reads"].empty());

  // Our own window at a point answers "own"; outside every window "nothing".
  EXPECT_EQ(d.send(Json{{"desktop", {{"view", {{"x", 400}, {"y", 50}}}}}})["view"]["target"]["kind"], "own");
  EXPECT_EQ(d.send(Json{{"desktop", {{"view", {{"x", 1200}, {"y", 700}}}}}})["view"]["target"]["kind"], "nothing");

  // The user's own input moves the desktop and waits for a session's watch.
  Json user = d.send(Json{{"desktop",
                           {{"user", Json::array({{{"kind", "mouse"}, {"type", 1}, {"x", 600}, {"y", 450}},
                                                  {{"kind", "key"}, {"keyCode", 53}}})}}}});
  EXPECT_EQ(user, (Json{{"ok", true}, {"queued", 2}}));
  view = d.send(Json{{"desktop", {{"view", true}}}})["view"];
  EXPECT_EQ(view["front"]["id"], "com.apple.mail");
  EXPECT_EQ(view["pointer"], (Json{{"x", 600.0}, {"y", 450.0}}));
  EXPECT_FALSE(view.contains("target"));
  // Nothing was posted by the program itself.
  EXPECT_EQ(d.send(Json{{"desktop", {{"posted", true}}}}), (Json{{"posted", Json::array()}}));

  EXPECT_EQ(d.send(Json{{"desktop", {{"advance", 250}}}}), (Json{{"ok", true}, {"now", 1250}}));
  EXPECT_EQ(d.finish(), 0);
}

TEST(DesktopLines, BadLinesGetAnErrorLineAndChangeNothing) {
  testing_support::TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  ASSERT_EQ(d.send(Json{{"desktop", {{"scene", parse(kScene)}}}})["ok"], true);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":5,"desktop":[]})", "desktop takes one of scene, posted, reads, user, advance, view"},
      {R"({"id":5,"desktop":{}})", "desktop takes one of scene, posted, reads, user, advance, view"},
      {R"({"id":5,"desktop":{"scene":{},"posted":true}})",
       "desktop takes one of scene, posted, reads, user, advance, view"},
      {R"({"id":5,"desktop":{"teleport":1}})", "desktop takes one of scene, posted, reads, user, advance, view"},
      {R"({"id":5,"desktop":{"posted":1}})", "posted takes true"},
      {R"({"id":5,"desktop":{"scene":[]}})", "scene must be an object"},
      {R"({"id":5,"desktop":{"scene":{"windws":[]}}})", "scene has an unknown key \"windws\""},
      {R"({"id":5,"desktop":{"scene":{"windows":[{"number":1,"pid":1,"x":0,"y":0,"width":"9","height":1}]}}})",
       "scene.windows[0].width must be a number"},
      {R"({"id":5,"desktop":{"scene":{"windows":[{"number":-1,"pid":1,"x":0,"y":0,"width":9,"height":1}]}}})",
       "scene.windows[0].number is out of range"},
      {R"({"id":5,"desktop":{"scene":{"windows":[{"number":1,"pid":1,"x":0,"y":0,"width":9,"height":1,"color":"red"}]}}})",
       "scene.windows[0].color must be a colour \"#rrggbb\""},
      {R"({"id":5,"desktop":{"scene":{"apps":[{"pid":2.5}]}}})", "scene.apps[0].pid must be a whole number"},
      {R"({"id":5,"desktop":{"scene":{"elements":[{"name":"system","pid":1}]}}})",
       "scene.elements[0].name is reserved"},
      {R"({"id":5,"desktop":{"scene":{"elements":[{"name":"e","pid":1,"selection":[1]}]}}})",
       "scene.elements[0].selection must be [location, length]"},
      {R"({"id":5,"desktop":{"scene":{"elements":[{"name":"a","pid":1,"children":["a"]}]}}})",
       "scene.elements[0].children lead back to \"a\": the element tree has a cycle"},
      {R"({"id":5,"desktop":{"scene":{"elements":[{"name":"r","pid":1,"children":["x","a"]},)"
       R"({"name":"a","pid":1,"children":["b"]},{"name":"b","pid":1,"children":["a"]}]}}})",
       "scene.elements[2].children lead back to \"a\": the element tree has a cycle"},
      {R"({"id":5,"desktop":{"scene":{"chords":[{"key":1,"do":"explode"}]}}})",
       "scene.chords[0].do must be one of copy, cut, paste, quit, menu, raise"},
      {R"({"id":5,"desktop":{"scene":{"chords":[{"key":1,"do":"raise"}]}}})",
       "scene.chords[0] needs \"app\" (a pid) to raise"},
      {R"({"id":5,"desktop":{"scene":{"faults":{"ax":[{"element":"e","attribute":"AXValue"}]}}}})",
       "scene.faults.ax[0] needs \"code\", \"timeout\": true or \"late\""},
      {R"({"id":5,"desktop":{"scene":{"clock":"fast"}}})", "scene.clock must be \"virtual\" or \"real\""},
      {R"({"id":5,"desktop":{"scene":{"profile":"amiga"}}})", "scene.profile must be \"scene\" or \"linux\""},
      {R"({"id":5,"desktop":{"scene":{"displays":[{"id":1,"x":0,"y":0,"width":10,"height":10,"scale":0}]}}})",
       "scene.displays[0].scale must be above 0"},
      {R"({"id":5,"desktop":{"user":[{"kind":"key","keyCode":0},{"kind":"telepathy"}]}})",
       "user.kind must be one of mouse, key, text, scroll"},
      {R"({"id":5,"desktop":{"user":{"kind":"mouse","x":"1"}}})", "user.x must be a number"},
      {R"({"id":5,"desktop":{"advance":-1}})", "advance takes a whole number of milliseconds"},
      {R"({"id":5,"desktop":{"view":{"x":1}}})", "view needs \"x\" and \"y\""},
  };
  for (const auto& [line, why] : cases) {
    EXPECT_EQ(d.send_text(line), (Json{{"id", 5}, {"ok", false}, {"error", why}})) << line;
  }
  // The scene set first is still there, and no user input was delivered by the refused list.
  Json view = d.send(Json{{"desktop", {{"view", true}}}})["view"];
  EXPECT_EQ(view["front"]["id"], "com.apple.TextEdit");
  EXPECT_EQ(view["pointer"], (Json{{"x", 10.0}, {"y", 20.0}}));
  EXPECT_EQ(d.send(Json{{"desktop", {{"user", {{"kind", "key"}}}}}})["queued"], 1);
  EXPECT_EQ(d.finish(), 0);
}

TEST(DesktopLines, SceneReaderKeepsEveryPart) {
  auto scene = computer::sim::scene_from_json(parse(kScene));
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_EQ(scene->own_pid, 100);
  ASSERT_EQ(scene->windows.size(), 3u);
  EXPECT_EQ(scene->windows[1].color, (computer::sim::Rgb{255, 0, 0}));
  EXPECT_EQ(scene->windows[2].alpha, 1.0);
  EXPECT_EQ(scene->element("pw")->selection, (computer::platform::TextRange{0, 8}));
  EXPECT_EQ(scene->element("w7")->default_button, "ok");
  EXPECT_EQ(scene->clipboard.change_count, 12);
  EXPECT_EQ(scene->permissions, (computer::platform::Permissions{true, false}));
  ASSERT_EQ(scene->chords.size(), 1u);
  EXPECT_EQ(scene->chords[0].action, computer::sim::Reaction::Raise);
  EXPECT_EQ(scene->chords[0].other, 102);
  EXPECT_EQ(scene->failing_posts, (std::set<std::uint64_t>{3}));
  // The fault's -25204 is the read that cannot complete.
  EXPECT_EQ(scene->read_faults.at({"ok", computer::sim::Question::Description}).failure,
            computer::platform::ReadFailure::Unanswered);
  // Judged by the scene profile unless the scene asks for the Linux one.
  EXPECT_EQ(scene->profile, &computer::profile::scene_profile());
  EXPECT_EQ(computer::sim::scene_from_json(parse(R"({"profile":"linux"})"))->profile,
            &computer::profile::linux_profile());
}

// The lock forms: null (no session record: cannot tell), true and false, and the record's two
// keys; each is the desktop's answer the platform's lock test reads, and its verdict.
TEST(DesktopLines, LockFormsAreTheDesktopsAnswer) {
  struct Case {
    const char* locked;
    std::optional<bool> desktop;
  };
  const Case cases[] = {
      {"null", std::nullopt},
      {"true", true},
      {"false", false},
      {R"({"screenLocked":true,"onConsole":true})", true},
      {R"({"screenLocked":false,"onConsole":false})", true},  // not on the console
      {R"({"onConsole":false})", true},
      {R"({})", false},  // the console key missing
      {R"({"screenLocked":null,"onConsole":null})", false},
      {R"({"screenLocked":false,"onConsole":true})", false},
      {R"({"onConsole":true})", false},
  };
  for (const auto& c : cases) {
    auto scene = computer::sim::scene_from_json(parse(std::string(R"({"locked":)") + c.locked + "}"));
    ASSERT_TRUE(scene) << c.locked << ": " << scene.error();
    EXPECT_EQ(scene->locked, c.desktop) << c.locked;
    computer::sim::VirtualClock clock;
    computer::sim::SimDesktop desk(*scene, clock);
    EXPECT_EQ(computer::ops::screen_locked(desk), c.desktop.value_or(true)) << c.locked;
  }
  EXPECT_EQ(computer::sim::scene_from_json(parse(R"({})"))->locked, false);  // no key: unlocked
}

// A window's layer and owner name are its kind: the desktop's own when its owner, given or its
// app's name, is the window server; the kind comes back in the view as its usual layer.
TEST(DesktopLines, WindowLayersAndOwnersAreKinds) {
  using computer::platform::WindowKind;
  struct Case {
    const char* window;  // the window's keys beyond its number and place
    WindowKind kind;
    std::int64_t view_layer;
    const char* view_owner;
  };
  const Case cases[] = {
      {R"("pid":101,"layer":0)", WindowKind::Normal, 0, "Ed"},
      {R"("pid":101)", WindowKind::Normal, 0, "Ed"},
      {R"("pid":101,"layer":101)", WindowKind::Menu, 101, "Ed"},
      {R"("pid":101,"layer":3)", WindowKind::Floating, 3, "Ed"},
      {R"("pid":101,"layer":24)", WindowKind::Floating, 3, "Ed"},  // an app's window at the menu bar's layer
      {R"("pid":101,"layer":1000)", WindowKind::Floating, 3, "Ed"},
      {R"("pid":101,"layer":-20)", WindowKind::Lowered, -1, "Ed"},
      {R"("pid":101,"layer":24,"owner":"Window Server")", WindowKind::Panel, 24, "Window Server"},
      {R"("pid":101,"layer":26,"owner":"Window Server")", WindowKind::SystemOverlay, 26, "Window Server"},
      {R"("pid":101,"layer":500,"owner":"Window Server")", WindowKind::SystemOverlay, 26, "Window Server"},
      {R"("pid":101,"layer":25,"owner":"Window Server")", WindowKind::System, 25, "Window Server"},
      {R"("pid":101,"layer":-3,"owner":"Window Server")", WindowKind::System, 25, "Window Server"},
      {R"("pid":50,"layer":24)", WindowKind::Panel, 24, "Window Server"},  // its app's name is the owner
      {R"("pid":50,"layer":30)", WindowKind::SystemOverlay, 26, "Window Server"},
      {R"("pid":50,"layer":24,"owner":"Dock")", WindowKind::Floating, 3, "Dock"},
      {R"("pid":101,"layer":24,"owner":"window server")", WindowKind::Floating, 3, "window server"},
      {R"("pid":7,"layer":24)", WindowKind::Floating, 3, ""},  // no app: no owner
  };
  testing_support::TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  for (const auto& c : cases) {
    const std::string window = std::string("{") + c.window + R"(,"number":5,"x":0,"y":0,"width":10,"height":10})";
    const Json scene_json = parse(R"({"apps":[{"pid":50,"name":"Window Server"},{"pid":101,"id":"a.b","name":"Ed"}],)"
                                  R"("windows":[)" +
                                  window + "]}");
    auto scene = computer::sim::scene_from_json(scene_json);
    ASSERT_TRUE(scene) << window << ": " << scene.error();
    ASSERT_EQ(scene->windows.size(), 1u);
    EXPECT_EQ(scene->windows[0].kind, c.kind) << window;

    ASSERT_EQ(d.send(Json{{"desktop", {{"scene", scene_json}}}})["ok"], true) << window;
    const Json view = d.send(Json{{"desktop", {{"view", true}}}})["view"];
    ASSERT_EQ(view["windows"].size(), 1u) << window;
    EXPECT_EQ(view["windows"][0]["layer"], c.view_layer) << window;
    EXPECT_EQ(view["windows"][0]["owner"], c.view_owner) << window;
  }
  EXPECT_EQ(d.finish(), 0);
}

// A chord's menu window is a menu unless it says otherwise.
TEST(DesktopLines, AChordsMenuWindowIsAMenu) {
  auto scene = computer::sim::scene_from_json(parse(R"({"chords":[
      {"key":1,"do":"menu","menu":{"number":1,"pid":1,"x":0,"y":0,"width":5,"height":5}},
      {"key":2,"do":"menu","menu":{"number":2,"pid":1,"layer":0,"x":0,"y":0,"width":5,"height":5}}]})"));
  ASSERT_TRUE(scene) << scene.error();
  ASSERT_EQ(scene->chords.size(), 2u);
  EXPECT_EQ(scene->chords[0].menu->kind, computer::platform::WindowKind::Menu);
  EXPECT_EQ(scene->chords[1].menu->kind, computer::platform::WindowKind::Normal);
}

// The scene protocol spells what the simulated desktop holds in another system's words. Every
// role the desktop can hold is spelled so that the spelling reads back as that role (a spelling
// no row has is a role the rules do not name, spelled "other"), and every question's name in the
// read log names that question in a fault: nothing the desktop holds is lost at the edge.
TEST(DesktopLines, SpellingsReadBackAsWhatTheyName) {
  using computer::platform::Role;
  using computer::sim::Question;
  for (int i = 0; i <= static_cast<int>(Role::StaticText); ++i) {  // StaticText is the last role
    const auto role = static_cast<Role>(i);
    computer::sim::DriverDesktop driver;
    computer::sim::Scene s;
    s.apps = {{.pid = 101, .id = "com.apple.TextEdit", .name = "TextEdit"}};
    s.front = 101;
    s.elements = {{.name = "e", .pid = 101, .role = role, .subrole = role, .focused = true}};
    driver.desktop.set_scene(s);
    const Json focus = (*computer::sim::desktop_control(driver, Json{{"view", true}}))["view"]["focus"];
    ASSERT_TRUE(focus["role"].is_string()) << i;
    const std::string spelling = focus["role"].get<std::string>();
    EXPECT_EQ(focus["subrole"], spelling) << i;
    Json line = Json::object();
    line["elements"] = Json::array({Json{{"name", "e"}, {"pid", 101}, {"role", spelling}, {"subrole", spelling}}});
    line["elements"][0]["attrs"] = Json{{"AXRole", spelling}};
    auto back = computer::sim::scene_from_json(line);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->element("e")->role, role) << spelling;
    EXPECT_EQ(back->element("e")->subrole, role) << spelling;
    EXPECT_EQ(back->element("e")->attrs.at(Question::Role).value, computer::sim::SimAttr{role}.value) << spelling;
  }
  EXPECT_EQ(computer::sim::scene_from_json(parse(R"({"elements":[{"name":"e","pid":1,"role":"AXFooBar"}]})"))
                ->element("e")
                ->role,
            Role::Other);

  for (int i = 0; i <= static_cast<int>(Question::WebEngineFallback); ++i) {  // the last question
    const auto question = static_cast<Question>(i);
    const Json logged = computer::sim::reads_json({{"e", question}});
    ASSERT_EQ(logged.size(), 1u);
    Json line = Json::object();
    line["faults"]["ax"] =
        Json::array({Json{{"element", "e"}, {"attribute", logged[0]["attribute"]}, {"timeout", true}}});
    const auto back = computer::sim::scene_from_json(line);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->read_faults.contains({"e", question})) << logged.dump();
    EXPECT_EQ(back->read_faults.size(), 1u) << logged.dump();
  }

  // An attribute no question asks is taken and never read; a fault's code says how the read fails.
  const auto scene = computer::sim::scene_from_json(parse(R"({
    "apps": [{"pid": 101, "attrs": {"AXFrame": {"rect": {"x": 0, "y": 0, "width": 1, "height": 1}}}}],
    "faults": {"ax": [{"element": "e", "attribute": "AXNoSuchThing", "code": -25204},
                      {"element": "a", "attribute": "AXTitle", "code": -25204},
                      {"element": "b", "attribute": "AXTitle", "code": -25205},
                      {"element": "c", "attribute": "AXTitle", "code": -25212},
                      {"element": "d", "attribute": "AXTitle", "code": -25200}]}})"));
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_TRUE(scene->apps[0].attrs.empty());
  using computer::platform::ReadFailure;
  const std::map<std::pair<std::string, Question>, ReadFailure> want = {
      {{"a", Question::Title}, ReadFailure::Unanswered},
      {{"b", Question::Title}, ReadFailure::Unsupported},
      {{"c", Question::Title}, ReadFailure::Unset},
      {{"d", Question::Title}, ReadFailure::Invalid}};
  std::map<std::pair<std::string, Question>, ReadFailure> got;
  for (const auto& [where, fault] : scene->read_faults) got[where] = fault.failure;
  EXPECT_EQ(got, want);
}

// A long run of lines that read and queue the user's input and never ask for the log: what the
// driver keeps stays within its bound, and the answer says how many reads it no longer holds.
TEST(DesktopLines, ALongRunKeepsABoundedLogAndSaysWhatItDropped) {
  using computer::sim::SimDesktop;
  computer::sim::DriverDesktop driver;
  ASSERT_TRUE(computer::sim::desktop_control(driver, Json{{"scene", parse(kScene)}}));
  constexpr std::size_t kOver = 3;
  for (std::size_t i = 0; i < SimDesktop::kKeptRecords + kOver; ++i)
    (void)driver.desktop.focused_app(computer::platform::kReadTimeout);
  const Json key = Json{{"kind", "key"}, {"type", 10}, {"keyCode", 0}, {"text", "a"}};
  Json queued;
  for (std::size_t i = 0; i < SimDesktop::kKeptUserInput + kOver; ++i)
    queued = *computer::sim::desktop_control(driver, Json{{"user", key}});
  EXPECT_EQ(queued["queued"], SimDesktop::kKeptUserInput);
  const Json reads = *computer::sim::desktop_control(driver, Json{{"reads", true}});
  EXPECT_EQ(reads["reads"].size(), SimDesktop::kKeptRecords);
  EXPECT_EQ(reads["dropped"], kOver);
  // Once taken, the log starts again and an answer without losses has no count.
  EXPECT_EQ(*computer::sim::desktop_control(driver, Json{{"reads", true}}), (Json{{"reads", Json::array()}}));
}

}  // namespace
