// The X11 desktop's screenshot pipeline on a 1280 x 800 display, sent at 1280 x 800 (capture of
// the root through XShm, masking to the approved app's visible windows, JPEG), and one
// element-at-point read through AT-SPI, beside the simulated desktop's figures for the same work.
// Baseline in the same run: copying one 1280 x 800 frame.
//
// Then one action call at a time, by phase, each beside its floor in the same run (`ours_ms`,
// `base_ms`, `ratio`): a click that needs no approval on the fixture's "Name" entry through the
// whole executor, whose time beyond the fixed pauses it slept is set beside a bare XTest click and
// a bare accessibility read; its checks, its post and the reads after it; two letters typed and
// the End key pressed in that entry, beside bare XTest key presses and a bare read; and a
// screenshot beside a bare XShm grab, the scaling and one JPEG encoding.
//
// And the element under a tile's icon in a GTK 4 grid of 2,000 tiles (as a file manager shows a
// big folder), read first, beside the same read over a key of a small GTK 4 keypad (the GTK 4
// fixture app, named by TALVENMIR_X11_FIXTURE_GTK4).
//
// And the open-menu test the checks make before each action, on an app without a menu bar that
// holds a list of 10,000 rows beside the same test on an app of about ten elements.
//
// And the click again while another app shows 48 (and 4) pop-ups typed as menus whose answers come
// late, beside the same click once it hid them; and the window list as the frame follower reads it,
// the same way; and a click on an app that answers nothing on the accessibility bus, beside the
// same click on a copy that answers, and a click on an app that answers every call a second late
// beside one that answers nothing (the hostile app, named by TALVENMIR_X11_HOSTILE).
//
// And the focus of the app in front read as a call's checks read it, during and after another
// client's flood of focus events, beside the same reads with no flood.
//
// Run it on an X desktop with the fixture app, e.g.:
//   TALVENMIR_X11_FIXTURE=build/desk-fixture TALVENMIR_X11_HOSTILE=build/desk-hostile
//   TALVENMIR_X11_FIXTURE_GTK4=build/desk-fixture-keypad tests/x11/desktop.sh build/bench_x11_bench
// Without a display the X11 figures are skipped with that reason.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atspi/atspi-constants.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "side_by_side.h"
#include "computer/act.h"
#include "computer/checks.h"
#include "computer/input.h"
#include "computer/ops/capture.h"
#include "computer/ops/ops.h"
#include "computer/platform/call_desktop.h"
#include "computer/platform/clock.h"
#include "computer/session.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "computer/x11/atspi_bus.h"
#include "computer/x11/x11_desktop.h"

extern char** environ;

namespace {

using computer::platform::Canvas;
namespace capture = computer::ops::capture;
namespace ops = computer::ops;
namespace sim = computer::sim;
namespace x11 = computer::x11;

constexpr std::uint32_t kW = 1280, kH = 800;

// One copy of the fixture app on the X display for the whole run.
struct XWorld {
  std::unique_ptr<x11::X11Desktop> desk;
  pid_t app = -1;
  std::string app_id;
  computer::Rect frame{};
  std::string why;

  XWorld() {
    const char* fixture = std::getenv("TALVENMIR_X11_FIXTURE");
    desk = x11::X11Desktop::open({.lock = [] { return std::optional<bool>(false); }});
    if (!desk) {
      why = "no X display with XTest and XInput 2.2";
      return;
    }
    if (!fixture) {
      why = "TALVENMIR_X11_FIXTURE names no fixture app";
      return;
    }
    const std::string log = std::getenv("TALVENMIR_X11_FIXTURE_LOG") ? std::getenv("TALVENMIR_X11_FIXTURE_LOG") : "/dev/null";
    char* argv[] = {const_cast<char*>(fixture), const_cast<char*>(log.c_str()), const_cast<char*>("Bench"), nullptr};
    posix_spawn(&app, fixture, nullptr, nullptr, argv, environ);
    for (int i = 0; i < 500; ++i) {
      for (const auto& w : ops::window_list(*desk))
        if (w.pid == app) frame = w.bounds;
      if (frame.width > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (frame.width <= 0) {
      why = "the fixture app did not come up";
      return;
    }
    desk->activate(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its accessibility on the bus
    if (auto p = desk->process(app)) app_id = p->app_id.value_or("");
  }
  ~XWorld() {
    if (app > 0) {
      kill(app, SIGTERM);
      waitpid(app, nullptr, 0);
    }
  }
};

XWorld& world() {
  static XWorld w;
  return w;
}

void BM_X11ScreenshotPipeline(benchmark::State& state) {
  XWorld& w = world();
  if (!w.why.empty()) {
    state.SkipWithError(w.why.c_str());
    return;
  }
  capture::ShotRequest r;
  r.display_id = w.desk->displays().front().id;
  r.allowed_ids = {w.app_id};
  r.geometry = {0, 0, kW, kH, kW, kH};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = capture::screenshot(*w.desk, r);
    if (!jpeg) {
      state.SkipWithError("no screenshot");
      break;
    }
    bytes = jpeg->size();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_X11ScreenshotPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X11MaskedCapture(benchmark::State& state) {
  XWorld& w = world();
  if (!w.why.empty()) {
    state.SkipWithError(w.why.c_str());
    return;
  }
  computer::platform::CaptureRequest c;
  c.display_id = w.desk->displays().front().id;
  c.include_apps = {{static_cast<computer::platform::Pid>(w.app), w.app_id, ""}};
  for (auto _ : state) benchmark::DoNotOptimize(w.desk->capture(c, capture::kStepTimeout));
}
BENCHMARK(BM_X11MaskedCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X11ElementAtPoint(benchmark::State& state) {
  XWorld& w = world();
  if (!w.why.empty()) {
    state.SkipWithError(w.why.c_str());
    return;
  }
  // A point inside the app's first entry, below the title bar and the menu bar.
  const double x = w.frame.x + w.frame.width / 2, y = w.frame.y + 70;
  std::string label;
  for (auto _ : state) {
    auto info = ops::element_at(*w.desk, x, y);
    if (!info) {
      state.SkipWithError("no element at the point");
      break;
    }
    label = info->label.value_or("");
  }
  state.SetLabel(label);
}
BENCHMARK(BM_X11ElementAtPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The GTK 4 keypad (TALVENMIR_X11_FIXTURE_GTK4) started with `words`, its log in a file of its own;
// stopped when this goes out of scope. `place` answers where the keypad drew `name` on the screen.
struct Gtk4Keypad {
  pid_t pid = -1;
  std::string log;

  Gtk4Keypad(const char* fixture, const std::string& log_path, std::vector<std::string> words) : log(log_path) {
    std::FILE* f = std::fopen(log.c_str(), "w");
    if (f) std::fclose(f);
    words.insert(words.begin(), {fixture, log});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, fixture, nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Gtk4Keypad() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  Gtk4Keypad(const Gtk4Keypad&) = delete;
  Gtk4Keypad& operator=(const Gtk4Keypad&) = delete;

  std::optional<computer::Rect> place(const std::string& name) const {
    std::ifstream in(log);
    std::optional<computer::Rect> out;
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      std::string word, n;
      computer::Rect r;
      if (ss >> word >> n >> r.x >> r.y >> r.width >> r.height && word == "place" && n == name) out = r;
    }
    return out;
  }
  // Waits until `name` is placed and the keypad is in front.
  std::optional<computer::Rect> ready(x11::X11Desktop& desk, const std::string& name) const {
    for (int i = 0; i < 500 && pid > 0; ++i) {
      if (auto at = place(name); at && desk.activate(pid) && desk.frontmost_pid() == pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its accessibility on the bus
        return at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

// The element under a file's icon as a file manager shows files: a tile's icon in a GTK 4 grid of
// 2,000 tiles, read first (a fresh app each round: GTK 4's own lookup answers none over tiles
// nobody has read, so the search asks each of the hundreds of tiles the grid lists), beside the same
// first read over a key of the plain keypad. Rounds alternate which app is read first.
void BM_X11ElementAtGtk4GridIconBesideKeypadKey(benchmark::State& state) {
  XWorld& w = world();
  const char* fixture = std::getenv("TALVENMIR_X11_FIXTURE_GTK4");
  if (!w.desk || !fixture) {
    state.SkipWithError(w.desk ? "TALVENMIR_X11_FIXTURE_GTK4 names no GTK 4 fixture app" : w.why.c_str());
    return;
  }
  std::vector<double> ours, base;
  std::string labels;
  bool grid_first = true;
  for (auto _ : state) {
    double t[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool grid = (k == 0) == grid_first;
      Gtk4Keypad app(fixture, grid ? "/tmp/talvenmir-bench-grid.log" : "/tmp/talvenmir-bench-keypad.log",
                     grid ? std::vector<std::string>{"grid", "2000"} : std::vector<std::string>{});
      const auto at = app.ready(*w.desk, grid ? "tile11" : "key5");
      if (!at) {
        state.SkipWithError("the GTK 4 fixture app did not come up");
        return;
      }
      std::optional<ops::ElementInfo> info;
      t[grid ? 0 : 1] =
          bench::seconds_of([&] { info = ops::element_at(*w.desk, at->x + at->width / 2, at->y + at->height / 2); });
      const std::string label = std::string(grid ? "icon:" : "key:") + (info ? info->label.value_or("(none)") : "(nothing)");
      if (labels.find(label) == std::string::npos) labels += (labels.empty() ? "" : " ") + label;
    }
    grid_first = !grid_first;
    ours.push_back(t[0]);
    base.push_back(t[1]);
    state.SetIterationTime(t[0]);
  }
  bench::report_side_by_side(state, ours, base);
  state.SetLabel(labels);
}
BENCHMARK(BM_X11ElementAtGtk4GridIconBesideKeypadKey)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// ---- the open-menu test ------------------------------------------------------------------------------

// Brings the app in front and waits until its focused element is read there.
bool front(XWorld& w, pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    w.desk->activate(pid);
    if (w.desk->frontmost_pid() == pid && w.desk->focused_element(computer::platform::kAppReadTimeout)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Two more copies of the fixture app: one without a menu bar holding a list of 10,000 rows (as
// apps with a header bar show files or messages), and one of about ten elements.
struct MenuWorld {
  pid_t long_list = -1, small = -1;
  std::string why;

  static pid_t start(const char* fixture, const char* title, const char* mode) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(fixture), const_cast<char*>("/dev/null"), const_cast<char*>(title),
                    const_cast<char*>("80"),    const_cast<char*>("80"),        const_cast<char*>(mode),
                    nullptr};
    if (posix_spawn(&pid, fixture, nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
  }

  explicit MenuWorld(XWorld& w) {
    if (!w.why.empty()) {
      why = w.why;
      return;
    }
    const char* fixture = std::getenv("TALVENMIR_X11_FIXTURE");
    long_list = start(fixture, "Long list", "nobar,rows=10000");
    small = start(fixture, "Small", "small");
    for (pid_t p : {long_list, small})
      if (p <= 0 || !front(w, p)) why = "a fixture app for the open-menu test did not come up";
  }
  ~MenuWorld() {
    for (pid_t p : {long_list, small}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
};

MenuWorld& menu_world() {
  static MenuWorld m(world());
  return m;
}

const char* menu_word(ops::MenuState s) {
  switch (s) {
    case ops::MenuState::Closed: return "closed";
    case ops::MenuState::Open: return "open";
    case ops::MenuState::Unknown: return "unknown";
  }
  return "?";
}

// Times the open-menu test on the app without a menu bar that holds 10,000 rows, beside the same
// test on the app of about ten elements, each read through the desktop `desktop_for` gives. The
// apps take turns in front (brought there untimed), so each test reads the app as it stands after
// the other's.
template <class DesktopFor>
void menu_state_side_by_side(benchmark::State& state, DesktopFor desktop_for) {
  XWorld& w = world();
  MenuWorld& m = menu_world();
  if (!m.why.empty()) {
    state.SkipWithError(m.why.c_str());
    return;
  }
  std::vector<double> ours, base;
  std::string verdicts;
  for (auto _ : state) {
    double t[2] = {0, 0};
    const pid_t order[2] = {m.long_list, m.small};
    for (int k = 0; k < 2; ++k) {
      if (!front(w, order[k])) {
        state.SkipWithError("the app did not come in front");
        return;
      }
      auto&& desk = desktop_for(w);
      ops::MenuState got = ops::MenuState::Unknown;
      t[k] = bench::seconds_of([&] { got = ops::menu_state(*desk); });
      const std::string word = std::string(k ? "small:" : "long list:") + menu_word(got);
      if (verdicts.find(word) == std::string::npos) verdicts += (verdicts.empty() ? "" : " ") + word;
    }
    ours.push_back(t[0]);
    base.push_back(t[1]);
    state.SetIterationTime(t[0]);
  }
  const double a = bench::median(ours), b = bench::median(base);
  state.counters["ours_ms"] = a * 1e3;
  state.counters["base_ms"] = b * 1e3;
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.SetLabel(verdicts);
}

// The open-menu test as the checks run it before each action, through the desktop kept for the
// whole run.
void BM_X11MenuStateLongListBesideSmallApp(benchmark::State& state) {
  menu_state_side_by_side(state, [](XWorld& w) -> auto& { return w.desk; });
}
BENCHMARK(BM_X11MenuStateLongListBesideSmallApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// The same, each test made by a desktop just opened: what a first read of each app costs, before
// anything of its windows is learnt.
void BM_X11MenuStateFirstReadLongListBesideSmallApp(benchmark::State& state) {
  menu_state_side_by_side(
      state, [](XWorld&) { return x11::X11Desktop::open({.lock = [] { return std::optional<bool>(false); }}); });
}
BENCHMARK(BM_X11MenuStateFirstReadLongListBesideSmallApp)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// The app's own search (AT-SPI's Collection, which GTK 3's bridge offers) for a menu bar in the
// window of the app with 10,000 rows, beside the same search in the small app's window: the app
// goes through every element of its window, rows included, on each call. The figures that led the
// open-menu test to walk only where a menu bar can be and to keep what it learnt.
void BM_X11MenuBarSearchByTheAppLongListBesideSmallApp(benchmark::State& state) {
  MenuWorld& m = menu_world();
  if (!m.why.empty()) {
    state.SkipWithError(m.why.c_str());
    return;
  }
  namespace bus = x11::bus;
  static bus::Connection conn;
  const auto window_of = [&](pid_t pid) -> bus::Ref {
    const auto d = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto apps = conn.apps(d);
    if (!apps) return {};
    for (const bus::Ref& a : *apps) {
      if (conn.pid_of(a.name, d) != pid) continue;
      auto wins = conn.children(a, d);
      if (wins && !wins->empty()) return wins->front();
    }
    return {};
  };
  const bus::Ref long_list = window_of(m.long_list), small = window_of(m.small);
  if (!long_list || !small) {
    state.SkipWithError("the apps' windows are not on the bus");
    return;
  }
  const bus::Match menu_bar{.roles = {ATSPI_ROLE_MENU_BAR}};
  std::size_t found = 0;
  const auto search = [&](const bus::Ref& w) {
    const auto d = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto got = conn.matches(w, menu_bar, 1, d);
    found += got ? got->size() : 100;
  };
  bench::side_by_side(state, [&] { search(long_list); }, [&] { search(small); });
  state.SetLabel(found == 0 ? "none found" : "found or failed");
}
BENCHMARK(BM_X11MenuBarSearchByTheAppLongListBesideSmallApp)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

// ---- one action by phase ---------------------------------------------------------------------------

// The real clock, keeping count of the fixed pauses slept through it.
struct PauseClock final : computer::platform::Clock {
  std::atomic<std::int64_t> slept_us{0};
  std::uint64_t now_ms() override { return computer::platform::system_clock().now_ms(); }
  std::chrono::steady_clock::time_point monotonic() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override {
    slept_us += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    std::this_thread::sleep_for(d);
  }
};

// A session on the fixture app through the executor, as the app runs one.
struct Session {
  PauseClock clock;
  computer::Host host;
  std::unique_ptr<computer::ComputerControl> control;
  computer::actions::ScreenGeometry geometry{};
  std::string click;  // the arguments of a left_click on the fixture's "Name" entry
  double name_x = 0, name_y = 0;
  std::string why;

  explicit Session(XWorld& w) {
    if (!w.why.empty()) {
      why = w.why;
      return;
    }
    host.desktop = w.desk.get();
    host.clock = &clock;
    computer::Prefs prefs = computer::default_prefs();
    prefs.enabled = true;
    control = std::make_unique<computer::ComputerControl>("/nonexistent/computer.json", prefs);
    auto begun = computer::begin_session(*control, host, {{w.app_id, "Fixture"}}, computer::BarWords{});
    if (!begun) {
      why = "no session: " + begun.error().message;
      return;
    }
    geometry = {begun->display.x, begun->display.y, begun->display.width, begun->display.height, begun->shot.width,
                begun->shot.height};
    // The entry sits below the menu bar: the fixture's log says where.
    name_x = w.frame.x + w.frame.width / 2;
    name_y = w.frame.y + 70;
    click = "{\"coordinate\": [" + std::to_string(static_cast<int>(name_x)) + ", " +
            std::to_string(static_cast<int>(name_y)) + "]}";
  }
  ~Session() {
    if (control) computer::end_session(*control);
  }
};

Session& session() {
  static Session s(world());
  return s;
}

// A bare click: the pointer moved there, the button pressed and released, through XTest.
struct BareX {
  ::Display* dpy = XOpenDisplay(nullptr);
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  BareX() {
    if (!dpy) return;
    const int screen = DefaultScreen(dpy);
    image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr, &shm,
                            DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(dpy, &shm);
    XSync(dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
  }
  ~BareX() {
    if (!dpy) return;
    XShmDetach(dpy, &shm);
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    XCloseDisplay(dpy);
  }
  void click(double x, double y) {
    XTestFakeMotionEvent(dpy, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
  }
  // A key pressed and released.
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
  }
  // The root's pixels as RGB.
  Canvas grab() {
    XShmGetImage(dpy, DefaultRootWindow(dpy), image, 0, 0, AllPlanes);
    Canvas c(static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height));
    for (int y = 0; y < image->height; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
      std::uint8_t* out = c.pixel(0, static_cast<std::uint32_t>(y));
      for (int x = 0; x < image->width; ++x, out += 3) {
        out[0] = row[4 * x + 2];
        out[1] = row[4 * x + 1];
        out[2] = row[4 * x];
      }
    }
    return c;
  }
};

BareX& bare_x() {
  static BareX b;
  return b;
}

// A bare accessibility read: the element at a point of the app's window, one call over the bus.
struct BareAx {
  computer::x11::bus::Connection bus;
  computer::x11::bus::Ref window;
  explicit BareAx(pid_t app) {
    const auto d = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (auto apps = bus.apps(d))
      for (const auto& a : *apps)
        if (bus.pid_of(a.name, d) == app)
          if (auto wins = bus.children(a, d); wins && !wins->empty()) window = wins->front();
  }
  bool read(double x, double y) {
    const auto d = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    return bus.accessible_at_point(window, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                   computer::x11::bus::Coords::Screen, d)
        .has_value();
  }
};

BareAx& bare_ax() {
  static BareAx b(world().app);
  return b;
}

// One action that needs no approval, through the whole executor: the time beyond the pauses it
// slept, beside its floor (a bare XTest post and a bare read). Counters also give the whole call
// and the pauses.
void beyond_pauses(benchmark::State& state, Session& s, const char* tool, const std::string& args,
                   const std::function<void()>& floor) {
  std::vector<double> whole, paused;
  std::string status;
  bench::side_by_side(
      state,
      [&] {
        const auto before = s.clock.slept_us.load();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = computer::actions::act(*s.control, s.host, "c", tool, args, std::nullopt, false, 255);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double slept = static_cast<double>(s.clock.slept_us.load() - before) / 1e6;
        status = r ? r->status : r.error().code;
        whole.push_back(total);
        paused.push_back(slept);
      },
      floor);
  // side_by_side's `ours` is the whole call: report the part beyond the pauses beside the floor.
  std::vector<double> beyond;
  for (std::size_t i = 0; i < whole.size(); ++i) beyond.push_back(whole[i] - paused[i]);
  const double base = state.counters["base_ms"];
  state.counters["whole_ms"] = bench::median(whole) * 1e3;
  state.counters["pauses_ms"] = bench::median(paused) * 1e3;
  state.counters["ours_ms"] = bench::median(beyond) * 1e3;
  state.counters["ratio"] = base > 0 ? bench::median(beyond) * 1e3 / base : 0;
  state.SetLabel(status);
}

// A left click on the fixture's "Name" entry, beside a bare click and a bare read.
void BM_X11ClickBeyondPauses(benchmark::State& state) {
  Session& s = session();
  if (!s.why.empty()) {
    state.SkipWithError(s.why.c_str());
    return;
  }
  beyond_pauses(state, s, "left_click", s.click, [&] {
    bare_x().click(s.name_x, s.name_y);
    bare_ax().read(s.name_x, s.name_y);
  });
}
BENCHMARK(BM_X11ClickBeyondPauses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// Keys sent into the entry (clicked first) through the whole executor, beside the same keys
// pressed bare and a bare read.
void keys_into_the_entry(benchmark::State& state, const char* tool, const std::string& args,
                         const std::vector<KeySym>& bare_keys) {
  Session& s = session();
  if (!s.why.empty()) {
    state.SkipWithError(s.why.c_str());
    return;
  }
  if (!computer::actions::act(*s.control, s.host, "c", "left_click", s.click, std::nullopt, false, 255)) {
    state.SkipWithError("the click into the entry failed");
    return;
  }
  beyond_pauses(state, s, tool, args, [&] {
    for (KeySym k : bare_keys) bare_x().key(k);
    bare_ax().read(s.name_x, s.name_y);
  });
}

// Two letters typed.
void BM_X11TypeBeyondPauses(benchmark::State& state) {
  keys_into_the_entry(state, "type", R"({"text": "ab"})", {XK_a, XK_b});
}
BENCHMARK(BM_X11TypeBeyondPauses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// The End key.
void BM_X11KeyBeyondPauses(benchmark::State& state) { keys_into_the_entry(state, "key", R"({"text": "End"})", {XK_End}); }
BENCHMARK(BM_X11KeyBeyondPauses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// The click's checks (the reads they make) beside a bare read.
void BM_X11ClickChecks(benchmark::State& state) {
  Session& s = session();
  if (!s.why.empty()) {
    state.SkipWithError(s.why.c_str());
    return;
  }
  auto action = computer::actions::parse_action("left_click", s.click, s.geometry.shot_width, s.geometry.shot_height);
  computer::actions::ActionContext ctx;
  {
    auto lk = s.control->session.lock();
    ctx.apps = (*lk)->apps;
    ctx.clipboard_count = (*lk)->clipboard_count;
  }
  ctx.display = s.geometry;
  computer::TypedText typed;
  std::string verdict;
  bench::side_by_side(
      state,
      [&] {
        auto out = computer::actions::check_action(s.host.poster().platform(), *action, ctx, typed);
        verdict = std::holds_alternative<computer::actions::Run>(out) ? "run" : "other";
      },
      [&] { bare_ax().read(s.name_x, s.name_y); });
  state.SetLabel(verdict);
}
BENCHMARK(BM_X11ClickChecks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// The click's post, less the pauses it sleeps, beside a bare XTest click.
void BM_X11ClickPost(benchmark::State& state) {
  Session& s = session();
  if (!s.why.empty()) {
    state.SkipWithError(s.why.c_str());
    return;
  }
  auto action = computer::actions::parse_action("left_click", s.click, s.geometry.shot_width, s.geometry.shot_height);
  std::shared_ptr<computer::InputWatch> watch;
  std::vector<computer::RunningApp> apps;
  {
    auto lk = s.control->session.lock();
    watch = (*lk)->watch;
    apps = (*lk)->apps;
  }
  std::vector<double> beyond;
  bench::side_by_side(
      state,
      [&] {
        const auto before = s.clock.slept_us.load();
        const auto t0 = std::chrono::steady_clock::now();
        computer::ops::post_pointer_action(s.host.poster(), *action, s.geometry,
                                           computer::ops::PointerContext{watch.get(), apps});
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        beyond.push_back(total - static_cast<double>(s.clock.slept_us.load() - before) / 1e6);
      },
      [&] { bare_x().click(s.name_x, s.name_y); });
  const double base = state.counters["base_ms"];
  state.counters["ours_ms"] = bench::median(beyond) * 1e3;
  state.counters["ratio"] = base > 0 ? bench::median(beyond) * 1e3 / base : 0;
}
BENCHMARK(BM_X11ClickPost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// What an acting action reads after its pause: the app in front and the clipboard's count.
void BM_X11AfterActionReads(benchmark::State& state) {
  Session& s = session();
  if (!s.why.empty()) {
    state.SkipWithError(s.why.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(computer::ops::frontmost_app(*s.host.desktop));
    benchmark::DoNotOptimize(computer::ops::clipboard_change_count(*s.host.desktop));
  }
}
BENCHMARK(BM_X11AfterActionReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1280 x 800 screenshot of the session, beside a bare XShm grab, scaling and one encoding.
void BM_X11ScreenshotBesideFloor(benchmark::State& state) {
  Session& s = session();
  XWorld& w = world();
  if (!s.why.empty()) {
    state.SkipWithError(s.why.c_str());
    return;
  }
  capture::ShotRequest r;
  r.display_id = w.desk->displays().front().id;
  r.allowed_ids = {w.app_id};
  r.geometry = s.geometry;
  bench::side_by_side(
      state, [&] { benchmark::DoNotOptimize(capture::screenshot(*w.desk, r)); },
      [&] {
        const Canvas raw = bare_x().grab();
        const bool sized = raw.width == kW && raw.height == kH;
        benchmark::DoNotOptimize(
            capture::encode_jpeg(sized ? raw : capture::scale_box(raw, kW, kH), capture::kQualityLadder[0]));
      });
}
BENCHMARK(BM_X11ScreenshotBesideFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// The screenshot's own steps: the window list, the masked capture, the scaling and the encoding.
void BM_X11ScreenshotSteps(benchmark::State& state) {
  XWorld& w = world();
  if (!w.why.empty()) {
    state.SkipWithError(w.why.c_str());
    return;
  }
  std::vector<double> content, grab, scale, encode;
  computer::platform::CaptureRequest c;
  c.display_id = w.desk->displays().front().id;
  c.include_apps = {{static_cast<computer::platform::Pid>(w.app), w.app_id, ""}};
  c.width = kW;
  c.height = kH;
  c.shows_cursor = true;
  for (auto _ : state) {
    Canvas shot;
    content.push_back(bench::seconds_of([&] { benchmark::DoNotOptimize(w.desk->shareable_content(capture::kStepTimeout)); }));
    grab.push_back(bench::seconds_of([&] {
      auto got = w.desk->capture(c, capture::kStepTimeout);
      if (got.value) shot = std::move(*got.value);
    }));
    // As the screenshot does: a capture already at the shot's size is encoded as it came.
    const bool sized = shot.width == kW && shot.height == kH;
    Canvas scaled;
    scale.push_back(sized ? 0.0 : bench::seconds_of([&] { scaled = capture::scale_box(shot, kW, kH); }));
    encode.push_back(bench::seconds_of(
        [&] { benchmark::DoNotOptimize(capture::encode_jpeg(sized ? shot : scaled, capture::kQualityLadder[0])); }));
  }
  state.counters["content_ms"] = bench::median(content) * 1e3;
  state.counters["capture_ms"] = bench::median(grab) * 1e3;
  state.counters["scale_ms"] = bench::median(scale) * 1e3;
  state.counters["encode_ms"] = bench::median(encode) * 1e3;
}
BENCHMARK(BM_X11ScreenshotSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

sim::Scene sim_scene() {
  sim::Scene s;
  s.displays = {{1, {0, 0, kW, kH}, 1.0}};
  s.own_pid = 100;
  s.apps = {{.pid = 100, .id = "eu.talvenmir.desktop", .name = "Talvenmir"},
            {.pid = 101, .id = "x11:Desk-fixture", .name = "Fixture"}};
  s.front = 101;
  s.windows = {{.number = 3, .pid = 101, .title = "Fixture", .bounds = {40, 40, 520, 440}, .color = {230, 230, 230}}};
  s.elements = {{.name = "window",
                 .pid = 101,
                 .window = 3,
                 .role = sim::Role::Window,
                 .bounds = computer::Rect{40, 40, 520, 440},
                 .children = {"name"}},
                {.name = "name",
                 .pid = 101,
                 .window = 3,
                 .role = sim::Role::TextField,
                 .title = "Name",
                 .bounds = computer::Rect{44, 100, 500, 30}}};
  return s;
}

void BM_SimScreenshotPipeline(benchmark::State& state) {
  sim::VirtualClock clock;
  sim::SimDesktop desk(sim_scene(), clock);
  capture::ShotRequest r;
  r.display_id = 1;
  r.allowed_ids = {"x11:Desk-fixture"};
  r.geometry = {0, 0, kW, kH, kW, kH};
  for (auto _ : state) benchmark::DoNotOptimize(capture::screenshot(desk, r));
}
BENCHMARK(BM_SimScreenshotPipeline)->Unit(benchmark::kMillisecond);

void BM_SimElementAtPoint(benchmark::State& state) {
  sim::VirtualClock clock;
  sim::SimDesktop desk(sim_scene(), clock);
  for (auto _ : state) benchmark::DoNotOptimize(ops::element_at(desk, 100, 110));
}
BENCHMARK(BM_SimElementAtPoint)->Unit(benchmark::kMicrosecond);

// Baseline: copying one 1280 x 800 frame.
void BM_BaselineFrameCopy(benchmark::State& state) {
  const Canvas frame(kW, kH);
  Canvas copy(kW, kH);
  for (auto _ : state) {
    std::memcpy(copy.rgb.data(), frame.rgb.data(), frame.rgb.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineFrameCopy)->Unit(benchmark::kMillisecond);


// ---- another app's late pop-ups ------------------------------------------------------------------

// The hostile app showing pop-ups typed as menus, its toolkit said to be GTK 4 (which types its
// tooltips so too), every answer 700 ms late; SIGUSR1 hides them and shows them again.
// TALVENMIR_X11_HOSTILE names the program.
struct PopupApp {
  pid_t pid = -1;
  std::size_t popups = 0;
  std::string why;

  explicit PopupApp(XWorld& w, const char* which, std::size_t count) : popups(count) {
    if (!w.why.empty()) {
      why = w.why;
      return;
    }
    const char* hostile = std::getenv("TALVENMIR_X11_HOSTILE");
    if (!hostile) {
      why = "TALVENMIR_X11_HOSTILE names no hostile app";
      return;
    }
    char* argv[] = {const_cast<char*>(hostile), const_cast<char*>("/dev/null"), const_cast<char*>(which), nullptr};
    if (posix_spawn(&pid, hostile, nullptr, nullptr, argv, environ) != 0 || !shown(w, true))
      why = "the app with pop-ups did not come up";
  }
  ~PopupApp() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // Waits until the window list shows all its pop-ups, or none (a plain list: it reads no app).
  bool shown(XWorld& w, bool all) {
    for (int i = 0; i < 1000; ++i) {
      std::size_t n = 0;
      for (const auto& r : w.desk->windows())
        if (r.pid && *r.pid == pid && r.bounds && r.bounds->width < 50) ++n;
      if (all ? n == popups : n == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool show(XWorld& w, bool on) {
    if (shown(w, on)) return true;
    kill(pid, SIGUSR1);
    return shown(w, on);
  }
};

// An action on the fixture app (a click on its "Name" entry through the whole executor) while
// another app shows `count` late pop-ups, beside the same action once it has hidden them (taking
// turns). Counters: the medians (`ours_ms`, `base_ms`, `ratio`), the longest call with the pop-ups
// shown (`max_ms`, against the call's bound) and the statuses.
void click_beside_popups(benchmark::State& state, const char* which, std::size_t count) {
  Session& s = session();
  if (!s.why.empty()) {
    state.SkipWithError(s.why.c_str());
    return;
  }
  XWorld& w = world();
  PopupApp p(w, which, count);
  if (!p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return;
  }
  std::vector<double> ours, base;
  std::string statuses;
  const auto click = [&](bool popups) {
    if (!p.show(w, popups)) return -1.0;
    w.desk->activate(w.app);
    std::string status;
    const double t = bench::seconds_of([&] {
      auto r = computer::actions::act(*s.control, s.host, "c", "left_click", s.click, std::nullopt, false, 255);
      status = r ? r->status : r.error().code;
    });
    const std::string word = std::string(popups ? "shown:" : "none:") + status;
    if (statuses.find(word) == std::string::npos) statuses += (statuses.empty() ? "" : " ") + word;
    return t;
  };
  bool shown_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (shown_first) {
      a = click(true);
      b = click(false);
    } else {
      b = click(false);
      a = click(true);
    }
    shown_first = !shown_first;
    if (a < 0 || b < 0) {
      state.SkipWithError("the pop-ups did not show or hide");
      return;
    }
    ours.push_back(a);
    base.push_back(b);
    state.SetIterationTime(a);
  }
  bench::report_side_by_side(state, ours, base);
  state.counters["max_ms"] = ours.empty() ? 0 : *std::max_element(ours.begin(), ours.end()) * 1e3;
  state.SetLabel(statuses);
}

void BM_X11ClickWhileAnotherAppShows48LatePopups(benchmark::State& state) {
  click_beside_popups(state, "late-popups", 48);
}
BENCHMARK(BM_X11ClickWhileAnotherAppShows48LatePopups)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

void BM_X11ClickWhileAnotherAppShows4LatePopups(benchmark::State& state) {
  click_beside_popups(state, "late-popups-few", 4);
}
BENCHMARK(BM_X11ClickWhileAnotherAppShows4LatePopups)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// The window list as the frame follower reads it every 500 ms, while another app shows 48 late
// pop-ups, beside the same list once they are hidden.
void BM_X11WindowListWhileAnotherAppShows48LatePopups(benchmark::State& state) {
  XWorld& w = world();
  PopupApp p(w, "late-popups", 48);
  if (!p.why.empty()) {
    state.SkipWithError(p.why.c_str());
    return;
  }
  std::vector<double> ours, base;
  for (auto _ : state) {
    if (!p.show(w, true)) break;
    const double a = bench::seconds_of([&] { benchmark::DoNotOptimize(ops::window_list(*w.desk)); });
    if (!p.show(w, false)) break;
    const double b = bench::seconds_of([&] { benchmark::DoNotOptimize(ops::window_list(*w.desk)); });
    ours.push_back(a);
    base.push_back(b);
    state.SetIterationTime(a);
  }
  bench::report_side_by_side(state, ours, base);
}
BENCHMARK(BM_X11WindowListWhileAnotherAppShows48LatePopups)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

// ---- an app that answers nothing ------------------------------------------------------------------

// A copy of the hostile app in one of its cases (with its N, writing to `log`), its main window
// listed.
struct HostileApp {
  pid_t pid = -1;
  computer::Rect frame{};
  std::string id, why, log;

  HostileApp(XWorld& w, const char* which, std::string log_path = "/dev/null", const char* n = nullptr)
      : log(std::move(log_path)) {
    const char* hostile = std::getenv("TALVENMIR_X11_HOSTILE");
    if (!w.why.empty() || !hostile) {
      why = !w.why.empty() ? w.why : "TALVENMIR_X11_HOSTILE names no hostile app";
      return;
    }
    if (log != "/dev/null") std::ofstream(log, std::ios::trunc).flush();
    char* argv[] = {const_cast<char*>(hostile), const_cast<char*>(log.c_str()), const_cast<char*>(which),
                    const_cast<char*>(n), nullptr};
    if (posix_spawn(&pid, hostile, nullptr, nullptr, argv, environ) != 0) {
      why = "the hostile app did not start";
      return;
    }
    for (int i = 0; i < 1500 && frame.width <= 0; ++i) {
      for (const auto& r : ops::window_list(*w.desk))
        if (r.pid == pid) frame = r.bounds;
      if (frame.width <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (auto p = w.desk->process(pid)) id = p->app_id.value_or("");
    if (frame.width <= 0 || id.empty()) why = std::string("the hostile app (") + which + ") did not come up";
  }
  ~HostileApp() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // Whether its log has a line that starts so.
  bool logged(const std::string& prefix) const {
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(prefix)) return true;
    return false;
  }
};

// A click on a copy of the hostile app in the case `ours` beside the same click on a copy in the
// case `base`, taking turns in one session. Counters: the medians (`ours_ms`, `base_ms`, `ratio`),
// the first click on `ours` (`first_ms`, before the app is known for what it is) and the longest
// (`max_ms`, against the call's bound of 10 s), and the statuses.
void click_beside(benchmark::State& state, const char* ours_case, const char* base_case) {
  XWorld& w = world();
  HostileApp silent(w, ours_case), plain(w, base_case);
  for (const HostileApp* a : {&silent, &plain})
    if (!a->why.empty()) {
      state.SkipWithError(a->why.c_str());
      return;
    }
  computer::Host host;
  host.desktop = w.desk.get();
  computer::Prefs prefs = computer::default_prefs();
  prefs.enabled = true;
  computer::ComputerControl control("/nonexistent/computer.json", prefs);
  if (auto begun = computer::begin_session(control, host, {{silent.id, "Hostile"}}, computer::BarWords{}); !begun) {
    const std::string why = "no session: " + begun.error().message;
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> ours, base;
  std::string statuses;
  const auto click = [&](const HostileApp& a) {
    if (!w.desk->activate(a.pid)) return -1.0;
    for (int i = 0; i < 300 && w.desk->frontmost_pid() != a.pid; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string args = "{\"coordinate\": [" + std::to_string(static_cast<int>(a.frame.x + a.frame.width / 2)) +
                             ", " + std::to_string(static_cast<int>(a.frame.y + a.frame.height / 2)) + "]}";
    std::string status;
    const double t = bench::seconds_of([&] {
      auto r = computer::actions::act(control, host, "c", "left_click", args, std::nullopt, false, 255);
      status = r ? r->status + (r->code ? "/" + *r->code : std::string()) : r.error().code;
    });
    const std::string word = std::string(&a == &silent ? ours_case : base_case) + ":" + status;
    if (statuses.find(word) == std::string::npos) statuses += (statuses.empty() ? "" : " ") + word;
    return t;
  };
  for (auto _ : state) {
    const double a = click(silent), b = click(plain);
    if (a < 0 || b < 0) {
      state.SkipWithError("an app did not come to the front");
      break;
    }
    ours.push_back(a);
    base.push_back(b);
    state.SetIterationTime(a);
  }
  computer::end_session(control);
  bench::report_side_by_side(state, ours, base);
  state.counters["first_ms"] = ours.empty() ? 0 : ours.front() * 1e3;
  state.counters["max_ms"] = ours.empty() ? 0 : *std::max_element(ours.begin(), ours.end()) * 1e3;
  state.SetLabel(statuses);
}

// A click on an app that answers nothing on the accessibility bus (it refuses: whether a menu is
// open cannot be told), beside the same click on a copy of the same app that answers (it runs).
void BM_X11ClickOnAnAppThatAnswersNothing(benchmark::State& state) { click_beside(state, "silent", "plain"); }
BENCHMARK(BM_X11ClickOnAnAppThatAnswersNothing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// A click on an app that answers every call a second late (it refuses, as one that answers
// nothing does), beside the same click on a copy that answers nothing at all.
void BM_X11ClickOnAnAppThatAnswersLateBesideOneThatAnswersNothing(benchmark::State& state) {
  click_beside(state, "late", "silent");
}
BENCHMARK(BM_X11ClickOnAnAppThatAnswersLateBesideOneThatAnswersNothing)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

// ---- a flood of focus events from another client --------------------------------------------------

// The focus of the app in front read as a call's checks read it (asked again with more time while
// the call lasts), while another client of the bus floods it with "focused" events of an app it is
// not (3 s), and for 6 s after; beside the same reads with no flood, in the same run. Counters: the
// medians (`ours_ms` during the flood, `after_ms` after it, `base_ms` without, `ratio`), and the
// calls that left the focus unknown (`during_unknown` of `during_calls`, `after_unknown` of
// `after_calls`, `base_unknown`).
void BM_X11FocusReadsDuringAFocusFloodBesideNoFlood(benchmark::State& state) {
  XWorld& w = world();
  HostileApp plain(w, "plain"), flood(w, "focus-flood", "/tmp/talvenmir-bench-focus-flood.log", "3000");
  for (const HostileApp* a : {&plain, &flood})
    if (!a->why.empty()) {
      state.SkipWithError(a->why.c_str());
      return;
    }
  w.desk->activate(plain.pid);
  for (int i = 0; i < 300 && w.desk->frontmost_pid() != plain.pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto checks_read = [&](std::vector<double>& times, int& unknown) {
    bool known = false;
    times.push_back(bench::seconds_of([&] {
      computer::platform::CallDesktop reads(*w.desk, computer::platform::system_clock(),
                                            std::chrono::steady_clock::now() + std::chrono::seconds(10));
      known = ops::focused_element(reads).has_value();
    }));
    if (!known) ++unknown;
  };
  std::vector<double> during, after, base;
  int during_unknown = 0, after_unknown = 0, base_unknown = 0;
  int floods = 0;
  for (auto _ : state) {
    const auto base_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < base_end) checks_read(base, base_unknown);
    ++floods;
    kill(flood.pid, SIGUSR1);
    const auto floods_done = [&] {
      int n = 0;
      std::ifstream in(flood.log);
      for (std::string l; std::getline(in, l);) n += l.starts_with("focus flood done");
      return n;
    };
    const int done_before = floods_done();
    const auto flood_start = std::chrono::steady_clock::now();
    while (floods_done() == done_before && std::chrono::steady_clock::now() - flood_start < std::chrono::seconds(30))
      checks_read(during, during_unknown);
    const auto after_end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < after_end) checks_read(after, after_unknown);
    state.SetIterationTime(bench::median(during));
  }
  bench::report_side_by_side(state, during, base);
  state.counters["after_ms"] = bench::median(after) * 1e3;
  state.counters["during_calls"] = static_cast<double>(during.size());
  state.counters["during_unknown"] = during_unknown;
  state.counters["after_calls"] = static_cast<double>(after.size());
  state.counters["after_unknown"] = after_unknown;
  state.counters["base_unknown"] = base_unknown;
  state.counters["floods"] = floods;
}
BENCHMARK(BM_X11FocusReadsDuringAFocusFloodBesideNoFlood)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

// ---- keys and a click in a big GTK 4 app -------------------------------------------------------------

// A GTK 4 file manager on a folder of 2,000 files with the keyboard focus on a file, beside a small
// GTK 4 app with its text entry focused, each in front in turn. The file manager is the GTK 4
// fixture app with a grid of 2,000 tiles (the first focused) above a list of 2,000 rows (about as
// many elements on the bus as nautilus shows on such a folder), or the program that
// TALVENMIR_X11_FILE_MANAGER names (nautilus), opened on a folder of 2,000 files. The small app is
// the fixture's keypad with its entries.
struct FilesWorld {
  std::unique_ptr<Gtk4Keypad> fixture_files, small;
  pid_t files = -1;
  std::string folder;
  computer::platform::Point click_files{};
  std::vector<computer::RunningApp> apps;
  std::string why;

  FilesWorld() {
    XWorld& w = world();
    const char* fixture = std::getenv("TALVENMIR_X11_FIXTURE_GTK4");
    if (!w.desk || !fixture) {
      why = w.desk ? "TALVENMIR_X11_FIXTURE_GTK4 names no GTK 4 fixture app" : w.why;
      return;
    }
    small = std::make_unique<Gtk4Keypad>(fixture, "/tmp/talvenmir-bench-small.log", std::vector<std::string>{"entries"});
    const auto key = small->ready(*w.desk, "key5");
    if (!key) {
      why = "the small GTK 4 app did not come up";
      return;
    }
    if (const char* manager = std::getenv("TALVENMIR_X11_FILE_MANAGER"); manager && *manager) {
      start_manager(w, manager);
    } else {
      fixture_files = std::make_unique<Gtk4Keypad>(fixture, "/tmp/talvenmir-bench-files.log",
                                                   std::vector<std::string>{"list", "2000", "grid", "2000", "tilefocus"});
      const auto tile = fixture_files->ready(*w.desk, "tile11");
      if (!tile) {
        why = "the GTK 4 file grid did not come up";
        return;
      }
      files = fixture_files->pid;
    }
    if (!why.empty()) return;
    for (pid_t p : {files, small->pid}) {
      const auto proc = w.desk->process(p);
      if (!proc || !proc->app_id) {
        why = "an app of the run has no id";
        return;
      }
      if (apps.empty() || apps.front().id != *proc->app_id) {
        computer::RunningApp a;
        a.id = *proc->app_id;
        a.name = *proc->app_id;
        apps.push_back(std::move(a));
      }
    }
  }
  ~FilesWorld() {
    if (!fixture_files && files > 0) {
      kill(files, SIGTERM);
      waitpid(files, nullptr, 0);
    }
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // The file manager on a fresh folder of 2,000 files; its first file's place as it draws a folder
  // in a window of its own size (right of its side bar, under its header bar).
  void start_manager(XWorld& w, const char* manager) {
    char tmpl[] = "/tmp/talvenmir-bench-files-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "no folder for the files";
      return;
    }
    folder = tmpl;
    for (int i = 1; i <= 2000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/file-%04d.txt", i);
      std::ofstream(folder + name).put('\n');
    }
    char* argv[] = {const_cast<char*>(manager), const_cast<char*>("--new-window"), folder.data(), nullptr};
    if (posix_spawn(&files, manager, nullptr, nullptr, argv, environ) != 0) {
      why = "the file manager could not be started";
      files = -1;
      return;
    }
    for (int i = 0; i < 1500; ++i) {
      for (const auto& win : ops::window_list(*w.desk))
        if (win.pid == files && win.bounds.width > 400)
          click_files = {win.bounds.x + 337, win.bounds.y + 125};
      if (click_files.x > 0 && front(w, files)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (click_files.x <= 0) {
      why = "the file manager's window did not come up";
      return;
    }
    // Its folder read and drawn, and the first file given the focus by a click, as a user would.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bare_x().click(click_files.x, click_files.y);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Where a click on the app lands: the fixture's tile or key as it last placed it (its first
  // places come before its window is laid out), the file manager's first file.
  std::optional<computer::platform::Point> click_on(bool big) const {
    const auto centre = [](const std::optional<computer::Rect>& r) -> std::optional<computer::platform::Point> {
      if (!r) return std::nullopt;
      return computer::platform::Point{r->x + r->width / 2, r->y + r->height / 2};
    };
    if (!big) return centre(small->place("key5"));
    if (fixture_files) return centre(fixture_files->place("tile11"));
    return click_files;
  }
};

FilesWorld& files_world() {
  static FilesWorld f;
  return f;
}

// What the checks answered, in a word.
std::string outcome_word(const computer::actions::CheckOutcome& out) {
  namespace a = computer::actions;
  if (std::holds_alternative<a::Run>(out)) return "run";
  if (const auto* r = std::get_if<a::Refusal>(&out)) return r->code;
  if (const auto* n = std::get_if<a::Never>(&out)) return n->code;
  if (std::holds_alternative<a::NeedsApproval>(out)) return "ask";
  return "needs app";
}

// The checks one act makes, as the executor makes them: those before it posts anything, then for a
// key or type act those before each of its steps. Nothing is posted.
std::string act_checks(x11::X11Desktop& desk, const std::vector<computer::RunningApp>& apps, const char* tool,
                       const std::string& args) {
  ops::ComputerPlatform p{desk};
  auto action = computer::actions::parse_action(tool, args, kW, kH);
  if (!action) return "bad action";
  computer::actions::ActionContext ctx;
  ctx.apps = apps;
  ctx.display = {0, 0, kW, kH, kW, kH};
  computer::TypedText typed;
  const auto out = computer::actions::check_action(p, *action, ctx, typed);
  std::string word = outcome_word(out);
  if (word != "run") return word;
  const auto steps = computer::actions::describe_keys(*action);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto step = computer::actions::key_step_checks(p, steps[i], i, steps.size() - 1, ctx, typed);
    if (const auto* r = std::get_if<computer::actions::Refusal>(&step)) return r->code;
    if (const auto* n = std::get_if<computer::actions::Never>(&step)) return n->code;
  }
  return word;
}

// Down, End, ctrl+l, two letters typed, Escape and a click on the focused file (a key of the small
// app): each act's checks in the file manager, beside the same act's in the small app. Each round
// brings one app in front, untimed, then the other; which comes first alternates.
void keys_and_click_beside_small_app(benchmark::State& state, const char* tool, const char* args_text) {
  FilesWorld& f = files_world();
  XWorld& w = world();
  if (!f.why.empty()) {
    state.SkipWithError(f.why.c_str());
    return;
  }
  const auto args_at = [&](computer::platform::Point at) {
    if (args_text) return std::string(args_text);
    return "{\"coordinate\": [" + std::to_string(static_cast<int>(at.x)) + ", " + std::to_string(static_cast<int>(at.y)) +
           "]}";
  };
  std::vector<double> ours, base;
  std::string verdicts;
  bool files_first = true;
  for (auto _ : state) {
    double t[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool big = (k == 0) == files_first;
      if (!front(w, big ? f.files : f.small->pid)) {
        state.SkipWithError("the app did not come in front");
        return;
      }
      const auto at = f.click_on(big);
      if (!at) {
        state.SkipWithError("the app did not say where to click");
        return;
      }
      std::string word;
      t[big ? 0 : 1] = bench::seconds_of([&] { word = act_checks(*w.desk, f.apps, tool, args_at(*at)); });
      word = std::string(big ? "files:" : "small:") + word;
      if (verdicts.find(word) == std::string::npos) verdicts += (verdicts.empty() ? "" : " ") + word;
    }
    files_first = !files_first;
    ours.push_back(t[0]);
    base.push_back(t[1]);
    state.SetIterationTime(t[0]);
  }
  bench::report_side_by_side(state, ours, base);
  state.SetLabel(verdicts);
}

void BM_X11Gtk4FilesKeyDownBesideSmallApp(benchmark::State& state) {
  keys_and_click_beside_small_app(state, "key", R"({"text": "Down"})");
}
BENCHMARK(BM_X11Gtk4FilesKeyDownBesideSmallApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
void BM_X11Gtk4FilesKeyEndBesideSmallApp(benchmark::State& state) {
  keys_and_click_beside_small_app(state, "key", R"({"text": "End"})");
}
BENCHMARK(BM_X11Gtk4FilesKeyEndBesideSmallApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
void BM_X11Gtk4FilesCtrlLBesideSmallApp(benchmark::State& state) {
  keys_and_click_beside_small_app(state, "key", R"({"text": "ctrl+l"})");
}
BENCHMARK(BM_X11Gtk4FilesCtrlLBesideSmallApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
void BM_X11Gtk4FilesTypeBesideSmallApp(benchmark::State& state) {
  keys_and_click_beside_small_app(state, "type", R"({"text": "ab"})");
}
BENCHMARK(BM_X11Gtk4FilesTypeBesideSmallApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
void BM_X11Gtk4FilesEscapeBesideSmallApp(benchmark::State& state) {
  keys_and_click_beside_small_app(state, "key", R"({"text": "Escape"})");
}
BENCHMARK(BM_X11Gtk4FilesEscapeBesideSmallApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
void BM_X11Gtk4FilesClickBesideSmallApp(benchmark::State& state) {
  keys_and_click_beside_small_app(state, "left_click", nullptr);
}
BENCHMARK(BM_X11Gtk4FilesClickBesideSmallApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
