// The windows the real windowed shell maps beside the main one. The control bar and the frame
// windows: a session begun on a simulated desktop that mirrors a real X window maps the bar and
// the four frame windows with their geometry, above the framed window, without taking the focus
// and letting clicks through; computer_end takes them away. The folder dialog: on a small screen
// it lies inside the screen. A separate X connection of the test checks all of it.
//
// The test starts itself again under a virtual display and a private session bus (xvfb-run and
// dbus-run-session); it is skipped where those are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "computer/session.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "config/context.h"
#include "lib.h"
#include "shell/gtk/gtk_platform.h"
#include "support/child_process.h"
#include "support/fixtures.h"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using jsonx::Json;
using namespace std::chrono_literals;

namespace {

using testing_support::on_path;
using testing_support::self_program;

constexpr const char* kChildFlag = "TALVENMIR_GTK_OVERLAY_CHILD";
constexpr const char* kDialogChildFlag = "TALVENMIR_GTK_DIALOG_CHILD";

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << "(" << g.x << ", " << g.y << ", " << g.width << ", " << g.height << ")";
}

// The test's own X client: the window the frame goes around, a window below it that should
// receive clicks made on the frame, and reads of what is mapped where.
class Client {
 public:
  Client() : dpy_(XOpenDisplay(nullptr)) {}
  ~Client() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  Window make_window(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask;
    a.background_pixel = WhitePixel(dpy_, DefaultScreen(dpy_));
    Window win =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  // The mapped top-level windows, bottom to top, with their geometry on the root.
  std::vector<std::pair<Window, Geometry>> mapped() {
    std::vector<std::pair<Window, Geometry>> out;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    XSync(dpy_, False);
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(dpy_, children[i], &wa) || wa.map_state != IsViewable) continue;
      int rx = 0, ry = 0;
      Window child;
      XTranslateCoordinates(dpy_, children[i], DefaultRootWindow(dpy_), 0, 0, &rx, &ry, &child);
      out.push_back({children[i], Geometry{rx, ry, wa.width, wa.height}});
    }
    if (children) XFree(children);
    return out;
  }

  void raise(Window w) {
    XRaiseWindow(dpy_, w);
    XSync(dpy_, False);
  }

  Window focus() {
    Window f;
    int revert;
    XGetInputFocus(dpy_, &f, &revert);
    return f;
  }

  // Clicks at a root point through the XTest device; answers the window that got the press
  // among `watched`, if any.
  std::optional<Window> click(int x, int y, const std::vector<Window>& watched) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ButtonPress && std::find(watched.begin(), watched.end(), e.xbutton.window) != watched.end())
          return e.xbutton.window;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  Display* dpy_;
};

Json call(const shell::AppHandle& app, const std::string& cmd, const Json& args) {
  shell::Request req;
  req.cmd = cmd;
  req.window_label = "main";
  req.webview_label = "main";
  req.origin = config::local_origin();
  req.is_local = true;
  req.key = app->key().text();
  if (auto body = shell::parse_json_body(jsonx::dump(args))) req.payload = std::move(*body);
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto answer = promise->get_future();
  req.responder = shell::Responder([promise](shell::Answer a) { promise->set_value(std::move(a)); });
  app->invoke(std::move(req));
  if (answer.wait_for(60s) != std::future_status::ready) return Json("no answer");
  shell::Answer a = answer.get();
  if (!a.ok()) return Json{{"rejected", a.rejection()}};
  auto v = jsonx::parse(a.text, jsonx::Options{});
  return v ? v->value : Json(a.text);
}

const Geometry kTarget{300, 200, 600, 400};

// The bar and the four sides of the frame around kTarget.
const std::vector<Geometry> kOverlays = {
    {360, 34, 560, 46},                                                 // the bar
    {kTarget.x - 3, kTarget.y - 3, kTarget.width + 6, 3},               // top
    {kTarget.x - 3, kTarget.y + kTarget.height, kTarget.width + 6, 3},  // bottom
    {kTarget.x - 3, kTarget.y, 3, kTarget.height},                      // left
    {kTarget.x + kTarget.width, kTarget.y, 3, kTarget.height},          // right
};

using Mapped = std::vector<std::pair<Window, Geometry>>;

bool has_window(const Mapped& mapped, Window window) {
  return std::any_of(mapped.begin(), mapped.end(), [&](const auto& m) { return m.first == window; });
}

bool has_geometry(const Mapped& mapped, const Geometry& g) {
  return std::any_of(mapped.begin(), mapped.end(), [&](const auto& m) { return m.second == g; });
}

// Reads what is mapped until `done` holds of it, or until the time is up; the last reading.
template <class Done>
Mapped mapped_once(Client& x, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Mapped now = x.mapped();
  while (!done(now) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = x.mapped();
  }
  return now;
}

void run_child() {
  Client x;
  ASSERT_TRUE(x.ok()) << "no X display";
  const Window below = x.make_window(100, 100, 1000, 700);
  const Window target = x.make_window(kTarget.x, kTarget.y, kTarget.width, kTarget.height);

  computer::sim::Scene scene;
  scene.displays = {{1, {0, 0, 1280, 1024}, 1.0}};
  scene.own_pid = getpid();
  scene.apps.push_back({.pid = getpid(), .id = std::string(config::identifier), .name = "Talvenmir"});
  scene.apps.push_back({.pid = 101, .id = "com.apple.TextEdit", .name = "TextEdit"});
  scene.front = 101;
  computer::sim::SimWindow w;
  w.number = 7;
  w.pid = 101;
  w.bounds = {double(kTarget.x), double(kTarget.y), double(kTarget.width), double(kTarget.height)};
  scene.windows.push_back(w);
  computer::sim::VirtualClock clock;
  computer::sim::SimDesktop desktop(scene, clock);
  auto host = std::make_shared<computer::Host>();
  host->desktop = &desktop;
  host->clock = &clock;

  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  shell::gtk::GtkPlatform platform(std::move(options));
  lib::StartOptions start;
  start.computer = host;
  shell::AppHandle app;
  std::promise<void> built;
  start.on_built = [&](const shell::AppHandle& a) {
    app = a;
    platform.attach(a);
    built.set_value();
  };

  Mapped during, after;
  Window focus_during = None;
  std::optional<Window> clicked, control_click;
  Json begun, ended;
  std::thread driver([&] {
    built.get_future().wait();
    // The setup step has made window main once a third window is mapped.
    mapped_once(x, [](const Mapped& m) { return m.size() >= 3; });
    // Above window main, as the app being worked in would be.
    x.raise(below);
    x.raise(target);
    call(app, "computer_set", Json{{"enabled", true}});
    begun = call(app, "computer_begin",
                 Json{{"apps", Json::array({{{"id", "com.apple.TextEdit"}, {"name", "TextEdit"}}})},
                      {"words", Json::array({"a", "b", "c", "d", "e", "f"})}});
    // Mapped, and placed by the first follower refresh.
    during = mapped_once(x, [](const Mapped& m) {
      return std::all_of(kOverlays.begin(), kOverlays.end(), [&](const Geometry& g) { return has_geometry(m, g); });
    });
    focus_during = x.focus();
    // The top strip of the frame lies over the window below: the click must reach it.
    control_click = x.click(150, 150, {below, target});
    clicked = x.click(kTarget.x + 100, kTarget.y - 2, {below, target});
    ended = call(app, "computer_end", Json::object());
    after = mapped_once(x, [](const Mapped& m) {
      return std::none_of(kOverlays.begin(), kOverlays.end(), [&](const Geometry& g) { return has_geometry(m, g); });
    });
    platform.quit();
  });
  lib::run_app(platform, start);
  driver.join();

  ASSERT_EQ(begun, (Json{{"width", 1280}, {"height", 1024}})) << begun;
  EXPECT_TRUE(ended.is_null()) << ended;

  const std::vector<Geometry>& expected = kOverlays;
  std::size_t target_index = during.size();
  for (std::size_t i = 0; i < during.size(); ++i)
    if (during[i].first == target) target_index = i;
  ASSERT_LT(target_index, during.size());
  std::vector<Window> overlays;
  for (const auto& g : expected) {
    auto it = std::find_if(during.begin(), during.end(), [&](const auto& m) { return m.second == g; });
    ASSERT_NE(it, during.end()) << "nothing mapped at " << g << "; mapped: " << [&] {
      std::ostringstream os;
      for (const auto& m : during) os << m.second << " ";
      return os.str();
    }();
    EXPECT_GT(static_cast<std::size_t>(it - during.begin()), target_index) << g << " is below the framed window";
    overlays.push_back(it->first);
  }
  EXPECT_EQ(std::find(overlays.begin(), overlays.end(), focus_during), overlays.end()) << "an overlay took the focus";
  ASSERT_EQ(control_click, std::optional<Window>(below)) << "a click beside the frame did not arrive";
  ASSERT_TRUE(clicked.has_value()) << "the click on the frame reached nothing of ours";
  EXPECT_EQ(*clicked, below);
  for (const auto& g : expected) {
    EXPECT_EQ(std::find_if(after.begin(), after.end(), [&](const auto& m) { return m.second == g; }), after.end())
        << g << " is still mapped after computer_end";
  }
}

const Geometry kSmallScreen{0, 0, 1024, 600};

// The folder dialog on a screen smaller than GTK's own size for it.
void run_dialog_child() {
  Client x;
  ASSERT_TRUE(x.ok()) << "no X display";
  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  shell::gtk::GtkPlatform platform(std::move(options));
  lib::StartOptions start;
  std::promise<void> built;
  start.on_built = [&](const shell::AppHandle& a) {
    platform.attach(a);
    built.set_value();
  };
  Mapped before, with_dialog;
  std::thread driver([&] {
    built.get_future().wait();
    before = mapped_once(x, [](const Mapped& m) { return !m.empty(); });
    std::thread asking([&] { (void)platform.pick_folder("Choose a folder", std::nullopt); });
    // The dialog is the window mapped since, once it has its size (it may fill the screen as the
    // main window does, so it is told by its window, not its geometry).
    with_dialog = mapped_once(x, [&](const Mapped& m) {
      return std::any_of(m.begin(), m.end(), [&](const auto& w) {
        return !has_window(before, w.first) && w.second.width > 300 && w.second.height > 300 &&
               w.second.width <= kSmallScreen.width && w.second.height <= kSmallScreen.height;
      });
    });
    platform.quit();
    asking.join();
  });
  lib::run_app(platform, start);
  driver.join();

  ASSERT_FALSE(before.empty()) << "the main window never mapped";
  bool seen = false;
  for (const auto& [window, g] : with_dialog) {
    if (has_window(before, window) || g.width <= 300 || g.height <= 300) continue;
    seen = true;
    EXPECT_GE(g.x, kSmallScreen.x) << g;
    EXPECT_GE(g.y, kSmallScreen.y) << g;
    EXPECT_LE(g.x + g.width, kSmallScreen.x + kSmallScreen.width) << g;
    EXPECT_LE(g.y + g.height, kSmallScreen.y + kSmallScreen.height) << g;
  }
  EXPECT_TRUE(seen) << "no folder dialog within the screen was mapped; mapped: " << [&] {
    std::ostringstream os;
    for (const auto& m : with_dialog) os << m.second << " ";
    return os.str();
  }();
}

}  // namespace

TEST(GtkOverlay, TheFolderDialogLiesInsideASmallScreen) {
  if (std::getenv(kDialogChildFlag)) {
    run_dialog_child();
    return;
  }
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir home;
  const std::string log = home / "gtk_dialog.log";
  const auto env = testing_support::engine_child_environment(kDialogChildFlag, home);
  const int status = testing_support::run_process(
      {"/usr/bin/env", "xvfb-run", "-a", "-s", "-screen 0 1024x600x24", "dbus-run-session", "--", self_program(),
       "--gtest_filter=GtkOverlay.TheFolderDialogLiesInsideASmallScreen"},
      env, log, 180s);
  const std::string output = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(GtkOverlay, TheBarAndTheFrameAreMappedAroundTheWindowAndGoneAfterTheEnd) {
  if (std::getenv(kChildFlag)) {
    run_child();
    return;
  }
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir home;
  const std::string log = home / "gtk_overlay.log";
  const auto env = testing_support::engine_child_environment(kChildFlag, home);
  const int status =
      testing_support::run_process({"/usr/bin/env", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                    "dbus-run-session", "--", self_program(),
                                    "--gtest_filter=GtkOverlay.TheBarAndTheFrameAreMappedAroundTheWindowAndGoneAfterTheEnd"},
                                   env, log, 180s);
  const std::string output = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
