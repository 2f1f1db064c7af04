// The whole windowed app on the X desktop of tests/x11/desktop.sh: the GTK shell runs on the
// test's main thread with the computer-use host the app's main builds, and a driver thread calls
// commands as the main window's page would. For the tests that run computer-use sessions
// through the real app.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "computer/ops/ops.h"
#include "computer/session.h"
#include "lib.h"
#include "shell/gtk/gtk_platform.h"
#include "support/fixtures.h"
#include "support/inprocess_app.h"
#include "support/x11_fixture_app.h"
#include "windowed_host.h"

// GTK and the web engine keep some memory for the life of the process. Not inline: the sanitizer
// looks the function up by name, so a program includes this header in one file only (each windowed
// test is a program of one file).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace testing_support {

// A computer_act call's arguments: a point, a text.
inline std::string at(double x, double y) {
  return "{\"coordinate\": [" + std::to_string(static_cast<int>(x)) + ", " + std::to_string(static_cast<int>(y)) +
         "]}";
}
inline std::string keys(const std::string& text) { return jsonx::Json{{"text", text}}.dump(); }

inline jsonx::Json bar_words() {
  return jsonx::Json{{"using", "Using"}, {"takeOver", "Take over"}, {"giveBack", "Give back"},
                     {"stop", "Stop"},   {"hint", "Esc twice"},     {"paused", "Paused"}};
}

// The windows of a process that are on the screen.
inline std::vector<computer::Rect> windows_of(computer::platform::Desktop& d, computer::platform::Pid pid) {
  std::vector<computer::Rect> out;
  for (const auto& w : computer::ops::window_list(d))
    if (w.pid == pid) out.push_back(w.bounds);
  return out;
}

// The app of a process whose window is up: a window is listed as soon as it is mapped, its app
// once the window manager lists it among its clients. None when that does not come in 10 s.
inline std::optional<computer::RunningApp> app_when_listed(computer::platform::Desktop& d,
                                                           computer::platform::Pid pid) {
  std::optional<computer::RunningApp> app;
  eventually([&] { return (app = computer::ops::app_by_pid(d, pid)).has_value(); }, std::chrono::seconds(10));
  return app;
}

inline bool has_rect(const std::vector<computer::Rect>& rects, const computer::Rect& r) {
  return std::find(rects.begin(), rects.end(), r) != rects.end();
}

// What the driver thread is handed: the app, its desktop and the shell.
struct WindowedDriver {
  shell::AppHandle app;
  computer::platform::Desktop& desk;
  shell::gtk::GtkPlatform& platform;

  jsonx::Json call(const std::string& cmd, const jsonx::Json& args = jsonx::Json::object()) const {
    auto a = call_as_main_page_within(app, cmd, args, std::chrono::seconds(30));
    return a ? answer_json(*a) : jsonx::Json("no answer to " + cmd);
  }
  // One computer_act call; answers its ActResult (or the rejection).
  jsonx::Json act(const std::string& call_id, const std::string& name, const std::string& arguments,
                  const std::optional<std::string>& approval = std::nullopt) const {
    jsonx::Json args{{"callId", call_id}, {"name", name}, {"arguments", arguments}, {"ask", false}};
    if (approval) args["approval"] = *approval;
    jsonx::Json a = call("computer_act", args);
    return a.contains("json") ? a["json"] : a;
  }
};

// The environment of a windowed app in a home of its own: the engine's sandbox cannot start
// inside a root container, and there is no GPU.
inline void use_home(const TempDir& home) {
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

// Runs the windowed app on this thread until `drive` (on a thread of its own, once the app is
// built and its window shows) returns. Answers the first failure that stopped the driver before
// it could start, else what `drive` answered.
inline std::string run_windowed_app(const std::function<std::string(WindowedDriver&)>& drive) {
  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  shell::gtk::GtkPlatform platform(std::move(options));
  lib::StartOptions start;
  start.computer = lib::windowed_computer_host(platform);
  // Made without a round trip to the display: the desktop opens on first use.
  if (start.computer->desktop) return "the desktop was opened before its first use";
  start.computer->open();
  computer::platform::Desktop* desk = start.computer->desktop;
  if (!desk) return "no X11 desktop: " + start.computer->reason;
  std::promise<shell::AppHandle> built;
  start.on_built = [&](const shell::AppHandle& a) {
    platform.attach(a);
    built.set_value(a);
  };
  std::string failure;
  std::thread driver([&] {
    WindowedDriver d{built.get_future().get(), *desk, platform};
    if (!eventually([&] { return !windows_of(*desk, getpid()).empty(); }, std::chrono::seconds(20)))
      failure = "the app's window did not show";
    else
      failure = drive(d);
    platform.quit();
  });
  lib::run_app(platform, std::move(start));
  driver.join();
  return failure;
}

}  // namespace testing_support
