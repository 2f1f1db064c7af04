#include "computer/input.h"

#include <algorithm>
#include <variant>

#include "computer/checks.h"

namespace computer::ops {

namespace et = platform::event_type;
using actions::ComputerAction;
using platform::EventKind;
using platform::InputEvent;
using platform::Point;

namespace {

bool is_press(std::uint32_t type) {
  return type == et::kLeftMouseDown || type == et::kRightMouseDown || type == et::kOtherMouseDown;
}
bool is_release(std::uint32_t type) {
  return type == et::kLeftMouseUp || type == et::kRightMouseUp || type == et::kOtherMouseUp;
}

std::uint32_t press_type(std::uint32_t button) {
  return button == 0 ? et::kLeftMouseDown : button == 1 ? et::kRightMouseDown : et::kOtherMouseDown;
}
std::uint32_t release_type(std::uint32_t button) {
  return button == 0 ? et::kLeftMouseUp : button == 1 ? et::kRightMouseUp : et::kOtherMouseUp;
}

std::uint32_t button_index(actions::Button b) {
  switch (b) {
    case actions::Button::Left: return 0;
    case actions::Button::Right: return 1;
    case actions::Button::Middle: break;
  }
  return 2;
}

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
  bool ok = hold_key(poster, actions::KeyCombo{actions::kKindKey, actions::kKeyEscape, 0}, 15);
  ok = poster.post_mouse(et::kMouseMoved, 0, 0, 0, start.x, start.y) && ok;
  poster.clock().sleep_ms(pause::kAfterMove);
  ok = poster.post_mouse(et::kLeftMouseUp, 0, 1, 0, start.x, start.y) && ok;
  return ok;
}

PointerOutcome post_clicks(InputPoster& poster, const actions::Click& click, const actions::ScreenGeometry& g,
                           const PointerContext& ctx) {
  const Point at = point_or_pointer(poster, click.point, g);
  const std::uint32_t button = button_index(click.button);
  const int count = std::max<int>(click.count, 1);
  auto& clock = poster.clock();
  bool ok = poster.post_mouse(et::kMouseMoved, 0, 0, 0, at.x, at.y);
  clock.sleep_ms(pause::kAfterMove);
  for (int n = 1; n <= count; ++n) {
    if (!press_allowed(poster, ctx, at)) return stopped();
    ok = poster.post_mouse(press_type(button), button, n, click.modifiers, at.x, at.y) && ok;
    clock.sleep_ms(pause::kPressToRelease);
    ok = poster.post_mouse(release_type(button), button, n, click.modifiers, at.x, at.y) && ok;
    clock.sleep_ms(pause::kAfterClick);
  }
  return done_or_failed(ok);
}

PointerOutcome post_drag(InputPoster& poster, const actions::LeftClickDrag& drag, const actions::ScreenGeometry& g,
                         const PointerContext& ctx) {
  const Point start = mapped(drag.start, g);
  const Point end = mapped(drag.end, g);
  auto& clock = poster.clock();
  bool ok = poster.post_mouse(et::kMouseMoved, 0, 0, 0, start.x, start.y);
  clock.sleep_ms(pause::kAfterMove);
  if (!press_allowed(poster, ctx, start)) return stopped();
  ok = poster.post_mouse(et::kLeftMouseDown, 0, 1, 0, start.x, start.y) && ok;
  for (int k = 1; k <= kDragSteps; ++k) {
    clock.sleep_ms(pause::kDragStep);
    // The last step lands exactly on the end.
    const Point p = k == kDragSteps ? end : along(start, end, k, kDragSteps);
    ok = poster.post_mouse(et::kLeftMouseDragged, 0, 0, 0, p.x, p.y) && ok;
  }
  clock.sleep_ms(pause::kBeforeDragEnd);
  if (press_allowed(poster, ctx, end)) {
    ok = poster.post_mouse(et::kLeftMouseUp, 0, 1, 0, end.x, end.y) && ok;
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
  bool ok = poster.post_mouse(et::kMouseMoved, 0, 0, 0, at.x, at.y);
  clock.sleep_ms(pause::kAfterScrollMove);
  for (int i = 0; i < scroll.amount; ++i) {
    if (!press_allowed(poster, ctx, at)) return stopped();
    ok = poster.post_scroll(vertical, horizontal, scroll.modifiers, at.x, at.y) && ok;
    clock.sleep_ms(pause::kAfterScrollLine);
  }
  return done_or_failed(ok);
}

}  // namespace

// ---- the poster ----------------------------------------------------------------------------------

bool InputPoster::post_event(InputEvent event) {
  event.tag = kInputTag;
  if (!desktop().post(event)) return false;
  note_posted(event);
  return true;
}

void InputPoster::note_posted(const InputEvent& event) {
  std::lock_guard lk(mu_);
  switch (event.kind) {
    case EventKind::Mouse:
      if (is_press(event.type))
        buttons_[event.button] = event.point;
      else if (is_release(event.type))
        buttons_.erase(event.button);
      return;
    case EventKind::Key:
      if (event.type == et::kKeyDown)
        keys_[event.key_code] = HeldKey{static_cast<std::uint8_t>(event.modifiers)};
      else if (event.type == et::kKeyUp)
        keys_.erase(event.key_code);
      return;
    case EventKind::Text: text_down_ = event.type == et::kKeyDown; return;
    case EventKind::Scroll: return;
  }
}

bool InputPoster::post_mouse(std::uint32_t type, std::uint32_t button, std::int64_t click_state, std::uint8_t modifiers,
                             double x, double y) {
  InputEvent e;
  e.kind = EventKind::Mouse;
  e.type = type;
  e.button = button;
  e.click_state = click_state > 0 ? click_state : 0;
  e.modifiers = modifiers;
  e.point = Point{x, y};
  return post_event(std::move(e));
}

bool InputPoster::post_key(std::uint16_t key_code, bool down, std::uint8_t modifiers) {
  InputEvent e;
  e.kind = EventKind::Key;
  e.type = down ? et::kKeyDown : et::kKeyUp;
  e.key_code = key_code;
  e.modifiers = modifiers;
  return post_event(std::move(e));
}

bool InputPoster::post_scroll(std::int32_t vertical, std::int32_t horizontal, std::uint8_t modifiers, double x,
                              double y) {
  InputEvent e;
  e.kind = EventKind::Scroll;
  e.type = et::kScrollWheel;
  e.modifiers = modifiers;
  e.point = Point{x, y};
  e.scroll_vertical = vertical;
  e.scroll_horizontal = horizontal;
  return post_event(std::move(e));
}

bool InputPoster::left_button_held() const {
  std::lock_guard lk(mu_);
  return buttons_.contains(0);
}

std::optional<Point> InputPoster::left_press_point() const {
  std::lock_guard lk(mu_);
  auto it = buttons_.find(0);
  if (it == buttons_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint32_t> InputPoster::held_buttons() const {
  std::lock_guard lk(mu_);
  std::vector<std::uint32_t> out;
  for (const auto& [button, at] : buttons_) out.push_back(button);
  return out;
}

std::vector<std::uint16_t> InputPoster::held_keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::uint16_t> out;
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
  std::map<std::uint32_t, Point> buttons;
  std::map<std::uint16_t, HeldKey> keys;
  bool text = false;
  {
    std::lock_guard lk(mu_);
    buttons = buttons_;
    keys = keys_;
    text = text_down_;
  }
  for (const auto& [button, at] : buttons) post_mouse(release_type(button), button, 1, 0, at.x, at.y);
  for (const auto& [key, held] : keys) post_key(key, false, held.modifiers);
  if (text) {
    InputEvent up;
    up.kind = EventKind::Text;
    up.type = et::kKeyUp;
    post_event(std::move(up));
  }
  std::lock_guard lk(mu_);
  return buttons_.empty() && keys_.empty() && !text_down_;
}

// ---- holding a key -------------------------------------------------------------------------------

KeyHold::KeyHold(InputPoster& poster, std::uint16_t key_code, std::uint8_t modifiers)
    : poster_(poster), key_(key_code), modifiers_(modifiers) {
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
  if (combo.kind != actions::kKindKey) return true;
  KeyHold hold(poster, combo.key, combo.modifiers);
  const std::uint64_t held = std::max<std::uint64_t>(ms, pause::kMinKeyHold);
  poster.clock().sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(held, 1u << 30))));
  const bool up = hold.release();
  poster.clock().sleep_ms(pause::kAfterKey);
  return hold.pressed() && up;
}

bool type_chunk(InputPoster& poster, std::string_view text) {
  InputEvent down;
  down.kind = EventKind::Text;
  down.type = et::kKeyDown;
  down.text = std::string(text);
  InputEvent up = down;
  up.type = et::kKeyUp;
  const bool down_ok = poster.post_event(std::move(down));
  const bool up_ok = poster.post_event(std::move(up));
  poster.clock().sleep_ms(pause::kAfterChunk);
  return down_ok && up_ok;
}

// ---- pointer actions -----------------------------------------------------------------------------

bool press_allowed(InputPoster& poster, const PointerContext& ctx, Point at) {
  auto may_go_on = [&] {
    return !(ctx.watch && ctx.watch->paused.load()) &&
           !(ctx.deadline && poster.clock().monotonic() >= *ctx.deadline);
  };
  if (!may_go_on()) return false;
  ComputerPlatform& platform = poster.platform();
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
    return done_or_failed(poster.post_mouse(et::kMouseMoved, 0, 0, 0, at.x, at.y));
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

namespace et = platform::event_type;

void note_typed(Guarded<TypedText>& typed, const ActionStep& step) {
  auto lk = typed.lock();
  record_typed(step, *lk);
}

DragStep drag_step(ops::InputPoster& poster, bool press, const ops::PointerContext& ctx, double x, double y) {
  if (!ops::press_allowed(poster, ctx, Point{x, y})) return DragStep::Stopped;
  const std::uint32_t type = press ? et::kLeftMouseDown : et::kLeftMouseUp;
  return poster.post_mouse(type, 0, 1, 0, x, y) ? DragStep::Posted : DragStep::NotPosted;
}

bool release_after_refusal(ops::InputPoster& poster, const ComputerAction& action) {
  if (!std::holds_alternative<LeftMouseUp>(action) || !poster.left_button_held()) return false;
  poster.cancel_drag();
  return true;
}

}  // namespace computer::actions
