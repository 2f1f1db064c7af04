// The overlay windows of a session: the control bar and the four thin windows that frame the
// controlled app's window, kept in place by refreshes after actions and by a follower thread.
#include <pthread.h>
#include <cmath>

#include "computer/ops/ops.h"
#include "computer/session.h"
#include "config/context.h"
#include "util/url.h"

namespace computer {
namespace {

constexpr double kThick = 3;
constexpr std::array<std::string_view, 4> kFrameLabels = {"computer-frame-top", "computer-frame-bottom",
                                                          "computer-frame-left", "computer-frame-right"};

std::atomic<int> frame_threads{0};

bool same(double a, double b) { return a == b; }  // NaN never equals anything

}  // namespace

shell::WindowOptions overlay_options(std::string label, std::string page) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(page);
  o.title = "Talvenmir";
  o.decorations = false;
  o.resizable = false;
  o.always_on_top = true;
  o.visible = false;
  o.focused = false;
  o.focusable = false;
  o.all_workspaces = true;
  o.shadow = false;
  o.skip_taskbar = true;
  o.on_navigation = [](const std::string& url) { return overlay_navigation_allowed(url); };
  o.on_new_window = [](const std::string&) {};
  o.on_download = [](const std::string&) { return false; };  // no download ever starts
  return o;
}

shell::Outcome<std::shared_ptr<shell::Window>> overlay_window(shell::Platform& platform, std::string_view label,
                                                              std::string_view page) {
  if (auto w = platform.get_window(label)) return w;
  return platform.build_window(overlay_options(std::string(label), std::string(page)));
}

bool overlay_navigation_allowed(std::string_view address) {
  auto u = url::parse(address);
  if (!u || !u->host) return false;
  // Only the origin the shell serves its own pages from: never a remote page in a window that
  // stays above every other.
  return u->scheme == config::asset_scheme && *u->host == config::asset_host && !u->port;
}

std::array<Rect, 4> frame_rects(const Rect& w) {
  std::array<Rect, 4> r = {Rect{w.x - kThick, w.y - kThick, w.width + 2 * kThick, kThick},
                           Rect{w.x - kThick, w.y + w.height, w.width + 2 * kThick, kThick},
                           Rect{w.x - kThick, w.y, kThick, w.height}, Rect{w.x + w.width, w.y, kThick, w.height}};
  for (auto& x : r) {
    if (!(x.width >= 1)) x.width = 1;
    if (!(x.height >= 1)) x.height = 1;
  }
  return r;
}

std::optional<Rect> app_window_rect(platform::Desktop& d, std::string_view id) {
  auto pid = ops::find_running_app(d, id);
  if (!pid) return std::nullopt;
  for (const auto& w : ops::window_list(d))
    if (w.pid == *pid && w.kind == platform::WindowKind::Normal) return w.bounds;
  return std::nullopt;
}

bool refresh_frame(shell::Platform& platform, const std::shared_ptr<ComputerControl>& control, platform::Desktop& d) {
  std::optional<Rect> rect;
  std::shared_ptr<InputWatch> watch;
  std::vector<RunningApp> apps;
  {
    auto lk = control->session.lock();
    if (!*lk || (*lk)->watch->stop.load()) return false;
    apps = (*lk)->apps;
    watch = (*lk)->watch;
  }
  // The desktop is read without the session's lock: a window listing waits on the X server and
  // the processes it reads, and no lock of ours is held across another module's.
  std::optional<std::string> target;
  if (auto front = ops::frontmost_app(d)) {
    for (const auto& a : apps)
      if (a.id == front->id) target = a.id;
  }
  if (!target && !apps.empty()) target = apps.front().id;
  if (target) rect = app_window_rect(d, *target);
  return platform.run_on_main([&platform, control, rect, watch] { place_frame(platform, *control, rect, watch); });
}

void place_frame(shell::Platform& platform, ComputerControl& control, const std::optional<Rect>& rect,
                 const std::shared_ptr<InputWatch>& watch) {
  if (watch->stop.load()) return;
  bool changed = false;
  {
    auto lk = control.place.lock();
    FramePlace& p = *lk;
    const bool same_watch = p.watch.lock() == watch;
    if (!same_watch || p.shown != rect.has_value()) {
      changed = true;
    } else if (rect) {
      changed = !same(p.rect.x, rect->x) || !same(p.rect.y, rect->y) || !same(p.rect.width, rect->width) ||
                !same(p.rect.height, rect->height);
    }
    p.shown = rect.has_value();
    p.rect = rect.value_or(Rect{});
    p.watch = watch;
  }
  if (!changed) return;
  if (rect) {
    const auto rects = frame_rects(*rect);
    for (std::size_t i = 0; i < kFrameLabels.size(); ++i) {
      auto w = overlay_window(platform, kFrameLabels[i], "computer/frame.html");
      if (!w) continue;
      (void)(*w)->set_ignore_cursor_events(true);
      (void)(*w)->set_size({rects[i].width, rects[i].height});
      (void)(*w)->set_position({rects[i].x, rects[i].y});
      (void)(*w)->raise_without_focus();
    }
  } else {
    for (auto label : kFrameLabels)
      if (auto w = platform.get_window(label)) (void)w->hide();
  }
}

void spawn_frame_refresh(shell::Platform& platform, const std::shared_ptr<ComputerControl>& control, const Host& host) {
  if (!host.desktop) return;
  try {
    if (!refresh_frame(platform, control, *host.desktop)) return;
    // Wait for the placement: the answer that follows should find the frame where it belongs.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    if (platform.run_on_main([done] { done->set_value(); })) fut.wait();
  } catch (...) {
    // A failed refresh never changes the command's answer.
  }
}

bool start_frame_follower(const shell::AppHandle& app, const std::shared_ptr<ComputerControl>& control,
                          const std::shared_ptr<Host>& host) {
  if (!host->desktop) return false;
  auto channel = std::make_shared<StopChannel>();
  std::weak_ptr<ComputerControl> weak = control;
  std::weak_ptr<shell::App> weak_app = app;
  std::thread thread;
  ++frame_threads;  // counted from its start, so a count right after begin includes it
  try {
    thread = std::thread([channel, weak, weak_app, host] {
      for (;;) {
        if (channel->wait_for(host->follower_period)) break;
        auto strong = weak.lock();
        auto shell_app = weak_app.lock();
        if (!strong || !shell_app) break;
        bool again = false;
        try {
          again = refresh_frame(shell_app->platform(), strong, *host->desktop);
        } catch (...) {
          again = false;
        }
        shell_app.reset();
        strong.reset();
        if (!again) break;
      }
      --frame_threads;
    });
  } catch (const std::system_error&) {
    --frame_threads;
    return false;
  }
  pthread_setname_np(thread.native_handle(), kFrameThreadOsName);  // at most 15 bytes
  auto lk = control->follower.lock();
  *lk = FrameFollower(std::move(channel), std::move(thread));  // a racing begin's follower is joined here
  return true;
}

int live_frame_threads() { return frame_threads.load(); }

}  // namespace computer
