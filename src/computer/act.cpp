#include "computer/act.h"

#include <sodium.h>

#include <expected>
#include <span>

#include "computer/messages.h"
#include "computer/ops/capture.h"
#include "computer/ops/ops.h"
#include "computer/platform/call_desktop.h"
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

std::chrono::milliseconds key_pauses(std::span<const ActionStep> steps, std::uint64_t hold_ms) {
  namespace pause = ops::pause;
  const std::int64_t hold = std::max<std::int64_t>(static_cast<std::int64_t>(hold_ms), pause::kMinKeyHold);
  std::int64_t ms = 0;
  for (const auto& step : steps)
    ms += step.kind == ActionStep::Kind::Key ? hold + pause::kAfterKey : pause::kAfterChunk;
  return std::chrono::milliseconds(ms);
}

// The call's own pauses: after bringing an approved app to the front again, and before the
// screenshot that shows what acting did.
constexpr std::int64_t kReactivate = 300, kBeforeShot = 350;

// The pauses of the action's own posting.
std::int64_t own_pauses(const ComputerAction& action) {
  namespace pause = ops::pause;
  constexpr std::int64_t kPress = pause::kPressToRelease + pause::kAfterClick;
  std::int64_t own = 0;
  if (const auto* w = std::get_if<Wait>(&action)) own = static_cast<std::int64_t>(w->ms);
  if (const auto* c = std::get_if<Click>(&action)) own = pause::kAfterMove + c->count * kPress;
  if (std::holds_alternative<MouseMove>(action) || std::holds_alternative<LeftMouseDown>(action) ||
      std::holds_alternative<LeftMouseUp>(action))
    own = pause::kAfterMove + kPress + ops::kDragSteps * pause::kDragStep + pause::kBeforeDragEnd;
  if (std::holds_alternative<LeftClickDrag>(action))
    own = pause::kAfterMove + ops::kDragSteps * pause::kDragStep + pause::kBeforeDragEnd + kPress;
  if (const auto* sc = std::get_if<Scroll>(&action))
    own = pause::kAfterScrollMove + sc->amount * pause::kAfterScrollLine;
  if (const auto* h = std::get_if<HoldKey>(&action)) own = key_pauses(describe_keys(action), h->ms).count();
  if (std::holds_alternative<Key>(action) || std::holds_alternative<Type>(action))
    own = key_pauses(describe_keys(action), pause::kMinKeyHold).count();
  return own;
}

}  // namespace

std::chrono::milliseconds requested_pauses(const ComputerAction& action) {
  return std::chrono::milliseconds(kReactivate + own_pauses(action) + kBeforeShot);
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

namespace {

// A step's value, or the call's answer when the step ends the call (a refusal, or a failure).
template <class T>
using Step = std::expected<T, Result<ActResult>>;

// What every step of one call reads: the session as copied, the desktop's operations and the
// call's own identity and time.
struct Call {
  ComputerControl& control;
  const Host& host;
  std::string_view call_id;
  const Copied& session;
  ops::InputPoster& poster;
  // The call's one door to the desktop: everything a step reads goes through `reads` (the
  // platform's operations are built on it), so no check, however late it was added, can read
  // past the call's time.
  ops::ComputerPlatform& platform;
  platform::CallDesktop& reads;
  InputWatch& watch;
  const ComputerAction& action;
  const CallDeadline& deadline;
  std::string_view log;
  Digest digest;
};

// The parts of the session the call needs, copied under the lock so no step holds it while it
// waits on the desktop.
std::optional<Copied> copy_session(ComputerControl& control, const Host& host) {
  auto lk = control.session.lock();
  if (!*lk || !host.desktop) return std::nullopt;
  const ComputerSession& s = **lk;
  Copied c;
  c.apps = s.apps;
  c.declined = s.declined;
  c.geometry = ScreenGeometry{s.display.x, s.display.y, s.display.width, s.display.height, s.shot_width, s.shot_height};
  c.display_id = s.display_id;
  c.clipboard_count = s.clipboard_count;
  c.primary_count = s.primary_count;
  c.watch = s.watch;
  return c;
}

// An approval is good once, for this call exactly: the pending one is taken whatever the outcome.
// The app the user approved in front is brought back if another took its place meanwhile, so the
// target is compared where the user saw it.
Step<std::optional<TargetSnapshot>> take_approval(const Call& call, const std::optional<std::string>& approval) {
  if (!approval) return std::optional<TargetSnapshot>{};
  std::optional<PendingApproval> pending;
  {
    auto lk = call.control.session.lock();
    if (*lk) pending = std::exchange((*lk)->pending, std::nullopt);
  }
  if (!pending || !text_equal(pending->token, *approval) || pending->call_id != call.call_id ||
      !digest_equal(pending->digest, call.digest))
    return std::unexpected(stale("act", std::nullopt, call.log));
  if (pending->snapshot.front_app) {
    auto front = ops::frontmost_app(call.reads);
    if (!front || front->id != *pending->snapshot.front_app) {
      // Only an app that is still the session's and not blocked is brought back.
      if (auto again = app_to_reactivate(pending->snapshot.front_app, call.session.apps)) {
        ops::activate_app(call.reads, again->id);
        call.host.clock->sleep(std::chrono::milliseconds(kReactivate));
      }
    }
  }
  if (!pending->snapshot.front_app || (!pending->snapshot.element && !pending->snapshot.point_window))
    return std::unexpected(stale("act", std::nullopt, "app"));
  return std::optional<TargetSnapshot>(std::move(pending->snapshot));
}

// What the checks are told: the session as copied, and the user's and the pointer's state as it
// is now, since a check's verdict depends on whether the user has taken over or a drag is held.
ActionContext check_context(const Call& call, std::uint8_t server_class, bool approved, bool ask) {
  ActionContext ctx;
  ctx.apps = call.session.apps;
  ctx.declined = call.session.declined;
  ctx.display = call.session.geometry;
  ctx.clipboard_count = call.session.clipboard_count;
  ctx.primary_count = call.session.primary_count;
  ctx.server_class = server_class;
  ctx.paused = paused_or_stopped(call.watch);
  ctx.approved = approved;
  ctx.ask = ask;
  ctx.left_button_held = call.poster.left_button_held();
  return ctx;
}

// A refusal that rests on what could not be read, reached once the call's time for reads had run
// out, says so: the time is the reason, not what the refusal would say of the app. One that rests
// on what was read (a blocked shortcut, a point outside) keeps its own reason.
bool refused_for_time(const Call& call, const Refusal& r) { return r.rests_on_unknown && call.reads.ran_out(); }

// The checks said no, or that the call needs an app first. A refused press or drag end lets go
// of what an earlier call held; while the model is told to wait, our own windows are filtered
// again so the user's input there is not taken for a takeover.
std::optional<ActResult> answer_without_running(const Call& call, const CheckOutcome& outcome) {
  if (const auto* r = std::get_if<Refusal>(&outcome)) {
    release_after_refusal(call.poster, call.action);
    if (refused_for_time(call, *r))
      return result("refused", "unverifiable", std::string(msg::kTooSlow) + " Nothing was done.",
                    level_word(r->action_class), entry(call.control, r->app), call.log);
    return result("refused", r->code, r->message, level_word(r->action_class), entry(call.control, r->app), call.log);
  }
  if (const auto* n = std::get_if<Never>(&outcome)) {
    release_after_refusal(call.poster, call.action);
    return result("never", n->code, n->message, "never", entry(call.control, n->app), call.log);
  }
  if (const auto* na = std::get_if<NeedsApp>(&outcome)) {
    set_input_filter(call.watch, true, ops::own_window_rects(call.reads));
    return result("needs_app", std::nullopt, "", "look", app_entry_for(call.control, na->app), "app");
  }
  return std::nullopt;
}

// What the user is shown to approve: the chord's names for a key, else the label under the point.
std::optional<std::string> approval_label(const Call& call) {
  const ComputerAction& action = call.action;
  if (std::holds_alternative<Key>(action) || std::holds_alternative<HoldKey>(action)) {
    const auto& combos =
        std::holds_alternative<Key>(action) ? std::get<Key>(action).combos : std::get<HoldKey>(action).combos;
    const auto& text =
        std::holds_alternative<Key>(action) ? std::get<Key>(action).text : std::get<HoldKey>(action).text;
    std::string joined;
    for (const auto& l : combo_labels(combos, text)) joined += (joined.empty() ? "" : " ") + l;
    return joined;
  }
  if (auto p = action_point(action, call.session.geometry, [&] { return call.platform.pointer_location(); })) {
    if (auto e = call.platform.element_at_point(p->x, p->y)) return e->label;
  }
  return std::nullopt;
}

// Ask the user. The target is recorded now so the approved call can see whether it moved; a
// target that cannot be read cannot be compared later, so it is refused rather than asked.
Result<ActResult> ask_for_approval(const Call& call, const NeedsApproval& ask_user) {
  const Level level = ask_user.level;
  std::optional<std::string> label = approval_label(call);
  TargetSnapshot snap = target_snapshot(call.platform, call.action, call.session.geometry);
  if (!snap.front_app || (!snap.element && !snap.point_window))
    return result("refused", "unverifiable", std::string(kUnverifiable), level_word(level),
                  entry(call.control, ask_user.app), call.log);
  auto token = new_token(call.host);
  if (!token) return fail(BridgeError::internal());
  set_input_filter(call.watch, true, ops::own_window_rects(call.reads));
  {
    auto lk = call.control.session.lock();
    if (*lk) (*lk)->pending = PendingApproval{*token, std::string(call.call_id), std::move(snap), call.digest};
  }
  ActResult r =
      result("needs_approval", std::nullopt, "", level_word(level), entry(call.control, ask_user.app), call.log);
  r.label = std::move(label);
  r.token = std::move(token);
  return r;
}

// Right before anything is posted: an approved target that changed since the user saw it, a user
// who took over, or a call whose time ran out in the checks, and nothing goes out.
std::optional<ActResult> refuse_before_posting(const Call& call, const std::optional<TargetSnapshot>& approved,
                                               const Run& run) {
  const std::string_view level = level_word(run.level);
  if (approved && snapshot_differs(target_snapshot(call.platform, call.action, call.session.geometry), *approved))
    return stale(level, entry(call.control, run.app), call.log);
  if (call.watch.paused.load())
    return result("refused", "paused", std::string(msg::kPaused), level, entry(call.control, run.app), "app");
  if (call.deadline.passed())
    return result("refused", "unverifiable", std::string(msg::kTooSlow) + " Nothing was done.", level,
                  entry(call.control, run.app), call.log);
  return std::nullopt;
}

// The clipboards' counts before posting, so what our own copy or selection changed is told from
// what another app changed.
struct ClipboardsBefore {
  bool copy = false;
  std::int64_t clipboard = 0;
  std::optional<std::int64_t> primary;
};

ClipboardsBefore clipboards_before(const Call& call) {
  ClipboardsBefore b;
  b.copy = is_copy_shortcut(call.reads.profile(), call.action);
  b.clipboard = ops::clipboard_change_count(call.reads);
  b.primary = call.reads.primary_change_count();
  return b;
}

// What posting produced: a text the action reads back, and for a type the characters typed.
struct Posted {
  std::string content;
  std::optional<std::uint64_t> typed;
};

// A pointer action checks before each press and scroll line that the user has not taken over and
// the time is not up; stopping there is told apart so the model knows whether to try again.
Step<Posted> post_pointer(const Call& call, const Run& run) {
  auto out = ops::post_pointer_action(
      call.poster, call.action, call.session.geometry,
      ops::PointerContext{call.session.watch.get(), call.session.apps, call.deadline.at(), &call.platform});
  switch (out.kind) {
    case ops::PointerOutcome::Kind::Text: return Posted{std::move(out.text), std::nullopt};
    case ops::PointerOutcome::Kind::Done: return Posted{};
    case ops::PointerOutcome::Kind::Stopped:
      if (call.deadline.passed() || call.reads.ran_out())
        return std::unexpected(result("refused", "unverifiable",
                                      std::string(msg::kTooSlow) + " It stopped before its next press or scroll line.",
                                      level_word(run.level), entry(call.control, run.app), call.log));
      return std::unexpected(result("refused", "changed", std::string(kChanged), level_word(run.level),
                                    entry(call.control, run.app), call.log));
    case ops::PointerOutcome::Kind::Failed: break;
  }
  return std::unexpected<Result<ActResult>>(fail(BridgeError::internal()));
}

// The sequence: each step checked again right before it goes out, and a stop says how much of
// it went through, since what went through cannot be taken back.
Step<Posted> post_keys(const Call& call, const ActionContext& ctx, const Run& run) {
  const ComputerAction& action = call.action;
  const Level level = run.level;
  const std::optional<RunningApp>& a = run.app;
  const auto steps = describe_keys(action);
  const bool is_type = std::holds_alternative<Type>(action);
  const std::uint64_t total = is_type ? char_count(std::get<Type>(action).text) : steps.size();
  const std::string_view unit = is_type ? "characters" : "keys";
  const std::uint64_t hold =
      std::holds_alternative<HoldKey>(action) ? std::get<HoldKey>(action).ms : ops::pause::kMinKeyHold;
  std::uint64_t count = 0;
  auto stopped = [&](bool never, const std::string& code, const std::string& message, Level cls,
                     const std::optional<RunningApp>& app) {
    const std::string summary = count > 0 ? std::to_string(count) + " of " + std::to_string(total) + " " +
                                                std::string(unit) + " went through before it stopped."
                                          : "Nothing was typed.";
    ActResult r = result(never ? "never" : "refused", code, message + " " + summary, never ? "never" : level_word(cls),
                         entry(call.control, app ? app : a), call.log);
    if (is_type) r.typed = count;
    return r;
  };
  // Before each step, and again between its check and its post: the check may have waited on
  // the app long enough for the user to take over or for the call's time to run out.
  auto interrupted = [&]() -> std::optional<ActResult> {
    if (paused_or_stopped(call.watch)) return stopped(false, "paused", std::string(msg::kTookOver), level, a);
    if (call.deadline.passed()) return stopped(false, "unverifiable", std::string(msg::kTooSlow), level, a);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (auto r = interrupted()) return std::unexpected(std::move(*r));
    // This step's check may read until the steps left and the screenshot need the rest.
    call.reads.keep(key_pauses(std::span(steps).subspan(i), hold) + std::chrono::milliseconds(kBeforeShot));
    auto step_outcome = check_key_step(call.platform, steps[i], i, steps.size() - 1, ctx, call.watch);
    if (auto* r = std::get_if<Refusal>(&step_outcome)) {
      if (refused_for_time(call, *r))
        return std::unexpected(stopped(false, "unverifiable", std::string(msg::kTooSlow), level, a));
      return std::unexpected(stopped(false, r->code, r->message, r->action_class, r->app));
    }
    if (auto* n = std::get_if<Never>(&step_outcome))
      return std::unexpected(stopped(true, n->code, n->message, level, n->app));
    if (auto r = interrupted()) return std::unexpected(std::move(*r));
    const bool posted = steps[i].kind == ActionStep::Kind::Key ? ops::hold_key(call.poster, steps[i].combo, hold)
                                                               : ops::type_chunk(call.poster, steps[i].text);
    note_typed(call.watch.typed, steps[i]);
    if (!posted) return std::unexpected<Result<ActResult>>(fail(BridgeError::internal()));
    count += steps[i].kind == ActionStep::Kind::Key ? 1 : char_count(steps[i].text);
  }
  return Posted{{}, is_type ? std::optional<std::uint64_t>(total) : std::nullopt};
}

// After an action that acts: what is in front now becomes the session's target, and the
// clipboards our own copy and selections changed are the task's own. Nothing is taken while the
// user has taken over, since the change may be theirs.
void record_what_acting_changed(const Call& call, const ClipboardsBefore& before, const Run& run) {
  if (!is_acting(call.action)) return;
  call.host.clock->sleep(std::chrono::milliseconds(kBeforeShot));
  auto front = ops::frontmost_app(call.reads);
  std::optional<RunningApp> b = session_app_in_front(front, call.session.apps);
  if (!b) b = run.app;
  const std::int64_t count_after = ops::clipboard_change_count(call.reads);
  const std::optional<std::int64_t> primary_after = call.reads.primary_change_count();
  auto lk = call.control.session.lock();
  if (*lk) {
    if (before.copy && !call.watch.paused.load() && count_after != before.clipboard)
      (*lk)->clipboard_count = count_after;
    // What our own clicks, drags and keys selected is the task's own primary selection.
    if (!call.watch.paused.load() && primary_after != before.primary) (*lk)->primary_count = primary_after;
    if (b) (*lk)->target = b->id;
  }
}

// The answer, with a screenshot for every action: only the allowed apps are drawn, and the
// model is told so, or why there is no picture.
ActResult answer_with_screenshot(const Call& call, Posted posted, const Run& run) {
  const Copied& c = call.session;
  ops::capture::ShotRequest shot;
  shot.display_id = c.display_id;
  for (const auto& app : c.apps) shot.allowed_ids.push_back(app.id);
  shot.geometry = c.geometry;
  if (const auto* z = std::get_if<Zoom>(&call.action)) shot.zoom = ops::capture::ZoomRegion{z->x1, z->y1, z->x2, z->y2};
  shot.include_panel = is_session_app(ops::frontmost_app(call.reads), c.apps);
  auto jpeg = ops::capture::screenshot(call.reads, shot);

  std::string content = std::move(posted.content);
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
  ActResult r =
      result("ok", std::nullopt, std::move(content), level_word(run.level), entry(call.control, run.app), call.log);
  r.image = std::move(image);
  r.typed = posted.typed;
  return r;
}

}  // namespace

Result<ActResult> act(ComputerControl& control, const Host& host, std::string_view call_id, std::string_view name,
                      std::string_view arguments, const std::optional<std::string>& approval, bool ask,
                      std::uint8_t server_class) {
  const std::optional<Copied> session = copy_session(control, host);
  if (!session) return fail("not_running", std::string(msg::kNotRunning));
  ops::InputPoster& poster = host.poster();

  auto parsed = parse_action(name, arguments, session->geometry.shot_width, session->geometry.shot_height);
  if (!parsed) return result("error", "bad_call", parsed.error() + " Nothing was done.", "act", std::nullopt, "app");
  // The text to type may be a secret the user dictated: it does not outlive the call.
  struct WipeText {
    ComputerAction& a;
    ~WipeText() {
      if (auto* t = std::get_if<Type>(&a)) wipe_text(t->text);
    }
  } wipe_after{*parsed};

  // The call's time starts once it is understood; the digest ties an approval to these exact
  // arguments.
  const CallDeadline deadline(*host.clock, *parsed);
  // The checks' reads share the call's time, less what posting the action and the screenshot
  // after it still need. A look is never refused for a read that came late, so it does not wait
  // to ask again.
  platform::CallDesktop reads(*host.desktop, *host.clock, deadline.at(), is_acting(*parsed));
  reads.keep(std::chrono::milliseconds(own_pauses(*parsed) + kBeforeShot));
  ops::ComputerPlatform platform(reads);
  const Call call{control,
                  host,
                  call_id,
                  *session,
                  poster,
                  platform,
                  reads,
                  *session->watch,
                  *parsed,
                  deadline,
                  log_kind(*parsed),
                  call_digest(name, arguments)};
  // While we act, any move or click the user makes, on our own windows too, is a takeover; the
  // filter is armed again only when the call ends asking for an app or an approval.
  set_input_filter(call.watch, false, {});

  auto approved = take_approval(call, approval);
  if (!approved) return std::move(approved.error());

  // The checks reach the typed record under its lock only for the secret tests, so the watch can
  // record the user's keys and pause the session while a check waits on an app.
  const ActionContext ctx = check_context(call, server_class, approved->has_value(), ask);
  const CheckOutcome outcome = check_action(call.platform, call.action, ctx, call.watch.typed);
  if (auto answer = answer_without_running(call, outcome)) return std::move(*answer);
  if (const auto* ask_user = std::get_if<NeedsApproval>(&outcome)) return ask_for_approval(call, *ask_user);

  const Run& run = std::get<Run>(outcome);
  if (auto refused = refuse_before_posting(call, *approved, run)) return std::move(*refused);
  const ClipboardsBefore before = clipboards_before(call);
  auto posted = is_key_action(call.action) ? post_keys(call, ctx, run) : post_pointer(call, run);
  if (!posted) return std::move(posted.error());
  record_what_acting_changed(call, before, run);
  return answer_with_screenshot(call, std::move(*posted), run);
}

}  // namespace actions
}  // namespace computer
