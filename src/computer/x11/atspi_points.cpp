#include "computer/x11/atspi_points.h"

#include <atspi/atspi.h>

#include <chrono>
#include <vector>

#include "computer/x11/atspi_state.h"
#include "computer/x11/atspi_walks.h"
#include "errors.h"

namespace computer::x11::atspi {

namespace {

// Extents or points farther out than this lie beyond any display: an app that answers them is
// taken as not saying where its element is.
constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 24;

// A coordinate that lies within the reach of any display, as an integer; none otherwise (NaN
// included).
std::optional<std::int64_t> coordinate(double v) {
  if (!(v > -static_cast<double>(kMaxCoordinate) && v < static_cast<double>(kMaxCoordinate))) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool within_reach(const bus::Extents& e) {
  const auto in = [](std::int64_t v) { return v > -kMaxCoordinate && v < kMaxCoordinate; };
  return in(e.x) && in(e.y) && in(e.width) && in(e.height) && e.width >= 0 && e.height >= 0;
}

}  // namespace

// The screen point as a window's elements are asked about it. Some toolkits know no screen
// position and answer relative to the window, a window's screen and window extents then being
// the same: the point is then taken into the window's own coordinates, its content placed in
// the X window's frame with the frame's side border also below it and the rest above (the
// title bar). None when the window has no extents.
std::optional<AskedPoint> Points::point_in_window(const Ref& window, const Rect& frame, double x, double y,
                                                  Deadline d) {
  const auto px = coordinate(x), py = coordinate(y);
  if (!px || !py) return std::nullopt;
  const auto facts = bus.look({window}, {.screen_extents = true, .window_extents = true}, d);
  const auto& screen = facts[0].screen_extents;
  if (!screen || !within_reach(*screen)) return std::nullopt;
  const auto& relative = facts[0].window_extents;
  if (!relative || relative->x != screen->x || relative->y != screen->y || relative->width != screen->width ||
      relative->height != screen->height)
    return AskedPoint{static_cast<std::int32_t>(*px), static_cast<std::int32_t>(*py)};
  const Rect content = window_content(frame, screen->width, screen->height);
  // Every term lies within 2^24 of zero (the frame's too, or the point falls outside): the
  // sum is exact in 64 bits and checked before it is narrowed.
  const auto cx = coordinate(x - content.x), cy = coordinate(y - content.y);
  if (!cx || !cy) return std::nullopt;
  const std::int64_t wx = *cx + relative->x, wy = *cy + relative->y;
  if (wx <= -kMaxCoordinate || wx >= kMaxCoordinate || wy <= -kMaxCoordinate || wy >= kMaxCoordinate)
    return std::nullopt;
  return AskedPoint{static_cast<std::int32_t>(wx), static_cast<std::int32_t>(wy), bus::Coords::Window};
}

// A toolkit that knows no screen position (GTK 4) marks only its windows showing: visible stands
// for it there.
bus::Got<Ref> Points::descendant_at(const Ref& start, AskedPoint p, Deadline d) {
  const AtspiStateType shown = p.coords == bus::Coords::Window ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING;
  return x11::descendant_at(bus, start, p, shown, d);
}

}  // namespace computer::x11::atspi

// ---- the interface -------------------------------------------------------------------------------

namespace computer::x11 {

using atspi::AskedPoint;
using atspi::Fault;

Read<Element> Accessibility::element_at(double x, double y, platform::Millis timeout) {
  // The deadline covers the X side too. Only the topmost window at the point is looked into:
  // never through it to another app.
  const Deadline d = deadline_after(timeout);
  if (!state_->ctx.window_at) return kUnset;
  TV_TRY(hit, state_->ctx.window_at(x, y, d));
  if (hit.pid <= 0) return kUnset;
  if (hit.pid == state_->own) return kUnanswered;
  if (!state_->bus.ready(d)) return kInvalid;
  const auto app = state_->apps.app_of(hit.pid, d);
  if (!app || !*app) return kUnanswered;
  const atspi::Windows wins = state_->walks.windows_of(*app, d);
  if (!wins.listed) state_->apps.forget_app(hit.pid);
  bool whole = wins.whole;
  // The app's window under the point, the one titled as the X window first, and the point in the
  // coordinates that window's elements answer in. A window that could not be asked may be the
  // one: only the titled window is then taken.
  Ref at;
  AskedPoint p;
  const auto facts = state_->bus.look(wins.list, {.states = true, .name = true}, d);
  for (int pass = 0; pass < 2 && !at; ++pass) {
    if (pass == 1 && !whole) break;
    for (std::size_t i = 0; i < wins.list.size(); ++i) {
      if (pass == 0 && facts[i].name != hit.title) continue;
      if (!facts[i].states) {
        whole = false;
        continue;
      }
      if (!facts[i].states->has(ATSPI_STATE_SHOWING)) continue;
      const std::optional<AskedPoint> local = state_->points.point_in_window(wins.list[i], hit.bounds, x, y, d);
      const auto inside = local ? state_->bus.contains(wins.list[i], local->x, local->y, local->coords, d)
                                : bus::Got<bool>(std::unexpected(Fault::Failed));
      if (!inside) {
        whole = false;
        continue;
      }
      if (!*inside) continue;
      at = wins.list[i];
      p = *local;
      break;
    }
  }
  if (!at) return whole ? kUnset : kUnanswered;
  // The toolkit's own lookup, then, where it stops at an element with children (a tab container
  // whose pages lie outside its tabs' extents), a search of those children by their extents. A
  // step that does not answer leaves the element under the point unknown: the one reached so far
  // is only what holds it.
  for (int round = 0; round < kMaxHitDepth; ++round) {
    for (int depth = 0; depth < kMaxHitDepth; ++depth) {
      auto child = state_->bus.accessible_at_point(at, p.x, p.y, p.coords, d);
      if (!child && child.error() == Fault::Failed) return kUnanswered;
      if (!child || !*child || *child == at) break;
      // A tab answers with its page wherever the point is: only a child that holds it counts.
      auto inside = state_->bus.contains(*child, p.x, p.y, p.coords, d);
      if (!inside && inside.error() == Fault::Failed) return kUnanswered;
      if (!inside || !*inside) break;
      at = std::move(*child);
    }
    auto deeper = state_->points.descendant_at(at, p, d);
    if (!deeper) return kUnanswered;
    if (!*deeper) break;
    at = std::move(*deeper);
  }
  auto item = item_of_part(state_->bus, at, state_->shown_states.shown_state(at, d) == ATSPI_STATE_VISIBLE, d);
  if (!item) return kUnanswered;
  if (*item) at = std::move(*item);
  return wrap(Handle::Kind::Node, std::move(at), hit.pid);
}

}  // namespace computer::x11
