// The setup step over fixture app data folders: what each launch creates, loads and opens.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <map>

#include "computer/computer.h"
#include "config/settings.h"
#include "confine.h"
#include "fsops.h"
#include "lib.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"
#include "updater.h"

using confine::Bridge;

using jsonx::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

struct Launched {
  int status = -1;
  Json log = Json::array();
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<updater::Updates> updates;
  std::shared_ptr<computer::ComputerControl> computer;

  // The one window built, as the desktop was asked for it.
  Json window() const {
    for (const auto& e : log)
      if (e.contains("window")) return e["window"];
    return nullptr;
  }
  std::vector<std::string> window_ops() const {
    std::vector<std::string> out;
    for (const auto& e : log)
      if (e.contains("windowOp")) out.push_back(e["windowOp"]["op"].get<std::string>());
    return out;
  }
};

// Starts the app on the headless shell, keeps what the setup step made and stops.
Launched launch(const std::string& data, const std::string& home) {
  shell::headless::HeadlessPlatform platform(shell::headless::Folders{home, data, std::nullopt});
  shell::AppHandle app;
  Launched out;
  lib::StartOptions options;
  options.on_built = [&](const shell::AppHandle& a) { app = a; };
  platform.set_ready_hook([&] {
    out.bridge = app->state().get<Bridge>();
    out.updates = app->state().get<updater::Updates>();
    out.computer = app->state().get<computer::ComputerControl>();
    platform.quit();
  });
  out.status = lib::run_app(platform, options);
  out.log = platform.take_log();
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string saved_place(double w, double h, std::int64_t age_ms, bool maximized = false, bool fullscreen = false) {
  updater::WindowPlace p{40, 60, w, h, maximized, fullscreen, 0};
  p.saved_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(fsops::now_ms()) - age_ms);
  return updater::window_place_json(p);
}

std::string apps_json(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"id":"com.example.app)" + std::to_string(i) + R"(","name":"App)" + std::to_string(i) + "\"}";
  }
  return out + "]";
}

constexpr const char* kGrantId = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(SetupLaunch, FixtureFolders) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files = {};  // in the app data folder
    std::size_t grants = 0;
    computer::Prefs prefs = computer::default_prefs();
    double width = 1280, height = 820;
    bool positioned = false;
    std::vector<std::string> ops = {};
  };
  computer::Prefs enabled_only{true, "auto", {}};
  computer::Prefs sixty_four{false, "auto", {}};
  for (std::size_t i = 0; i < 64; ++i)
    sixty_four.always.push_back({"com.example.app" + std::to_string(i), "App" + std::to_string(i)});

  const std::string grants =
      std::string(R"({")") + kGrantId + R"(":{"path":"/tmp","name":"tmp","dev":1,"ino":2,"created_ms":3}})";
  const std::vector<Case> cases = {
      {.what = "first launch"},
      {.what = "grants.json", .files = {{"grants.json", grants}}, .grants = 1},
      {.what = "corrupt grants.json", .files = {{"grants.json", "{\"" + std::string(kGrantId) + "\": {"}}},
      {.what = "grants.json with text after it", .files = {{"grants.json", grants + "x"}}},
      {.what = "computer.json with only enabled",
       .files = {{"computer.json", R"({"enabled": true})"}},
       .prefs = enabled_only},
      {.what = "computer.json with an unknown mode",
       .files = {{"computer.json", R"({"enabled": true, "mode": "always"})"}},
       .prefs = enabled_only},
      {.what = "computer.json with an entry without name",
       .files = {{"computer.json", R"({"enabled": true, "always": [{"id": "com.apple.TextEdit"}]})"}}},
      {.what = "computer.json with a blocked app",
       .files = {{"computer.json",
                  R"({"enabled": true, "always": [{"id": "com.googlecode.iterm2", "name": "iTerm"}]})"}},
       .prefs = enabled_only},
      {.what = "computer.json with neighbouring duplicates",
       .files = {{"computer.json",
                  R"({"mode": "ask", "always": [["a.b", "A"], ["a.b", "A2"], ["c.d", "C"], ["a.b", "A3"]]})"}},
       .prefs = computer::Prefs{false, "ask", {{"a.b", "A"}, {"c.d", "C"}, {"a.b", "A3"}}}},
      {.what = "computer.json with 65 apps",
       .files = {{"computer.json", R"({"always": )" + apps_json(65) + "}"}},
       .prefs = sixty_four},
      {.what = "placement saved a second ago",
       .files = {{"update-window.json", saved_place(1000, 700, 1000)}},
       .width = 1000,
       .height = 700,
       .positioned = true,
       .ops = {"focus"}},
      {.what = "placement too old", .files = {{"update-window.json", saved_place(1000, 700, 700000)}}},
      {.what = "placement from the future", .files = {{"update-window.json", saved_place(1000, 700, -60000)}}},
      {.what = "placement 199.5 wide", .files = {{"update-window.json", saved_place(199.5, 700, 1000)}}},
      {.what = "placement maximized",
       .files = {{"update-window.json", saved_place(1000, 700, 1000, true)}},
       .width = 1000,
       .height = 700,
       .positioned = true,
       .ops = {"maximize", "focus"}},
      {.what = "placement full screen and maximized",
       .files = {{"update-window.json", saved_place(1000, 700, 1000, true, true)}},
       .width = 1000,
       .height = 700,
       .positioned = true,
       .ops = {"fullscreen", "focus"}},
      {.what = "placement not JSON", .files = {{"update-window.json", "{"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string data = tmp / "share/eu.talvenmir.desktop";
    if (!c.files.empty()) std::filesystem::create_directories(data);
    for (const auto& [name, content] : c.files) write_file(data + "/" + name, content);

    auto run = launch(data, tmp.path());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(mode_of(data), 0700u);
    ASSERT_TRUE(run.bridge && run.updates && run.computer);
    EXPECT_EQ(run.bridge->grants().size(), c.grants);
    EXPECT_EQ(run.bridge->grants_file, data + "/grants.json");
    EXPECT_EQ(*run.computer->prefs.lock(), c.prefs);
    EXPECT_EQ(run.computer->path, data + "/computer.json");
    EXPECT_EQ(updater::write_status(updater::snapshot_status(*run.updates)),
              R"({"channel":"server","phase":"idle","version":null,"percent":null,"running":")" +
                  std::string(config::settings::version) + R"(","checked":false,"error":null})");
    EXPECT_EQ(run.updates->dir, data);

    const Json w = run.window();
    ASSERT_TRUE(w.is_object());
    EXPECT_EQ(w["label"], "main");
    EXPECT_EQ(w["url"], "index.html");
    EXPECT_EQ(w["title"], "Talvenmir");
    EXPECT_EQ(w["width"], c.width);
    EXPECT_EQ(w["height"], c.height);
    EXPECT_EQ(w["minWidth"], 900);
    EXPECT_EQ(w["minHeight"], 600);
    if (c.positioned) {
      EXPECT_EQ(w["x"], 40);
      EXPECT_EQ(w["y"], 60);
    } else {
      EXPECT_TRUE(w["x"].is_null() && w["y"].is_null());
    }
    EXPECT_EQ(run.window_ops(), c.ops);

    // What the step read stays as it was, except the placement, which is used once at most.
    for (const auto& [name, content] : c.files) {
      if (name == "update-window.json")
        EXPECT_FALSE(std::filesystem::exists(data + "/" + name));
      else
        EXPECT_EQ(read_file(data + "/" + name), content) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(data + "/computer.json") && !c.files.count("computer.json"));
  }
}

TEST(SetupLaunch, MainWindowGuardsItsNavigation) {
  TempDir tmp;
  shell::headless::HeadlessPlatform platform(shell::headless::Folders{tmp.path(), tmp / "data", std::nullopt});
  std::shared_ptr<shell::headless::HeadlessWindow> main;
  platform.set_ready_hook([&] {
    main = platform.window("main");
    platform.quit();
  });
  ASSERT_EQ(lib::run_app(platform), 0);
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->navigate(config::local_origin() + "/index.html"));
  EXPECT_FALSE(main->navigate("https://example.com/"));
  ASSERT_TRUE(main->options().on_download);
  EXPECT_FALSE(main->options().on_download("https://example.com/file.zip"));
}

TEST(SetupLaunch, ExistingFolderIsMadePrivate) {
  TempDir tmp;
  const std::string data = tmp / "data";
  std::filesystem::create_directory(data);
  ::chmod(data.c_str(), 0755);
  auto run = launch(data, tmp.path());
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST(SetupLaunch, FolderThatCannotBeMadeStopsStartUp) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  testing_support::Driver d({"--data", tmp / "file/data", "--home", tmp.path()});
  EXPECT_NE(d.finish(), 0);
  EXPECT_TRUE(d.error_output().starts_with("Failed to setup app: the app data folder could not be created: "))
      << d.error_output();
}

TEST(SetupLaunch, DriverLogShowsTheWindow) {
  TempDir tmp;
  const std::string data = tmp / "data";
  {
    testing_support::Driver d({"--data", data, "--home", tmp.path()});
    auto log = d.send(Json{{"log", true}})["log"];
    ASSERT_EQ(log.size(), 1u) << jsonx::dump(log);
    EXPECT_EQ(log[0]["window"]["width"], 1280);
    EXPECT_EQ(log[0]["window"]["height"], 820);
    EXPECT_TRUE(log[0]["window"]["x"].is_null());
    EXPECT_EQ(d.finish(), 0);
  }
  write_file(data + "/update-window.json", saved_place(1111, 777, 2000, true, true));
  {
    testing_support::Driver d({"--data", data, "--home", tmp.path()});
    auto log = d.send(Json{{"log", true}})["log"];
    ASSERT_EQ(log.size(), 3u) << jsonx::dump(log);
    EXPECT_EQ(log[0]["window"]["width"], 1111);
    EXPECT_EQ(log[0]["window"]["height"], 777);
    EXPECT_EQ(log[0]["window"]["x"], 40);
    EXPECT_EQ(log[0]["window"]["y"], 60);
    EXPECT_EQ(jsonx::dump(log[1]), R"({"windowOp":{"label":"main","op":"fullscreen"}})");
    EXPECT_EQ(jsonx::dump(log[2]), R"({"windowOp":{"label":"main","op":"focus"}})");
    EXPECT_FALSE(std::filesystem::exists(data + "/update-window.json"));
    EXPECT_EQ(d.finish(), 0);
  }
}
