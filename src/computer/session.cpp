#include "computer/session.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "computer/blocked.h"
#include "computer/messages.h"
#include "computer/ops/ops.h"
#include "util/text.h"

namespace computer {
namespace {

using jsonx::Json;

// Another system's dock and window manager, which own full-screen windows in the simulated
// desktop's scenes: never the app the user was in before.
constexpr std::string_view kDockId = "com.apple.dock";
constexpr std::string_view kWindowManagerId = "com.apple.WindowManager";

BridgeError internal() { return BridgeError::internal(); }

bool is_mode(std::string_view m) { return m == "ask" || m == "auto" || m == "allow"; }

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

AppEntry app_entry(const Prefs& prefs, std::string_view id, std::string_view name) {
  AppEntry e{std::string(id), std::string(name), std::nullopt, false};
  if (is_blank(id))
    e.blocked = "talvenmir";
  else if (auto g = blocked::group_of(id, name))
    e.blocked = std::string(*g);
  e.always = std::any_of(prefs.always.begin(), prefs.always.end(), [&](const SavedApp& s) { return s.id == id; });
  return e;
}

bool has_app(const std::vector<RunningApp>& apps, std::string_view id) {
  return std::any_of(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.id == id; });
}

std::uint32_t shot_side(double side, double scale) {
  const double v = std::round(side * scale);  // halves away from zero
  std::uint32_t out = 0;
  if (v >= 4294967295.0)
    out = 4294967295u;
  else if (v > 0)
    out = static_cast<std::uint32_t>(v);
  return out < 1 ? 1 : out;
}

}  // namespace

// ---- the host ------------------------------------------------------------------------------------

bool Host::fill_random(void* buf, std::size_t len) const {
  if (random) return random(buf, len);
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const std::size_t n = std::min<std::size_t>(len, 256);
    if (getentropy(p, n) != 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

void Host::write_warning(std::string_view line) const {
  if (warn) {
    warn(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string unsupported_reason_from_env() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((type && std::string_view(type) == "wayland") || (wayland && *wayland)) return "wayland";
  return "no_x11";
}

void Host::open() {
  std::call_once(open_once_, [this] {
    if (open_desktop) open_desktop(*this);
  });
}

std::shared_ptr<Host> registered_host(const shell::App& app) {
  if (auto h = const_cast<shell::App&>(app).state().get<Host>()) return h;
  static const auto none = [] {
    auto h = std::make_shared<Host>();
    h->reason = unsupported_reason_from_env();
    return h;
  }();
  return none;
}

std::shared_ptr<Host> host_of(const shell::App& app) {
  auto h = registered_host(app);
  h->open();
  return h;
}

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- status and preferences ----------------------------------------------------------------------

ComputerStatus status(ComputerControl& control, const Host& host) {
  Prefs prefs = prefs_snapshot(control);
  bool running = false;
  {
    auto lk = control.session.lock();
    running = lk->has_value();
  }
  ComputerStatus s;
  s.supported = host.desktop != nullptr;
  if (!s.supported) s.reason = host.reason;
  if (host.desktop) {
    const auto p = host.desktop->permissions();
    s.accessibility = p.accessibility;
    s.screen_recording = p.screen_recording;
  } else if (host.accessibility_on) {
    s.accessibility = host.accessibility_on();
  }
  for (const auto& g : blocked::list().groups) s.blocked_groups.push_back(g.key);
  s.enabled = prefs.enabled && s.supported;
  s.mode = std::move(prefs.mode);
  s.always = std::move(prefs.always);
  s.running = running;
  return s;
}

Json write_status(const ComputerStatus& s) {
  Json always = Json::array();
  for (const auto& a : s.always) always.push_back(Json{{"id", a.id}, {"name", a.name}});
  Json out = Json::object();
  out["supported"] = s.supported;
  out["reason"] = s.reason ? Json(*s.reason) : Json(nullptr);
  out["os"] = s.os;
  out["accessibility"] = s.accessibility;
  out["screenRecording"] = s.screen_recording;
  out["enabled"] = s.enabled;
  out["mode"] = s.mode;
  out["always"] = std::move(always);
  out["blockedGroups"] = s.blocked_groups;
  out["running"] = s.running;
  return out;
}

Result<ComputerStatus> set_prefs(ComputerControl& control, const Host& host, std::optional<bool> enabled,
                                 std::optional<std::string> mode) {
  if (mode && !is_mode(*mode)) return fail("bad_mode", std::string(msg::kUnknownMode));
  if (mode) change_prefs(control, [&](Prefs& p) { p.mode = *mode; });
  if (enabled) {
    change_prefs(control, [&](Prefs& p) { p.enabled = *enabled; });
    if (!*enabled) {
      auto lk = control.session.lock();
      if (*lk) (*lk)->watch->stop.exchange(true);
    }
  }
  return status(control, host);
}

Result<ComputerStatus> request_permission(ComputerControl& control, const Host& host, std::string_view kind) {
  if (kind != "accessibility" && kind != "screen_recording") return fail("bad_kind", std::string(msg::kUnknownPermission));
  if (host.desktop) host.desktop->request_permission(kind);
  // The bus's switch is the desktop's, not the back-end's: turned on whether the back-end opened.
  if (kind == "accessibility" && host.turn_accessibility_on) host.turn_accessibility_on();
  return status(control, host);
}

Result<void> open_privacy_settings(const Host& host, std::string_view kind) {
  // X11 has no screen-recording permission, so there is no pane for it: only the accessibility
  // settings can be opened.
  if (kind != "accessibility" || !host.open_accessibility_settings || !host.open_accessibility_settings())
    return fail("io", std::string(msg::kSettingsNotOpened));
  return {};
}

// ---- approvals -----------------------------------------------------------------------------------

AppEntry app_entry_for(ComputerControl& control, const RunningApp& app) {
  return app_entry(prefs_snapshot(control), app.id, app.name);
}

Json write_app_entry(const std::optional<AppEntry>& e) {
  if (!e) return nullptr;
  Json out = Json::object();
  out["id"] = e->id;
  out["name"] = e->name;
  out["blocked"] = e->blocked ? Json(*e->blocked) : Json(nullptr);
  out["always"] = e->always;
  return out;
}

std::optional<RunningApp> running_app_by_id(platform::Desktop& d, std::string_view id) {
  auto pid = ops::find_running_app(d, id);
  if (!pid) return std::nullopt;
  return ops::app_by_pid(d, *pid);
}

Candidates list_candidates(ComputerControl& control, platform::Desktop& d) {
  Candidates out;
  const platform::Pid own = d.own_pid();
  for (const auto& w : ops::window_list(d)) {
    if (w.kind != platform::WindowKind::Normal || w.pid == own || !(w.bounds.width > 50) || !(w.bounds.height > 50))
      continue;
    auto app = ops::app_by_pid(d, w.pid);
    if (!app) continue;
    if (app->id != kDockId && app->id != kWindowManagerId)
      out.previous = app_entry(prefs_snapshot(control), app->id, app->name);
    break;
  }

  std::vector<std::string> saved;
  for (auto& a : prefs_snapshot(control).always) saved.push_back(std::move(a.id));

  struct Keyed {
    std::string lower;
    RunningApp app;
  };
  std::vector<Keyed> running;
  for (const auto& p : d.processes()) {
    if (!p.regular || p.terminated) continue;
    if (auto app = ops::running_app(p)) running.push_back({text::to_lower(app->name), std::move(*app)});
  }
  if (running.size() > 1) {
    std::stable_sort(running.begin(), running.end(), [](const Keyed& a, const Keyed& b) { return a.lower < b.lower; });
    std::vector<Keyed> kept;
    for (auto& k : running) {
      if (!kept.empty() && kept.back().app.id == k.app.id) continue;
      kept.push_back(std::move(k));
    }
    running = std::move(kept);
  }
  for (const auto& k : running) {
    if (std::find(saved.begin(), saved.end(), k.app.id) == saved.end()) continue;
    if (blocked::is_blocked(k.app.id, k.app.name)) continue;
    out.always_running.push_back(app_entry(prefs_snapshot(control), k.app.id, k.app.name));
  }
  return out;
}

Json write_candidates(const Candidates& c) {
  Json list = Json::array();
  for (const auto& e : c.always_running) list.push_back(write_app_entry(e));
  Json out = Json::object();
  out["previous"] = write_app_entry(c.previous);
  out["alwaysRunning"] = std::move(list);
  return out;
}

Result<void> allow_app(ComputerControl& control, platform::Desktop& d, const AppIn& in, bool always) {
  auto app = running_app_by_id(d, in.id);
  if (!app) return fail("no_app", std::string(msg::kAppNotOpen));
  if (blocked::is_blocked(app->id, app->name)) return fail("blocked_app", msg::never_uses(app->name));
  if (always) {
    change_prefs(control, [&](Prefs& p) {
      std::erase_if(p.always, [&](const SavedApp& s) { return s.id == app->id; });
      p.always.push_back({app->id, app->name});
    });
  }
  auto lk = control.session.lock();
  if (*lk) {
    auto& s = **lk;
    std::erase(s.declined, app->id);
    s.target = app->id;
    if (!has_app(s.apps, app->id)) s.apps.push_back(*app);
  }
  return {};
}

void decline_app(ComputerControl& control, std::string_view id) {
  auto lk = control.session.lock();
  if (!*lk) return;
  auto& declined = (*lk)->declined;
  if (std::find(declined.begin(), declined.end(), id) == declined.end()) declined.emplace_back(id);
}

ComputerStatus revoke_app(ComputerControl& control, const Host& host, std::string_view id) {
  change_prefs(control, [&](Prefs& p) { std::erase_if(p.always, [&](const SavedApp& s) { return s.id == id; }); });
  return status(control, host);
}

// ---- the session ---------------------------------------------------------------------------------

ShotSize shot_size_for(const Rect& display) {
  double scale = 1280.0 / display.width;
  if (!(scale < 1.0)) scale = 1.0;  // a zero or NaN width keeps the display's own size
  // The height is held the same way, or a very tall display would ask for an image of any size.
  if (display.height * scale > kMaxShotHeight) scale = kMaxShotHeight / display.height;
  return ShotSize{shot_side(display.width, scale), shot_side(display.height, scale)};
}

Result<Begun> begin_session(ComputerControl& control, const Host& host, const std::vector<AppIn>& requested,
                            const BarWords& words) {
  const ComputerStatus st = status(control, host);
  if (!st.supported) return fail("old_mac", std::string(msg::kNeedsX11));
  if (!st.enabled) return fail("off", std::string(msg::kOff));
  if (!st.accessibility || !st.screen_recording)
    return fail("permissions", std::string(msg::kNoAccessibility));
  platform::Desktop& d = *host.desktop;

  std::vector<RunningApp> apps;
  for (const auto& in : requested) {
    auto app = running_app_by_id(d, in.id);
    if (!app || blocked::is_blocked(app->id, app->name)) continue;
    if (has_app(apps, app->id)) continue;
    apps.push_back(std::move(*app));
  }
  if (apps.empty()) return fail("no_app", std::string(msg::kNoAppOpen));

  end_session(control);
  release_held_input(host);

  auto watch = std::make_shared<InputWatch>();
  {
    auto typed = watch->typed.lock();
    // Never a constant key: without random bytes the typed words could not be kept safely.
    if (!host.fill_random(typed->key.data(), typed->key.size())) return fail(internal());
  }

  auto handle = start_watch(host, watch);
  if (!handle) return fail(handle.error());
  {
    auto lk = control.watch.lock();
    *lk = std::move(*handle);  // a handle left by a racing begin is stopped and joined here
  }

  ops::activate_app(d, apps.front().id);
  host.clock->sleep(std::chrono::milliseconds(250));

  const auto displays = d.displays();
  platform::Display chosen = displays.empty() ? platform::Display{} : displays.front();
  if (auto r = app_window_rect(d, apps.front().id)) {
    const double cx = r->x + r->width * 0.5, cy = r->y + r->height * 0.5;
    std::vector<const platform::Display*> hits;
    for (const auto& disp : displays)
      if (ops::contains_point(disp.bounds, cx, cy)) hits.push_back(&disp);
    if (hits.size() == 1) chosen = *hits.front();
  }
  const ShotSize shot = shot_size_for(chosen.bounds);

  {
    auto lk = control.words.lock();
    *lk = words;
  }

  ComputerSession session;
  session.target = apps.front().id;
  session.apps = std::move(apps);
  session.watch = watch;
  session.display = chosen.bounds;
  session.shot_width = shot.width;
  session.shot_height = shot.height;
  session.clipboard_count = ops::clipboard_change_count(d);
  session.primary_count = d.primary_change_count();
  session.display_id = chosen.id;
  {
    auto lk = control.session.lock();
    *lk = std::move(session);
  }
  return Begun{shot, chosen.bounds};
}

void end_session(ComputerControl& control) {
  {
    auto lk = control.session.lock();
    if (*lk) {
      (*lk)->watch->stop.exchange(true);
      lk->reset();
    }
  }
  std::optional<FrameFollower> follower;
  {
    auto lk = control.follower.lock();
    follower = std::move(*lk);
    lk->reset();
  }
  follower.reset();
  {
    auto lk = control.place.lock();
    *lk = FramePlace{};
  }
  std::optional<WatchHandle> watch;
  {
    auto lk = control.watch.lock();
    watch = std::move(*lk);
    lk->reset();
  }
  watch.reset();
}

Result<void> activate_target_task(shell::Platform& platform, const Host& host, const std::string& id) {
  if (!host.desktop) return fail(internal());
  auto answer = std::make_shared<std::promise<bool>>();
  auto fut = answer->get_future();
  platform::Desktop* d = host.desktop;
  const bool queued = platform.run_on_main([answer, d, id, &platform]() mutable {
    bool ok = false;
    if (platform.is_main_thread()) {
      if (auto pid = ops::find_running_app(*d, id)) {
        ok = d->frontmost_pid() == *pid || d->activate(*pid);
      }
    }
    answer->set_value(ok);
  });
  if (!queued) return fail(internal());
  if (fut.wait_for(host.activation_timeout) != std::future_status::ready || !fut.get()) return fail(internal());
  host.clock->sleep(std::chrono::milliseconds(250));
  return {};
}

namespace {

// The bar near the top of the session's display: built or found, sized, placed and shown on the
// main thread. Every failure is dropped.
void show_bar(shell::Platform& platform, const Rect& display) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  const bool queued = platform.run_on_main([&platform, display, done] {
    auto bar = overlay_window(platform, "computer-bar", "computer/bar.html");
    if (bar) {
      (void)(*bar)->set_size({560, 46});
      (void)(*bar)->set_position({display.x + (display.width - 560) * 0.5, display.y + 34});
      (void)(*bar)->raise_without_focus();
    }
    done->set_value();
  });
  if (queued) fut.wait();
}

}  // namespace

Result<ShotSize> begin_task(const shell::AppHandle& app, const std::shared_ptr<ComputerControl>& control,
                            const std::shared_ptr<Host>& host, const std::vector<AppIn>& apps, const BarWords& words) {
  auto begun = begin_session(*control, *host, apps, words);
  if (!begun) return fail(begun.error());
  shell::Platform& platform = app->platform();

  show_bar(platform, begun->display);
  spawn_frame_refresh(platform, control, *host);

  std::optional<std::string> first;
  {
    auto lk = control->session.lock();
    if (*lk && !(*lk)->apps.empty()) first = (*lk)->apps.front().id;
  }
  if (first) {
    bool ok = false;
    try {
      ok = activate_target_task(platform, *host, *first).has_value();
    } catch (...) {
      ok = false;
    }
    if (!ok)
      host->write_warning("WARN computer_begin: activation refused, unavailable or timed out for bundle_id=" +
                          log_text(*first) + "; continuing.\n");
  }

  if (!start_frame_follower(app, control, host))
    host->write_warning(
        "WARN computer_begin: frame follower could not start; continuing with frame refreshes after actions.\n");
  return begun->shot;
}

// ---- events and the bar --------------------------------------------------------------------------

ComputerEvents poll_events(ComputerControl& control, platform::Desktop& d) {
  // The session's apps and watch are copied under its lock and the desktop is read without it: a
  // window listing waits on the X server and the processes it reads, and no lock of ours is held
  // across another module's.
  std::vector<RunningApp> apps;
  std::shared_ptr<InputWatch> watch;
  {
    auto lk = control.session.lock();
    if (!*lk) return {};
    apps = (*lk)->apps;
    watch = (*lk)->watch;
  }
  ComputerEvents out;
  if (auto front = ops::frontmost_app(d)) {
    const auto pid = ops::find_running_app(d, front->id);
    const bool quiet =
        has_app(apps, front->id) || (pid && *pid == d.own_pid()) || profile::is_panel_service(d.profile(), front->id);
    if (!quiet) {
      if (blocked::is_blocked(front->id, front->name)) watch->paused.exchange(true);
      out.front = app_entry(prefs_snapshot(control), front->id, front->name);
    }
  }
  out.active = true;
  out.paused = watch->paused.load();
  out.by_user = watch->by_user.load();
  out.stop = watch->stop.load();
  out.resumes = watch->resumes.load();
  return out;
}

Json write_events(const ComputerEvents& e) {
  Json out = Json::object();
  out["active"] = e.active;
  out["paused"] = e.paused;
  out["byUser"] = e.by_user;
  out["stop"] = e.stop;
  out["resumes"] = e.resumes;
  out["front"] = write_app_entry(e.front);
  return out;
}

Result<void> control_action(ComputerControl& control, const Host& host, std::string_view action) {
  std::string target;
  {
    auto lk = control.session.lock();
    if (!*lk) return {};
    ComputerSession& s = **lk;
    actions::set_input_filter(*s.watch, false, {});
    if (action == "stop") {
      s.watch->stop.exchange(true);
      return {};
    }
    if (action == "take_over") {
      s.watch->paused.exchange(true);
      return {};
    }
    if (action == "give_back") {
      s.watch->by_user.exchange(false);
      if (s.watch->paused.exchange(false)) s.watch->resumes.fetch_add(1);
      target = s.target;
    } else if (action == "refocus") {
      if (s.watch->paused.load()) return {};
      target = s.target;
    } else {
      return fail("bad_action", std::string(msg::kUnknownAction));
    }
  }
  if (!host.desktop) return {};
  auto front = ops::frontmost_app(*host.desktop);
  if (front && front->id == target) return {};
  ops::activate_app(*host.desktop, target);
  host.clock->sleep(std::chrono::milliseconds(250));
  return {};
}

BarState bar_state(ComputerControl& control, platform::Desktop* d) {
  BarState out;
  {
    auto lk = control.words.lock();
    out.words = *lk;
  }
  std::vector<RunningApp> apps;
  std::shared_ptr<InputWatch> watch;
  {
    auto lk = control.session.lock();
    if (!*lk) return out;
    apps = (*lk)->apps;
    watch = (*lk)->watch;
  }
  // Read without the session's lock (see poll_events).
  std::optional<RunningApp> front = d ? ops::frontmost_app(*d) : std::nullopt;
  if (front && has_app(apps, front->id))
    out.app = front->name;
  else if (!apps.empty())
    out.app = apps.front().name;
  out.paused = watch->paused.load();
  out.active = true;
  return out;
}

Json write_bar_state(const BarState& s) {
  Json out = Json::object();
  out["words"] = bar_words_json(s.words);
  out["app"] = s.app ? Json(*s.app) : Json(nullptr);
  out["paused"] = s.paused;
  out["active"] = s.active;
  return out;
}

}  // namespace computer
