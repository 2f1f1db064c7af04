#include "computer/input.h"

#include <algorithm>
#include <variant>

#include "computer/checks.h"

namespace computer::ops {

using actions::ComputerAction;
using platform::Key;
using platform::Modifiers;
using platform::MouseButton;
using platform::Point;

namespace {

Point mapped(const Point& p, const actions::ScreenGeometry& g) { return actions::screen_points({p}, g).front(); }

// The action's point in display points, or where the pointer is when it has none.
Point point_or_pointer(InputPoster& poster, const std::optional<Point>& p, const actions::ScreenGeometry& g) {
  if (p) return mapped(*p, g);
  return poster.platform().pointer_location();
}

Point along(const Point& start, const Point& end, int k, int steps) {
  return Point{start.x + (end.x - start.x) * k / steps, start.y + (end.y - start.y) * k / steps};
}

PointerOutcome done_or_failed(bool ok) {
  return PointerOutcome{ok ? PointerOutcome::Kind::Done : PointerOutcome::Kind::Failed, {}};
}
PointerOutcome stopped() { return PointerOutcome{PointerOutcome::Kind::Stopped, {}}; }

PointerOutcome outcome_of(actions::DragStep step) {
  if (step == actions::DragStep::Stopped) return stopped();
  return done_or_failed(step == actions::DragStep::Posted);
}

// Escape held 15 ms, a move back to where the drag started, the release there: whatever was being
// dragged goes back where it came from.
bool cancel_at(InputPoster& poster, const Point& start) {
  bool ok = hold_key(poster, actions::KeyCombo{Key::Escape, {}}, 15);
  ok = poster.post_move(start) && ok;
  poster.clock().sleep_ms(pause::kAfterMove);
  ok = poster.post_button(MouseButton::Left, false, 1, {}, start) && ok;
  return ok;
}

PointerOutcome post_clicks(InputPoster& poster, const actions::Click& click, const actions::ScreenGeometry& g,
                           const PointerContext& ctx) {
  const Point at = point_or_pointer(poster, click.point, g);
  const int count = std::max<int>(click.count, 1);
  auto& clock = poster.clock();
  bool ok = poster.post_move(at);
  clock.sleep_ms(pause::kAfterMove);
  for (int n = 1; n <= count; ++n) {
    if (!press_allowed(poster, ctx, at)) return stopped();
    ok = poster.post_button(click.button, true, n, click.modifiers, at) && ok;
    clock.sleep_ms(pause::kPressToRelease);
    ok = poster.post_button(click.button, false, n, click.modifiers, at) && ok;
    clock.sleep_ms(pause::kAfterClick);
  }
  return done_or_failed(ok);
}

PointerOutcome post_drag(InputPoster& poster, const actions::LeftClickDrag& drag, const actions::ScreenGeometry& g,
                         const PointerContext& ctx) {
  const Point start = mapped(drag.start, g);
  const Point end = mapped(drag.end, g);
  auto& clock = poster.clock();
  bool ok = poster.post_move(start);
  clock.sleep_ms(pause::kAfterMove);
  if (!press_allowed(poster, ctx, start)) return stopped();
  ok = poster.post_button(MouseButton::Left, true, 1, {}, start) && ok;
  for (int k = 1; k <= kDragSteps; ++k) {
    clock.sleep_ms(pause::kDragStep);
    // The last step lands exactly on the end.
    const Point p = k == kDragSteps ? end : along(start, end, k, kDragSteps);
    ok = poster.post_move(p, true) && ok;
  }
  clock.sleep_ms(pause::kBeforeDragEnd);
  if (press_allowed(poster, ctx, end)) {
    ok = poster.post_button(MouseButton::Left, false, 1, {}, end) && ok;
    return done_or_failed(ok);
  }
  cancel_at(poster, start);
  return stopped();
}

PointerOutcome post_scroll_lines(InputPoster& poster, const actions::Scroll& scroll, const actions::ScreenGeometry& g,
                                 const PointerContext& ctx) {
  const Point at = point_or_pointer(poster, scroll.point, g);
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  switch (scroll.direction) {
    case actions::ScrollDirection::Up: vertical = 1; break;
    case actions::ScrollDirection::Down: vertical = -1; break;
    case actions::ScrollDirection::Left: horizontal = 1; break;
    case actions::ScrollDirection::Right: horizontal = -1; break;
  }
  auto& clock = poster.clock();
  bool ok = poster.post_move(at);
  clock.sleep_ms(pause::kAfterScrollMove);
  for (int i = 0; i < scroll.amount; ++i) {
    if (!press_allowed(poster, ctx, at)) return stopped();
    ok = poster.post_scroll(vertical, horizontal, scroll.modifiers, at) && ok;
    clock.sleep_ms(pause::kAfterScrollLine);
  }
  return done_or_failed(ok);
}

}  // namespace

// ---- the poster ----------------------------------------------------------------------------------

bool InputPoster::post_move(Point to, bool drag) { return desktop().post_move({to, drag}); }

bool InputPoster::post_button(MouseButton button, bool down, std::int64_t clicks, Modifiers modifiers, Point at) {
  if (!desktop().post_button({button, down, clicks > 0 ? clicks : 0, modifiers, at})) return false;
  std::lock_guard lk(mu_);
  if (down)
    buttons_[button] = at;
  else
    buttons_.erase(button);
  return true;
}

bool InputPoster::post_key(Key key, bool down, Modifiers modifiers) {
  if (!desktop().post_key({key, down, modifiers})) return false;
  std::lock_guard lk(mu_);
  if (down)
    keys_[key] = modifiers;
  else
    keys_.erase(key);
  return true;
}

bool InputPoster::post_scroll(std::int32_t vertical, std::int32_t horizontal, Modifiers modifiers, Point at) {
  return desktop().post_scroll({vertical, horizontal, modifiers, at});
}

bool InputPoster::post_text(std::string_view text) { return desktop().post_text(text); }

bool InputPoster::left_button_held() const {
  std::lock_guard lk(mu_);
  return buttons_.contains(MouseButton::Left);
}

std::optional<Point> InputPoster::left_press_point() const {
  std::lock_guard lk(mu_);
  auto it = buttons_.find(MouseButton::Left);
  if (it == buttons_.end()) return std::nullopt;
  return it->second;
}

std::vector<MouseButton> InputPoster::held_buttons() const {
  std::lock_guard lk(mu_);
  std::vector<MouseButton> out;
  for (const auto& [button, at] : buttons_) out.push_back(button);
  return out;
}

std::vector<Key> InputPoster::held_keys() const {
  std::lock_guard lk(mu_);
  std::vector<Key> out;
  for (const auto& [key, held] : keys_) out.push_back(key);
  return out;
}

bool InputPoster::cancel_drag() {
  const auto at = left_press_point();
  if (!at) return false;
  return cancel_at(*this, *at);
}

bool InputPoster::release_all() {
  cancel_drag();
  std::map<MouseButton, Point> buttons;
  std::map<Key, Modifiers> keys;
  {
    std::lock_guard lk(mu_);
    buttons = buttons_;
    keys = keys_;
  }
  for (const auto& [button, at] : buttons) post_button(button, false, 1, {}, at);
  for (const auto& [key, modifiers] : keys) post_key(key, false, modifiers);
  std::lock_guard lk(mu_);
  return buttons_.empty() && keys_.empty();
}

// ---- holding a key -------------------------------------------------------------------------------

KeyHold::KeyHold(InputPoster& poster, Key key, Modifiers modifiers)
    : poster_(poster), key_(key), modifiers_(modifiers) {
  pressed_ = poster_.post_key(key_, true, modifiers_);
}

KeyHold::~KeyHold() {
  if (!released_) release();
}

bool KeyHold::release() {
  if (released_) return true;
  released_ = true;
  return poster_.post_key(key_, false, modifiers_);
}

bool hold_key(InputPoster& poster, const actions::KeyCombo& combo, std::uint64_t ms) {
  if (!combo.key) return true;
  KeyHold hold(poster, *combo.key, combo.modifiers);
  const std::uint64_t held = std::max<std::uint64_t>(ms, pause::kMinKeyHold);
  poster.clock().sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(held, 1u << 30))));
  const bool up = hold.release();
  poster.clock().sleep_ms(pause::kAfterKey);
  return hold.pressed() && up;
}

bool type_chunk(InputPoster& poster, std::string_view text) {
  const bool ok = poster.post_text(text);
  poster.clock().sleep_ms(pause::kAfterChunk);
  return ok;
}

// ---- pointer actions -----------------------------------------------------------------------------

bool press_allowed(InputPoster& poster, const PointerContext& ctx, Point at) {
  auto may_go_on = [&] {
    return !(ctx.watch && ctx.watch->paused.load()) &&
           !(ctx.deadline && poster.clock().monotonic() >= *ctx.deadline);
  };
  if (!may_go_on()) return false;
  ComputerPlatform& platform = ctx.platform ? *ctx.platform : poster.platform();
  if (actions::menu_is_open(platform)) return false;
  const PointTarget target = platform.target_at(at.x, at.y);
  if (target.kind != PointTarget::Kind::App || !target.app) return false;
  return actions::is_allowed_app(platform, target.app->id, ctx.apps) && may_go_on();
}

PointerOutcome post_pointer_action(InputPoster& poster, const ComputerAction& action, const actions::ScreenGeometry& g,
                                   const PointerContext& ctx) {
  using namespace actions;
  if (std::holds_alternative<CursorPosition>(action)) {
    const Point p = poster.platform().pointer_location();
    return PointerOutcome{PointerOutcome::Kind::Text,
                          cursor_text(p, Rect{g.x, g.y, g.width, g.height}, g.shot_width, g.shot_height)};
  }
  if (const auto* w = std::get_if<Wait>(&action)) {
    poster.clock().sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(w->ms, kMaxWaitMs))));
    return done_or_failed(true);
  }
  if (const auto* m = std::get_if<MouseMove>(&action)) {
    const Point at = mapped(m->point, g);
    return done_or_failed(poster.post_move(at));
  }
  if (const auto* c = std::get_if<Click>(&action)) return post_clicks(poster, *c, g, ctx);
  if (const auto* d = std::get_if<LeftMouseDown>(&action)) {
    const Point at = point_or_pointer(poster, d->point, g);
    return outcome_of(drag_step(poster, true, ctx, at.x, at.y));
  }
  if (const auto* u = std::get_if<LeftMouseUp>(&action)) {
    const Point at = point_or_pointer(poster, u->point, g);
    const PointerOutcome outcome = outcome_of(drag_step(poster, false, ctx, at.x, at.y));
    // The release may not happen here, but the button must not stay down.
    if (outcome.kind == PointerOutcome::Kind::Stopped) poster.cancel_drag();
    return outcome;
  }
  if (const auto* d = std::get_if<LeftClickDrag>(&action)) return post_drag(poster, *d, g, ctx);
  if (const auto* s = std::get_if<Scroll>(&action)) return post_scroll_lines(poster, *s, g, ctx);
  return done_or_failed(true);
}

}  // namespace computer::ops

namespace computer::actions {

void note_typed(Guarded<TypedText>& typed, const ActionStep& step) {
  auto lk = typed.lock();
  record_typed(step, *lk);
}

DragStep drag_step(ops::InputPoster& poster, bool press, const ops::PointerContext& ctx, double x, double y) {
  if (!ops::press_allowed(poster, ctx, Point{x, y})) return DragStep::Stopped;
  return poster.post_button(platform::MouseButton::Left, press, 1, {}, Point{x, y}) ? DragStep::Posted
                                                                                    : DragStep::NotPosted;
}

bool release_after_refusal(ops::InputPoster& poster, const ComputerAction& action) {
  if (!std::holds_alternative<LeftMouseUp>(action) || !poster.left_button_held()) return false;
  poster.cancel_drag();
  return true;
}

}  // namespace computer::actions
