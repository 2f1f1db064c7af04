// The front window as a new user meets it, with the real engine, the real front page and the
// real sign-in command: the window fits the screen it opens on, and a sign-in shows its whole
// address beside a Copy button whether the browser opened or not (a browser's address bar may
// show only the address's start, and the link coming back must carry its state).
//
// The browser is a program of the test's own, made the default for https addresses in the
// test's home, that writes down the address it was given; or there is none, in the home or on
// the system's lists of programs. The test starts itself again under a virtual display of a given size and a private
// session bus (xvfb-run and dbus-run-session); it is skipped where those are missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "config/context.h"
#include "lib.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_platform.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/front_page_probe.h"
#include "util/sys.h"

using jsonx::Json;
using namespace std::chrono_literals;
using testing_support::on_path;
using testing_support::probe_page;
using testing_support::self_program;

namespace {

constexpr const char* kChildFlag = "TALVENMIR_GTK_FRONT_PAGE_CHILD";
constexpr const char* kOpenedFile = "TALVENMIR_GTK_FRONT_PAGE_OPENED";

// Waits for the Sign in button, presses it as the user would, waits for the address to show (or
// gives up after some seconds) and reports what the account card then shows.
constexpr const char* kProbeJs = R"JS(
window.addEventListener('load', function () {
  var T = window.__TALVENMIR_INTERNALS__;
  function $(id) { return document.getElementById(id); }
  function until(test) {
    return new Promise(function (resolve) {
      var tries = 0;
      (function again() {
        if (test() || ++tries > 600) resolve();
        else setTimeout(again, 25);
      })();
    });
  }
  (async function () {
    await until(function () { return !$('sign-in').hidden; });
    $('sign-in').click();
    await until(function () { return !$('sign-in-manual').hidden; });
    var manual = !$('sign-in-manual').hidden;
    await T.invoke('report', {
      shown: manual,
      words: manual ? $('sign-in-manual-words').textContent : null,
      address: manual ? $('sign-in-address').value : null,
      copy: manual && !$('sign-in-copy').hidden
    });
  })();
});
)JS";

void run_child() {
  const std::string index = testing_support::index_with_probe();
  auto pages = std::make_shared<config::GeneratedContext>(lib::build_context(assets::builtin()));
  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  options.assets = [index, pages](std::string_view path) {
    if (path == "/" || path == "/index.html") return probe_page("text/html; charset=utf-8", index);
    if (path == "/probe.js") return probe_page("text/javascript", kProbeJs);
    return assets::serve(*pages, path);
  };
  shell::gtk::GtkPlatform platform(std::move(options));

  std::mutex mu;
  std::promise<Json> reported;
  bool reported_set = false;
  auto builder = shell::Builder::create(sys::random_bytes);
  ASSERT_TRUE(builder);
  builder->invoke_handler([&](shell::Request& r) {
    if (r.cmd != "report") return lib::dispatch_command(r);
    const auto* args = std::get_if<shell::JsonArgs>(&r.payload);
    std::lock_guard lk(mu);
    r.responder.resolve(nullptr);
    if (!reported_set) {
      reported_set = true;
      reported.set_value(args ? args->value : Json(nullptr));
    }
    return true;
  });
  builder->setup([&platform](const shell::AppHandle& app) -> std::expected<void, std::string> {
    lib::setup_sign_in(app);
    return testing_support::open_main_window(platform);
  });
  auto app = testing_support::build_with_report(*builder, platform);
  ASSERT_TRUE(app);
  platform.attach(*app);

  Json result;
  std::thread driver([&] {
    auto report = reported.get_future();
    if (report.wait_for(120s) == std::future_status::ready) result["card"] = report.get();
    if (auto main = platform.get_window("main")) {
      if (auto size = main->inner_size()) result["size"] = Json::array({size->first, size->second});
      if (auto at = main->outer_position()) result["at"] = Json::array({at->first, at->second});
    }
    // The browser writes down what it was given as it starts.
    if (const char* opened = std::getenv(kOpenedFile)) {
      for (int i = 0; i < 400 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(25ms);
      if (std::filesystem::exists(opened)) result["browser"] = testing_support::read_file(opened);
    }
    platform.quit();
  });
  (*app)->run();
  driver.join();
  std::printf("RESULT %s\n", jsonx::dump(result).c_str());
  std::fflush(stdout);
}

enum class Browser { Opens, None };

// Runs the child on a screen of `screen` ("1280x800") with the browser given; answers what it
// reported.
Json run_on_screen(const std::string& screen, Browser browser) {
  testing_support::TempDir home;
  const std::string opened = home / "opened";
  std::vector<std::string> extra = {std::string(kOpenedFile) + "=" + opened};
  if (browser == Browser::Opens) {
    // The default browser of this home: a desktop entry for http and https addresses.
    const std::string program = home / "browser";
    testing_support::write_file(program, "#!/bin/sh\nprintf %s \"$1\" >" + testing_support::sh_word(opened + ".new") +
                                             " && mv " + testing_support::sh_word(opened + ".new") + " " +
                                             testing_support::sh_word(opened) + "\n");
    ::chmod(program.c_str(), 0755);
    std::filesystem::create_directories(home / "data/applications");
    std::filesystem::create_directories(home / "config");
    testing_support::write_file(home / "data/applications/test-browser.desktop",
                                "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + program +
                                    " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    testing_support::write_file(home / "config/mimeapps.list",
                                "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                                "x-scheme-handler/https=test-browser.desktop\n");
  } else {
    // Neither this home nor the system's lists of programs name any browser.
    std::filesystem::create_directories(home / "no-system-data");
    extra.push_back("XDG_DATA_DIRS=" + home / "no-system-data");
  }

  const std::string config = testing_support::write_bus_without_services(home.path());
  auto env = testing_support::engine_child_environment(kChildFlag, home);
  for (auto& e : extra) {
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&key](const std::string& kv) { return kv.starts_with(key); });
    env.push_back(std::move(e));
  }
  const std::string log = home / "child.log";
  const int status = testing_support::run_process(
      {"/usr/bin/env", "xvfb-run", "-a", "-s", "-screen 0 " + screen + "x24", "dbus-run-session",
       "--config-file=" + config, "--", self_program(), "--gtest_filter=GtkFrontPage.*"},
      env, log, 240s);
  const std::string out = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << out;
  const std::size_t at = out.find("RESULT ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "the child reported nothing\n" << out;
    return Json(nullptr);
  }
  auto parsed = jsonx::parse(out.substr(at + 7, out.find('\n', at) - at - 7), jsonx::Options{});
  if (!parsed) {
    ADD_FAILURE() << out;
    return Json(nullptr);
  }
  return parsed->value;
}

bool skip_here() { return !on_path("xvfb-run") || !on_path("dbus-run-session"); }

}  // namespace

// The default size, unless the screen's work area is smaller: then the work area's, even below
// the window's smallest size; with no window manager the window sits at the screen's corner.
TEST(GtkFrontPage, TheWindowFitsTheScreen) {
  if (std::getenv(kChildFlag)) return run_child();
  if (skip_here()) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  struct Row {
    std::string screen;
    Json size;
  };
  const std::vector<Row> rows = {
      {"1280x900", Json::array({1280, 820})},
      {"1280x800", Json::array({1280, 800})},
      {"800x560", Json::array({800, 560})},
  };
  for (const auto& row : rows) {
    const Json got = run_on_screen(row.screen, Browser::Opens);
    EXPECT_EQ(got.value("size", Json(nullptr)), row.size) << row.screen << ": " << got;
    EXPECT_EQ(got.value("at", Json(nullptr)), Json::array({0, 0})) << row.screen << ": " << got;
  }
}

TEST(GtkFrontPage, SignInShowsTheWholeAddressWithOrWithoutABrowser) {
  if (std::getenv(kChildFlag)) return run_child();
  if (skip_here()) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  const std::regex address("https://[^/]+/desktop/sign-in\\?challenge=[A-Za-z0-9_-]{43}&state=[A-Za-z0-9_-]{22}");
  struct Row {
    Browser browser;
    std::string words;
  };
  const std::vector<Row> rows = {
      {Browser::Opens,
       "Your browser was asked to open this sign-in address; to sign in with another browser, open it there:"},
      {Browser::None, "No browser has opened. To sign in, open this address in your browser:"},
  };
  for (const auto& row : rows) {
    const Json got = run_on_screen("1280x800", row.browser);
    SCOPED_TRACE(jsonx::dump(got));
    ASSERT_TRUE(got.contains("card"));
    const Json& card = got["card"];
    ASSERT_EQ(card.value("shown", false), true);
    EXPECT_EQ(card.value("words", ""), row.words);
    EXPECT_EQ(card.value("copy", false), true);
    const std::string shown = card.value("address", "");
    EXPECT_TRUE(std::regex_match(shown, address)) << shown;
    // The page shows what the browser was given, whole.
    if (row.browser == Browser::Opens) {
      EXPECT_EQ(got.value("browser", ""), shown);
    } else {
      EXPECT_FALSE(got.contains("browser"));
    }
  }
}
