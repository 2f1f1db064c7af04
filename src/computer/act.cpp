#include "computer/act.h"

#include <sodium.h>

#include "computer/messages.h"
#include "computer/ops/capture.h"
#include "computer/ops/ops.h"
#include "util/base64.h"
#include "util/hash.h"

namespace computer {

struct Host::Ops {
  explicit Ops(const Host& host) : platform(*host.desktop), poster(platform, *host.clock) {}
  ops::ComputerPlatform platform;
  ops::InputPoster poster;
};

ops::InputPoster& Host::poster() const {
  std::call_once(ops_once_, [this] { ops_ = std::make_shared<Ops>(*this); });
  return ops_->poster;
}

void release_held_input(const Host& host) {
  if (host.desktop) host.poster().release_all();
}

namespace actions {
namespace {

using jsonx::Json;

using msg::kChanged;
using msg::kStale;
using msg::kUnverifiable;

std::optional<AppEntry> entry(ComputerControl& control, const std::optional<RunningApp>& app) {
  if (!app) return std::nullopt;
  return app_entry_for(control, *app);
}

ActResult result(std::string status, std::optional<std::string> code, std::string content,
                 std::string_view action_class, std::optional<AppEntry> app, std::string_view log_kind) {
  ActResult r;
  r.status = std::move(status);
  r.code = std::move(code);
  r.content = std::move(content);
  r.action_class = std::string(action_class);
  r.app = std::move(app);
  r.log_kind = std::string(log_kind);
  return r;
}

ActResult stale(std::string_view action_class, std::optional<AppEntry> app, std::string_view log_kind) {
  return result("refused", "approval_stale", std::string(kStale), action_class, std::move(app), log_kind);
}

bool digest_equal(const Digest& a, const Digest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }
bool text_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_session_app(const std::optional<RunningApp>& app, const std::vector<RunningApp>& apps) {
  return session_app_in_front(app, apps).has_value();
}

// The parts of the session one call needs, copied under the session lock.
struct Copied {
  std::vector<RunningApp> apps;
  std::vector<std::string> declined;
  ScreenGeometry geometry;
  std::uint32_t display_id = 0;
  std::int64_t clipboard_count = 0;
  std::optional<std::int64_t> primary_count;
  std::shared_ptr<InputWatch> watch;
};

bool paused_or_stopped(const InputWatch& w) { return w.paused.load() || w.stop.load(); }

// When this call's time is up, on the desktop's clock.
class CallDeadline {
 public:
  CallDeadline(platform::Clock& clock, const ComputerAction& action)
      : clock_(clock), at_(clock.monotonic() + kActTime + requested_pauses(action)) {}
  bool passed() const { return clock_.monotonic() >= at_; }
  std::chrono::steady_clock::time_point at() const { return at_; }

 private:
  platform::Clock& clock_;
  std::chrono::steady_clock::time_point at_;
};

std::chrono::milliseconds key_pauses(const std::vector<ActionStep>& steps, std::uint64_t hold_ms) {
  namespace pause = ops::pause;
  const std::int64_t hold = std::max<std::int64_t>(static_cast<std::int64_t>(hold_ms), pause::kMinKeyHold);
  std::int64_t ms = 0;
  for (const auto& step : steps) ms += step.kind == ActionStep::Kind::Key ? hold + pause::kAfterKey : pause::kAfterChunk;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::milliseconds requested_pauses(const ComputerAction& action) {
  namespace pause = ops::pause;
  constexpr std::int64_t kReactivate = 300, kBeforeShot = 350;
  constexpr std::int64_t kPress = pause::kPressToRelease + pause::kAfterClick;
  std::int64_t own = 0;
  if (const auto* w = std::get_if<Wait>(&action)) own = static_cast<std::int64_t>(w->ms);
  if (const auto* c = std::get_if<Click>(&action)) own = pause::kAfterMove + c->count * kPress;
  if (std::holds_alternative<MouseMove>(action) || std::holds_alternative<LeftMouseDown>(action) ||
      std::holds_alternative<LeftMouseUp>(action))
    own = pause::kAfterMove + kPress + ops::kDragSteps * pause::kDragStep + pause::kBeforeDragEnd;
  if (std::holds_alternative<LeftClickDrag>(action))
    own = pause::kAfterMove + ops::kDragSteps * pause::kDragStep + pause::kBeforeDragEnd + kPress;
  if (const auto* sc = std::get_if<Scroll>(&action)) own = pause::kAfterScrollMove + sc->amount * pause::kAfterScrollLine;
  if (const auto* h = std::get_if<HoldKey>(&action)) own = key_pauses(describe_keys(action), h->ms).count();
  if (std::holds_alternative<Key>(action) || std::holds_alternative<Type>(action))
    own = key_pauses(describe_keys(action), pause::kMinKeyHold).count();
  return std::chrono::milliseconds(kReactivate + own + kBeforeShot);
}

Json write_act_result(const ActResult& r) {
  Json out = Json::object();
  out["status"] = r.status;
  out["code"] = r.code ? Json(*r.code) : Json(nullptr);
  out["content"] = r.content;
  out["actionClass"] = r.action_class;
  out["app"] = write_app_entry(r.app);
  out["image"] = r.image ? Json(*r.image) : Json(nullptr);
  out["label"] = r.label ? Json(*r.label) : Json(nullptr);
  out["typed"] = r.typed ? Json(*r.typed) : Json(nullptr);
  out["logKind"] = r.log_kind;
  out["token"] = r.token ? Json(*r.token) : Json(nullptr);
  return out;
}

TargetSnapshot target_snapshot(ops::ComputerPlatform& platform, const ComputerAction& action,
                               const ScreenGeometry& geometry) {
  TargetSnapshot s;
  if (auto front = platform.frontmost_app()) {
    s.front_app = front->id;
    s.front_window = platform.app_window(front->id);
  }
  auto point = action_point(action, geometry, [&] { return platform.pointer_location(); });
  if (point) {
    s.point_window = platform.window_at(point->x, point->y);
    if (auto e = platform.element_at_point(point->x, point->y))
      s.element = ElementInfo{e->role, e->subrole, e->label.value_or("")};
  } else if (auto f = platform.focused_element()) {
    s.element = ElementInfo{f->role, f->subrole, f->label.value_or("")};
  }
  return s;
}

bool snapshot_differs(const TargetSnapshot& a, const TargetSnapshot& b) {
  return a.front_app != b.front_app || a.front_window != b.front_window || a.point_window != b.point_window ||
         a.element != b.element;
}

Digest call_digest(std::string_view name, std::string_view arguments) {
  Digest d{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(arguments.data()), arguments.size());
  crypto_hash_sha256_final(&st, d.data());
  return d;
}

std::optional<std::string> new_token(const Host& host) {
  std::array<std::uint8_t, 16> bytes{};
  if (!host.fill_random(bytes.data(), bytes.size())) return std::nullopt;
  std::string out = hashing::hex(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

Result<ActResult> act(ComputerControl& control, const Host& host, std::string_view call_id, std::string_view name,
                      std::string_view arguments, const std::optional<std::string>& approval, bool ask,
                      std::uint8_t server_class) {
  // 1. The session.
  Copied c;
  {
    auto lk = control.session.lock();
    if (!*lk || !host.desktop) return fail("not_running", std::string(msg::kNotRunning));
    const ComputerSession& s = **lk;
    c.apps = s.apps;
    c.declined = s.declined;
    c.geometry =
        ScreenGeometry{s.display.x, s.display.y, s.display.width, s.display.height, s.shot_width, s.shot_height};
    c.display_id = s.display_id;
    c.clipboard_count = s.clipboard_count;
    c.primary_count = s.primary_count;
    c.watch = s.watch;
  }
  ops::InputPoster& poster = host.poster();
  ops::ComputerPlatform& platform = poster.platform();
  platform::Desktop& desktop = *host.desktop;
  InputWatch& watch = *c.watch;

  // 2. Parse.
  auto parsed = parse_action(name, arguments, c.geometry.shot_width, c.geometry.shot_height);
  if (!parsed) return result("error", "bad_call", parsed.error() + " Nothing was done.", "act", std::nullopt, "app");
  const ComputerAction& action = *parsed;
  // The text to type may be a secret the user dictated: it does not outlive the call.
  struct WipeText {
    ComputerAction& a;
    ~WipeText() {
      if (auto* t = std::get_if<Type>(&a)) wipe_text(t->text);
    }
  } wipe_after{*parsed};

  // 3-4. The call's log kind and digest; the filter of our own windows is off while we act.
  const CallDeadline deadline(*host.clock, action);
  const std::string_view log = log_kind(action);
  const Digest digest = call_digest(name, arguments);
  set_input_filter(watch, false, {});

  // 5. An approval.
  std::optional<TargetSnapshot> approved;
  if (approval) {
    std::optional<PendingApproval> pending;
    {
      auto lk = control.session.lock();
      if (*lk) pending = std::exchange((*lk)->pending, std::nullopt);
    }
    if (!pending || !text_equal(pending->token, *approval) || pending->call_id != call_id ||
        !digest_equal(pending->digest, digest))
      return stale("act", std::nullopt, log);
    if (pending->snapshot.front_app) {
      auto front = ops::frontmost_app(desktop);
      if (!front || front->id != *pending->snapshot.front_app) {
        // Only an app that is still the session's and not blocked is brought back.
        if (auto again = app_to_reactivate(pending->snapshot.front_app, c.apps)) {
          ops::activate_app(desktop, again->id);
          host.clock->sleep(std::chrono::milliseconds(300));
        }
      }
    }
    if (!pending->snapshot.front_app || (!pending->snapshot.element && !pending->snapshot.point_window))
      return stale("act", std::nullopt, "app");
    approved = std::move(pending->snapshot);
  }

  // 6. What the checks are told.
  ActionContext ctx;
  ctx.apps = c.apps;
  ctx.declined = c.declined;
  ctx.display = c.geometry;
  ctx.clipboard_count = c.clipboard_count;
  ctx.primary_count = c.primary_count;
  ctx.server_class = server_class;
  ctx.paused = paused_or_stopped(watch);
  ctx.approved = approved.has_value();
  ctx.ask = ask;
  ctx.left_button_held = poster.left_button_held();

  // 7. The checks. They reach the typed record under its lock only for the secret tests, so the
  // watch can record the user's keys and pause the session while a check waits on an app.
  CheckOutcome outcome = check_action(platform, action, ctx, watch.typed);
  if (auto* r = std::get_if<Refusal>(&outcome)) {
    release_after_refusal(poster, action);
    return result("refused", r->code, r->message, level_word(r->action_class), entry(control, r->app), log);
  }
  if (auto* n = std::get_if<Never>(&outcome)) {
    release_after_refusal(poster, action);
    return result("never", n->code, n->message, "never", entry(control, n->app), log);
  }
  if (auto* na = std::get_if<NeedsApp>(&outcome)) {
    set_input_filter(watch, true, ops::own_window_rects(desktop));
    return result("needs_app", std::nullopt, "", "look", app_entry_for(control, na->app), "app");
  }
  if (auto* ask_user = std::get_if<NeedsApproval>(&outcome)) {
    // 9. Ask the user.
    const Level level = ask_user->level;
    std::optional<std::string> label;
    if (std::holds_alternative<Key>(action) || std::holds_alternative<HoldKey>(action)) {
      const auto& combos =
          std::holds_alternative<Key>(action) ? std::get<Key>(action).combos : std::get<HoldKey>(action).combos;
      const auto& text =
          std::holds_alternative<Key>(action) ? std::get<Key>(action).text : std::get<HoldKey>(action).text;
      std::string joined;
      for (const auto& l : combo_labels(combos, text)) joined += (joined.empty() ? "" : " ") + l;
      label = joined;
    } else if (auto p = action_point(action, c.geometry, [&] { return platform.pointer_location(); })) {
      if (auto e = platform.element_at_point(p->x, p->y)) label = e->label;
    }
    TargetSnapshot snap = target_snapshot(platform, action, c.geometry);
    if (!snap.front_app || (!snap.element && !snap.point_window))
      return result("refused", "unverifiable", std::string(kUnverifiable), level_word(level),
                    entry(control, ask_user->app), log);
    auto token = new_token(host);
    if (!token) return fail(BridgeError::internal());
    set_input_filter(watch, true, ops::own_window_rects(desktop));
    {
      auto lk = control.session.lock();
      if (*lk) (*lk)->pending = PendingApproval{*token, std::string(call_id), std::move(snap), digest};
    }
    ActResult r = result("needs_approval", std::nullopt, "", level_word(level), entry(control, ask_user->app), log);
    r.label = std::move(label);
    r.token = std::move(token);
    return r;
  }

  // 8. Run.
  const Run run = std::get<Run>(outcome);
  const Level level = run.level;
  const std::optional<RunningApp> a = run.app;
  if (approved && snapshot_differs(target_snapshot(platform, action, c.geometry), *approved))
    return stale(level_word(level), entry(control, a), log);
  if (watch.paused.load())
    return result("refused", "paused", std::string(msg::kPaused), level_word(level),
                  entry(control, a), "app");
  if (deadline.passed())
    return result("refused", "unverifiable", std::string(msg::kTooSlow) + " Nothing was done.", level_word(level),
                  entry(control, a), log);

  const bool copy = is_copy_shortcut(desktop.profile(), action);
  const std::int64_t count_before = ops::clipboard_change_count(desktop);
  const std::optional<std::int64_t> primary_before = desktop.primary_change_count();
  std::string content;
  std::optional<std::uint64_t> typed_count;
  const bool keys = std::holds_alternative<Type>(action) || std::holds_alternative<Key>(action) ||
                    std::holds_alternative<HoldKey>(action);

  if (!keys) {
    auto out = ops::post_pointer_action(poster, action, c.geometry,
                                        ops::PointerContext{c.watch.get(), c.apps, deadline.at()});
    switch (out.kind) {
      case ops::PointerOutcome::Kind::Text: content = std::move(out.text); break;
      case ops::PointerOutcome::Kind::Done: break;
      case ops::PointerOutcome::Kind::Stopped:
        if (deadline.passed())
          return result("refused", "unverifiable",
                        std::string(msg::kTooSlow) + " It stopped before its next press or scroll line.",
                        level_word(level), entry(control, a), log);
        return result("refused", "changed", std::string(kChanged), level_word(level), entry(control, a), log);
      case ops::PointerOutcome::Kind::Failed: return fail(BridgeError::internal());
    }
  } else {
    // The sequence: each step checked again right before it goes out.
    const auto steps = describe_keys(action);
    const bool is_type = std::holds_alternative<Type>(action);
    const std::uint64_t total = is_type ? char_count(std::get<Type>(action).text) : steps.size();
    const std::string_view unit = is_type ? "characters" : "keys";
    const std::uint64_t hold = std::holds_alternative<HoldKey>(action) ? std::get<HoldKey>(action).ms : 15;
    std::uint64_t count = 0;
    auto stopped = [&](bool never, const std::string& code, const std::string& message, Level cls,
                       const std::optional<RunningApp>& app) {
      const std::string summary = count > 0 ? std::to_string(count) + " of " + std::to_string(total) + " " +
                                                  std::string(unit) + " went through before it stopped."
                                            : "Nothing was typed.";
      ActResult r = result(never ? "never" : "refused", code, message + " " + summary,
                           never ? "never" : level_word(cls), entry(control, app ? app : a), log);
      if (is_type) r.typed = count;
      return r;
    };
    // Before each step, and again between its check and its post: the check may have waited on
    // the app long enough for the user to take over or for the call's time to run out.
    auto interrupted = [&]() -> std::optional<ActResult> {
      if (paused_or_stopped(watch)) return stopped(false, "paused", std::string(msg::kTookOver), level, a);
      if (deadline.passed()) return stopped(false, "unverifiable", std::string(msg::kTooSlow), level, a);
      return std::nullopt;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (auto r = interrupted()) return std::move(*r);
      auto step_outcome = check_key_step(platform, steps[i], i, steps.size() - 1, ctx, watch);
      if (auto* r = std::get_if<Refusal>(&step_outcome))
        return stopped(false, r->code, r->message, r->action_class, r->app);
      if (auto* n = std::get_if<Never>(&step_outcome)) return stopped(true, n->code, n->message, level, n->app);
      if (auto r = interrupted()) return std::move(*r);
      const bool posted = steps[i].kind == ActionStep::Kind::Key ? ops::hold_key(poster, steps[i].combo, hold)
                                                                 : ops::type_chunk(poster, steps[i].text);
      note_typed(watch.typed, steps[i]);
      if (!posted) return fail(BridgeError::internal());
      count += steps[i].kind == ActionStep::Kind::Key ? 1 : char_count(steps[i].text);
    }
    if (is_type) typed_count = total;
  }

  // What is in front now, and the session's target and clipboard after our own copy.
  if (is_acting(action)) {
    host.clock->sleep(std::chrono::milliseconds(350));
    auto front = ops::frontmost_app(desktop);
    std::optional<RunningApp> b = session_app_in_front(front, c.apps);
    if (!b) b = a;
    const std::int64_t count_after = ops::clipboard_change_count(desktop);
    const std::optional<std::int64_t> primary_after = desktop.primary_change_count();
    auto lk = control.session.lock();
    if (*lk) {
      if (copy && !watch.paused.load() && count_after != count_before) (*lk)->clipboard_count = count_after;
      // What our own clicks, drags and keys selected is the task's own primary selection.
      if (!watch.paused.load() && primary_after != primary_before) (*lk)->primary_count = primary_after;
      if (b) (*lk)->target = b->id;
    }
  }

  // The screenshot, for every action.
  ops::capture::ShotRequest shot;
  shot.display_id = c.display_id;
  for (const auto& app : c.apps) shot.allowed_ids.push_back(app.id);
  shot.geometry = c.geometry;
  if (const auto* z = std::get_if<Zoom>(&action)) shot.zoom = ops::capture::ZoomRegion{z->x1, z->y1, z->x2, z->y2};
  shot.include_panel = is_session_app(ops::frontmost_app(desktop), c.apps);
  auto jpeg = ops::capture::screenshot(desktop, shot);

  if (content.empty()) content = "Done.";
  std::optional<std::string> image;
  if (jpeg) {
    std::string names;
    for (auto n : ops::capture::app_names(c.apps)) names += (names.empty() ? "" : ", ") + std::string(n);
    content += " The screenshot shows only the apps allowed for this task (" + names + "); everything else is blank.";
    image = base64::encode(*jpeg);
  } else if (jpeg.error() == ops::capture::ShotError::NoApps) {
    content += " None of the allowed apps is open any more, so there is no screenshot.";
  } else {
    content += " The screenshot could not be taken.";
  }
  ActResult r = result("ok", std::nullopt, std::move(content), level_word(level), entry(control, a), log);
  r.image = std::move(image);
  r.typed = typed_count;
  return r;
}

}  // namespace actions
}  // namespace computer
