// The X11 desktop's screenshot pipeline on a 1280 x 800 display, sent at 1280 x 800 (capture of
// the root through XShm, masking to the approved app's visible windows, JPEG), and one
// element-at-point read through AT-SPI, beside the simulated desktop's figures for the same work.
// Baseline in the same run: copying one 1280 x 800 frame.
//
// Run it on an X desktop with the fixture app, e.g.:
//   TALVENMIR_X11_FIXTURE=build/talvenmir-x11-fixture tests/x11/desktop.sh build/bench_x11_bench
// Without a display the X11 figures are skipped with that reason.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "computer/ops/capture.h"
#include "computer/ops/ops.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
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
    const std::string log = "/dev/null";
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
  std::string role;
  for (auto _ : state) {
    auto info = ops::element_at(*w.desk, x, y);
    if (!info) {
      state.SkipWithError("no element at the point");
      break;
    }
    role = info->role;
  }
  state.SetLabel(role);
}
BENCHMARK(BM_X11ElementAtPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
                 .role = "AXWindow",
                 .bounds = computer::Rect{40, 40, 520, 440},
                 .children = {"name"}},
                {.name = "name",
                 .pid = 101,
                 .window = 3,
                 .role = "AXTextField",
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

}  // namespace
