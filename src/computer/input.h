// Input posting of computer use: one checked action turned into desktop events (pointer moves,
// clicks, presses and releases, drags, scroll lines, key chords and typed text), with the fixed
// pauses between them taken on the clock seam. The input watch tells every event posted here
// from the user's own input. Before every press the target under the point is
// looked at again, since the screen may have changed after the checks ran.
//
// The poster remembers every button and key this program holds down, so none stays held: a
// refused or stopped release cancels the drag (Escape, back to the press point, release there),
// and the end of a session releases whatever is still down. How the executor uses it:
//   - one InputPoster for the desktop, kept for the life of the process (what it holds outlives
//     a single call);
//   - ActionContext::left_button_held = poster.left_button_held() when the context is built;
//   - actions::release_after_refusal(poster, action) when the checks refuse an action or answer
//     never;
//   - poster.release_all() when a session ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/actions.h"
#include "computer/computer.h"
#include "computer/ops/ops.h"
#include "computer/platform/clock.h"
#include "computer/platform/desktop.h"

namespace computer::ops {

// The fixed pauses, in milliseconds.
namespace pause {
inline constexpr std::int64_t kAfterMove = 30;  // after the first move of a click or drag
inline constexpr std::int64_t kPressToRelease = 20;
inline constexpr std::int64_t kAfterClick = 40;
inline constexpr std::int64_t kDragStep = 16;  // before each of the drag's steps
inline constexpr std::int64_t kBeforeDragEnd = 30;
inline constexpr std::int64_t kAfterScrollMove = 20;
inline constexpr std::int64_t kAfterScrollLine = 15;
inline constexpr std::int64_t kMinKeyHold = 15;
inline constexpr std::int64_t kAfterKey = 25;
inline constexpr std::int64_t kAfterChunk = 12;
}  // namespace pause

inline constexpr int kDragSteps = 12;

// What a pointer action came to.
struct PointerOutcome {
  enum class Kind { Text, Done, Stopped, Failed };
  Kind kind = Kind::Done;
  std::string text{};  // Text: the answer of cursor_position
  bool operator==(const PointerOutcome&) const = default;
};

// What the pre-press check needs of the session: its watch (for the paused flag; none: never
// paused), its apps (for the allowed-app test), when the call's time is up (on the poster's
// clock; none: no limit) and the call's own reads of the screen, which share its time (none: the
// poster's).
struct PointerContext {
  const InputWatch* watch = nullptr;
  std::vector<RunningApp> apps{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  ComputerPlatform* platform = nullptr;
};

// Posts this program's input through the desktop seam and keeps track of what it holds down.
// One per desktop; safe to use from several threads.
class InputPoster {
 public:
  InputPoster(ComputerPlatform& platform, platform::Clock& clock) : platform_(platform), clock_(clock) {}
  InputPoster(const InputPoster&) = delete;
  InputPoster& operator=(const InputPoster&) = delete;

  ComputerPlatform& platform() const { return platform_; }
  platform::Desktop& desktop() const { return platform_.desktop(); }
  platform::Clock& clock() const { return clock_; }

  // Each posts one event through the desktop seam; false when it could not be posted. Presses
  // and releases that went out change what is held.
  bool post_move(platform::Point to, bool drag = false);
  // A press or release at a point, as the `clicks`-th click (0: not counted).
  bool post_button(platform::MouseButton button, bool down, std::int64_t clicks, platform::Modifiers modifiers,
                   platform::Point at);
  bool post_key(platform::Key key, bool down, platform::Modifiers modifiers);
  // One line of the vertical and horizontal wheels where the pointer is (at `at`).
  bool post_scroll(std::int32_t vertical, std::int32_t horizontal, platform::Modifiers modifiers, platform::Point at);
  bool post_text(std::string_view text);

  // The left button is down by this program's press, and where it was pressed.
  bool left_button_held() const;
  std::optional<platform::Point> left_press_point() const;
  // Buttons and keys this program holds down now.
  std::vector<platform::MouseButton> held_buttons() const;
  std::vector<platform::Key> held_keys() const;

  // Cancels a drag this program holds: Escape held 15 ms, a move back to the press point, the
  // release there. False when nothing was held or a post failed.
  bool cancel_drag();
  // Releases everything this program still holds: a held left button through the drag's cancel,
  // other buttons where they were pressed, keys with the modifiers they went down with. For the
  // end of a session. True when nothing is left held.
  bool release_all();

 private:
  ComputerPlatform& platform_;
  platform::Clock& clock_;
  mutable std::mutex mu_;
  std::map<platform::MouseButton, platform::Point> buttons_;  // button -> press point
  std::map<platform::Key, platform::Modifiers> keys_;         // key -> the modifiers it went down with
};

// Holds one key down for its lifetime unless released earlier; the release goes out with the
// modifiers the press went down with, whatever happens in between.
class KeyHold {
 public:
  KeyHold(InputPoster& poster, platform::Key key, platform::Modifiers modifiers);
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  ~KeyHold();
  bool pressed() const { return pressed_; }
  // Posts the key up; true when it went out (or nothing was pressed).
  bool release();

 private:
  InputPoster& poster_;
  platform::Key key_;
  platform::Modifiers modifiers_;
  bool pressed_ = false;
  bool released_ = false;
};

// The pre-press check: false when the session is paused, a menu is open, the point is not on a
// window of an allowed app, or the call's time is up. The flag and the time are looked at again
// after the reads, which may have waited on a slow app.
bool press_allowed(InputPoster& poster, const PointerContext& context, platform::Point at);

// cursor_position, wait, mouse_move, the clicks, left_mouse_down, left_mouse_up, left_click_drag
// and scroll. Other actions post nothing and answer Done.
PointerOutcome post_pointer_action(InputPoster& poster, const actions::ComputerAction& action,
                                   const actions::ScreenGeometry& geometry, const PointerContext& context);

// A chord held for max(ms, 15) milliseconds, then 25 ms. A chord without a key posts nothing.
bool hold_key(InputPoster& poster, const actions::KeyCombo& combo, std::uint64_t ms);

// One chunk of text, then 12 ms.
bool type_chunk(InputPoster& poster, std::string_view text);

}  // namespace computer::ops

namespace computer::actions {

// After each posted key or text step: hands it to the typed-text record under its lock.
void note_typed(Guarded<TypedText>& typed, const ActionStep& step);

enum class DragStep { Posted, NotPosted, Stopped };
// One press or release of the left button at a display point, after the pre-press check.
DragStep drag_step(ops::InputPoster& poster, bool press, const ops::PointerContext& context, double x, double y);

// What the executor does when the checks refuse a left_mouse_up or answer never: a left button
// this program holds is released through the drag's cancel, so it never stays down. Any other
// action posts nothing. True when something was released.
bool release_after_refusal(ops::InputPoster& poster, const ComputerAction& action);

}  // namespace computer::actions
