// The front page's update words in the real engine: the built-in page and its script, whose
// update commands answer statuses given here; a probe added to the page presses Check as the
// user would and reports what the page then says.
//
// The test starts itself again under a virtual display and a private session bus (xvfb-run and
// dbus-run-session); it is skipped where those are missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "config/settings.h"
#include "lib.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_platform.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/front_page_probe.h"
#include "support/update_fixtures.h"
#include "updater.h"
#include "util/sys.h"

using jsonx::Json;
using namespace std::chrono_literals;
using testing_support::on_path;
using testing_support::probe_page;
using testing_support::self_program;

namespace {

constexpr const char* kChildFlag = "TALVENMIR_GTK_UPDATE_WORDS_CHILD";

// Reads the update card after the page's first status, then presses Check once per scripted
// answer, waiting each time for the words to change.
constexpr const char* kProbeJs = R"JS(
window.addEventListener('load', function () {
  var T = window.__TALVENMIR_INTERNALS__;
  function shown(id) { var e = document.getElementById(id); return e.hidden ? null : e.textContent; }
  function card() {
    return { state: shown('update-state'), error: shown('update-error'), version: shown('version-line'),
             check: !document.getElementById('update-check').hidden,
             download: !document.getElementById('update-download').hidden };
  }
  function changed(from) {
    return new Promise(function (resolve) {
      var tries = 0;
      (function again() {
        var now = document.getElementById('update-state').textContent;
        if ((now !== from && now !== 'Checking the update status…') || ++tries > 400) resolve(card());
        else setTimeout(again, 25);
      })();
    });
  }
  (async function () {
    var seen = [await changed('')];
    for (var i = 0; i < CHECKS; i++) {
      var before = document.getElementById('update-state').textContent;
      document.getElementById('update-check').click();
      seen.push(await changed(before));
    }
    await T.invoke('report', { cards: seen });
  })();
});
)JS";

// What update_check answers for a feed offering `version` to a copy of 7.1.0: the real plugin
// reading the feed from a loopback server, the real check keeping its answer.
Json status_after_check(const std::string& version) {
  testing_support::TestCertificate cert;
  testing_support::HttpsServer server(cert);
  testing_support::TempDir root;
  std::filesystem::create_directories(root / "versions");
  const auto key = testing_support::TestKey::make();
  testing_support::Route feed;
  feed.body = testing_support::feed_json(version, server.origin() + "/files/a.tgz", "c2ln");
  server.route(testing_support::kFeedPath, feed);
  auto options = testing_support::loopback_options(server.origin(), key.pubkey(), cert.cert);
  options.running = "7.1.0";
  options.root = root.path();
  updater::Updates updates(root.path(), updater::UpdateChannel::Server, updater::linux_builder(options), "7.1.0");
  testing::internal::CaptureStderr();  // a failed check says why on standard error too
  updater::check_feed(updates, updates.running);
  (void)testing::internal::GetCapturedStderr();
  return updater::status_json(updater::snapshot_status(updates));
}

Json status(const char* phase, Json version, bool checked, Json error) {
  return Json{{"channel", "server"}, {"phase", phase},     {"version", std::move(version)}, {"percent", nullptr},
              {"running", "7.1.0"},  {"checked", checked}, {"error", std::move(error)}};
}

void run_child() {
  // The real front page, with the probe after its own script.
  // The answers of the update commands: the first status, then one per press of Check; the last
  // four are what the real check makes of a feed offering a release, a pre-release, the running
  // version and a version with a build part.
  const Json first = status("idle", nullptr, false, nullptr);
  std::vector<Json> checks = {
      status("idle", nullptr, true, nullptr),
      status("idle", nullptr, true, {{"step", "check"}, {"message", "the update feed answered HTTP 500"}}),
      status("failed", "7.2.0", true,
             {{"step", "install"}, {"message", "the update could not be unpacked: the disk ran out of space"}}),
  };
  for (const char* offered : {"7.2.0", "7.2.0-beta.1", "7.1.0", "7.2.0+build.7"}) {
    checks.push_back(status_after_check(offered));
  }
  const std::size_t presses = checks.size();

  const std::string index = testing_support::index_with_probe();
  auto context_for_pages = std::make_shared<config::GeneratedContext>(lib::build_context(assets::builtin()));
  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  options.assets = [index, context_for_pages, presses](std::string_view path) {
    if (path == "/" || path == "/index.html") return probe_page("text/html; charset=utf-8", index);
    if (path == "/probe.js") {
      std::string probe = kProbeJs;
      probe.replace(probe.find("CHECKS"), 6, std::to_string(presses));
      return probe_page("text/javascript", probe);
    }
    return assets::serve(*context_for_pages, path);
  };
  shell::gtk::GtkPlatform platform(std::move(options));

  std::mutex mu;
  std::promise<Json> reported;
  bool reported_set = false;
  auto builder = shell::Builder::create(sys::random_bytes);
  ASSERT_TRUE(builder);
  builder->invoke_handler([&](shell::Request& r) {
    const auto* args = std::get_if<shell::JsonArgs>(&r.payload);
    std::lock_guard lk(mu);
    if (r.cmd == "update_state") {
      r.responder.resolve(first);
    } else if (r.cmd == "update_check" && !checks.empty()) {
      r.responder.resolve(checks.front());
      checks.erase(checks.begin());
    } else if (r.cmd == "report") {
      r.responder.resolve(nullptr);
      if (!reported_set) {
        reported_set = true;
        reported.set_value(args ? args->value : Json(nullptr));
      }
    } else {
      r.responder.reject_text("not part of this test");
    }
    return true;
  });
  builder->setup([&platform](const shell::AppHandle&) -> std::expected<void, std::string> {
    return testing_support::open_main_window(platform);
  });
  auto app = testing_support::build_with_report(*builder, platform);
  ASSERT_TRUE(app);
  platform.attach(*app);

  Json cards;
  bool got = false;
  std::thread driver([&] {
    auto report = reported.get_future();
    got = report.wait_for(120s) == std::future_status::ready;
    if (got) cards = report.get()["cards"];
    platform.quit();
  });
  (*app)->run();
  driver.join();

  ASSERT_TRUE(got) << "the page never reported";
  ASSERT_EQ(cards.size(), presses + 1) << cards;
  auto card = [](Json state, Json error, bool check, bool download) {
    return Json{{"state", std::move(state)}, {"error", std::move(error)}, {"version", "Version 7.1.0"},
                {"check", check},            {"download", download}};
  };
  // No check yet; a check that found nothing; a check that failed, with its reason; an install
  // that failed for want of space, which can be downloaded again.
  EXPECT_EQ(cards[0], card("No update is on offer yet.", nullptr, true, false));
  EXPECT_EQ(cards[1], card("Talvenmir is up to date.", nullptr, true, false));
  EXPECT_EQ(cards[2], card("The update check did not finish.", "the update feed answered HTTP 500", true, false));
  EXPECT_EQ(cards[3], card("The update could not be installed. You can try again.",
                           "the update could not be unpacked: the disk ran out of space", true, true));
  // Only releases are offered: a pre-release or build part is a check that did not finish, said
  // as such, never "up to date".
  EXPECT_EQ(cards[4], card("Version 7.2.0 is available.", nullptr, true, true));
  EXPECT_EQ(cards[5], card("The update check did not finish.",
                           "the update feed's version is not a release version (such as 1.0.32): 7.2.0-beta.1", true,
                           false));
  EXPECT_EQ(cards[6], card("Talvenmir is up to date.", nullptr, true, false));
  EXPECT_EQ(cards[7], card("The update check did not finish.",
                           "the update feed's version is not a release version (such as 1.0.32): 7.2.0+build.7", true,
                           false));
}

}  // namespace

TEST(GtkUpdateWords, TheFrontPageSaysWhatTheLastCheckOrInstallFound) {
  if (std::getenv(kChildFlag)) {
    run_child();
    return;
  }
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir home;
  const std::string log = home / "child.log";
  const auto env = testing_support::engine_child_environment(kChildFlag, home);
  const int status = testing_support::run_process({"/usr/bin/env", "xvfb-run", "-a", "-s", "-screen 0 1280x900x24",
                                                   "dbus-run-session", "--", self_program(),
                                                   "--gtest_filter=GtkUpdateWords.TheFrontPage*"},
                                                  env, log, 240s);
  const std::string output = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The start check of an update and the release scripts ask the program itself, with no display
// and nothing started: it says the version it was built as and the key it trusts.
TEST(GtkUpdateWords, TheProgramSaysItsVersionAndKeyWithoutADisplay) {
  const std::string app = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + TALVENMIR_APP_BIN;
  EXPECT_EQ(testing_support::run_shell(app + " --version"),
            (std::pair<int, std::string>{0, std::string(config::settings::version) + "\n"}));
  EXPECT_EQ(testing_support::run_shell(app + " --update-key"),
            (std::pair<int, std::string>{0, std::string(config::settings::update_pubkey) + "\n"}));
}
