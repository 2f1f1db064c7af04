// One action check's reads of the screen, as the executor makes them before an input action: the
// front app, the target and window under the point, the element there, the focused element, the
// menu test, the lock and the panel test. Run here on the simulated desktop (a busy desktop of 20
// apps, 60 windows and 320 accessibility elements) so that later back-ends can be compared with
// the same pass. Baselines in the same run: only fetching the raw window list and processes from
// the seam, and one round trip of a byte through a pipe (the least a display-server request costs).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "computer/ops/ops.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"

namespace {

using namespace computer;
using namespace computer::sim;

Scene busy_desktop() {
  Scene s;
  s.own_pid = 100;
  s.displays = {{1, {0, 0, 1512, 982}, 2.0}};
  SimApp own;
  own.pid = 100;
  own.id = "eu.talvenmir.desktop";
  own.name = "Talvenmir";
  s.apps.push_back(own);
  for (int a = 0; a < 20; ++a) {
    SimApp app;
    app.pid = 200 + a;
    app.id = "com.example.app" + std::to_string(a);
    app.name = "App " + std::to_string(a);
    app.exe = "/Applications/App" + std::to_string(a) + ".app/Contents/MacOS/App";
    app.bundle = "/Applications/App" + std::to_string(a) + ".app";
    s.apps.push_back(app);
  }
  s.front = 200;
  std::uint32_t number = 1;
  for (int w = 0; w < 60; ++w) {
    SimWindow win;
    win.number = number++;
    win.pid = 200 + (w % 20);
    win.title = "Document " + std::to_string(w);
    win.bounds = {static_cast<double>(20 * (w % 10)), static_cast<double>(30 + 10 * (w % 7)), 900, 700};
    s.windows.push_back(win);
    SimElement root;
    root.name = "w" + std::to_string(win.number);
    root.pid = win.pid;
    root.window = win.number;
    root.role = sim::Role::Window;
    root.title = win.title;
    root.bounds = win.bounds;
    for (int e = 0; e < 4; ++e) {
      SimElement el;
      el.name = root.name + "e" + std::to_string(e);
      el.pid = win.pid;
      el.window = win.number;
      el.role = e == 0 ? sim::Role::TextArea : sim::Role::Button;
      el.title = e == 0 ? std::optional<std::string>() : "Button " + std::to_string(e);
      el.value = e == 0 ? std::optional<std::string>(std::string(2000, 'x')) : std::nullopt;
      el.bounds = Rect{win.bounds.x + 10 + 100 * e, win.bounds.y + 40, 90, 30};
      el.focused = e == 0;
      root.children.push_back(el.name);
      s.elements.push_back(el);
    }
    s.elements.push_back(root);
  }
  return s;
}

void BM_CheckStyleRead(benchmark::State& state) {
  VirtualClock clock;
  SimDesktop desk(busy_desktop(), clock);
  const std::vector<RunningApp> apps = {{"com.example.app0", "App 0"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ops::frontmost_app(desk));
    benchmark::DoNotOptimize(ops::screen_locked(desk));
    benchmark::DoNotOptimize(ops::menu_open(desk));
    benchmark::DoNotOptimize(ops::target_at(desk, 50, 90));
    benchmark::DoNotOptimize(ops::window_at(desk, 50, 90));
    benchmark::DoNotOptimize(ops::element_at(desk, 50, 90));
    benchmark::DoNotOptimize(ops::focused_element(desk));
    benchmark::DoNotOptimize(ops::panel_inside_app(desk, apps));
    desk.take_reads();
  }
}
BENCHMARK(BM_CheckStyleRead)->Unit(benchmark::kMicrosecond);

// Baseline: the seam's raw lists alone, without any of the rules.
void BM_BaselineRawLists(benchmark::State& state) {
  VirtualClock clock;
  SimDesktop desk(busy_desktop(), clock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(desk.windows());
    benchmark::DoNotOptimize(desk.processes());
  }
}
BENCHMARK(BM_BaselineRawLists)->Unit(benchmark::kMicrosecond);

// Baseline: one byte there and back through a pipe.
void BM_BaselinePipeRoundTrip(benchmark::State& state) {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  char c = 'x';
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(there[1], &c, 1));
    benchmark::DoNotOptimize(read(there[0], &c, 1));
    benchmark::DoNotOptimize(write(back[1], &c, 1));
    benchmark::DoNotOptimize(read(back[0], &c, 1));
  }
  for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);
}
BENCHMARK(BM_BaselinePipeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
