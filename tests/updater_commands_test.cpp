// update_check, update_download and update_install through the app, with a scripted updater
// plugin; the download's progress also against the real plugin and a loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/settings.h"
#include "fsops.h"
#include "support/inprocess_app.h"
#include "support/update_fixtures.h"

using namespace testing_support;
using namespace std::chrono_literals;
using jsonx::Json;
namespace fs = std::filesystem;

namespace {

// What the scripted plugin answers; shared by every plugin the updater builds.
struct Script {
  std::mutex mu;
  std::expected<std::optional<updater::Release>, std::string> check = std::optional<updater::Release>{};
  std::function<std::expected<updater::VerifiedFile, std::string>(const updater::Release&,
                                                                   const updater::Plugin::OnChunk&)>
      download;
  std::function<std::expected<void, std::string>()> install = [] { return std::expected<void, std::string>{}; };
  std::atomic<int> builds{0}, checks{0}, downloads{0}, installs{0};
};

class ScriptedPlugin : public updater::Plugin {
 public:
  explicit ScriptedPlugin(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<std::optional<updater::Release>, std::string> check() override {
    ++s_->checks;
    std::lock_guard lk(s_->mu);
    return s_->check;
  }
  std::expected<updater::VerifiedFile, std::string> download(const updater::Release& r, const OnChunk& c) override {
    ++s_->downloads;
    decltype(s_->download) f;
    {
      std::lock_guard lk(s_->mu);
      f = s_->download;
    }
    return f(r, c);
  }
  std::expected<void, std::string> install(const updater::Release&, updater::VerifiedFile) override {
    ++s_->installs;
    return s_->install();
  }

 private:
  std::shared_ptr<Script> s_;
};

updater::Release release(const std::string& version) {
  updater::Release r;
  r.version = version;
  r.url = "https://example.invalid/a.tgz";
  return r;
}

// A really signed file: only the verifier makes a VerifiedFile.
updater::VerifiedFile signed_bytes(const std::string& version) {
  static const TempDir dir;
  return verified_file(dir.path(), bytes_of("archive of " + version), version);
}


std::string st(const char* phase, const char* version = nullptr, const char* percent = nullptr) {
  return std::string(R"({"channel":"server","phase":")") + phase + R"(","version":)" +
         (version ? std::string("\"") + version + "\"" : "null") + R"(,"percent":)" + (percent ? percent : "null") +
         "}";
}

class RestartFails : public shell::headless::HeadlessPlatform {
 public:
  using HeadlessPlatform::HeadlessPlatform;
  shell::Outcome<void> restart() override { return std::unexpected(std::string("Exec format error")); }
};

struct App {
  explicit App(bool restart_fails = false, updater::UpdateChannel channel = updater::UpdateChannel::Server)
      : platform(restart_fails ? std::unique_ptr<shell::headless::HeadlessPlatform>(new RestartFails(folders()))
                               : std::make_unique<shell::headless::HeadlessPlatform>(folders())),
        app(*platform, [this, channel](const shell::AppHandle& a) {
          // Registered ahead of the setup step, whose own Updates is then ignored.
          updates = std::make_shared<updater::Updates>(dir / "data", channel, [s = script] {
            ++s->builds;
            return std::expected<std::unique_ptr<updater::Plugin>, std::string>(std::make_unique<ScriptedPlugin>(s));
          });
          a->state().manage(updates);
        }) {}
  shell::headless::Folders folders() {
    shell::headless::Folders f;
    f.home = dir / "home";
    f.app_data = dir / "data";
    return f;
  }
  std::string status() { return four_keys(app.json("update_state")); }
  std::string call(const std::string& cmd) { return four_keys(app.json(cmd)); }
  void set_check(std::expected<std::optional<updater::Release>, std::string> c) {
    std::lock_guard lk(script->mu);
    script->check = std::move(c);
  }
  // Polls update_state until `want` or five seconds pass.
  std::string wait_for(const std::string& want) {
    std::string s;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      s = status();
      if (s == want) break;
      std::this_thread::sleep_for(5ms);
    }
    return s;
  }
  std::string window_file() { return dir / "data/update-window.json"; }
  // Checks, downloads really signed bytes and waits for phase ready.
  void make_ready(const std::string& version) {
    set_check(std::optional(release(version)));
    call("update_check");
    script->download = [](const updater::Release& r,
                          const updater::Plugin::OnChunk&) -> std::expected<updater::VerifiedFile, std::string> {
      return signed_bytes(r.version);
    };
    call("update_download");
    wait_for(st("ready", version.c_str(), "100"));
  }

  TempDir dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<updater::Updates> updates;
  std::unique_ptr<shell::headless::HeadlessPlatform> platform;
  InProcessApp app;
};

}  // namespace

TEST(UpdaterCommands, CheckOutcomes) {
  App a;
  EXPECT_EQ(a.call("update_check"), st("idle"));
  a.set_check(std::optional(release("1.0.32")));
  EXPECT_EQ(a.call("update_check"), st("available", "1.0.32"));
  // The plugin may offer the running version or one that does not parse: shown as null, still
  // downloadable.
  a.set_check(std::optional(release("1.0.31")));
  EXPECT_EQ(a.call("update_check"), st("available"));
  a.set_check(std::optional(release("1.0.32-beta")));
  EXPECT_EQ(a.call("update_check"), st("available"));

  testing::internal::CaptureStderr();
  a.set_check(std::unexpected(std::string("the update feed answered HTTP 500")));
  EXPECT_EQ(a.call("update_check"), st("available"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Talvenmir update: check failed: the update feed answered HTTP 500\n");
  a.set_check(std::optional<updater::Release>{});
  EXPECT_EQ(a.call("update_check"), st("idle"));
}

TEST(UpdaterCommands, DownloadWithProgressThenNoCheckWhileBusy) {
  App a;
  auto go = std::make_shared<Gate>(), gate = std::make_shared<Gate>();
  a.script->download =
      [go, gate](const updater::Release& r,
                 const updater::Plugin::OnChunk& chunk) -> std::expected<updater::VerifiedFile, std::string> {
    go->wait_for(10s);
    chunk(250, 1000);
    gate->wait_for(10s);
    chunk(750, 1000);
    return signed_bytes(r.version);
  };
  EXPECT_EQ(a.call("update_download"), st("idle")) << "nothing found yet";
  a.set_check(std::optional(release("1.0.32")));
  a.call("update_check");
  EXPECT_EQ(a.call("update_download"), st("downloading", "1.0.32", "0"));
  go->open();
  EXPECT_EQ(a.wait_for(st("downloading", "1.0.32", "25")), st("downloading", "1.0.32", "25"));
  const int checks = a.script->checks;
  EXPECT_EQ(a.call("update_check"), st("downloading", "1.0.32", "25"));
  EXPECT_EQ(a.call("update_download"), st("downloading", "1.0.32", "25"));
  EXPECT_EQ(a.script->checks, checks) << "no request while downloading";
  gate->open();
  EXPECT_EQ(a.wait_for(st("ready", "1.0.32", "100")), st("ready", "1.0.32", "100"));
  EXPECT_EQ(a.call("update_check"), st("ready", "1.0.32", "100"));
  EXPECT_EQ(a.script->checks, checks);
  EXPECT_EQ(a.script->downloads, 1);
}

TEST(UpdaterCommands, DownloadFailures) {
  App a;
  a.set_check(std::optional(release("1.0.32")));
  a.call("update_check");
  // Without a Content-Length the percent stays 0 until the end; a failure is one escaped line.
  auto gate = std::make_shared<Gate>();
  a.script->download =
      [gate](const updater::Release&,
             const updater::Plugin::OnChunk& chunk) -> std::expected<updater::VerifiedFile, std::string> {
    chunk(500, std::nullopt);
    gate->wait_for(10s);
    return std::unexpected(std::string("server said\nno"));
  };
  testing::internal::CaptureStderr();
  a.call("update_download");
  EXPECT_EQ(a.status(), st("downloading", "1.0.32", "0"));
  gate->open();
  EXPECT_EQ(a.wait_for(st("failed", "1.0.32")), st("failed", "1.0.32"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Talvenmir update: download failed: server said\\nno\n");
  EXPECT_EQ(a.updates->with_pending([](auto& p) { return p && p->file.has_value(); }), false);

  // A check that lands another version during the download drops the bytes.
  auto go = std::make_shared<Gate>(), held = std::make_shared<Gate>();
  a.script->download =
      [go, held](const updater::Release& r,
                 const updater::Plugin::OnChunk& chunk) -> std::expected<updater::VerifiedFile, std::string> {
    go->wait_for(10s);
    chunk(10, 100);
    held->wait_for(10s);
    return signed_bytes(r.version);
  };
  a.updates->with_progress([](updater::UpdateProgress& p) {
    p.downloaded = 700;
    p.total = 1000;
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.call("update_download"), st("downloading", "1.0.32", "0"));
  EXPECT_TRUE(a.updates->with_progress([](updater::UpdateProgress& p) { return p.downloaded == 0 && !p.total; }))
      << "counters start again at 0";
  go->open();
  EXPECT_EQ(a.wait_for(st("downloading", "1.0.32", "10")), st("downloading", "1.0.32", "10"));
  a.set_check(std::optional(release("1.0.33")));
  updater::check_feed(*a.updates, "1.0.31");  // as a check that was already under way would
  held->open();
  EXPECT_EQ(a.wait_for(st("failed", "1.0.32")), st("failed", "1.0.32"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Talvenmir update: download failed: the pending update changed\n");

  // The same version landing again keeps the bytes.
  auto again = std::make_shared<Gate>();
  a.script->download = [again](const updater::Release& r,
                               const updater::Plugin::OnChunk&) -> std::expected<updater::VerifiedFile, std::string> {
    again->wait_for(10s);
    return signed_bytes(r.version);
  };
  a.call("update_download");
  updater::check_feed(*a.updates, "1.0.31");
  again->open();
  EXPECT_EQ(a.wait_for(st("ready", "1.0.32", "100")), st("ready", "1.0.32", "100"));
}

TEST(UpdaterCommands, WindowPlacementInLogicalPoints) {
  TempDir dir;
  shell::headless::Folders f;
  shell::headless::HeadlessPlatform platform(f);
  EXPECT_FALSE(updater::save_window_place(platform, dir.path())) << "no window main";
  EXPECT_FALSE(fs::exists(dir / "update-window.json"));
  shell::WindowOptions o;
  o.label = "main";
  o.inner_size = shell::Size{1280, 800};
  o.position = shell::Point{100, 50};
  ASSERT_TRUE(platform.build_window(o));
  auto w = platform.window("main");
  w->set_scale(2);
  (void)w->maximize();
  const std::uint64_t before = fsops::now_ms();
  ASSERT_TRUE(updater::save_window_place(platform, dir.path()));
  auto place = updater::parse_window_place(read_file(dir / "update-window.json"));
  ASSERT_TRUE(place);
  EXPECT_EQ(place->x, 100);
  EXPECT_EQ(place->y, 50);
  EXPECT_EQ(place->width, 1280);
  EXPECT_EQ(place->height, 800);
  EXPECT_TRUE(place->maximized);
  EXPECT_FALSE(place->fullscreen);
  EXPECT_GE(place->saved_ms, before);
  for (const char* op : {"scale_factor", "outer_position", "inner_size"}) {
    fs::remove(dir / "update-window.json");
    shell::headless::HeadlessPlatform p2(f);
    ASSERT_TRUE(p2.build_window(o));
    p2.window("main")->fail(op);
    EXPECT_FALSE(updater::save_window_place(p2, dir.path())) << op;
    EXPECT_FALSE(fs::exists(dir / "update-window.json")) << op;
  }
}

TEST(UpdaterCommands, InstallThenRestart) {
  App a;
  a.platform->window("main")->set_scale(2);
  EXPECT_EQ(a.call("update_install"), st("idle"));
  EXPECT_FALSE(fs::exists(a.window_file())) << "no file outside phase ready";
  a.make_ready("1.0.32");
  bool placed = false;
  a.script->install = [&] {
    placed = fs::exists(a.window_file());
    return std::expected<void, std::string>{};
  };
  a.platform->take_log();
  // The headless shell only records the restart, so the call answers.
  EXPECT_EQ(a.call("update_install"), st("installing", "1.0.32"));
  EXPECT_TRUE(placed) << "the placement is saved before the install";
  EXPECT_EQ(a.platform->take_log(), Json::parse(R"([{"restart":true}])"));
  EXPECT_EQ(a.script->installs, 1);
}

TEST(UpdaterCommands, InstallFailures) {
  App a(true);
  a.make_ready("1.0.32");
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.call("update_install"), st("failed", "1.0.32"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Talvenmir update: install failed: restart: Exec format error\n");
  EXPECT_FALSE(fs::exists(a.window_file()));

  // Installed, only the restart failed: the release was taken, a new download finds nothing.
  testing::internal::CaptureStderr();
  a.call("update_download");  // accepted: its task may have failed already when it answers
  EXPECT_EQ(a.wait_for(st("failed", "1.0.32")), st("failed", "1.0.32"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Talvenmir update: download failed: no pending update\n");
  EXPECT_EQ(a.call("update_install"), st("failed", "1.0.32")) << "a failed download cannot be installed";

  // The plugin's own failure: the release stays on offer, and Download fetches it again without
  // a new check.
  a.call("update_check");
  a.call("update_download");
  a.wait_for(st("ready", "1.0.32", "100"));
  a.script->install = [] { return std::expected<void, std::string>(std::unexpected(std::string("disk full"))); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.call("update_install"), st("failed", "1.0.32"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Talvenmir update: install failed: disk full\n");
  const int checks = a.script->checks;
  a.call("update_download");
  EXPECT_EQ(a.wait_for(st("ready", "1.0.32", "100")), st("ready", "1.0.32", "100"));
  EXPECT_EQ(a.script->checks, checks);

  // Nothing downloaded.
  a.updates->with_pending([](std::optional<updater::PendingUpdate>& p) { p.reset(); });
  a.updates->with_progress([](updater::UpdateProgress& p) { p.phase = updater::UpdatePhase::Ready; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.call("update_install"), st("failed", "1.0.32"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Talvenmir update: install failed: nothing downloaded\n");
}

TEST(UpdaterCommands, ChannelNoneDoesNothing) {
  App a(false, updater::UpdateChannel::None);
  const std::string idle = R"({"channel":"none","phase":"idle","version":null,"percent":null})";
  for (const char* cmd : {"update_check", "update_download", "update_install", "update_state"}) {
    EXPECT_EQ(a.call(cmd), idle) << cmd;
  }
  EXPECT_EQ(a.script->builds, 0);
}

// The real plugin: 250 of 1000 bytes, then the server holds; the page sees 25, then ready.
TEST(UpdaterCommands, ProgressFromARealServer) {
  TestCertificate cert;
  HttpsServer server(cert);
  TestKey key = TestKey::make();
  auto file = bytes_of(std::string(1000, 'p'));
  auto gate = std::make_shared<Gate>();
  Route r;
  r.body = text_of(file);
  r.pause_at = 250;
  r.gate = gate;
  server.route("/files/a.tgz", r);
  Route feed;
  feed.body = feed_json("1.0.32", server.origin() + "/files/a.tgz", b64(key.sign(file, "version:1.0.32")));
  server.route(kFeedPath, feed);
  TempDir root;
  fs::create_directories(root / "versions");
  auto options = loopback_options(server.origin(), key.pubkey(), cert.cert);
  options.root = root.path();
  auto updates =
      std::make_shared<updater::Updates>("/nowhere", updater::UpdateChannel::Server, updater::linux_builder(options));
  updater::check_feed(*updates, "1.0.31");
  ASSERT_TRUE(updater::begin_download(*updates));
  std::thread task([&] { updater::download_task(updates); });
  auto percent = [&] { return updater::snapshot_status(*updates).percent; };
  for (auto end = std::chrono::steady_clock::now() + 10s; percent() != 25u && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(percent(), 25u);
  EXPECT_EQ(updater::snapshot_status(*updates).phase, updater::UpdatePhase::Downloading);
  gate->open();
  task.join();
  EXPECT_EQ(four_keys(updater::status_json(updater::snapshot_status(*updates))), st("ready", "1.0.32", "100"));
}

// The page tells a failed check from one that found nothing, and says why a step did not finish.
TEST(UpdaterCommands, TheStatusSaysWhetherACheckRanAndWhyAStepFailed) {
  App a;
  auto extra = [&](const char* cmd) {
    Json s = a.app.json(cmd);
    return jsonx::dump(Json{{"running", s["running"]}, {"checked", s["checked"]}, {"error", s["error"]}});
  };
  auto want = [](bool checked, const char* step = nullptr, const char* message = nullptr) {
    Json error = step ? Json{{"step", step}, {"message", message}} : Json(nullptr);
    return jsonx::dump(Json{{"running", config::settings::version}, {"checked", checked}, {"error", error}});
  };
  EXPECT_EQ(extra("update_state"), want(false));
  testing::internal::CaptureStderr();
  a.set_check(std::unexpected(std::string("the update feed answered HTTP 500")));
  EXPECT_EQ(extra("update_check"), want(false, "check", "the update feed answered HTTP 500"));
  a.set_check(std::optional<updater::Release>{});
  EXPECT_EQ(extra("update_check"), want(true));
  a.set_check(std::unexpected(std::string("Could not resolve host")));
  EXPECT_EQ(extra("update_check"), want(true, "check", "Could not resolve host"));

  a.set_check(std::optional(release("1.0.32")));
  a.call("update_check");
  a.script->download = [](const updater::Release&,
                          const updater::Plugin::OnChunk&) -> std::expected<updater::VerifiedFile, std::string> {
    return std::unexpected(std::string("the update could not be saved: the disk ran out of space"));
  };
  a.call("update_download");
  a.wait_for(st("failed", "1.0.32"));
  EXPECT_EQ(extra("update_state"), want(true, "download", "the update could not be saved: the disk ran out of space"));

  a.make_ready("1.0.32");
  EXPECT_EQ(extra("update_state"), want(true));
  a.script->install = [] {
    return std::expected<void, std::string>(std::unexpected(std::string("the new version did not start")));
  };
  EXPECT_EQ(extra("update_install"), want(true, "install", "the new version did not start"));
  (void)testing::internal::GetCapturedStderr();
}
