// What a new user meets first, with the real app, the real engine and the built-in pages: a
// session bus without any keyring answers the signed-in check at once, a right-click offers no
// browser items, and the engine keeps its storage in folders of this user only.
//
// The test starts itself again under a virtual display and a private session bus that can start
// no service (xvfb-run and dbus-run-session); it is skipped where those are missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gio/gio.h>

#include "config/context.h"
#include "lib.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_platform.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/inprocess_app.h"

using jsonx::Json;
using namespace std::chrono_literals;
using testing_support::on_path;
using testing_support::self_program;

namespace {

constexpr const char* kChildFlag = "TALVENMIR_GTK_FIRST_RUN_CHILD";

// A page with a text field, a paragraph that selects itself when right-clicked, and a link.
constexpr const char* kFieldsHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fields</title><script src="/fields.js"></script></head>
<body style="margin:0;font-size:20px">
<input id="field" style="position:absolute;left:20px;top:20px;width:240px;height:32px">
<p id="words" style="position:absolute;left:20px;top:100px;margin:0">Some words to select</p>
<a href="/fields.html" style="position:absolute;left:20px;top:180px">A link to follow</a>
</body></html>
)";

constexpr const char* kFieldsJs = R"JS(
document.addEventListener('DOMContentLoaded', function () {
  document.getElementById('words').addEventListener('contextmenu', function (e) {
    var range = document.createRange();
    range.selectNodeContents(e.currentTarget);
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  });
});
)JS";

assets::Response page(std::string type, std::string body) {
  assets::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

int mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

using Items = std::vector<std::string>;

void run_child() {
  auto pages = std::make_shared<config::GeneratedContext>(lib::build_context(assets::builtin()));
  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  options.assets = [pages](std::string_view path) {
    if (path == "/fields.html") return page("text/html; charset=utf-8", kFieldsHtml);
    if (path == "/fields.js") return page("text/javascript", kFieldsJs);
    return assets::serve(*pages, path);
  };
  shell::gtk::GtkPlatform platform(std::move(options));
  shell::AppHandle app;
  lib::StartOptions start;
  start.on_built = [&](const shell::AppHandle& a) {
    platform.attach(a);
    app = a;
  };

  bool main_built = false;
  shell::Answer session{}, sign_in{};
  double session_seconds = -1;
  std::map<std::string, shell::Outcome<Items>> menus;
  shell::Outcome<void> main_loaded = std::unexpected(std::string("not loaded")),
                       fields_loaded = std::unexpected(std::string("not loaded"));
  const std::string shots = std::filesystem::path(self_program()).parent_path().string();
  std::thread driver([&] {
    for (int i = 0; i < 1200 && !main_built; ++i) {
      main_built = platform.get_window("main") != nullptr;
      if (!main_built) std::this_thread::sleep_for(50ms);
    }
    if (main_built) {
      const auto t0 = std::chrono::steady_clock::now();
      session = testing_support::call_as_main_page(app, "session_get");
      session_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // With no browser on this machine the launch fails, and says so on standard error.
      sign_in = testing_support::call_as_main_page(app, "sign_in_begin");
      // A snapshot waits for the page to have loaded.
      main_loaded = platform.save_snapshot("main", shots + "/gtk_first_run_main.png");
      menus.emplace("main page", platform.right_click("main", 5, 5));

      shell::WindowOptions fields;
      fields.label = "fields";
      fields.url = "fields.html";
      fields.title = "fields";
      fields.inner_size = shell::Size{500, 300};
      if (auto w = platform.build_window(std::move(fields)); w) {
        fields_loaded = platform.save_snapshot("fields", shots + "/gtk_first_run_fields.png");
        menus.emplace("empty place", platform.right_click("fields", 400, 260));
        menus.emplace("link", platform.right_click("fields", 40, 190));
        menus.emplace("selected words", platform.right_click("fields", 60, 110));
        menus.emplace("text field", platform.right_click("fields", 60, 36));
      }
    }
    platform.quit();
  });
  const int status = lib::run_app(platform, std::move(start));
  driver.join();
  EXPECT_EQ(status, 0);

  ASSERT_TRUE(main_built) << "window main was never built";
  // The keyring's absence is told at once, with the answer and message of a keyring that
  // cannot be opened.
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.rejection(), (Json{{"code", "keychain"},
                                       {"message",
                                        "The keyring could not be opened: start or install a Secret Service keyring "
                                        "such as GNOME Keyring or KeePassXC, then try again."}}));
  EXPECT_LT(session_seconds, 2.0);

  EXPECT_TRUE(sign_in.ok()) << sign_in.text;
  if (GAppInfo* browser = g_app_info_get_default_for_uri_scheme("https")) {
    g_object_unref(browser);
  } else {
    std::printf("no browser here\n");
    std::fflush(stdout);
  }

  ASSERT_TRUE(main_loaded) << main_loaded.error();
  ASSERT_TRUE(fields_loaded) << fields_loaded.error();
  const Items editing = {"cut", "copy", "paste", "paste-as-plain-text", "delete", "select-all"};
  for (const auto& [where, offered] : menus) {
    ASSERT_TRUE(offered) << where << ": " << offered.error();
    for (const auto& item : *offered) {
      EXPECT_NE(std::find(editing.begin(), editing.end(), item), editing.end())
          << where << " offers \"" << item << "\"";
    }
  }
  EXPECT_EQ(*menus.at("main page"), Items{});
  EXPECT_EQ(*menus.at("empty place"), Items{});
  EXPECT_EQ(*menus.at("link"), Items{});
  EXPECT_EQ(*menus.at("selected words"), Items{"copy"});
  const Items& field = *menus.at("text field");
  for (const char* item : {"cut", "copy", "paste", "select-all"}) {
    EXPECT_NE(std::find(field.begin(), field.end(), item), field.end()) << "the text field offers no " << item;
  }

  // The engine's storage and cache: inside our own folders, for this user only.
  const std::string data = std::getenv("XDG_DATA_HOME"), cache = std::getenv("XDG_CACHE_HOME");
  for (const std::string& folder : {data + "/eu.talvenmir.desktop/webkit", cache + "/eu.talvenmir.desktop",
                                    cache + "/eu.talvenmir.desktop/webkit"}) {
    EXPECT_EQ(mode_of(folder), 0700) << folder;
  }
  // (The GL driver's shader cache beside them is the driver's, not the engine's.)
  for (const std::string& root : {data, cache}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      std::string name = entry.path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_TRUE(name == "eu.talvenmir.desktop" || name.find("webkit") == std::string::npos)
          << "the engine keeps " << entry.path() << " outside";
    }
  }
}

}  // namespace

TEST(GtkFirstRun, NoKeyringAnswersAtOnceAndThePagesFeelLikeAnApp) {
  if (std::getenv(kChildFlag)) {
    run_child();
    return;
  }
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir home;
  const std::string config = testing_support::write_bus_without_services(home.path());
  const auto env = testing_support::engine_child_environment(kChildFlag, home);
  const std::string log = home / "first-run.log";
  const int status =
      testing_support::run_process({"/usr/bin/env", "xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session",
                                    "--config-file=" + config, "--", self_program(), "--gtest_filter=GtkFirstRun.*"},
                                   env, log, 240s);
  const std::string out = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  if (out.find("no browser here") != std::string::npos) {
    // One line, without the sign-in's state and challenge.
    EXPECT_NE(out.find("Talvenmir could not open " + config::web_app_origin() + "/desktop/sign-in: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("state="), std::string::npos) << out;
  }
}
